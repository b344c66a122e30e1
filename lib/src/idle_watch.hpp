// SPDX-License-Identifier: MIT
// A batch's idle HTTP/1 connections, looked at again the moment libcurl is about to send a request
// on one: libcurl 7.88 looks at an idle connection's socket at most about once a second, and takes
// what the server wrote to it meanwhile (a 408 before closing, a stray answer) for the answer.
#pragma once

#include <curl/curl.h>

#include <vector>

namespace vorlek::detail {

class IdleWatch {
 public:
  // Notes the connection of `easy`'s finished transfer, when libcurl kept it and it speaks HTTP/1.
  void noteFinished(CURL* easy);
  // Notes a connection kept from before the batch.
  void note(curl_socket_t socket);
  // Whether the server wrote to the noted connection with these ports (libcurl tells them, not
  // its socket, before it sends a request on it); a connection found so is forgotten.
  bool strayOn(int localPort, int remotePort);

 private:
  struct Known {
    curl_socket_t socket;
    int localPort;
    int remotePort;
  };
  std::vector<Known> known_;
};

}  // namespace vorlek::detail
