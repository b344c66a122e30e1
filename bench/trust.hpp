// SPDX-License-Identifier: MIT
// The workloads where the trust store decides the cost: HTTPS trusting a system-sized store, on
// one thread and on many at once, libcurl's default store made to hold the service's authority in
// a private mount namespace, and the system calls of a plain GET.
#pragma once

#include <string>
#include <vector>

#include "measure.hpp"

namespace vorlek::bench {

struct Threaded {
  std::vector<double> micros;     // per round: wall time over all GETs of all threads, per GET
  std::vector<double> cpuMicros;  // per round: the process's CPU time per GET
};

// Per round and variant, `threads` clients at once, each on a thread of its own making
// `sequence.block` GETs after a warm-up one; the variants take turns.
std::vector<Threaded> timeThreads(const std::vector<const Variant*>& chosen,
                                  const Sequence& sequence, int threads);

// What runs a program in a private mount namespace in which the file `bundle` shows the contents
// of `replacement`: a prefix for the program's arguments. Needs root.
std::vector<std::string> withBundle(const std::string& bundle, const std::string& replacement);

// µs per GET, one figure per round and variant, each from a child process run under `prefix`
// that makes `count` GETs after a warm-up one. Empty when the children cannot run.
std::vector<std::vector<double>> timeChildren(const std::string& self,
                                              const std::vector<const Variant*>& chosen,
                                              const std::string& url, const Setup& setup,
                                              const std::vector<std::string>& prefix, int rounds,
                                              int count);
// The child's side: prints µs per GET; returns the exit status.
int timeMain(const Variant& variant, const std::string& url, const Setup& setup, int count);

// System calls per GET under strace, all threads included, as the difference between `many` and
// `few` GETs. Negative if strace is missing.
double syscallsPerGet(const std::string& self, const Variant& variant, const std::string& url,
                      const Setup& setup, int few, int many);

}  // namespace vorlek::bench
