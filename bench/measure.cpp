// SPDX-License-Identifier: MIT
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <latch>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "bench.hpp"
#include "run_program.hpp"

// Measures HTTP client variants by time, memory, page faults, instructions and system calls.
// In-process timings warm each client, then time blocks of GETs whose responses all go through
// `expect`. Measurements that need a process of their own go through `Child`: its fields become a
// command line, `childMain` does the work there, and `runChild` parses the line it prints and
// subtracts the child's own baseline. The counters instead run a command under valgrind or strace
// and read the tool's output. Argument order and report order are agreed only by position, so both
// ends of each must change together.
extern char** environ;

namespace vorlek::bench {
namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration spent) {
  return std::chrono::duration<double, std::micro>(spent).count();
}

// User and system time added: 1 s 500,000 µs of user time and 250,000 µs of system time give 1.75.
double cpuSeconds(const rusage& usage) {
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// RUSAGE_SELF covers all threads of the process, so a difference of two readings includes the work
// of threads started and ended in between.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

// Empty parts add nothing, so an empty prefix leaves the command as it is.
Command joined(std::initializer_list<Command> parts) {
  Command all;
  for (const Command& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// `command[0]` looked up in PATH, in this process's environment.
test::Run run(const Command& command) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  // `command` must hold at least the program's name; the rest are its arguments.
  return test::runProgram(command[0], {command.begin() + 1, command.end()}, environment);
}

// Returns the first entry of that name as a reference into `table`, which must therefore outlive
// the use of the result.
template <typename Table>
const typename Table::value_type& named(const Table& table, const std::string& name) {
  for (const auto& entry : table) {
    if (name == entry.name) return entry;
  }
  throw std::runtime_error("no variant " + name);
}

// The body's size, from a vorlek GET that must succeed.
std::size_t bodySize(const std::string& url, const Setup& setup) {
  Curl curl = demoConfigured(setup);
  const Outcome outcome = vorlekGet(curl, url);
  // The body's own length serves as the expected one, because this GET is what fixes the size for
  // later checks.
  expect("vorlek", outcome, outcome.body.size());
  return outcome.body.size();
}

// A client of `variant` after a first GET, which may load files and libraries and fixes `size`.
Fetch warmed(const Variant& variant, const Sequence& sequence, std::size_t& size) {
  Fetch fetch = variant.make(sequence.setup);
  const Outcome first = fetch(sequence.url);
  // Zero means not fixed yet: the first client sets the size, and every later one sharing the
  // variable must match it.
  if (size == 0) size = first.body.size();
  expect(variant.name, first, size);
  return fetch;
}

// One round of one variant: the threads start together, once all are ready.
void timeOneRound(const Variant& variant, const Sequence& sequence, int threads,
                  Threaded& figures) {
  std::vector<Fetch> fetches;
  fetches.reserve(threads);
  std::size_t size = 0;
  for (int t = 0; t < threads; ++t) fetches.push_back(warmed(variant, sequence, size));
  // Opens only when `threads` callers have arrived, so onThreads has to run that many at the same
  // time.
  std::latch ready(threads);
  // One element per thread, sized beforehand, so the threads write without a lock.
  std::vector<Clock::time_point> begun(fetches.size());
  const double cpuBefore = cpuSeconds();
  onThreads(threads, [&](int t) {
    ready.arrive_and_wait();
    begun[t] = Clock::now();
    for (int i = 0; i < sequence.block; ++i) expect(variant.name, fetches[t](sequence.url), size);
  });
  // Wall time runs from the earliest thread's first request until onThreads is done, so waiting at
  // the latch is left out. The CPU figure is wider: its first reading comes before the threads
  // start.
  const double wall = micros(Clock::now() - *std::min_element(begun.begin(), begun.end()));
  // With 4 threads and a block of 50 there are 200 GETs: 10,000 µs of wall time give 50 µs per
  // GET, while 0.03 s of CPU time give 150 µs.
  const double gets = static_cast<double>(threads) * sequence.block;
  figures.micros.push_back(wall / gets);
  figures.cpuMicros.push_back((cpuSeconds() - cpuBefore) * 1e6 / gets);
}

// The peak resident size of this process's memory since its exec, which getrusage's is not: that
// carries over the peak of the program that exec'd it (the parent's, when spawned by vfork).
long peakResidentKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Searching backwards from position 0 tests for a prefix. After the 6 characters of the label,
    // stol skips the blanks and stops at the unit. Without such a line the result is -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What `command` wrote, or nothing when it cannot start or fails.
std::optional<test::Run> tryRun(const Command& command) {
  // An exception and a nonzero exit status end alike in nullopt, so callers have one failure case
  // to handle.
  try {
    test::Run finished = run(command);
    if (finished.exitStatus == 0) return finished;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

// Results are indexed as `chosen` is, whatever order the passes ran in, with one entry per round.
// Clients are made and warmed before the clock starts, and live for one round.
std::vector<Rounds> timeSequences(const std::vector<const Variant*>& chosen,
                                  const Sequence& sequence) {
  const std::size_t n = chosen.size();
  std::vector<Rounds> perRound(n);
  // Kept across rounds, so every variant in every round must return a body as long as the first.
  std::size_t size = 0;
  for (int round = 0; round < sequence.rounds; ++round) {
    std::vector<Fetch> fetches;
    fetches.reserve(n);
    for (const Variant* variant : chosen) fetches.push_back(warmed(*variant, sequence, size));
    std::vector<Clock::duration> spent(n, Clock::duration::zero());
    // A new order every pass: what one client leaves behind (a server still closing its
    // connection, say) must not always fall on the same successor.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Seeded by the round number: rounds differ from each other, yet a repeated benchmark goes
    // through the same orders.
    std::mt19937 random(static_cast<unsigned>(round));
    for (int pass = 0; pass < sequence.passes; ++pass) {
      std::shuffle(order.begin(), order.end(), random);
      for (const std::size_t i : order) {
        const Clock::time_point start = Clock::now();
        for (int request = 0; request < sequence.block; ++request) {
          // The check lies inside the timed span, so its cost is part of every variant's figure.
          expect(chosen[i]->name, fetches[i](sequence.url), size);
        }
        spent[i] += Clock::now() - start;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      // With 20 passes of 10 requests, 30,000 µs spent become 150 µs per GET. Both factors must be
      // above zero.
      perRound[i].push_back(micros(spent[i]) / (sequence.passes * sequence.block));
    }
  }
  return perRound;
}

std::vector<Threaded> timeThreads(const std::vector<const Variant*>& chosen,
                                  const Sequence& sequence, int threads) {
  std::vector<Threaded> figures(chosen.size());
  for (int round = 0; round < sequence.rounds; ++round) {
    // With three variants, even rounds run 0, 1, 2 and odd rounds 2, 1, 0; figures are still
    // stored under the variant's own index.
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      // Each round in the other order, so that neither always runs on what the other left.
      const std::size_t i = round % 2 == 0 ? k : chosen.size() - 1 - k;
      timeOneRound(*chosen[i], sequence, threads, figures[i]);
    }
  }
  return figures;
}

std::vector<Rounds> timeBatches(const std::string& url, const Setup& setup, int count, int rounds) {
  const std::vector<BatchVariant>& all = batchVariants();
  const std::size_t size = bodySize(url, setup);
  // Warm: files and libraries loaded, nothing kept, since every batch makes its own clients.
  for (const BatchVariant& variant : all) variant.run(url, setup, 2, size);
  std::vector<Rounds> perRound(all.size());
  std::vector<std::size_t> order(all.size());
  std::iota(order.begin(), order.end(), 0);
  // The fixed seed makes the orders repeat from one benchmark run to the next.
  std::mt19937 random(7);
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    for (const std::size_t i : order) {
      const Clock::time_point start = Clock::now();
      all[i].run(url, setup, count, size);
      // Milliseconds per whole batch, unlike the microseconds per GET of the other timings.
      perRound[i].push_back(micros(Clock::now() - start) / 1000);
    }
  }
  return perRound;
}

// Reads what `arguments()` writes after "--child", so `argv[0]` is the mode here and not the
// program. Nine strings must be present, and the conversions throw on text that is no number.
Child Child::parse(char** argv) {
  return {.mode = argv[0],
          .name = argv[1],
          .url = argv[2],
          .warmUrl = argv[3],
          .setup = {argv[4], argv[5] == std::string("-") ? "" : argv[5], std::stol(argv[6])},
          .count = std::stoi(argv[7]),
          .batch = std::stoi(argv[8])};
}

// The counterpart of `parse`, in the same order. An empty `caFile` travels as "-", and a missing
// `warmUrl` is replaced by `url`, so no position is dropped.
Command Child::arguments() const {
  // Resolved: valgrind, given the link's name, would read it as its own.
  char self[4096] = {};
  // readlink writes no terminating zero; the zeroed buffer and the byte held back supply it.
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) throw std::runtime_error("no self");
  return {self,
          "--child",
          mode,
          name,
          url,
          warmUrl.empty() ? url : warmUrl,
          setup.token,
          setup.caFile.empty() ? "-" : setup.caFile,
          std::to_string(setup.timeoutMs),
          std::to_string(count),
          std::to_string(batch)};
}

// Batch mode prints nothing, as it is there to be counted from outside. Any other mode warms one
// client, takes baselines, times `count` GETs and prints one line. A bad response returns 3, which
// `tryRun` turns into no result.
int childMain(const Child& child) {
  if (child.mode == "batch") {
    const BatchVariant& variant = named(batchVariants(), child.name);
    const std::size_t size = bodySize(child.url, child.setup);
    for (int i = 0; i < child.count; ++i) variant.run(child.url, child.setup, child.batch, size);
    return 0;
  }
  const Fetch fetch = named(variants(), child.name).make(child.setup);
  const Outcome warm = fetch(child.warmUrl);
  if (warm.status != 200 || warm.body.empty()) return 3;
  // The baselines are read after the warm-up, so that libraries, files and the first connection
  // are not charged to the timed GETs.
  const long peakBefore = peakResidentKib();
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const Clock::time_point start = Clock::now();
  Outcome outcome;
  for (int i = 0; i < child.count; ++i) {
    outcome = fetch(child.url);
    if (outcome.status != 200 || outcome.body.empty()) return 3;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The order `runChild` reads: body size, seconds per GET, then peak, minor faults and CPU
  // seconds before the GETs, and last the peak after them.
  std::cout << outcome.body.size() << ' ' << seconds / child.count << ' ' << peakBefore << ' '
            << before.ru_minflt << ' ' << cpuSeconds(before) << ' ' << peakResidentKib()
            << std::endl;
  return 0;
}

std::optional<ChildRun> runChild(const Child& child, const Command& prefix) {
  const auto finished = tryRun(joined({prefix, child.arguments()}));
  std::istringstream report(finished ? finished->out : "");
  ChildRun got;
  long baselineKiB = 0;
  long faultsBefore = 0;
  double cpuBefore = 0;
  long peakKiB = 0;
  // All six fields must parse; an incomplete report gives no result instead of half-filled
  // figures.
  if (!(report >> got.bytes >> got.seconds >> baselineKiB >> faultsBefore >> cpuBefore >>
        peakKiB)) {
    return std::nullopt;
  }
  // KiB to bytes: a peak of 5,120 over a baseline of 4,096 gives 1,048,576.
  got.peakAbove = static_cast<double>(peakKiB - baselineKiB) * 1024.0;
  // The usage of the finished process less the child's reading before its GETs. Faults and CPU
  // time are totals over all `count` GETs, whereas `seconds` is already per GET.
  got.minorFaults = static_cast<double>(finished->usage.ru_minflt - faultsBefore);
  got.cpuSeconds = cpuSeconds(finished->usage) - cpuBefore;
  return got;
}

// `child` is a copy, so changing its name for each variant does not reach the caller.
std::vector<Rounds> timeChildren(const std::vector<const Variant*>& chosen, Child child,
                                 const Command& prefix, int rounds) {
  std::vector<Rounds> perGet(chosen.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      const std::size_t i = round % 2 == 0 ? k : chosen.size() - 1 - k;
      child.name = chosen[i]->name;
      const auto got = runChild(child, prefix);
      if (!got) {
        std::cerr << "  " << child.name << " children cannot run\n";
        // One failed run discards the earlier rounds too; an empty result tells the caller that
        // there are no figures.
        return {};
      }
      perGet[i].push_back(got->seconds * 1e6);
    }
  }
  return perGet;
}

// A prefix to be joined before a command. The shell takes `replacement` as $0 and `bundle` as $1,
// mounts the first over the second, shifts `bundle` away and becomes the command that follows. The
// mount lives in a new mount namespace, so other processes keep seeing the real file; making one
// needs the privilege to mount.
Command withBundle(const std::string& bundle, const std::string& replacement) {
  return {"unshare",   "-m",  "sh", "-c", "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
          replacement, bundle};
}

double instructions(const Command& prefix, const Command& command) {
  const auto finished = tryRun(joined(
      {prefix, {"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"}, command}));
  const size_t at = finished ? finished->err.find("Collected : ") : std::string::npos;
  // 12 is the length of the searched text, so stod starts at the digits: "Collected : 52340" gives
  // 52340. NAN marks a run without a count.
  return at == std::string::npos ? NAN : std::stod(finished->err.substr(at + 12));
}

// The prefix stands before strace, so its own calls are not traced. The trace shares stderr with
// the command, which should therefore write nothing there itself.
double systemCalls(const Command& prefix, const Command& command) {
  const auto finished =
      tryRun(joined({prefix, {"strace", "-f", "-qq", "-o", "/dev/stderr"}, command}));
  if (!finished) return NAN;
  double calls = 0;
  std::istringstream trace(finished->err);
  for (std::string line; std::getline(trace, line);) {
    // A call interrupted by another thread's is written twice: count its first line only.
    const auto has = [&](const char* text) { return line.find(text) != std::string::npos; };
    // Lines with --- report signals and those with +++ the end of a process or thread; neither is
    // a call.
    calls += has("resumed>") || has(" --- ") || has(" +++ ") ? 0 : 1;
  }
  return calls;
}

StatCalls statCalls(const Command& command, const std::string& path) {
  const auto finished = tryRun(joined(
      {{"strace", "-f", "-qq", "-e", "trace=stat,lstat,newfstatat,statx", "-o", "/dev/stderr"},
       command}));
  if (!finished) return {};
  StatCalls calls{0, 0};
  // With its quotes the path matches only as a whole argument: "/a/ca.pem" is not found in
  // "/a/ca.pem.bak".
  const std::string quoted = '"' + path + '"';
  std::istringstream trace(finished->err);
  for (std::string line; std::getline(trace, line);) {
    // Drops the second half of an interrupted call, and lines without a parenthesis, such as exit
    // notices.
    if (line.find("resumed>") != std::string::npos || line.find('(') == std::string::npos) continue;
    ++calls.all;
    if (line.find(quoted) != std::string::npos) ++calls.path;
  }
  return calls;
}

// Results stand in index order, whichever thread computed them. `fn` is called from several
// threads at once and must allow that. A count of 0 still starts one thread, which finds no work.
std::vector<double> inParallel(int count, int width, const std::function<double(int)>& fn) {
  std::vector<double> results(count, NAN);
  std::atomic<int> next{0};
  onThreads(std::max(1, std::min(width, count)), [&](int) {
    // Each increment claims an index for one thread, so no two write the same element. With 3 jobs
    // and 2 threads, 0 to 2 are worked on, and drawing 3 and 4 ends the loops.
    for (int i = next++; i < count; i = next++) results[i] = fn(i);
  });
  return results;
}

// One tab-separated line per figure, flushed at once so that it is out even if a later measurement
// throws.
void emit(const std::string& name, const std::string& variant, const Rounds& values) {
  std::cout << name << '\t' << variant;
  for (const double value : values) std::cout << '\t' << value;
  std::cout << '\n' << std::flush;
}

// Two tabs leave the variant's column empty, which keeps the text in the column of the values.
void emit(const std::string& name, const std::string& text) {
  std::cout << name << "\t\t" << text << '\n' << std::flush;
}

// Start-up cost is in both counts and cancels out: 5,000,000 for 100 requests and 25,000,000 for
// 1,100 give 20,000 each. `few` and `many` must differ, and a NAN from either run carries through
// to the result.
double perExtra(Counter counter, Child child, int few, int many, const Command& prefix) {
  double counted[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    child.count = i == 0 ? few : many;
    counted[i] = counter(prefix, child.arguments());
  }
  return (counted[1] - counted[0]) / (many - few);
}

}  // namespace vorlek::bench
