// SPDX-License-Identifier: MIT
// A proxy URL taken apart, so that its credentials reach libcurl on their own: libcurl quotes a
// proxy URL it cannot use in its reasons, and a reason must not show a password.
#pragma once

#include <string>
#include <vorlek/curl.hpp>

namespace vorlek::detail {

// The URL without "user:password@", and the user name and password percent-decoded.
ProxyChoice parseProxy(const std::string& url);

}  // namespace vorlek::detail
