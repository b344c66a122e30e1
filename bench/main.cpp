// SPDX-License-Identifier: MIT
// vorlek-bench: times vorlek against libcurl by hand and against the peers on a local server and
// writes the results page. bench/run starts the servers and calls it; see --help.
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

#include "batch.hpp"
#include "measure.hpp"
#include "report.hpp"
#include "trust.hpp"
#include "variants.hpp"

namespace {

using namespace vorlek::bench;

constexpr const char* kUsage =
    "usage: vorlek-bench --plain URL --tls URL --ca FILE --system-ca FILE --token TOKEN\n"
    "                    --large URL --chunked URL --size BYTES --server TEXT --out DIR\n"
    "                    --scratch DIR [--quick]\n"
    "  Runs every workload and writes DIR/benchmarks.md and DIR/benchmarks.png.\n"
    "  --plain/--tls  the JSON document over plain HTTP and over HTTPS with HTTP/2\n"
    "  --system-ca  a system-sized CA file that also holds the --ca authority\n"
    "  --large/--chunked  the large body with and without a Content-Length, BYTES long\n"
    "  --quick  few rounds, to try the set-up\n";

// Negative: not measured (valgrind missing).
double counted(double instructions) { return instructions < 0 ? kNotRun : instructions; }

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + ", " + five + ", " + fifteen;
}

Setup setupOf(const std::string& token, const std::string& caFile, long timeoutMs) {
  return Setup{token, caFile == "-" ? "" : caFile, timeoutMs};
}

// The system's trust store with the local authority added: what a user trusting the system's
// authorities makes every new TLS connection read. Returns the file and its certificate count.
std::pair<std::string, int> systemSizedStore(const std::string& caFile,
                                             const std::string& scratch) {
  const std::string path = scratch + "/system-and-local.pem";
  std::ifstream system("/etc/ssl/certs/ca-certificates.crt");
  std::ifstream local(caFile);
  if (!system || !local)
    throw std::runtime_error("cannot read the system trust store or " + caFile);
  std::ofstream out(path);
  int certificates = 0;
  for (std::ifstream* in : {&system, &local}) {
    for (std::string line; std::getline(*in, line);) {
      if (line == "-----BEGIN CERTIFICATE-----") ++certificates;
      out << line << '\n';
    }
  }
  return {path, certificates};
}

void measureBatches(Results& results, const std::string& self, const Setup& oneCa,
                    const Setup& system, bool quick) {
  results.batchCount = 200;
  results.batchRounds = quick ? 1 : 7;
  std::cerr << "batches of small GETs, one-certificate CA file...\n";
  const auto oneCaTimes =
      timeBatches(results.tlsUrl, oneCa, results.batchCount, results.batchRounds);
  std::cerr << "batches of small GETs, system-sized CA file...\n";
  const auto systemTimes =
      timeBatches(results.tlsUrl, system, results.batchCount, results.batchRounds);
  std::cerr << "instruction counts of batches under callgrind...\n";
  for (size_t i = 0; i < batchVariants().size(); ++i) {
    BatchRow row;
    row.variant = &batchVariants()[i];
    row.oneCaRounds = oneCaTimes[i];
    row.systemRounds = systemTimes[i];
    const std::string name = row.variant->name;
    if (name == "vorlek getall" || name == "vorlek keepalive loop") {
      row.oneCaInstructions = counted(
          instructionsPerBatch(self, *row.variant, results.tlsUrl, oneCa, results.batchCount));
      row.systemInstructions = counted(
          instructionsPerBatch(self, *row.variant, results.tlsUrl, system, results.batchCount));
    }
    results.batchRows.push_back(row);
  }
}

const Variant& variantNamed(const char* name) {
  const Variant* variant = findVariant(name);
  if (variant == nullptr) throw std::runtime_error(std::string("no variant ") + name);
  return *variant;
}

int certificatesIn(const std::string& path) {
  std::ifstream file(path);
  int count = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0) ++count;
  }
  return count;
}

// vorlek leaves a CA file changed in the last two seconds to libcurl: wait until it has settled.
void waitSettled(const std::string& path) {
  for (int tries = 0; tries < 100; ++tries) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path);
    const std::time_t latest = std::max(status.st_mtim.tv_sec, status.st_ctim.tv_sec);
    if (std::time(nullptr) - latest >= 3) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error(path + " keeps changing");
}

std::string defaultBundle() {
  CURL* const easy = curl_easy_init();
  char* file = nullptr;
  std::string bundle;
  if (easy != nullptr && curl_easy_getinfo(easy, CURLINFO_CAINFO, &file) == CURLE_OK &&
      file != nullptr) {
    bundle = file;
  }
  curl_easy_cleanup(easy);
  return bundle;
}

