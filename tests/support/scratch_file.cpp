// SPDX-License-Identifier: MIT
#include "scratch_file.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace vorlek::test {

// Creates a uniquely named file, fills it through `writeFile`, which replaces whatever a file
// held, and removes it by path on destruction.
ScratchFile::ScratchFile(const std::string& contents) {
  char path[] = "/tmp/vorlek-test-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  path_ = path;
  writeFile(path_, contents);
}

ScratchFile::~ScratchFile() { std::remove(path_.c_str()); }

void writeFile(const std::string& path, const std::string& contents) {
  // The temporary stream closes with this statement, so readers afterwards see the contents.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

}  // namespace vorlek::test
