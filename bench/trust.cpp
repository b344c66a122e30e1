// SPDX-License-Identifier: MIT
#include "trust.hpp"

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "spawn.hpp"

namespace vorlek::bench {
namespace {

using Clock = std::chrono::steady_clock;

// An empty body fails even with status 200; a transfer that failed carries a negative status and
// drops out at the first test.
bool good(const Outcome& outcome) { return outcome.status == 200 && !outcome.body.empty(); }

// Adds user and system time of the whole process, so a difference of two calls holds the work of
// all threads in between. 2 s of user and 500 µs of system time give 2000500.
double cpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// The child reads these by position, so the order must stay as it is. An empty `caFile` travels as
// "-", which keeps its place filled by a visible word.
std::vector<std::string> childArguments(const std::string& self, const char* mode,
                                        const Variant& variant, const std::string& url,
                                        const Setup& setup, int count) {
  return {self,
          mode,
          variant.name,
          url,
          setup.token,
          setup.caFile.empty() ? "-" : setup.caFile,
          std::to_string(count)};
}

// One round of one variant: the threads wait for one signal, so that all start together.
void timeOneRound(const Variant& variant, const Sequence& sequence, int threads,
                  Threaded& figures) {
  // Clients are built and warmed up one after another on the calling thread, before the clocks are
  // read, so what a client does only once stays out of the figures.
  std::vector<Fetch> fetches;
  for (int t = 0; t < threads; ++t) {
    fetches.push_back(variant.make(sequence.setup));
    if (!good(fetches.back()(sequence.url))) {
      throw std::runtime_error(std::string(variant.name) + ": warm-up GET failed");
    }
  }
  std::mutex mutex;
  std::condition_variable start;
  bool go = false;
  // One slot per thread, so counting needs no lock; the slots are read only after the joins.
  std::vector<int> failures(static_cast<std::size_t>(threads), 0);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate handles spurious wake-ups and also a thread that gets here after the
        // notify: it finds `go` set and does not sleep.
        start.wait(lock, [&] { return go; });
      }
      for (int i = 0; i < sequence.block; ++i) {
        if (!good(fetches[static_cast<std::size_t>(t)](sequence.url))) {
          ++failures[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  // Both clocks are read before the release. Read after it, they could miss the first GETs.
  const double cpuBefore = cpuMicros();
  const Clock::time_point begin = Clock::now();
  {
    const std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  start.notify_all();
  // Joining comes before the failure check, since the threads use locals by reference and
  // destroying a joinable std::thread ends the process.
  for (std::thread& thread : running) thread.join();
  const double wall = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
  const double cpu = cpuMicros() - cpuBefore;
  for (const int failed : failures) {
    if (failed != 0) throw std::runtime_error(std::string(variant.name) + ": a GET failed");
  }
  // With 4 threads and a block of 50 there are 200 GETs: 10000 µs of wall time gives 50 per GET,
  // while 30000 µs of CPU time gives 150, as the threads overlap.
  const double gets = static_cast<double>(threads) * sequence.block;
  figures.micros.push_back(wall / gets);
  figures.cpuMicros.push_back(cpu / gets);
}

}  // namespace

std::vector<Threaded> timeThreads(const std::vector<const Variant*>& chosen,
                                  const Sequence& sequence, int threads) {
  std::vector<Threaded> figures(chosen.size());
  for (int round = 0; round < sequence.rounds; ++round) {
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      // Each round in the other order, so that neither always runs on what the other left.
      const std::size_t i = round % 2 == 0 ? k : chosen.size() - 1 - k;
      timeOneRound(*chosen[i], sequence, threads, figures[i]);
    }
  }
  return figures;
}

// The word after the script becomes $0, so `replacement` is $0 and `bundle` is $1. The shift drops
// `bundle` and leaves the appended program and its arguments in $@. Through the && chain a failed
// mount starts nothing, and exec puts the program in the shell's place, so its exit status is what
// the caller sees.
std::vector<std::string> withBundle(const std::string& bundle, const std::string& replacement) {
  return {"unshare",   "-m",  "sh", "-c", "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
          replacement, bundle};
}

// One failed child discards the rounds already measured as well, so the caller gets either
// complete rows or an empty result, never a partial table.
std::vector<std::vector<double>> timeChildren(const std::string& self,
                                              const std::vector<const Variant*>& chosen,
                                              const std::string& url, const Setup& setup,
                                              const std::vector<std::string>& prefix, int rounds,
                                              int count) {
  std::vector<std::vector<double>> micros(chosen.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      // With three variants, even rounds run 0, 1, 2 and odd ones 2, 1, 0; each figure still lands
      // in the row of its own variant.
      const std::size_t i = round % 2 == 0 ? k : chosen.size() - 1 - k;
      std::vector<std::string> arguments = prefix;
      const auto child = childArguments(self, "--time", *chosen[i], url, setup, count);
      arguments.insert(arguments.end(), child.begin(), child.end());
      Finished finished;
      try {
        finished = runProgram(arguments);
      } catch (const std::exception&) {
        return {};
      }
      double perGet = 0;
      // A child whose GET failed exits with 3 and ends up here, as does one that exits with 0 but
      // prints no number.
      if (finished.exitStatus != 0 || !(std::istringstream(finished.out) >> perGet)) {
        std::cerr << "  " << chosen[i]->name << " child: exit " << finished.exitStatus << ' '
                  << finished.err << '\n';
        return {};
      }
      micros[i].push_back(perGet);
    }
  }
  return micros;
}

// Standard output must carry nothing but the figure, because `timeChildren` parses it from there.
// `count` must be above 0, as the total is divided by it.
int timeMain(const Variant& variant, const std::string& url, const Setup& setup, int count) {
  const Fetch fetch = variant.make(setup);
  if (!good(fetch(url))) return 3;
  const Clock::time_point begin = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!good(fetch(url))) return 3;
  }
  std::cout << std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / count
            << std::endl;
  return 0;
}

// Start-up, warm-up and shutdown cost about the same in both runs, so subtracting cancels them.
// With 10 and 110 GETs, 1500 and 3500 traced calls give 2000 / 100 = 20 per GET. `few` and `many`
// must differ.
double syscallsPerGet(const std::string& self, const Variant& variant, const std::string& url,
                      const Setup& setup, int few, int many) {
  double calls[2] = {0, 0};
  const int counts[2] = {few, many};
  for (int k = 0; k < 2; ++k) {
    // The trace goes to standard error, which `runProgram` collects apart from the child's own
    // standard output; -f follows its threads too.
    std::vector<std::string> arguments = {"strace", "-f", "-qq", "-o", "/dev/stderr"};
    const auto child = childArguments(self, "--count", variant, url, setup, counts[k]);
    arguments.insert(arguments.end(), child.begin(), child.end());
    Finished finished;
    try {
      finished = runProgram(arguments);
    } catch (const std::exception&) {
      return -1;
    }
    if (finished.exitStatus != 0) return -1;
    std::istringstream trace(finished.err);
    for (std::string line; std::getline(trace, line);) {
      // A call interrupted by another thread's is written twice: count its first line only.
      if (line.find("resumed>") != std::string::npos) continue;
      // strace marks signals with --- and process or thread exits with +++; neither is a system
      // call.
      if (line.find(" --- ") != std::string::npos || line.find(" +++ ") != std::string::npos) {
        continue;
      }
      ++calls[k];
    }
  }
  return (calls[1] - calls[0]) / (many - few);
}

}  // namespace vorlek::bench
