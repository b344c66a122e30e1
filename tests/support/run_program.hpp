// SPDX-License-Identifier: MIT
// Runs a program to completion with a given environment and captures what it writes.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace vorlek::test {

struct Run {
  int exitStatus = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
  rusage usage{};  // of the program alone
};

// Where the program's standard output goes: captured in `Run::out`, or somewhere writing fails.
enum class Output {
  captured,
  full,        // /dev/full
  closed,      // no descriptor 1 at all
  brokenPipe,  // a pipe nobody reads, with SIGPIPE ignored
};

// `environment` holds "NAME=value" entries and is all the program sees; a `path` without a slash
// is looked up in this process's PATH.
Run runProgram(const std::string& path, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, Output output = Output::captured);

}  // namespace vorlek::test
