// SPDX-License-Identifier: MIT
// What `keepalive` keeps: libcurl's caches of connections, TLS sessions and DNS answers in one
// share, so that `get` and `getall` find each other's.
#pragma once

#include "handles.hpp"

namespace vorlek::detail {

// A new share; none for lack of memory, and then each handle keeps its own caches.
Share newShare();

}  // namespace vorlek::detail
