// SPDX-License-Identifier: MIT
#include "file_version.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace vorlek::detail {
namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

Version versionOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim),
          nanoseconds(status.st_ctim)};
}

bool isVersion(int descriptor, const Version& version) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 && versionOf(status) == version;
}

}  // namespace

PathLook lookAt(const char* path) {
  struct stat status {};
  if (::stat(path, &status) != 0) return {};
  PathLook look{true, S_ISREG(status.st_mode), false, versionOf(status)};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  look.settled = now - std::max(look.version.modified, look.version.changed) >= kSettleNanoseconds;
  return look;
}

File openVersion(const char* path, const Version& version) {
  const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) return nullptr;
  File file;
  if (isVersion(descriptor, version)) file.reset(::fdopen(descriptor, "r"));
  if (!file) ::close(descriptor);
  return file;
}

bool isStill(std::FILE* file, const Version& version) { return isVersion(::fileno(file), version); }

}  // namespace vorlek::detail
