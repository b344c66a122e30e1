// SPDX-License-Identifier: MIT
#include "kept.hpp"

#include <sys/socket.h>

namespace vorlek::detail {

bool strayBytesWaiting(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return false;
  char byte = 0;
  // Peeked, not read: a socket that is not libcurl's any more loses nothing.
  return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

curl_socket_t keptAfter(CURL* easy, CURLcode result, curl_socket_t before) {
  curl_socket_t last = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &last) == CURLE_OK &&
      last != CURL_SOCKET_BAD) {
    return last;  // returned to the cache, where it took the place of the one before
  }
  long made = 0;
  if (result == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &made) == CURLE_OK &&
      made == 0) {
    return CURL_SOCKET_BAD;  // the kept connection served and was then closed
  }
  // A connection that failed or was not kept took nothing's place: the one before may still be
  // there. If it is gone after all, its number is only peeked at, which changes nothing.
  return before;
}

}  // namespace vorlek::detail
