// SPDX-License-Identifier: MIT
// The clients compared, and how they are measured against a server.
//
// A variant builds a client for a workload and hands back what performs one GET with it; a batch
// variant makes a whole batch of GETs with clients of its own. A row of the results is an entry in
// `variants()` or `batchVariants()` (and a line in bench/benchmarks.md.in). Sequences of small
// GETs, threads and batches are timed in this process; what must be measured alone (one large
// GET's memory, libcurl's default store in a private mount namespace, instructions, system calls)
// in child processes of this program.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <vorlek/curl.hpp>

namespace vorlek::bench {

struct Setup {
  std::string token;   // value of the request header "API"
  std::string caFile;  // the one certificate authority to trust; empty for plain http
  long timeoutMs = 0;  // 0: no limit
};

struct Outcome {
  std::string body;
  long status = 0;          // HTTP status, or minus the client's error code
  std::size_t headers = 0;  // response header entries the client holds afterwards
};

// Throws unless the response was status 200 with `size` bytes and headers captured.
void expect(const char* who, long status, std::size_t bytes, std::size_t headers, std::size_t size);
inline void expect(const char* who, const Outcome& outcome, std::size_t size) {
  expect(who, outcome.status, outcome.body.size(), outcome.headers, size);
}

using Fetch = std::function<Outcome(const std::string& url)>;

struct Variant {
  const char* name;
  Fetch (*make)(const Setup&);
  bool http2 = true;  // false: speaks HTTP/1.1 over TLS, so its HTTPS figure is other work
  // false: a single request does the same as an earlier row, so the one-request workload skips it
  bool singleRequest = true;
};

// The first entry is vorlek, the second the libcurl floor that every ratio is taken against.
const std::vector<Variant>& variants();

struct BatchVariant {
  const char* name;
  // One batch of `count` GETs of `url` with clients made for it alone; throws unless every
  // response is as `expect` wants it with `size` bytes.
  void (*run)(const std::string& url, const Setup& setup, int count, std::size_t size);
  bool counted = false;  // its instructions are counted under callgrind
};

// The first entry is getall, the one every batch ratio is about.
const std::vector<BatchVariant>& batchVariants();

// Runs fn(0) to fn(count - 1) on threads of their own at once; rethrows the first failure.
void onThreads(int count, const std::function<void(int)>& fn);

// A vorlek object as the demo program configures it: one header line, the time limit, HTTP/2.
Curl demoConfigured(const Setup& setup);
// A GET of `url` with `curl`, as an Outcome.
Outcome vorlekGet(Curl& curl, const std::string& url);

Fetch libcurlNewHandle(const Setup& setup);
Fetch libcurlReusedHandle(const Setup& setup);
Fetch curlppEasy(const Setup& setup);
Fetch httplibClient(const Setup& setup);
Fetch httplibKeptClient(const Setup& setup);
using Headers = std::map<std::string, std::string>;
// libcurl's CURLOPT_HEADERFUNCTION: keeps a "Name: value" line in the Headers at `fields`.
size_t keepHeader(char* data, size_t size, size_t count, void* fields);
// "scheme://host:port" and the path after it.
std::pair<std::string, std::string> splitUrl(const std::string& url);

// How they are measured.

using Rounds = std::vector<double>;        // one figure per round or run
using Command = std::vector<std::string>;  // a program and its arguments

struct Sequence {
  std::string url;
  Setup setup;
  int rounds;  // each round builds every client anew and yields one figure per variant
  int passes;  // per round, every variant runs `block` requests in turn, `passes` times
  int block;
};

// Microseconds per GET for each variant in `chosen`, interleaved so that drift on a shared
// machine hits all of them alike. Throws when a response is not the expected one.
std::vector<Rounds> timeSequences(const std::vector<const Variant*>& chosen,
                                  const Sequence& sequence);

struct Threaded {
  Rounds micros;     // wall time over all GETs of all threads, per GET
  Rounds cpuMicros;  // the process's CPU time per GET
};

// Per round and variant, `threads` clients at once, each on a thread of its own making
// `sequence.block` GETs after a warm-up one; the variants take turns.
std::vector<Threaded> timeThreads(const std::vector<const Variant*>& chosen,
                                  const Sequence& sequence, int threads);

// Milliseconds per batch of `count` GETs for each batch variant, in a new order every round.
std::vector<Rounds> timeBatches(const std::string& url, const Setup& setup, int count, int rounds);

// What a child process of this program does; `arguments` writes the one list that `parse` reads.
struct Child {
  // "gets": `count` GETs of `url` after a warm-up GET (of `warmUrl`, or `url`), then prints what
  // runChild reads; "batch": `count` batches of `batch` GETs.
  std::string mode{};
  std::string name{};  // of the variant or batch variant
  std::string url{};
  std::string warmUrl{};
  Setup setup{};
  int count = 0;                    // GETs, or batches
  int batch = 0;                    // GETs per batch
  static Child parse(char** argv);  // what follows "--child"
  Command arguments() const;        // this program's
};
// The child's side; returns the exit status.
int childMain(const Child& child);

struct ChildRun {
  std::size_t bytes = 0;   // of the last body
  double seconds = 0;      // wall time per GET
  double peakAbove = 0;    // peak resident bytes above the child's own before the GETs
  double minorFaults = 0;  // during the GETs
  double cpuSeconds = 0;   // user and system time of the GETs
};

// A "gets" child run under `prefix`; nothing when it cannot run or a GET fails.
std::optional<ChildRun> runChild(const Child& child, const Command& prefix = {});

// µs per GET of "gets" children run under `prefix`, one per round and variant; empty when the
// children cannot run.
std::vector<Rounds> timeChildren(const std::vector<const Variant*>& chosen, Child child,
                                 const Command& prefix, int rounds);

// What runs a program in a private mount namespace in which the file `bundle` shows the contents
// of `replacement`: a prefix for the program's arguments. Needs root.
Command withBundle(const std::string& bundle, const std::string& replacement);

// Counters of a whole run of `command` under `prefix` (withBundle): NaN where the tool is missing
// or the run fails.
double instructions(const Command& prefix, const Command& command);  // callgrind, user space
double systemCalls(const Command& prefix, const Command& command);   // strace, all threads
using Counter = double (*)(const Command& prefix, const Command& command);

struct StatCalls {
  double all = NAN;   // stat, lstat, newfstatat and statx, of any path
  double path = NAN;  // those naming the path asked about
};
// The stat-family calls of a whole run of `command` (strace, all threads) and those of `path`.
StatCalls statCalls(const Command& command, const std::string& path);

// fn(0) to fn(count - 1) on `width` threads; the results in that order.
std::vector<double> inParallel(int count, int width, const std::function<double(int)>& fn);

// One line of figures for bench/report: its name, the variant it belongs to, its values; or a
// figure of the whole run, as text.
void emit(const std::string& name, const std::string& variant, const Rounds& values);
void emit(const std::string& name, const std::string& text);

// The batch against libcurl's multi interface by hand, the callback form and the streaming GET,
// each figure from a process of its own (vorlek-batch-bench, beside this program).
struct MultiSetup {
  std::string small;        // HTTPS URL of the small document
  std::string large;        // plain HTTP URL of the 1 GiB body
  std::string bomb;         // plain HTTP URL of the gzip bomb
  std::string connections;  // the small document's server's log of connection serials
  Setup setup;              // token and CA file
  int runs = 3;             // callgrind counts per figure; three times as many paired rounds
};
void multiFigures(const MultiSetup& setup);

// What `counter` counts of `child` per extra GET or batch, as the difference between runs with
// `few` and with `many` of them, so that start-up cancels out.
double perExtra(Counter counter, Child child, int few, int many, const Command& prefix = {});

}  // namespace vorlek::bench
