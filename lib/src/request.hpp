// SPDX-License-Identifier: MIT
// One request's setup, the same for `get` and `getall`: whether it may be sent at all, and every
// option libcurl runs it with.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vorlek/curl.hpp>

#include "transfer.hpp"

namespace vorlek::detail {

// Why a request must not be sent, in one line; CURLE_OK and no reason when it may be.
struct Refusal {
  CURLcode code = CURLE_OK;
  const char* reason = "";
};

// Checks what libcurl would send differently from what was asked: a header line, User-Agent or CA
// path it would cut or split, a URL it would cut short.
Refusal refusal(const Settings& settings, const std::string& url);

// The name `setOptions` gives the receive-buffer size when libcurl refuses it: libcurl 7.88 refuses
// it, even unchanged, on some handles that have run a transfer, reset or not.
constexpr const char* kBufferSizeOption = "CURLOPT_BUFFERSIZE";
// libcurl's default of 16 KiB stalls some cleartext HTTP/2 bodies without a length after their
// headers; 32 KiB never did in thousands of runs, and much more breaks some HTTP/2 upgrades.
constexpr long kReceiveBuffer = 32L * 1024;

// Sets every option of one request of `url` on `easy` from `settings` and the caches `kept`
// holds, its callbacks filling `transfer`; what libcurl refused, or CURLE_OK. After a refusal
// nothing more is set and the request must not be sent; `transfer` names the option.
CURLcode setOptions(CURL* easy, const std::string& url, const Settings& settings, const Kept& kept,
                    Transfer& transfer);

}  // namespace vorlek::detail
