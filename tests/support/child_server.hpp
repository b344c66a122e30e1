// SPDX-License-Identifier: MIT
// A server run as a child process for a test: spawned with an empty environment, waited for until
// it is ready, for a bounded time, and stopped again by its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorlek::test {

// The child's standard descriptors.
struct ChildStdio {
  int in = -1;                        // a descriptor of ours as its input; else /dev/null
  int out = -1;                       // one of ours as its output; else `outFile`
  std::string outFile = "/dev/null";  // created or emptied for it
  bool quiet = true;                  // its errors to /dev/null; else to ours
};

class ChildServer {
 public:
  using Ready = std::function<bool()>;

  // Runs `argv` (argv[0] the program's path) and asks `ready` every 10 ms until it holds. Null,
  // with nothing left running, when it could not start, ended first or was not ready within
  // `patience`.
  static std::unique_ptr<ChildServer> start(const std::vector<std::string>& argv,
                                            const ChildStdio& stdio, const Ready& ready,
                                            std::chrono::milliseconds patience);
  // A server told the port to listen on, as `argvFor(port)`: started on a free port of 127.0.0.1,
  // ready once it accepts connections there; tried again on another port when it did not come up
  // (another process may take the free port first). Sets `port` to the one it listens on.
  static std::unique_ptr<ChildServer> startOnFreePort(
      const std::function<std::vector<std::string>(int port)>& argvFor, const ChildStdio& stdio,
      int& port);

  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

 private:
  explicit ChildServer(pid_t pid) : pid_(pid) {}

  pid_t pid_;
};

}  // namespace vorlek::test
