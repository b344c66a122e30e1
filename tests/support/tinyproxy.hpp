// SPDX-License-Identifier: MIT
// Debian's tinyproxy on a free port of 127.0.0.1, its configuration and log in a folder of its own,
// stopped again by its process id. It logs the request line of every request it is asked to
// make: "CONNECT host:port HTTP/1.1", or "GET http://... HTTP/1.1".
#pragma once

#include <memory>
#include <string>

#include "child_server.hpp"

namespace vorlek::test {

class Tinyproxy {
 public:
  // With a user name, the proxy demands it and the password (Basic authentication). Throws when
  // the proxy does not come up.
  explicit Tinyproxy(const std::string& user = "", const std::string& password = "");
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  void stop();

  std::string dir_;
  std::string user_;
  std::string password_;
  std::unique_ptr<ChildServer> server_;
  int port_ = 0;
};

}  // namespace vorlek::test
