// SPDX-License-Identifier: MIT
// A loopback port that is bound but not listening, so a connection to it is refused.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace vorlek::test {

// Holds a loopback port for as long as the object lives: the constructor binds a socket but never
// listens on it, and the destructor gives the port back. Copying is deleted because two objects
// would close the same descriptor.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still zero, so bind picks a free one and getsockname writes it
    // back for port_.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd_);
      throw std::runtime_error("closed port: no loopback port to bind");
    }
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + hostPort() + "/"; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace vorlek::test
