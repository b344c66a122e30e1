// SPDX-License-Identifier: MIT
// One request's setup, the same for `get` and `getall`: whether it may be sent at all, and every
// option libcurl runs it with.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "settings.hpp"
#include "transfer.hpp"

namespace vorlek::detail {

// Why a request must not be sent, in one line; CURLE_OK and no reason when it may be.
struct Refusal {
  CURLcode code = CURLE_OK;
  const char* reason = "";
};

// Checks what libcurl would send differently from what was asked: a header line, User-Agent or CA
// path it would cut or split, a URL it would cut short. One check serves a whole batch: what does
// not depend on the URL is decided once, the CA file looked at once.
class RefusalCheck {
 public:
  // `parallel`: the requests run at once, refused below 1.
  RefusalCheck(const Settings& settings, std::int64_t parallel);
  Refusal of(const std::string& url);

 private:
  const Settings& settings_;
  Refusal ofSettings_;
  std::optional<bool> caFileIsNoRegularFile_;
};
// libcurl's default of 16 KiB stalls some cleartext HTTP/2 bodies without a length after their
// headers; 32 KiB never did in thousands of runs, and much more breaks some HTTP/2 upgrades.
constexpr long kReceiveBuffer = 32L * 1024;

// Sets every option of one request of `url` on `easy` from `settings`, with the object's `share`
// when it keeps connections, its callbacks filling `transfer`; what libcurl refused, or CURLE_OK.
// After a refusal nothing more is set and the request must not be sent; `transfer` names the
// option. libcurl 7.88 refuses the receive-buffer size, even unchanged, on some handles that have
// run a transfer, reset or not: `transfer.refused` tells.
CURLcode setOptions(CURL* easy, const std::string& url, const Settings& settings, CURLSH* share,
                    Transfer& transfer);

}  // namespace vorlek::detail
