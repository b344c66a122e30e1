// SPDX-License-Identifier: MIT
// HTTP/1.1 chunked framing for the servers' scripts.
#pragma once

#include <cstdio>
#include <string>

namespace vorlek::test {

// One chunk of a chunked body.
inline std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// A whole chunked body: `body` in one chunk, then the last chunk and no trailer.
inline std::string chunked(const std::string& body) { return chunk(body) + "0\r\n\r\n"; }

}  // namespace vorlek::test
