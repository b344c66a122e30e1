// SPDX-License-Identifier: MIT
// ASCII-only text tests, whatever the program's locale: HTTP names compare and are checked that
// way.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace vorlek::detail {

// Lower case for ASCII letters only: URL schemes, host names and header names compare that way.
inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

// Whether a URL's scheme is https, ASCII case aside: only such a URL verifies a server.
inline bool isHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return equalIgnoringAsciiCase(url.substr(0, kScheme.size()), kScheme);
}

inline bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A header name is an HTTP token: "X:Y" would reach the server as the header "X", a space or an
// empty name as a malformed line.
inline bool isToken(std::string_view name) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return isAsciiAlnum(c) || kSymbols.find(c) != std::string_view::npos;
  });
}

// libcurl would send CR or LF verbatim, splitting one line into two, and stops at a zero byte.
inline bool unsafeInLine(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

inline bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// libcurl copies text from the peer (a certificate's subject name) into its reason verbatim, so
// nothing of it may start a line of its own where errorText is printed.
inline std::string oneLine(std::string text) {
  while (!text.empty() && isControl(text.back())) text.pop_back();
  std::replace_if(text.begin(), text.end(), isControl, ' ');
  return text;
}

}  // namespace vorlek::detail
