// SPDX-License-Identifier: MIT
// Ownership of libcurl's handles: each freed once, by the function libcurl names for it.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace vorlek::detail {

// curl_share_cleanup, one thread at a time: libcurl 8 ignores SIGPIPE around closing the
// connections a share holds and then restores what it saw, and overlapping clean-ups would leave
// "ignore" behind (no_sigpipe.cpp).
void releaseShare(CURLSH* share) noexcept;

struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct EasyCleanup {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct ShareCleanup {
  void operator()(CURLSH* share) const noexcept { releaseShare(share); }
};

using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Multi = std::unique_ptr<CURLM, MultiCleanup>;
using Share = std::unique_ptr<CURLSH, ShareCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

}  // namespace vorlek::detail
