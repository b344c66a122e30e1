// SPDX-License-Identifier: MIT
#include "proxy.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "ascii.hpp"

namespace vorlek::detail {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// As libcurl decodes a URL's user name and password: a '%' not followed by two hex digits stays.
std::string percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
    if (low >= 0) {
      decoded.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

bool namesHttps(const char* url) { return url != nullptr && isHttpsUrl(url); }

// libcurl takes any scheme and fails every request through a proxy it cannot speak to with 7.
bool usableProxyScheme(std::string_view scheme) {
  constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                        "socks4a", "socks5", "socks5h"};
  return std::any_of(kSchemes.begin(), kSchemes.end(),
                     [&](std::string_view known) { return equalIgnoringAsciiCase(scheme, known); });
}

}  // namespace

bool mayUseHttpsProxy(const std::optional<ProxyChoice>& choice) {
  if (choice) return isHttpsUrl(choice->url);
  // The variables libcurl reads for an https URL; getenv as libcurl itself does.
  constexpr std::array<const char*, 4> kNames = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                                 "ALL_PROXY"};
  return std::any_of(kNames.begin(), kNames.end(),
                     [](const char* name) { return namesHttps(std::getenv(name)); });
}

ProxyChoice parseProxy(const std::string& url) {
  ProxyChoice choice;
  choice.unsafe = unsafeInLine(url);
  choice.url = url;
  const size_t scheme = url.find("://");
  if (scheme != std::string::npos) choice.usableScheme = usableProxyScheme(url.substr(0, scheme));
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  // The last '@' of the authority: a password may hold an unencoded '@', a host name may not.
  const size_t at = end > start ? url.rfind('@', end - 1) : std::string::npos;
  if (at == std::string::npos || at < start) return choice;
  const std::string_view login = std::string_view(url).substr(start, at - start);
  const size_t colon = login.find(':');
  choice.login = true;
  choice.user = percentDecoded(login.substr(0, colon));
  if (colon != std::string_view::npos) choice.password = percentDecoded(login.substr(colon + 1));
  // Decoded, CR or LF would split the proxy's authorization line as much as a raw one.
  choice.unsafe = choice.unsafe || unsafeInLine(choice.user) || unsafeInLine(choice.password);
  choice.url = url.substr(0, start) + url.substr(at + 1);
  return choice;
}

}  // namespace vorlek::detail
