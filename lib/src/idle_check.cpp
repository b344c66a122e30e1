// SPDX-License-Identifier: MIT
#include "idle_check.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vorlek::detail {
namespace {

enum class Idle { quiet, stray, gone };

Idle peek(curl_socket_t socket) {
  char byte = 0;
  // Peeked, not read: a socket that is not libcurl's any more loses nothing.
  const auto got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) return Idle::stray;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Idle::quiet;
  return Idle::gone;
}

}  // namespace

bool strayBytesWaiting(std::vector<curl_socket_t>& sockets) {
  bool stray = false;
  sockets.erase(std::remove_if(sockets.begin(), sockets.end(),
                               [&](curl_socket_t socket) {
                                 const Idle state = peek(socket);
                                 stray = stray || state == Idle::stray;
                                 return state == Idle::gone;
                               }),
                sockets.end());
  return stray;
}

bool spokeHttp1(CURL* easy) {
  long version = CURL_HTTP_VERSION_NONE;
  return curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
         (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1);
}

void noteKept(std::vector<curl_socket_t>& sockets, CURL* easy) {
  curl_socket_t last = CURL_SOCKET_BAD;
  // Only a connection libcurl kept still has its socket to report.
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &last) != CURLE_OK ||
      last == CURL_SOCKET_BAD) {
    return;
  }
  const auto known = std::find(sockets.begin(), sockets.end(), last);
  // A number noted for an earlier connection now belongs to this one.
  if (!spokeHttp1(easy)) {
    if (known != sockets.end()) sockets.erase(known);
    return;
  }
  if (known == sockets.end()) sockets.push_back(last);
}

}  // namespace vorlek::detail
