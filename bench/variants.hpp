// SPDX-License-Identifier: MIT
// The clients compared: each is one function that builds a client for a workload and hands back
// what performs one GET with it. Adding a row to the results is adding an entry to `variants()`.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vorlek::bench {

struct Setup {
  std::string token;   // value of the request header "API"
  std::string caFile;  // the one certificate authority to trust; empty for plain http
  long timeoutMs = 0;  // 0: no limit
};

struct Outcome {
  std::string body;
  long status = 0;          // HTTP status, or minus the client's error code
  std::size_t headers = 0;  // response header entries the client holds afterwards
};

using Fetch = std::function<Outcome(const std::string& url)>;

struct Variant {
  const char* name;
  const char* how;  // one line for the results page
  Fetch (*make)(const Setup&);
  bool http2 = true;  // false: speaks HTTP/1.1 over TLS, so its HTTPS figure is other work
  // false: a single request does the same as an earlier row, so the one-request workload skips it
  bool singleRequest = true;
};

// The first entry is vorlek, the second the libcurl floor that every ratio is taken against.
const std::vector<Variant>& variants();
const Variant* findVariant(const std::string& name);

}  // namespace vorlek::bench
