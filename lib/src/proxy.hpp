// SPDX-License-Identifier: MIT
// A proxy URL taken apart, so that its credentials reach libcurl on their own: libcurl quotes a
// proxy URL it cannot use in its reasons, and a reason must not show a password.
#pragma once

#include <optional>
#include <string>

namespace vorlek::detail {

// A `proxy` URL as libcurl gets it: without its credentials, which go apart.
struct ProxyChoice {
  std::string url;
  std::string user;
  std::string password;
  bool login = false;        // the URL carried credentials
  bool unsafe = false;       // CR, LF or a zero byte in the text, or decoded from the credentials
  bool usableScheme = true;  // none (http), or one libcurl speaks to a proxy
};

// The URL without "user:password@", and the user name and password percent-decoded.
ProxyChoice parseProxy(const std::string& url);

// Whether an https request may go through an HTTPS proxy: the one chosen, or without a choice one
// that the environment names (whatever its no_proxy says).
bool mayUseHttpsProxy(const std::optional<ProxyChoice>& choice);

}  // namespace vorlek::detail
