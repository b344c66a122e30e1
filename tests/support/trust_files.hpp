// SPDX-License-Identifier: MIT
// What the trust store tests need around a CA file: copies of it, when it has settled, and what
// libcurl by hand makes of it.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "scratch_file.hpp"

namespace vorlek::test {

// Waits (at most 10 s) until no change to `path` is newer than a few seconds, the age from which
// a CA file's parsed store may be cached; false when that did not happen.
bool waitSettled(const std::string& path);

// The outcome of one GET made with libcurl by hand on a new handle, trusting `caFile` alone, or
// libcurl's default store when it is empty, asking for `httpVersion` (CURL_HTTP_VERSION_*): what
// vorlek did before it cached anything.
struct ByHand {
  CURLcode code = CURLE_OK;
  std::string errorText;
};
ByHand byHand(const std::string& url, const std::string& caFile,
              long httpVersion = CURL_HTTP_VERSION_NONE);

}  // namespace vorlek::test
