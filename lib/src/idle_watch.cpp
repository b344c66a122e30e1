// SPDX-License-Identifier: MIT
#include "idle_watch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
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

// An address as libcurl writes it (inet_ntop), and its port; an empty text and -1 if unknown.
void describe(const sockaddr_storage& address, std::string& ip, int& port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* raw = nullptr;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    raw = &v4.sin_addr;
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    raw = &v6.sin6_addr;
    port = ntohs(v6.sin6_port);
  }
  if (raw == nullptr || ::inet_ntop(address.ss_family, raw, text.data(), text.size()) == nullptr) {
    port = -1;
    return;
  }
  ip = text.data();
}

bool spokeHttp1(CURL* easy) {
  long version = CURL_HTTP_VERSION_NONE;
  return curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
         (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1);
}

}  // namespace

void IdleWatch::noteFinished(CURL* easy) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  // Only a connection libcurl kept still has its socket to report.
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD) {
    return;
  }
  // A socket number noted for an earlier connection now belongs to this one.
  known_.erase(std::remove_if(known_.begin(), known_.end(),
                              [&](const Known& each) { return each.socket == socket; }),
               known_.end());
  if (!spokeHttp1(easy)) return;
  Known now{socket, {}, -1, {}, -1};
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    describe(address, now.localIp, now.localPort);
  }
  address = {};
  length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    describe(address, now.remoteIp, now.remotePort);
  }
  known_.push_back(std::move(now));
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
  const auto same = [](const std::string& noted, const char* given) {
    return given != nullptr && noted == given;
  };
  const auto found = std::find_if(known_.begin(), known_.end(), [&](const Known& each) {
    return each.localPort == localPort && each.remotePort == remotePort &&
           same(each.localIp, localIp) && same(each.remoteIp, remoteIp);
  });
  if (found == known_.end() || peek(found->socket) != Idle::stray) return false;
  known_.erase(found);
  return true;
}

}  // namespace vorlek::detail
