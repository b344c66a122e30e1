// SPDX-License-Identifier: MIT
// The program's own fopen, fopen64, open and open64 come before the C library's for every library
// of the process (libcurl, OpenSSL, GnuTLS, libstdc++), with no preloading; each notes the path
// and hands the call on to the next definition (the C library's, or a sanitizer's). The program
// is linked with ENABLE_EXPORTS so that the libraries find these.
#include "open_counter.hpp"

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace vorlek::test {
namespace {

// Constant-initialised, so that opens before main and after exit find no counter.
std::mutex watchLock;
const std::string* watched = nullptr;
int seen = 0;  // opens of `*watched`

void note(const char* path) {
  const std::lock_guard<std::mutex> guard(watchLock);
  if (path != nullptr && watched != nullptr && *watched == path) ++seen;
}

int seenSoFar() {
  const std::lock_guard<std::mutex> guard(watchLock);
  return seen;
}

template <typename Function>
Function nextDefinition(const char* name) {
  void* const found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();  // nothing to hand the call to
  return reinterpret_cast<Function>(found);
}

mode_t modeOf(int flags, va_list arguments) {
  const bool hasMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return hasMode ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

OpenCounter::OpenCounter(const std::string& path) : path_(path) {
  const std::lock_guard<std::mutex> guard(watchLock);
  if (watched != nullptr) throw std::logic_error("one OpenCounter at a time");
  watched = &path_;
  seen = 0;
}

OpenCounter::~OpenCounter() {
  const std::lock_guard<std::mutex> guard(watchLock);
  watched = nullptr;
}

int OpenCounter::opens() {
  const int now = seenSoFar();
  if (now > seenBefore_) ++opens_;
  seenBefore_ = now;
  return opens_;
}

}  // namespace vorlek::test

using vorlek::test::nextDefinition;
using vorlek::test::note;

extern "C" {

FILE* fopen(const char* path, const char* mode) {
  static const auto next = nextDefinition<FILE* (*)(const char*, const char*)>("fopen");
  note(path);
  return next(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  static const auto next = nextDefinition<FILE* (*)(const char*, const char*)>("fopen64");
  note(path);
  return next(path, mode);
}

int open(const char* path, int flags, ...) {
  static const auto next = nextDefinition<int (*)(const char*, int, ...)>("open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = vorlek::test::modeOf(flags, arguments);
  va_end(arguments);
  note(path);
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static const auto next = nextDefinition<int (*)(const char*, int, ...)>("open64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = vorlek::test::modeOf(flags, arguments);
  va_end(arguments);
  note(path);
  return next(path, flags, mode);
}

}  // extern "C"
