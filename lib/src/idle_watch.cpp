// SPDX-License-Identifier: MIT
#include "idle_watch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorlek::detail {
namespace {

enum class Idle { quiet, stray, gone };

Idle peek(curl_socket_t socket) {
  char byte = 0;
  // Peeked, not read: libcurl reads the connection, or closes it.
  const auto got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) return Idle::stray;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Idle::quiet;
  return Idle::gone;
}

template <typename End>
End endOf(const sockaddr_storage& address) {
  End end{AF_UNSPEC, {}, -1};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    end = {AF_INET, {}, ntohs(v4.sin_port)};
    std::memcpy(end.address, &v4.sin_addr, sizeof v4.sin_addr);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    end = {AF_INET6, {}, ntohs(v6.sin6_port)};
    std::memcpy(end.address, &v6.sin6_addr, sizeof v6.sin6_addr);
  }
  return end;
}

// As libcurl names an end: the text of its address (IPv4 or IPv6) and its port.
template <typename End>
End endOf(const char* ip, int port) {
  End end{AF_UNSPEC, {}, port};
  if (ip == nullptr) return end;
  if (::inet_pton(AF_INET, ip, end.address) == 1) {
    end.family = AF_INET;
  } else if (::inet_pton(AF_INET6, ip, end.address) == 1) {
    end.family = AF_INET6;
  }
  return end;
}

template <typename End>
bool same(const End& a, const End& b) {
  return a.family != AF_UNSPEC && a.family == b.family && a.port == b.port &&
         std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

bool spokeHttp1(CURL* easy) {
  long version = CURL_HTTP_VERSION_NONE;
  return curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
         (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1);
}

}  // namespace

bool IdleWatch::endsOf(curl_socket_t socket, End& local, End& remote) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  local = endOf<End>(address);
  address = {};
  length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  remote = endOf<End>(address);
  return local.family != AF_UNSPEC && remote.family != AF_UNSPEC;
}

void IdleWatch::noteFinished(CURL* easy) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  // Only a connection libcurl kept still has its socket to report.
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD) {
    return;
  }
  Known now{socket, {}, {}};
  // Only HTTP/1 connections are noted, so only theirs are worth the two system calls.
  const bool known = spokeHttp1(easy) && endsOf(socket, now.local, now.remote);
  // What was noted under this socket number, or with these ends, was an earlier connection's.
  known_.erase(std::remove_if(known_.begin(), known_.end(),
                              [&](const Known& each) {
                                return each.socket == socket ||
                                       (known && same(each.local, now.local) &&
                                        same(each.remote, now.remote));
                              }),
               known_.end());
  if (known) known_.push_back(now);
}

bool IdleWatch::strayWaiting() {
  bool stray = false;
  known_.erase(std::remove_if(known_.begin(), known_.end(),
                              [&](const Known& each) {
                                const Idle state = peek(each.socket);
                                stray = stray || state == Idle::stray;
                                return state == Idle::gone;
                              }),
               known_.end());
  return stray;
}

bool IdleWatch::strayOn(const char* localIp, int localPort, const char* remoteIp, int remotePort) {
  const End local = endOf<End>(localIp, localPort);
  const End remote = endOf<End>(remoteIp, remotePort);
  const auto found = std::find_if(known_.begin(), known_.end(), [&](const Known& each) {
    return same(each.local, local) && same(each.remote, remote);
  });
  if (found == known_.end()) return false;
  End nowLocal{};
  End nowRemote{};
  // Its number may have gone to another connection since; that one's bytes are its own.
  const bool moved = !endsOf(found->socket, nowLocal, nowRemote) || !same(nowLocal, local) ||
                     !same(nowRemote, remote);
  const bool stray = !moved && peek(found->socket) == Idle::stray;
  if (moved || stray) known_.erase(found);
  return stray;
}

}  // namespace vorlek::detail
