// SPDX-License-Identifier: MIT
// A file as one stat() saw it, and that file opened for reading only while it is still that
// version: a look at a path and a later read of it may otherwise meet two different files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace vorlek::detail {

// A file written within this long before a look-up may still be written within the same tick of
// the file system's clock, unseen by its times: it is left to libcurl until it has settled.
constexpr std::int64_t kSettleNanoseconds = 2'000'000'000;

// Replacing, rewriting or touching a file changes one of these. All zero for no path at all.
struct Version {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  bool operator==(const Version& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified == other.modified && changed == other.changed;
  }
  bool operator!=(const Version& other) const { return !(*this == other); }
};

// One stat() of a path.
struct PathLook {
  bool exists = false;   // stat reached it
  bool regular = false;  // a regular file
  bool settled = false;  // unchanged for kSettleNanoseconds when looked at
  Version version;
};

PathLook lookAt(const char* path);

struct FileClose {
  void operator()(std::FILE* file) const noexcept { static_cast<void>(std::fclose(file)); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// The file at `path` opened for reading, or nothing when it cannot be opened or is not `version`
// (replaced or changed since it was looked at). Opening never waits, as for a FIFO's writer.
File openVersion(const char* path, const Version& version);
// Whether the open `file` is still `version`: a file changed while it was read may hold part of
// the old version and part of the new.
bool isStill(std::FILE* file, const Version& version);

}  // namespace vorlek::detail