// vorlek and the floor only: the others parse the store as the floor does.
void measureTrust(Results& results, const std::string& self, const std::string& systemCa,
                  const std::string& token, const Sequence& plain, bool quick) {
  const std::vector<const Variant*> pair = {&variants()[0], &variants()[1]};
  Row* const rows[] = {&results.rows[0], &results.rows[1]};
  waitSettled(systemCa);
  results.systemCertificates = certificatesIn(systemCa);

  const Sequence system{results.tlsUrl, setupOf(token, systemCa, 700), quick ? 2 : 15, 4, 5};
  results.systemRounds = system.rounds;
  results.systemRequests = system.passes * system.block;
  std::cerr << "HTTPS trusting a system-sized store...\n";
  const auto systemTimes = timeSequences(pair, system);
  std::cerr << "the same on " << 8 << " threads at once...\n";
  const Sequence threaded{results.tlsUrl, setupOf(token, systemCa, 30'000), quick ? 1 : 5, 1, 20};
  results.threads = 8;
  results.threadRounds = threaded.rounds;
  results.threadRequests = threaded.block;
  const auto threadTimes = timeThreads(pair, threaded, results.threads);

  results.bundle = defaultBundle();
  std::vector<std::string> prefix;
  std::vector<std::vector<double>> defaultTimes;
  const Setup defaults = setupOf(token, "-", 700);
  results.defaultRounds = quick ? 2 : 9;
  results.defaultRequests = 20;
  if (!results.bundle.empty()) {
    std::cerr << "libcurl's default store, holding the service's authority...\n";
    prefix = withBundle(results.bundle, systemCa);
    defaultTimes = timeChildren(self, pair, results.tlsUrl, defaults, prefix, results.defaultRounds,
                                results.defaultRequests);
  }
  std::cerr << "instructions and system calls of the trust-store workloads...\n";
  for (std::size_t i = 0; i < pair.size(); ++i) {
    Row& row = *rows[i];
    row.systemMicros = median(systemTimes[i]);
    row.systemPaired = pairedMedian(systemTimes[i], systemTimes[1]);
    row.systemInstructions =
        counted(instructionsPerGet(self, *pair[i], system.url, system.setup, 2, 6));
    row.threadMicros = median(threadTimes[i].micros);
    row.threadPaired = pairedMedian(threadTimes[i].micros, threadTimes[1].micros);
    row.threadCpuMicros = median(threadTimes[i].cpuMicros);
    if (!defaultTimes.empty()) {
      row.defaultMicros = median(defaultTimes[i]);
      row.defaultPaired = pairedMedian(defaultTimes[i], defaultTimes[1]);
      row.defaultInstructions =
          counted(instructionsPerGet(self, *pair[i], results.tlsUrl, defaults, 2, 6, prefix));
    }
    row.plainSyscalls = counted(syscallsPerGet(self, *pair[i], plain.url, plain.setup, 10, 60));
  }
}

int runAll(const std::map<std::string, std::string>& options, bool quick) {
  const auto option = [&](const char* name) {
    const auto found = options.find(name);
    if (found == options.end()) throw std::runtime_error(std::string("missing --") + name);
    return found->second;
  };
  // Resolved here: valgrind, run with the link's name, would read it as its own.
  char selfPath[4096] = {};
  if (::readlink("/proc/self/exe", selfPath, sizeof selfPath - 1) <= 0) {
    throw std::runtime_error("cannot find this program's own file");
  }
  const std::string self = selfPath;
  const std::string token = option("token");
  const std::string caFile = option("ca");

  Results results;
  results.machine = machineLine();
  results.server = option("server");
  results.loadBefore = loadAverage();
  results.plainUrl = option("plain");
  results.tlsUrl = option("tls");
  results.bodyBytes = std::stod(option("size"));
  std::vector<const Variant*> all;
  for (const Variant& variant : variants()) {
    all.push_back(&variant);
    Row row;
    row.variant = &variant;
    results.rows.push_back(row);
  }

  const Sequence plain{results.plainUrl, setupOf(token, "-", 700), quick ? 2 : 15, 40, 25};
  const Sequence tls{results.tlsUrl, setupOf(token, caFile, 700), quick ? 2 : 15, 20, 5};
  results.smallRounds = plain.rounds;
  results.plainRequests = plain.passes * plain.block;
  results.tlsRequests = tls.passes * tls.block;
  results.plainBlock = plain.block;
  results.tlsBlock = tls.block;
  results.build = VORLEK_BENCH_BUILD_TYPE;
  std::cerr << "small GETs over HTTP/1.1...\n";
  const auto plainTimes = timeSequences(all, plain);
  std::cerr << "small GETs over HTTPS+HTTP/2...\n";
  const auto tlsTimes = timeSequences(all, tls);
  for (size_t i = 0; i < all.size(); ++i) {
    Row& row = results.rows[i];
    row.plainMicros = median(plainTimes[i]);
    row.tlsMicros = median(tlsTimes[i]);
    row.plainRounds = plainTimes[i];
    row.tlsRounds = tlsTimes[i];
    row.plainPaired = pairedMedian(plainTimes[i], plainTimes[1]);
    row.tlsPaired = pairedMedian(tlsTimes[i], tlsTimes[1]);
  }

  std::cerr << "instruction counts under callgrind...\n";
  for (size_t i = 0; i < all.size(); ++i) {
    Row& row = results.rows[i];
    row.plainInstructions =
        counted(instructionsPerGet(self, *all[i], plain.url, plain.setup, 10, 60));
    if (all[i]->http2) {
      row.tlsInstructions = counted(instructionsPerGet(self, *all[i], tls.url, tls.setup, 3, 13));
    }
  }

  measureTrust(results, self, option("system-ca"), token, plain, quick);

  const Setup unlimited = setupOf(token, "-", 0);
  const auto size = static_cast<std::size_t>(results.bodyBytes);
  results.largeRuns = quick ? 1 : 15;
  std::vector<std::vector<ChildRun>> sized(all.size()), chunked(all.size());
  std::vector<size_t> order(all.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 random(1);
  for (int run = 0; run < results.largeRuns; ++run) {
    std::cerr << "large body, run " << run + 1 << " of " << results.largeRuns << "...\n";
    std::shuffle(order.begin(), order.end(), random);
    for (const size_t i : order) {
      if (!all[i]->singleRequest) continue;
      sized[i].push_back(runChild(self, *all[i], option("large"), plain.url, unlimited, size));
      chunked[i].push_back(runChild(self, *all[i], option("chunked"), plain.url, unlimited, size));
    }
  }
  for (size_t i = 0; i < all.size(); ++i) {
    const auto pick = [](const std::vector<ChildRun>& runs, double ChildRun::*field) {
      std::vector<double> values;
      values.reserve(runs.size());
      for (const ChildRun& run : runs) values.push_back(run.*field);
      return median(values);
    };
    for (auto [runs, large] : {std::pair{&sized[i], &results.rows[i].sized},
                               std::pair{&chunked[i], &results.rows[i].chunked}}) {
      large->seconds = pick(*runs, &ChildRun::seconds);
      std::vector<double> wall;
      wall.reserve(runs->size());
      for (const ChildRun& run : *runs) wall.push_back(run.seconds);
      large->spread = spread(wall);
      large->cpuSeconds = pick(*runs, &ChildRun::cpuSeconds);
      large->peak = pick(*runs, &ChildRun::peakAbove);
      large->faults = pick(*runs, &ChildRun::minorFaults);
    }
  }
  std::cerr << "instruction counts of the large body under callgrind...\n";
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i]->singleRequest) continue;
    Row& row = results.rows[i];
    row.sized.instructions =
        counted(instructionsOfChild(self, *all[i], option("large"), plain.url, unlimited));
    row.chunked.instructions =
        counted(instructionsOfChild(self, *all[i], option("chunked"), plain.url, unlimited));
  }
  const auto [systemFile, certificates] = systemSizedStore(caFile, option("scratch"));
  results.systemCertificates = certificates;
  measureBatches(results, self, tls.setup, setupOf(token, systemFile, 700), quick);
  results.loadAfter = loadAverage();
  std::cout << writeReport(results, option("out"), option("scratch"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);  // once, so no variant pays for it
  try {
    if (argc == 7 && std::strcmp(argv[1], "--child") == 0) {
      return childMain(variantNamed(argv[2]), argv[3], argv[4], setupOf(argv[5], argv[6], 0));
    }
    if (argc == 7 && std::strcmp(argv[1], "--time") == 0) {
      return timeMain(variantNamed(argv[2]), argv[3], setupOf(argv[4], argv[5], 700),
                      std::stoi(argv[6]));
    }
    if (argc == 7 && std::strcmp(argv[1], "--count") == 0) {
      // A limit as the demo sets one, but one that valgrind's slowness cannot reach.
      return countMain(variantNamed(argv[2]), argv[3], setupOf(argv[4], argv[5], 60'000),
                       std::stoi(argv[6]));
    }
    if (argc == 8 && std::strcmp(argv[1], "--batch-count") == 0) {
      const BatchVariant* variant = findBatchVariant(argv[2]);
      if (variant == nullptr) throw std::runtime_error(std::string("no batch variant ") + argv[2]);
      return batchCountMain(*variant, argv[3], setupOf(argv[4], argv[5], 60'000),
                            std::stoi(argv[6]), std::stoi(argv[7]));
    }
    std::map<std::string, std::string> options;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
      const std::string argument = argv[i];
      if (argument == "--help") {
        std::cout << kUsage;
        return 0;
      }
      if (argument == "--quick") {
        quick = true;
      } else if (argument.rfind("--", 0) == 0 && i + 1 < argc) {
        options[argument.substr(2)] = argv[++i];
      } else {
        std::cerr << kUsage;
        return 2;
      }
    }
    return runAll(options, quick);
  } catch (const std::exception& error) {
    std::cerr << "vorlek-bench: " << error.what() << '\n';
    return 1;
  }
}
