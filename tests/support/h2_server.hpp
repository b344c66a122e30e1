// SPDX-License-Identifier: MIT
// h2_server.py beside this file, an HTTP/2 server over TLS on python3-h2, run as a child process
// on a free port of 127.0.0.1 with a certificate made for it, and stopped again by its process id.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_server.hpp"
#include "scratch_file.hpp"

namespace vorlek::test {

class H2Server {
 public:
  // `behaviour`: the script's behaviour and its arguments (see h2_server.py). Throws when
  // the server does not come up.
  explicit H2Server(const std::vector<std::string>& behaviour);
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  std::string url(const std::string& path) const;
  // With the behaviour "hold": waits until it holds `count` requests; false if that took over
  // 10 s. Then `release` makes it answer them.
  bool waitHeld(int count);
  void release();

 private:
  void stop();
  // Takes in what the server printed so far: true once it printed its port.
  bool printedPort();

  std::unique_ptr<ScratchFile> certificate_;
  std::unique_ptr<ScratchFile> key_;
  std::unique_ptr<ChildServer> server_;
  int input_ = -1;   // the server's standard input: it stops when this closes
  int output_ = -1;  // its standard output
  int held_ = 0;
  std::string port_;
};

}  // namespace vorlek::test
