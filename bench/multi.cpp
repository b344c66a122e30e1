// SPDX-License-Identifier: MIT
// The batch against libcurl's multi interface by hand, the callback form and the streaming GET.
// Each figure comes from a vorlek-batch-bench process of its own, which links nothing but vorlek
// and libcurl: its peak memory is the work's alone, and callgrind counts no harness.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench.hpp"
#include "run_program.hpp"

extern char** environ;

namespace vorlek::bench {
namespace {

// Every count per request is a run of that many requests less a run of this many, so that
// start-up, the first connection and the tear-down cancel out.
constexpr int kFew = 100;

struct Side {
  const char* mode;     // vorlek-batch-bench's
  const char* variant;  // the figure's, and the side's name
  int retry = 0;        // its --retry
};
constexpr Side kFloor{"floor", "libcurl multi"};
constexpr Side kGetall{"getall", "vorlek getall"};
constexpr Side kCallback{"callback", "vorlek callback"};
constexpr Side kStream{"stream", "vorlek stream"};
constexpr Side kStreamFloor{"stream-libcurl", "libcurl stream"};
constexpr Side kRequests{"requests", "vorlek requests"};
constexpr Side kTiming{"timing", "vorlek timing"};
constexpr Side kGetallRetry{"getall", "vorlek getall retry", 3};
constexpr Side kKept{"get", "vorlek get"};
constexpr Side kKeptHead{"head", "vorlek head"};
constexpr Side kKeptRetry{"get", "vorlek get retry", 3};
constexpr Side kBomb{"bomb", "vorlek bomb"};
constexpr Side kKeyed{"keyed", "vorlek keyed", 3};

std::string batchProgram() {
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) throw std::runtime_error("no self");
  return (std::filesystem::path(self).parent_path() / "vorlek-batch-bench").string();
}

struct Context {
  const MultiSetup& setup;
  std::string program = batchProgram();

  // A batch of `count` small GETs, or the one streaming GET; `timeoutMs` 0: no limit; `url`
  // empty: the side's usual one.
  Command command(const Side& side, int count, long timeoutMs = 0, std::string url = {}) const {
    const std::string mode = side.mode;
    const bool stream = mode.rfind("stream", 0) == 0;
    const bool plain = stream || mode == "bomb";
    if (url.empty()) url = mode == "bomb" ? setup.bomb : stream ? setup.large : setup.small;
    Command arguments{program, mode, std::to_string(count), url, "--token", setup.setup.token};
    if (!plain) arguments.insert(arguments.end(), {"--ca", setup.setup.caFile});
    if (timeoutMs > 0) arguments.insert(arguments.end(), {"--timeout", std::to_string(timeoutMs)});
    if (side.retry > 0) arguments.insert(arguments.end(), {"--retry", std::to_string(side.retry)});
    return arguments;
  }
};

struct Ran {
  double seconds = 0;      // of the batch or GET alone
  double peakBytes = 0;    // above the process's own before it
  double connections = 0;  // that the small document's server served it on
  double failed = 0;       // requests that did not end with HTTP 200
};

std::uintmax_t logEnd(const std::string& log) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(log, error);
  return error ? 0 : size;
}

// The distinct connection serials in `log` after its first `from` bytes.
double connectionsSince(const std::string& log, std::uintmax_t from) {
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(from));
  std::set<std::string> serials;
  for (std::string line; std::getline(in, line);) serials.insert(line);
  return static_cast<double>(serials.size());
}

// One run, which must succeed unless `failures` may be counted instead.
Ran once(const Context& context, const Side& side, int count, const Command& given = {},
         bool failures = false) {
  const std::uintmax_t from = logEnd(context.setup.connections);
  const Command command = given.empty() ? context.command(side, count) : given;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  const test::Run finished =
      test::runProgram(command[0], {command.begin() + 1, command.end()}, environment);
  if (finished.exitStatus != 0 && !(failures && finished.exitStatus == 1)) {
    throw std::runtime_error(std::string(side.variant) + " failed: " + finished.err);
  }
  std::istringstream out(finished.out);
  std::map<std::string, std::string> keys;
  for (std::string key, value; out >> key >> value;) keys[key] = value;
  return {std::stod(keys.at("seconds")), std::stod(keys.at("peak_above_bytes")),
          connectionsSince(context.setup.connections, from),
          std::stod(keys.at("requests")) - std::stod(keys.at("ok"))};
}

