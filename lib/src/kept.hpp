// SPDX-License-Identifier: MIT
// The one connection a kept handle holds between requests, and whether it is still in step.
#pragma once

#include <curl/curl.h>

namespace vorlek::detail {

// True when the server wrote to the idle connection on `socket`: libcurl 7.88 would take those
// bytes for the answer to the next request. Its end alone (or an error) is false: libcurl itself
// drops such a connection and keeps the handle's TLS sessions.
bool strayBytesWaiting(curl_socket_t socket);

// The socket of the connection `easy` may keep after a transfer that ended with `result`, given
// the one it kept before (libcurl keeps one at most: CURLOPT_MAXCONNECTS 1), or CURL_SOCKET_BAD.
curl_socket_t keptAfter(CURL* easy, CURLcode result, curl_socket_t before);

}  // namespace vorlek::detail
