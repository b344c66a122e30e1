// SPDX-License-Identifier: MIT
// The idle-connection check: whether the connections an object keeps between requests are still
// in step with their servers.
#pragma once

#include <curl/curl.h>

#include <vector>

namespace vorlek::detail {

// True when the server wrote to one of the idle connections on `sockets`: libcurl 7.88 would take
// those bytes for the answer to the next request on it. A connection's end alone (or an error) is
// not: libcurl itself drops such a connection and keeps the TLS sessions. Sockets found ended or
// no longer open are forgotten.
bool strayBytesWaiting(std::vector<curl_socket_t>& sockets);

// Whether `easy`'s last transfer spoke HTTP/1: HTTP/2 frames a server sends an idle connection
// (settings, pings, window updates) belong to no request, and libcurl reads them as such; only
// HTTP/1 answers can fall out of step.
bool spokeHttp1(CURL* easy);

// Notes the connection of `easy`'s last transfer among `sockets`, when libcurl kept it and it
// speaks HTTP/1.
void noteKept(std::vector<curl_socket_t>& sockets, CURL* easy);

}  // namespace vorlek::detail
