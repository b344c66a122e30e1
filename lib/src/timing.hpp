// SPDX-License-Identifier: MIT
// Where a transfer's time went, as libcurl measured it.
#pragma once

#include <curl/curl.h>

#include <vorlek/curl.hpp>

namespace vorlek::detail {

// The phases of `easy`'s last transfer, the connection it used and the version it spoke.
Timing timingOf(CURL* easy);

}  // namespace vorlek::detail
