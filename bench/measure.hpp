// SPDX-License-Identifier: MIT
// Runs the variants against a server: sequences of small GETs timed in this process, one large GET
// in a child process of its own so that its memory can be measured alone.
#pragma once

#include <string>
#include <vector>

#include "variants.hpp"

namespace vorlek::bench {

struct Sequence {
  std::string url;
  Setup setup;
  int rounds;  // each round builds every client anew and yields one figure per variant
  int passes;  // per round, every variant runs `block` requests in turn, `passes` times
  int block;
};

// Microseconds per GET, one entry per round, for each variant in `chosen`, interleaved so that
// drift on a shared machine hits all of them alike. Throws when a response is not the expected one.
std::vector<std::vector<double>> timeSequences(const std::vector<const Variant*>& chosen,
                                               const Sequence& sequence);

struct ChildRun {
  double seconds = 0;      // wall time of the GET alone
  double peakAbove = 0;    // peak resident bytes above the child's own before the GET
  double minorFaults = 0;  // during the GET
  double cpuSeconds = 0;   // user and system time of the GET
};

// One child process per run: `self` run with `childArguments(...)`, which performs a small warm-up
// GET of `warmUrl`, then one GET of `url` with no time limit, and must get `size` bytes.
ChildRun runChild(const std::string& self, const Variant& variant, const std::string& url,
                  const std::string& warmUrl, const Setup& setup, std::size_t size);
// The child's side: prints what runChild reads; returns the exit status.
int childMain(const Variant& variant, const std::string& url, const std::string& warmUrl,
              const Setup& setup);

// Instructions of the GET in one child run (as runChild) under valgrind's callgrind, less those of
// a run whose GET is the warm-up's again. Negative if valgrind is missing.
double instructionsOfChild(const std::string& self, const Variant& variant, const std::string& url,
                           const std::string& warmUrl, const Setup& setup);

// Instructions per GET under valgrind's callgrind: the difference between `many` and `few`
// requests, divided by their difference, so start-up cancels out. Negative if valgrind is missing.
// `prefix` runs valgrind in another setting (withBundle).
double instructionsPerGet(const std::string& self, const Variant& variant, const std::string& url,
                          const Setup& setup, int few, int many,
                          const std::vector<std::string>& prefix = {});
// The counted side: `count` GETs of `url`.
int countMain(const Variant& variant, const std::string& url, const Setup& setup, int count);

}  // namespace vorlek::bench
