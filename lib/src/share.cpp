// SPDX-License-Identifier: MIT
#include "share.hpp"

#include <initializer_list>
#include <mutex>

#include "no_sigpipe.hpp"

namespace vorlek::detail {

Share newShare() {
  Share made(curl_share_init());
  if (made) {
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
      curl_share_setopt(made.get(), CURLSHOPT_SHARE, data);
    }
    quietShareCleanup(made.get());
  }
  return made;
}

// libcurl 8 closes a share's connections under an inner handle of the share that no flag reaches.
// One clean-up at a time, each restores the disposition it saved, never another's "ignore".
void releaseShare(CURLSH* share) noexcept {
  static std::mutex oneAtATime;
  const std::lock_guard<std::mutex> guard(oneAtATime);
  curl_share_cleanup(share);
}

}  // namespace vorlek::detail
