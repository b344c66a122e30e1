// SPDX-License-Identifier: MIT
#include "measure.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>

#include "spawn.hpp"

namespace vorlek::bench {
namespace {

using Clock = std::chrono::steady_clock;

void expect(const Variant& variant, const Outcome& outcome, std::size_t size) {
  if (outcome.status != 200 || outcome.body.size() != size || outcome.headers == 0) {
    throw std::runtime_error(
        std::string(variant.name) + ": status " + std::to_string(outcome.status) + ", " +
        std::to_string(outcome.body.size()) + " bytes, " + std::to_string(outcome.headers) +
        " headers, expected 200 and " + std::to_string(size) + " bytes");
  }
}

std::vector<std::string> childArguments(const std::string& self, const Variant& variant,
                                        const std::string& url, const std::string& warmUrl,
                                        const Setup& setup) {
  return {self,
          "--child",
          variant.name,
          url,
          warmUrl,
          setup.token,
          setup.caFile.empty() ? "-" : setup.caFile};
}

double secondsOf(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double cpuSeconds(const rusage& usage) {
  return secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
}

// What callgrind counted, or -1.
double collected(std::vector<std::string> arguments, const std::vector<std::string>& prefix = {}) {
  arguments.insert(arguments.begin(),
                   {"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"});
  arguments.insert(arguments.begin(), prefix.begin(), prefix.end());
  Finished finished;
  try {
    finished = runProgram(arguments);
  } catch (const std::exception&) {
    return -1;
  }
  const size_t at = finished.err.find("Collected : ");
  if (finished.exitStatus != 0 || at == std::string::npos) return -1;
  return std::stod(finished.err.substr(at + 12));
}

}  // namespace

std::vector<std::vector<double>> timeSequences(const std::vector<const Variant*>& chosen,
                                               const Sequence& sequence) {
  const std::size_t n = chosen.size();
  std::vector<std::vector<double>> perRound(n);
  std::size_t size = 0;
  for (int round = 0; round < sequence.rounds; ++round) {
    std::vector<Fetch> fetches;
    for (const Variant* variant : chosen) {
      fetches.push_back(variant->make(sequence.setup));
      // Warm: the first request may load files and libraries; it also fixes the expected body.
      const Outcome first = fetches.back()(sequence.url);
      if (size == 0) size = first.body.size();
      expect(*variant, first, size);
    }
    std::vector<Clock::duration> spent(n, Clock::duration::zero());
    // A new order every pass: what one client leaves behind (a server still closing its
    // connection, say) must not always fall on the same successor.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 random(static_cast<unsigned>(round));
    for (int pass = 0; pass < sequence.passes; ++pass) {
      std::shuffle(order.begin(), order.end(), random);
      for (const std::size_t i : order) {
        const Clock::time_point start = Clock::now();
        for (int request = 0; request < sequence.block; ++request) {
          expect(*chosen[i], fetches[i](sequence.url), size);
        }
        spent[i] += Clock::now() - start;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double micros = std::chrono::duration<double, std::micro>(spent[i]).count();
      perRound[i].push_back(micros / (sequence.passes * sequence.block));
    }
  }
  return perRound;
}

ChildRun runChild(const std::string& self, const Variant& variant, const std::string& url,
                  const std::string& warmUrl, const Setup& setup, std::size_t size) {
  const Finished finished = runProgram(childArguments(self, variant, url, warmUrl, setup));
  std::istringstream report(finished.out);
  long status = 0;
  std::size_t bytes = 0;
  double seconds = 0;
  long baselineKiB = 0;
  long faultsBefore = 0;
  double cpuBefore = 0;
  if (finished.exitStatus != 0 ||
      !(report >> status >> bytes >> seconds >> baselineKiB >> faultsBefore >> cpuBefore) ||
      status != 200 || bytes != size) {
    throw std::runtime_error(std::string(variant.name) + " child on " + url + ": exit " +
                             std::to_string(finished.exitStatus) + ", \"" + finished.out + "\" " +
                             finished.err);
  }
  ChildRun run;
  run.seconds = seconds;
  run.peakAbove = static_cast<double>(finished.usage.ru_maxrss - baselineKiB) * 1024.0;
  run.minorFaults = static_cast<double>(finished.usage.ru_minflt - faultsBefore);
  run.cpuSeconds = cpuSeconds(finished.usage) - cpuBefore;
  return run;
}

int childMain(const Variant& variant, const std::string& url, const std::string& warmUrl,
              const Setup& setup) {
  const Fetch fetch = variant.make(setup);
  if (fetch(warmUrl).status != 200) return 3;
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const Clock::time_point start = Clock::now();
  const Outcome outcome = fetch(url);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << outcome.status << ' ' << outcome.body.size() << ' ' << seconds << ' '
            << before.ru_maxrss << ' ' << before.ru_minflt << ' ' << cpuSeconds(before)
            << std::endl;
  return 0;
}

double instructionsOfChild(const std::string& self, const Variant& variant, const std::string& url,
                           const std::string& warmUrl, const Setup& setup) {
  const double with = collected(childArguments(self, variant, url, warmUrl, setup));
  const double without = collected(childArguments(self, variant, warmUrl, warmUrl, setup));
  return with < 0 || without < 0 ? -1 : with - without;
}

double instructionsPerGet(const std::string& self, const Variant& variant, const std::string& url,
                          const Setup& setup, int few, int many,
                          const std::vector<std::string>& prefix) {
  double counted[2] = {0, 0};
  const int counts[2] = {few, many};
  for (int i = 0; i < 2; ++i) {
    counted[i] = collected({self, "--count", variant.name, url, setup.token,
                            setup.caFile.empty() ? "-" : setup.caFile, std::to_string(counts[i])},
                           prefix);
    if (counted[i] < 0) return -1;
  }
  return (counted[1] - counted[0]) / (many - few);
}

int countMain(const Variant& variant, const std::string& url, const Setup& setup, int count) {
  const Fetch fetch = variant.make(setup);
  for (int i = 0; i < count; ++i) {
    if (fetch(url).status != 200) return 3;
  }
  return 0;
}

}  // namespace vorlek::bench
