// SPDX-License-Identifier: MIT
// The same request written directly against libcurl's easy interface.
#pragma once

#include "variants.hpp"

namespace vorlek::bench {

// The floor: a new easy handle per request, the body appended to a std::string, the headers parsed
// into a std::map.
Fetch libcurlNewHandle(const Setup& setup);
// The same, keeping one easy handle and with it the connection.
Fetch libcurlReusedHandle(const Setup& setup);

}  // namespace vorlek::bench
