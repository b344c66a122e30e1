// SPDX-License-Identifier: MIT
// vorlek-bench: times vorlek against libcurl by hand and against the peers on a local server and
// writes the raw figures, one line each, to standard output; bench/report makes the results page
// of them. bench/run starts the servers and runs both, telling this program where they are.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <random>
#include <stdexcept>

#include "bench.hpp"
#include "trust_files.hpp"

namespace {

using namespace vorlek::bench;

// The run's settings, from the environment bench/run gives it.
std::string setting(const char* name) {
  const char* const value = std::getenv(name);
  if (value == nullptr) throw std::runtime_error(std::string(name) + " is not set: use bench/run");
  return value;
}

struct Run {
  const std::string plainHost = setting("VORLEK_API_PLAIN");
  const std::string plain = "http://" + plainHost + "/api/users/2";
  const std::string tls = "https://" + setting("VORLEK_API_TLS") + "/api/users/2";
  const std::string ca = setting("VORLEK_API_CA_FILE");
  const std::string systemCa = setting("VORLEK_BENCH_SYSTEM_CA");
  const std::string bundle = setting("VORLEK_BENCH_BUNDLE");  // libcurl's default CA file
  const std::size_t bodyBytes = std::stoul(setting("VORLEK_API_LARGE_BYTES"));
  const bool quick = std::getenv("VORLEK_BENCH_QUICK") != nullptr;
  Setup setup(const std::string& caFile, long timeoutMs) const {
    return {setting("VORLEK_API_TOKEN"), caFile, timeoutMs};
  }
  int rounds(int full) const { return quick ? std::min(full, 2) : full; }
};

void emitSequence(const std::string& name, const Sequence& sequence) {
  emit(name + "_rounds", std::to_string(sequence.rounds));
  emit(name + "_requests", std::to_string(sequence.passes * sequence.block));
  emit(name + "_block", std::to_string(sequence.block));
}

// A child making GETs to be counted, with a limit as the demo sets one, but one that valgrind's
// slowness cannot reach.
Child counting(const std::string& name, const std::string& url, Setup setup) {
  setup.timeoutMs = 60'000;
  return {.mode = "gets", .name = name, .url = url, .setup = setup};
}

// Small GETs: µs per GET of each of `chosen` by rounds, then instructions per GET under
// callgrind (the difference of `few` and `many` GETs), but over HTTPS of variants without HTTP/2,
// which is other work.
void smallGets(const std::string& name, const Sequence& sequence,
               const std::vector<const Variant*>& chosen, int few, int many) {
  emitSequence(name, sequence);
  std::cerr << name << ": small GETs of " << sequence.url << "...\n";
  const auto times = timeSequences(chosen, sequence);
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    emit(name + "_us", chosen[i]->name, times[i]);
    if (!chosen[i]->http2 && sequence.url.rfind("https:", 0) == 0) continue;
    const Child counted = counting(chosen[i]->name, sequence.url, sequence.setup);
    emit(name + "_instructions", chosen[i]->name, {perExtra(instructions, counted, few, many)});
  }
}

