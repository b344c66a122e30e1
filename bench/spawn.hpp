// SPDX-License-Identifier: MIT
// Runs a program as a child process and collects its output and resource usage.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace vorlek::bench {

struct Finished {
  std::string out;
  std::string err;
  int exitStatus = -1;  // -1 when it did not exit normally
  rusage usage{};       // of the child alone
};

// `arguments[0]` is looked up in PATH. Throws when it cannot be started.
Finished runProgram(const std::vector<std::string>& arguments);

}  // namespace vorlek::bench
