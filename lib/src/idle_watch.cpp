// SPDX-License-Identifier: MIT
#include "idle_watch.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "idle_check.hpp"

namespace vorlek::detail {
namespace {

int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

int localPort(curl_socket_t socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0
             ? portOf(address)
             : -1;
}

int remotePort(curl_socket_t socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0
             ? portOf(address)
             : -1;
}

bool bytesWaiting(curl_socket_t socket) {
  char byte = 0;
  // Peeked, not read: libcurl reads the connection, or closes it.
  return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

void IdleWatch::noteFinished(CURL* easy) {
  // A socket number noted earlier and now an HTTP/2 connection's is harmless: its ports differ.
  if (!spokeHttp1(easy)) return;
  curl_socket_t socket = CURL_SOCKET_BAD;
  // Only a connection libcurl kept still has its socket to report.
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
      socket != CURL_SOCKET_BAD) {
    note(socket);
  }
}

void IdleWatch::note(curl_socket_t socket) {
  // A socket number noted for an earlier connection now belongs to this one.
  const Known now{socket, localPort(socket), remotePort(socket)};
  const auto found = std::find_if(known_.begin(), known_.end(),
                                  [&](const Known& each) { return each.socket == socket; });
  if (found != known_.end()) {
    *found = now;
  } else {
    known_.push_back(now);
  }
}

bool IdleWatch::strayOn(int local, int remote) {
  const auto found = std::find_if(known_.begin(), known_.end(), [&](const Known& each) {
    return each.localPort == local && each.remotePort == remote;
  });
  if (found == known_.end() || !bytesWaiting(found->socket)) return false;
  known_.erase(found);
  return true;
}

}  // namespace vorlek::detail