// vorlek and the floor only: the others parse the store as the floor does.
void trustStores(const Run& run, const std::vector<const Variant*>& pair) {
  if (!vorlek::test::waitSettled(run.systemCa)) throw std::runtime_error("unsettled");
  smallGets("system", {run.tls, run.setup(run.systemCa, 700), run.rounds(15), 4, 5}, pair, 2, 6);
  const Sequence threaded{run.tls, run.setup(run.systemCa, 30'000), run.quick ? 1 : 5, 1, 20};
  emitSequence("thread", threaded);
  emit("threads", "8");
  std::cerr << "the same on 8 threads at once...\n";
  const auto threadTimes = timeThreads(pair, threaded, 8);
  const Command prefix = withBundle(run.bundle, run.systemCa);
  const Child timed{.mode = "gets", .url = run.tls, .setup = run.setup("", 700), .count = 20};
  emit("default_rounds", std::to_string(run.rounds(9)));
  emit("default_requests", std::to_string(timed.count));
  std::cerr << "libcurl's default store, holding the service's authority...\n";
  const auto defaultTimes = timeChildren(pair, timed, prefix, run.rounds(9));
  std::cerr << "instructions and system calls of the trust-store workloads...\n";
  for (std::size_t i = 0; i < pair.size(); ++i) {
    const std::string name = pair[i]->name;
    emit("thread_us", name, threadTimes[i].micros);
    emit("thread_cpu_us", name, threadTimes[i].cpuMicros);
    emit("default_us", name, defaultTimes.empty() ? Rounds() : defaultTimes[i]);
    const Child defaults = counting(name, run.tls, run.setup("", 0));
    emit("default_instructions", name, {perExtra(instructions, defaults, 2, 6, prefix)});
    const Child plain = counting(name, run.plain, run.setup("", 0));
    emit("plain_syscalls", name, {perExtra(systemCalls, plain, 10, 60)});
  }
}

// Each GET in a child of its own after a small warm-up GET, the variants in a new order each run.
void largeBody(const Run& run) {
  const std::size_t size = run.bodyBytes;
  const int runs = run.quick ? 1 : 15;
  emit("large_runs", std::to_string(runs));
  emit("body_bytes", std::to_string(size));
  const std::pair<std::string, std::string> cases[] = {
      {"sized", "http://" + run.plainHost + "/large.bin"},
      {"chunked", "http://" + run.plainHost + "/large-chunked.bin"}};
  const auto child = [&](const Variant& variant, const std::string& url) {
    return Child{.mode = "gets",
                 .name = variant.name,
                 .url = url,
                 .warmUrl = run.plain,
                 .setup = run.setup("", 0),
                 .count = 1};
  };
  std::vector<std::size_t> order(variants().size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 random(1);
  for (int round = 0; round < runs; ++round) {
    std::cerr << "large body, run " << round + 1 << " of " << runs << "...\n";
    std::shuffle(order.begin(), order.end(), random);
    for (const std::size_t i : order) {
      const char* const name = variants()[i].name;
      for (const auto& [figure, url] : cases) {
        if (!variants()[i].singleRequest) continue;
        const auto one = runChild(child(variants()[i], url));
        if (!one || one->bytes != size) throw std::runtime_error(name + (" on " + url));
        emit(figure + "_seconds", name, {one->seconds});
        emit(figure + "_cpu", name, {one->cpuSeconds});
        emit(figure + "_peak", name, {one->peakAbove});
        emit(figure + "_faults", name, {one->minorFaults});
      }
    }
  }
  std::cerr << "instruction counts of the large body under callgrind...\n";
  for (const Variant& variant : variants()) {
    for (const auto& [name, url] : cases) {
      if (!variant.singleRequest) continue;
      // Less a run whose GET is the warm-up's again.
      emit(name + "_instructions", variant.name,
           {instructions({}, child(variant, url).arguments()) -
            instructions({}, child(variant, run.plain).arguments())});
    }
  }
}

// The 1 MiB JSON document with and without compressed(), in alternating rounds on one kept
// connection each; gzip made on the fly (json) and ahead (static). The query names the variant in
// the server's access log, from which bench/run takes the bytes on the wire.
void compressedJson(const Run& run) {
  const std::string base = "https://" + setting("VORLEK_API_TLS");
  vorlek::Curl plain = demoConfigured(run.setup(run.ca, 0));
  vorlek::Curl compressed = demoConfigured(run.setup(run.ca, 0));
  plain.keepalive();
  compressed.keepalive().compressed();
  const std::pair<const char*, vorlek::Curl*> sides[] = {{"vorlek", &plain},
                                                         {"vorlek compressed", &compressed}};
  const int rounds = run.rounds(51);
  emit("json_rounds", std::to_string(rounds));
  std::cerr << "a 1 MiB JSON document, compressed and not...\n";
  for (const char* name : {"json", "static_json"}) {
    const std::string path = std::string(name) == "json" ? "/big.json" : "/big-static.json";
    Rounds times[2];
    for (int round = 0; round <= rounds; ++round) {  // round 0 makes the connections
      for (int i = 0; i < 2; ++i) {
        const int side = (i + round) % 2;  // each first in every other round
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome =
            vorlekGet(*sides[side].second, base + path + (side == 0 ? "?v=plain" : "?v=gzip"));
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        expect(sides[side].first, outcome, 1'048'576);
        if (round > 0) times[side].push_back(took.count());
      }
    }
    for (int i = 0; i < 2; ++i) emit(std::string(name) + "_ms", sides[i].first, times[i]);
  }
}

void batches(const Run& run) {
  const int count = 200;
  const int rounds = run.quick ? 1 : 7;
  emit("batch_count", std::to_string(count));
  emit("batch_rounds", std::to_string(rounds));
  const std::pair<const char*, std::string> stores[] = {{"oneca", run.ca},
                                                        {"system", run.systemCa}};
  for (const auto& [store, option] : stores) {
    std::cerr << "batches of small GETs, trusting " << option << "...\n";
    const auto times = timeBatches(run.tls, run.setup(option, 700), count, rounds);
    for (std::size_t i = 0; i < batchVariants().size(); ++i) {
      const BatchVariant& variant = batchVariants()[i];
      emit(std::string("batch_") + store + "_ms", variant.name, times[i]);
      if (!variant.counted) continue;
      const Child counted{.mode = "batch",
                          .name = variant.name,
                          .url = run.tls,
                          .setup = run.setup(option, 60'000),
                          .batch = count};
      emit(std::string("batch_") + store + "_instructions", variant.name,
           {perExtra(instructions, counted, 1, 3)});
    }
  }
}

int runAll(const Run& run) {
  std::cout << std::setprecision(17);
  emit("libcurl", curl_version());
  emit("compiler", "g++ " __VERSION__);
  emit("build", VORLEK_BENCH_BUILD_TYPE);
  emit("plain_url", run.plain);
  emit("tls_url", run.tls);
  std::vector<const Variant*> all;
  for (const Variant& variant : variants()) {
    all.push_back(&variant);
    emit("http2", variant.name, {double(variant.http2)});
  }
  smallGets("plain", {run.plain, run.setup("", 700), run.rounds(15), 40, 25}, all, 10, 60);
  smallGets("tls", {run.tls, run.setup(run.ca, 700), run.rounds(15), 20, 5}, all, 3, 13);
  trustStores(run, {all[0], all[1]});
  largeBody(run);
  batches(run);
  compressedJson(run);
  multiFigures({.small = run.tls,
                .large = setting("VORLEK_BENCH_STREAM_URL"),
                .bomb = setting("VORLEK_BENCH_BOMB_URL"),
                .connections = setting("VORLEK_API_DIR") + "/connections.log",
                .setup = run.setup(run.ca, 0),
                .runs = run.quick ? 1 : 3});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);  // once, so no variant pays for it
  try {
    if (argc == 11 && std::strcmp(argv[1], "--child") == 0)
      return childMain(Child::parse(argv + 2));
    return runAll(Run());
  } catch (const std::exception& error) {
    std::cerr << "vorlek-bench: " << error.what() << '\n';
    return 1;
  }
}
