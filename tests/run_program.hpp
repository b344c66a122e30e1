// SPDX-License-Identifier: MIT
// Runs a program to completion with a given environment and captures what it writes.
#pragma once

#include <string>
#include <vector>

namespace vorlek::test {

struct Run {
  int exitStatus = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// `environment` holds "NAME=value" entries and is all the program sees.
Run runProgram(const std::string& path, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment);

}  // namespace vorlek::test
