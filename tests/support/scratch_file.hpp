// SPDX-License-Identifier: MIT
// A file under /tmp for one test, removed again with the object.
#pragma once

#include <string>

namespace vorlek::test {

class ScratchFile {
 public:
  explicit ScratchFile(const std::string& contents);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& contents);

}  // namespace vorlek::test