double median(Rounds values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? NAN : values[(values.size() - 1) / 2];
}

void peaks(const Context& context) {
  std::cerr << "peak memory of 100,000 small GETs and of the 1 GiB streaming GET...\n";
  for (const Side& side : {kCallback, kGetall}) {
    const Ran ran = once(context, side, 100'000);
    emit("many_peak_mib", side.variant, {ran.peakBytes / 1048576});
    emit("many_connections", side.variant, {ran.connections});
  }
  for (const Side& side : {kStream, kStreamFloor}) {
    emit("stream_peak_mib", side.variant, {once(context, side, 1).peakBytes / 1048576});
  }
}

// The gzip bomb with `compressed` and a cap of 1 MiB, in processes of their own.
void bomb(const Context& context) {
  std::cerr << "a gzip bomb of 10 GiB with a cap of 1 MiB...\n";
  for (int r = 0; r < context.setup.runs; ++r) {
    const Ran ran = once(context, kBomb, 1);
    emit("bomb_peak_mib", kBomb.variant, {ran.peakBytes / 1048576});
    emit("bomb_seconds", kBomb.variant, {ran.seconds});
  }
}

// 1,000 URLs of /flaky/2, each failing twice with 503 and Retry-After: 1 before it succeeds, with
// retry(3), against clean batches of 1,000 user records. The waits overlap, so the wall time should
// be near the 2 s asked plus a clean batch. One run, each request limited to 60 s, as a batch holds
// the origin after every such answer: that bounds it. The keys are new, as the service counts each
// key's answers for as long as it runs.
void flaky(const Context& context) {
  std::cerr << "1,000 URLs failing twice each, with retry(3), and clean batches...\n";
  const std::string origin = context.setup.small.substr(0, context.setup.small.find('/', 8));
  const Side clean{"keyed", "vorlek clean"};
  Rounds cleanSeconds;
  for (int round = 0; round < context.setup.runs; ++round) {
    cleanSeconds.push_back(
        once(context, clean, 1000, context.command(clean, 1000, 0, origin + "/api/users/"))
            .seconds);
  }
  const std::string keys = origin + "/flaky/2?key=" + std::to_string(::getpid()) + "-";
  const Ran ran = once(context, kKeyed, 1000, context.command(kKeyed, 1000, 60'000, keys), true);
  emit("flaky_seconds", clean.variant, cleanSeconds);
  emit("flaky_seconds", kKeyed.variant, {ran.seconds});
  emit("flaky_failed", kKeyed.variant, {ran.failed});
  emit("flaky_ratio", kKeyed.variant, {ran.seconds / (2 + median(cleanSeconds))});
}

// Rounds of `a` and `b`, each first in every other round: NAME_ms or NAME_seconds (`unit` per
// second) and, over the small document, NAME_connections.
void paired(const Context& context, const std::string& name, const Side& a, const Side& b,
            int count, bool seconds) {
  const Side* const sides[2] = {&a, &b};
  Rounds times[2];
  Rounds opened[2];
  for (int round = 0; round < context.setup.runs * 3; ++round) {
    for (int k = 0; k < 2; ++k) {
      const int i = (k + round) % 2;
      const Ran ran = once(context, *sides[i], count);
      times[i].push_back(seconds ? ran.seconds : ran.seconds * 1000);
      opened[i].push_back(ran.connections);
    }
  }
  for (int i = 0; i < 2; ++i) {
    emit(name + (seconds ? "_seconds" : "_ms"), sides[i]->variant, times[i]);
    if (!seconds) emit(name + "_connections", sides[i]->variant, opened[i]);
  }
}

// The stat-family calls of a batch with `cainfo`, whole runs under strace, and of the CA file.
void statCounts(const Context& context) {
  std::cerr << "stat calls of batches trusting a CA file...\n";
  for (const int count : {kFew, 2000}) {
    for (const Side& side : {kGetall, kFloor}) {
      const StatCalls calls = statCalls(context.command(side, count), context.setup.setup.caFile);
      const std::string variant = std::string(side.variant) + " " + std::to_string(count);
      emit("stat_calls", variant, {calls.all});
      emit("ca_stat_calls", variant, {calls.path});
    }
  }
}

struct Counted {
  Side side;
  int count;
  const char* name;  // of the figure: "" for multiCOUNT_instructions, "-" for NAME_instructions
  const char* figure = "";  // with "-": NAME, the variant then the side's alone
};

// Instructions per request under callgrind, the runs on several cores at once: counts of a
// program's own instructions do not depend on what else the machine runs.
void instructionCounts(const Context& context) {
  const std::vector<Counted> wanted = {
      {kFloor, 200, ""},
      {kFloor, 2000, ""},
      {kGetall, 200, ""},
      {kGetall, 2000, ""},
      {kGetall, 1000, "getall"},
      {kGetall, 100'000, "getall"},
      // The same growth by hand: the server's handshakes every 1,000 requests are no client's.
      {kFloor, 1000, "getall"},
      {kFloor, 100'000, "getall"},
      {kCallback, 1000, "callback"},
      {kCallback, 100'000, "callback"},
      {kGetall, 1000, "-", "form1000"},
      {kRequests, 1000, "-", "form1000"},
      {kKept, 1000, "-", "kept"},
      {kKeptHead, 1000, "-", "kept"},
      {kKeptRetry, 1000, "-", "kept"},
      {kGetall, 2000, "-", "options2000"},
      {kGetallRetry, 2000, "-", "options2000"},
      {kTiming, 2000, "-", "options2000"},
  };
  std::vector<std::pair<Side, int>> jobs;
  std::set<std::pair<std::string, int>> queued;
  const auto queue = [&](const Side& side, int count) {
    if (!queued.insert({side.variant, count}).second) return;
    for (int r = 0; r < context.setup.runs; ++r) jobs.emplace_back(side, count);
  };
  for (const Counted& counted : wanted) {
    queue(counted.side, counted.count);
    queue(counted.side, kFew);
  }
  jobs.emplace_back(kStream, 1);
  jobs.emplace_back(kStreamFloor, 1);
  // The longest first, so that they do not end the phase alone.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  const int width = static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
  std::cerr << "instruction counts of the batches, " << jobs.size() << " runs under callgrind, "
            << width << " at once...\n";
  const std::vector<double> results = inParallel(static_cast<int>(jobs.size()), width, [&](int i) {
    return instructions({}, context.command(jobs[i].first, jobs[i].second, 600'000));
  });
  std::map<std::pair<std::string, int>, Rounds> runs;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    runs[{jobs[i].first.variant, jobs[i].second}].push_back(results[i]);
  }
  for (const Counted& counted : wanted) {
    const Rounds& many = runs[{counted.side.variant, counted.count}];
    const Rounds& few = runs[{counted.side.variant, kFew}];
    Rounds extra;
    for (std::size_t r = 0; r < many.size() && r < few.size(); ++r)
      extra.push_back(many[r] - few[r]);
    const double perRequest = std::round(median(extra) / (counted.count - kFew));
    const std::string count = std::to_string(counted.count);
    if (std::string(counted.name) == "-") {
      emit(std::string(counted.figure) + "_instructions", counted.side.variant, {perRequest});
    } else if (*counted.name == '\0') {
      emit("multi" + count + "_instructions", counted.side.variant, {perRequest});
    } else {
      emit(std::string(counted.name) + "_instructions",
           std::string(counted.side.variant) + " " + count, {perRequest});
    }
  }
  for (const Side& side : {kStream, kStreamFloor}) {
    emit("stream_instructions", side.variant, {runs[{side.variant, 1}].at(0)});
  }
}

}  // namespace

void multiFigures(const MultiSetup& setup) {
  const Context context{setup};
  emit("multi_few", std::to_string(kFew));
  emit("multi_runs", std::to_string(setup.runs));
  peaks(context);
  std::cerr << "paired rounds of getall and libcurl's multi loop, and of the streaming GET...\n";
  paired(context, "multi200", kGetall, kFloor, 200, false);
  paired(context, "multi2000", kGetall, kFloor, 2000, false);
  paired(context, "stream", kStream, kStreamFloor, 1, true);
  bomb(context);
  flaky(context);
  statCounts(context);
  instructionCounts(context);
}

}  // namespace vorlek::bench
