// SPDX-License-Identifier: MIT
// A loopback listener whose queue of finished handshakes is full and that never accepts: the
// kernel drops every further SYN, so a connection to it neither succeeds nor is refused.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vorlek::test {

class FullBacklog {
 public:
  FullBacklog() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A failure leaves port 0, which every test using it sees refused at once.
    static_cast<void>(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // A backlog of 0 queues one finished handshake; the first connect below, blocking, returns
    // once it is queued. The others fill a larger queue, should a kernel keep one.
    ::listen(listener_, 0);
    for (int i = 0; i < 4; ++i) {
      const int client =
          ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (i > 0 ? SOCK_NONBLOCK : 0), 0);
      // Queued or dropped, either fills the queue.
      static_cast<void>(
          ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address));
      clients_.push_back(client);
    }
  }
  ~FullBacklog() {
    for (const int client : clients_) ::close(client);
    ::close(listener_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  int listener_;
  int port_ = 0;
  std::vector<int> clients_;
};

}  // namespace vorlek::test
