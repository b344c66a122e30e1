// SPDX-License-Identifier: MIT
// How often this process opened one file: ctest runs several test programs at once, and their
// opens of a shared file (the system's CA bundle) must not count.
#pragma once

#include <string>

namespace vorlek::test {

// Counts the requests of this process that opened the file at `path`, from construction on. One
// counter at a time.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path);
  ~OpenCounter();
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;
  // Call after each request: a request that opened the file several times counts once.
  int opens();

 private:
  const std::string path_;
  int seenBefore_ = 0;
  int opens_ = 0;
};

}  // namespace vorlek::test
