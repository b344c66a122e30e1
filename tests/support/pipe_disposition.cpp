// SPDX-License-Identifier: MIT
// The program's own sigaction and signal come before the C library's for every library of the
// process, with no preloading; each counts a setting of SIGPIPE and hands the call on to the next
// definition (the C library's, or a sanitizer's). The program is linked with ENABLE_EXPORTS so
// that the libraries find these.
#include "pipe_disposition.hpp"

#include <dlfcn.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace vorlek::test {
namespace {

std::atomic<int> changes{0};

template <typename Function>
Function nextDefinition(const char* name) {
  void* const found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();  // nothing to hand the call to
  return reinterpret_cast<Function>(found);
}

}  // namespace

int pipeDispositionChanges() { return changes.load(); }

}  // namespace vorlek::test

extern "C" {

int sigaction(int number, const struct sigaction* action, struct sigaction* previous) noexcept {
  using Sigaction = int (*)(int, const struct sigaction*, struct sigaction*);
  static const auto next = vorlek::test::nextDefinition<Sigaction>("sigaction");
  if (number == SIGPIPE && action != nullptr) ++vorlek::test::changes;
  return next(number, action, previous);
}

sighandler_t signal(int number, sighandler_t handler) noexcept {
  static const auto next =
      vorlek::test::nextDefinition<sighandler_t (*)(int, sighandler_t)>("signal");
  if (number == SIGPIPE) ++vorlek::test::changes;
  return next(number, handler);
}

}  // extern "C"
