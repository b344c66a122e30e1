// SPDX-License-Identifier: MIT
// Whether a request of a batch goes out once more: a GET may be sent again when the connection
// it shared ended before any byte of its answer arrived, since the server then did nothing for it.
#pragma once

#include <curl/curl.h>

namespace vorlek::detail {

// True when `easy`'s transfer ended with `result` because its connection went away (GOAWAY,
// REFUSED_STREAM, a reset or close) before any byte of the response came, on a connection other
// requests may have used: one another request had opened (an HTTP/2 connection it was multiplexed
// on, an HTTP/1 connection reused), or, when its origin speaks HTTP/2 or HTTP/3 (`multiplexed`),
// any. libcurl multiplexes later streams onto the connection a request opened, and sends a stream
// that found its connection dead once more on another one, up to five times, taking that
// connection's end with it. A request alone on an HTTP/1 connection of its own fails as a `get`
// would.
bool lostWithItsConnection(CURL* easy, CURLcode result, bool multiplexed);

}  // namespace vorlek::detail
