// SPDX-License-Identifier: MIT
// The idle-connection check: whether the HTTP/1 connections an object's engine holds between
// requests are still in step with their servers. libcurl 7.88 looks at an idle connection's socket
// at most about once a second, and takes what the server wrote to it meanwhile (a 408 before
// closing, a stray answer) for the answer to the next request sent on it.
#pragma once

#include <curl/curl.h>

#include <vector>

namespace vorlek::detail {

class IdleWatch {
 public:
  // Notes the connection of `easy`'s finished transfer, when libcurl kept it and it speaks HTTP/1.
  // HTTP/2 and HTTP/3 frames a server sends an idle connection (settings, pings) belong to no
  // request, and libcurl reads them as such.
  void noteFinished(CURL* easy);
  // Whether the server wrote to any noted connection. A connection's end alone (or an error) is
  // not: libcurl itself drops such a connection and keeps the TLS sessions. Connections found
  // ended are forgotten.
  bool strayWaiting();
  // Whether the server wrote to the noted connection between these addresses, which libcurl tells
  // (not its socket) right before it sends a request on it; a connection found so is forgotten.
  bool strayOn(const char* localIp, int localPort, const char* remoteIp, int remotePort);
  void forgetAll() { known_.clear(); }

 private:
  // One end of a connection: its address family, address bytes and port.
  struct End {
    int family;
    unsigned char address[16];
    int port;
  };
  struct Known {
    curl_socket_t socket;
    End local;
    End remote;
  };
  static bool endsOf(curl_socket_t socket, End& local, End& remote);
  std::vector<Known> known_;
};

}  // namespace vorlek::detail
