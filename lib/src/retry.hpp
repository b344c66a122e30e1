// SPDX-License-Identifier: MIT
// Whether a request of a batch goes out once more: a GET may be sent again when the connection
// it shared ended before any byte of its answer arrived, since the server then did nothing for it.
#pragma once

#include <curl/curl.h>

namespace vorlek::detail {

// True when `easy`'s transfer ended with `result` on a connection another request had opened
// (an HTTP/2 connection it was multiplexed on, or an HTTP/1 connection reused), because that
// connection went away (GOAWAY, REFUSED_STREAM, a reset or close) before any byte of the
// response came. A request on a connection of its own fails as a `get` would.
bool lostWithItsConnection(CURL* easy, CURLcode result);

}  // namespace vorlek::detail
