// SPDX-License-Identifier: MIT
// The libraries a user would otherwise pick, each used the way its documentation shows for one GET.
#pragma once

#include "variants.hpp"

namespace vorlek::bench {

Fetch curlppEasy(const Setup& setup);
// Speaks HTTP/1.1 only, over TLS too.
Fetch httplibClient(const Setup& setup);
// One kept-alive httplib::Client for every request to the same server.
Fetch httplibKeptClient(const Setup& setup);

}  // namespace vorlek::bench
