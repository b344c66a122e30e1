// SPDX-License-Identifier: MIT
// libcurl by hand, the floor the batch and the streaming GET are measured against.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vorlek::bench {

struct FloorSetup {
  std::string token;   // value of the request header "API"
  std::string caFile;  // the one certificate authority to trust; empty for plain http
  long timeoutMs = 0;  // 0: no limit
};

// A multi loop with `inFlight` requests at once, a new easy handle per request, HTTP/2 multiplexed
// on one connection per host (each request waits for it); each body to a string, each header line
// to a list of name and value, as a batch hands them over; a request lost with its connection
// before any byte of its answer is sent again, as a batch does. Returns how many requests ended
// with HTTP 200.
std::size_t multiFloor(const std::vector<std::string>& urls, const FloorSetup& setup,
                       std::size_t inFlight);

// One easy GET with a write callback that discards; the bytes received, or 0 on failure.
std::size_t discardingGet(const std::string& url, const FloorSetup& setup);

}  // namespace vorlek::bench
