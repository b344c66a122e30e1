// SPDX-License-Identifier: MIT
#include "report.hpp"

#include <curl/curl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "spawn.hpp"

namespace vorlek::bench {
namespace {

std::string fixed(double value, int digits) {
  if (std::isnan(value)) return "–";
  std::ostringstream text;
  text << std::fixed << std::setprecision(digits) << value;
  return text.str();
}

double ratio(double value, double floor) { return value / floor; }

std::string firstMatch(const char* path, const std::string& key) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.rfind(key, 0) == 0) {
      const size_t colon = line.find(':');
      size_t start = line.find_first_not_of(" \t", colon + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

const char* verdict(bool met) { return met ? "**met**" : "**missed**"; }

struct Target {
  std::string what;
  double value;
  double limit;
};

// vorlek against the floor where the trust store is what costs.
void writeTrust(std::ostringstream& page, const Results& results) {
  const Row& vorlek = results.rows.at(0);
  const Row& floor = results.rows.at(1);
  page << "## Trust stores\n\n"
       << "The same small GET over HTTPS with HTTP/2, a new connection and a full TLS handshake "
          "every time, trusting stores of three sizes; vorlek and the floor only (the other "
          "clients load the store as the floor does). The *system-sized store* is the system's "
          "bundle with the service's authority added ("
       << results.systemCertificates
       << " certificates), given as `cainfo`; "
          "*libcurl's default store* is the same file shown at libcurl's default path `"
       << results.bundle
       << "` in a private mount namespace, so neither client is told any CA file. "
       << results.systemRounds << " rounds of " << results.systemRequests
       << " GETs for the system-sized store; " << results.defaultRounds << " child processes of "
       << results.defaultRequests
       << " GETs (after a warm-up one) per variant for the default store; on " << results.threads
       << " threads at once, each thread with its own client making " << results.threadRequests
       << " GETs, " << results.threadRounds
       << " rounds, wall time over all GETs of all threads and the process's CPU time, per GET. "
          "Instructions under callgrind as above.\n\n"
       << "| Workload | vorlek µs | libcurl µs | paired | vorlek instructions | libcurl "
          "instructions | ratio |\n|---|---:|---:|---:|---:|---:|---:|\n";
  const auto line = [&](const char* what, double mine, double theirs, double paired,
                        double myInstructions, double theirInstructions) {
    page << "| " << what << " | " << fixed(mine, 1) << " | " << fixed(theirs, 1) << " | "
         << fixed(paired, 3) << " | " << fixed(myInstructions, 0) << " | "
         << fixed(theirInstructions, 0) << " | "
         << fixed(ratio(myInstructions, theirInstructions), 4) << " |\n";
  };
  line("one-certificate CA file (the HTTPS row above)", vorlek.tlsMicros, floor.tlsMicros,
       vorlek.tlsPaired, vorlek.tlsInstructions, floor.tlsInstructions);
  line("system-sized store, `cainfo`", vorlek.systemMicros, floor.systemMicros, vorlek.systemPaired,
       vorlek.systemInstructions, floor.systemInstructions);
  line("libcurl's default store", vorlek.defaultMicros, floor.defaultMicros, vorlek.defaultPaired,
       vorlek.defaultInstructions, floor.defaultInstructions);
  page << "| system-sized store, " << results.threads << " threads: wall | "
       << fixed(vorlek.threadMicros, 1) << " | " << fixed(floor.threadMicros, 1) << " | "
       << fixed(vorlek.threadPaired, 3) << " | | | |\n"
       << "| system-sized store, " << results.threads << " threads: CPU | "
       << fixed(vorlek.threadCpuMicros, 1) << " | " << fixed(floor.threadCpuMicros, 1) << " | "
       << fixed(ratio(vorlek.threadCpuMicros, floor.threadCpuMicros), 3) << " | | | |\n\n"
       << "The floor, like every libcurl program that makes a new handle per request, parses the "
          "whole store again for each one; vorlek parses each version of the file once per "
          "process and hands the parsed store to every new connection. System calls per small "
          "GET over plain HTTP/1.1 (strace, all threads, the difference between a short and a "
          "long run): vorlek "
       << fixed(vorlek.plainSyscalls, 1) << ", the floor " << fixed(floor.plainSyscalls, 1)
       << "; vorlek sets `CURLOPT_NOSIGNAL`, so libcurl does not swap the SIGPIPE disposition "
          "around every transfer.\n\n";
}

}  // namespace

double median(std::vector<double> values);
double pairedMedian(const std::vector<double>& a, const std::vector<double>& b);

namespace {

void writeBatches(std::ostringstream& page, const Results& results) {
  if (results.batchRows.empty()) return;
  const BatchRow& getall = results.batchRows.front();
  page << "## A batch of small GETs\n\n"
       << results.batchRounds << " rounds; per round every variant fetches the JSON document "
       << results.batchCount
       << " times over HTTPS from the same host, with clients made for that batch alone (so each "
          "pays for its connections), the variants in a new random order every round: once "
          "trusting the one-certificate CA file, once a system-sized one (the system's "
       << results.systemCertificates - 1
       << " authorities and the local one), which every new TLS connection reads. Milliseconds "
          "per batch, median of the rounds; *paired* is the median of the per-round ratios to "
          "getall.\n\n"
       << "| Variant | What it does |\n|---|---|\n";
  for (const BatchRow& row : results.batchRows) {
    page << "| " << row.variant->name << " | " << row.variant->how << " |\n";
  }
  page << "\n| Variant | one CA ms | paired | system-sized ms | paired | instructions, one CA | "
          "system-sized |\n|---|---:|---:|---:|---:|---:|---:|\n";
  for (const BatchRow& row : results.batchRows) {
    page << "| " << row.variant->name << " | " << fixed(median(row.oneCaRounds), 2) << " | "
         << fixed(pairedMedian(row.oneCaRounds, getall.oneCaRounds), 2) << " | "
         << fixed(median(row.systemRounds), 2) << " | "
         << fixed(pairedMedian(row.systemRounds, getall.systemRounds), 2) << " | "
         << fixed(row.oneCaInstructions, 0) << " | " << fixed(row.systemInstructions, 0) << " |\n";
  }
  page << "\nInstructions per batch under callgrind (three batches less one, halved), for the two "
          "rows on one connection.\n\n";
}

const BatchRow* batchRowNamed(const Results& results, const std::string& name) {
  for (const BatchRow& row : results.batchRows) {
    if (name == row.variant->name) return &row;
  }
  return nullptr;
}

void addBatchTargets(std::vector<Target>& targets, const Results& results) {
  const BatchRow* getall = batchRowNamed(results, "vorlek getall");
  const BatchRow* loop = batchRowNamed(results, "vorlek loop");
  const BatchRow* kept = batchRowNamed(results, "vorlek keepalive loop");
  const BatchRow* threads = batchRowNamed(results, "cpp-httplib 8 threads");
  if (getall == nullptr || loop == nullptr || kept == nullptr || threads == nullptr) return;
  struct Store {
    const char* name;
    std::vector<double> BatchRow::*rounds;
    double BatchRow::*instructions;
  };
  for (const Store store :
       {Store{"one CA", &BatchRow::oneCaRounds, &BatchRow::oneCaInstructions},
        Store{"system-sized CA", &BatchRow::systemRounds, &BatchRow::systemInstructions}}) {
    const std::string prefix = std::string("batch of ") + std::to_string(results.batchCount) +
                               " (" + store.name + "), getall / ";
    targets.push_back({prefix + "keepalive loop, wall (paired)",
                       pairedMedian(getall->*store.rounds, kept->*store.rounds), 0.35});
    targets.push_back({prefix + "loop of get, wall (paired)",
                       pairedMedian(getall->*store.rounds, loop->*store.rounds), 0.03});
    targets.push_back({prefix + "keepalive loop, instructions",
                       getall->*store.instructions / (kept->*store.instructions), 1.10});
    targets.push_back({prefix + "cpp-httplib 8 threads, wall (paired)",
                       pairedMedian(getall->*store.rounds, threads->*store.rounds), 1.0});
  }
}

}  // namespace

double median(std::vector<double> values) {
  if (values.empty()) return kNotRun;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double spread(std::vector<double> values) {
  if (values.size() < 4) return kNotRun;
  std::sort(values.begin(), values.end());
  const double first = values[values.size() / 4];
  const double third = values[values.size() * 3 / 4];
  return (third - first) / 2 / median(values);
}

double pairedMedian(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  ratios.reserve(std::min(a.size(), b.size()));
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
  return median(ratios);
}

std::string machineLine() {
  utsname names{};
  ::uname(&names);
  const double memoryGiB =
      std::stod("0" + firstMatch("/proc/meminfo", "MemTotal")) / (1024.0 * 1024.0);
  std::ostringstream line;
  line << firstMatch("/proc/cpuinfo", "model name") << ", " << ::sysconf(_SC_NPROCESSORS_ONLN)
       << " CPUs online, " << fixed(memoryGiB, 1) << " GiB RAM, " << names.sysname << ' '
       << names.release << ' ' << names.machine << "; " << curl_version() << "; g++ "
       << __VERSION__;
  return line.str();
}

std::string writeReport(const Results& results, const std::string& dir,
                        const std::string& scratch) {
  const Row& vorlek = results.rows.at(0);
  const Row& floor = results.rows.at(1);
  const double body = results.bodyBytes;
  std::ostringstream page;
  page << "# Benchmarks\n\n"
       << "Written by `make bench` (`bench/run`); do not edit by hand. Every ratio is to the "
          "libcurl floor, the same request written by hand against libcurl's easy interface: "
          "below 1 is faster or smaller.\n\n"
       << "- Machine: " << results.machine << ".\n"
       << "- Server: " << results.server << ", on the same machine over loopback.\n"
       << "- Load average (1, 5, 15 min) before: " << results.loadBefore
       << "; after: " << results.loadAfter
       << ". The machine is shared with other work, so wall times carry noise: the variants run "
          "interleaved in short blocks and the figures are medians over rounds.\n\n"
       << "![Ratios to the libcurl floor](benchmarks.png)\n\n";

  page << "## The variants\n\n| Variant | What it does |\n|---|---|\n";
  for (const Row& row : results.rows)
    page << "| " << row.variant->name << " | " << row.variant->how << " |\n";
  page << "\nAll send the header `API` with the access token; all but cpp-httplib ask for HTTP/2 "
          "and set a 700 ms limit for small GETs (cpp-httplib has neither HTTP/2 nor a "
          "whole-request limit and keeps its defaults). The harness checks status 200, the body "
          "length and that headers were captured, on every request. vorlek and the harness are "
          "compiled as a "
       << (results.build.empty() ? std::string("plain") : results.build) << " build.\n\n";

  page << "## Small GETs\n\n"
       << results.smallRounds << " rounds; per round every variant makes " << results.plainRequests
       << " GETs of the JSON document over plain HTTP/1.1 (`" << results.plainUrl << "`) and "
       << results.tlsRequests << " over HTTPS with HTTP/2 (`" << results.tlsUrl
       << "`, trusting a one-certificate CA file), in blocks of " << results.plainBlock << " and "
       << results.tlsBlock
       << " requests, the variants in a new random order for every turn. Time per GET, median "
          "of the rounds; *paired* is the median of the per-round ratios.\n\n"
       << "| Variant | HTTP/1.1 µs | ratio | paired | HTTPS+HTTP/2 µs | ratio | paired |\n"
       << "|---|---:|---:|---:|---:|---:|---:|\n";
  for (const Row& row : results.rows) {
    page << "| " << row.variant->name << " | " << fixed(row.plainMicros, 1) << " | "
         << fixed(ratio(row.plainMicros, floor.plainMicros), 3) << " | "
         << fixed(row.plainPaired, 3) << " | " << fixed(row.tlsMicros, 1)
         << (row.variant->http2 ? "" : " (HTTP/1.1)") << " | "
         << fixed(ratio(row.tlsMicros, floor.tlsMicros), 3) << " | " << fixed(row.tlsPaired, 3)
         << " |\n";
  }
  page << "\ncpp-httplib has no HTTP/2: its HTTPS figure is HTTP/1.1 over TLS, other work, and is "
          "not compared.\n\n";
  if (!std::isnan(vorlek.plainInstructions)) {
    page << "Instructions per GET under callgrind (the difference between a short and a long run, "
            "so start-up cancels out; stable where wall time is not):\n\n"
         << "| Variant | HTTP/1.1 | ratio | HTTPS+HTTP/2 | ratio |\n|---|---:|---:|---:|---:|\n";
    for (const Row& row : results.rows) {
      page << "| " << row.variant->name << " | " << fixed(row.plainInstructions, 0) << " | "
           << fixed(ratio(row.plainInstructions, floor.plainInstructions), 4) << " | "
           << fixed(row.tlsInstructions, 0) << " | "
           << fixed(ratio(row.tlsInstructions, floor.tlsInstructions), 4) << " |\n";
    }
    page << "\nvorlek differs from the floor by "
         << fixed(vorlek.plainInstructions - floor.plainInstructions, 0)
         << " instructions per GET over HTTP/1.1 and by "
         << fixed(vorlek.tlsInstructions - floor.tlsInstructions, 0)
         << " over HTTPS. Every row that makes a new libcurl easy handle per request pays for "
            "libcurl setting up and tearing down a transfer each time; cpp-httplib's lighter "
            "client does less, which is why it is faster over plain HTTP. The rows that keep one "
            "handle or connection show what that is worth.\n\n";
  }

  writeTrust(page, results);

  page << "## One large body\n\n"
       << "One GET of a " << fixed(body / (1024 * 1024), 0)
       << " MiB file over plain HTTP from the same nginx, with a Content-Length and "
          "without one (chunked), each GET in a child process of its own after a small warm-up "
          "GET; "
       << results.largeRuns
       << " runs per variant and case, interleaved, medians. With **no time limit**: the demo's "
          "700 ms covers the whole transfer. *CPU* is the child's user and system time during "
          "the GET, *peak* its peak resident memory (`getrusage`) above its own before the GET, "
          "as a multiple of the body, *faults* its minor page faults during the GET; *±* is half "
          "the interquartile range of the wall times, the run-to-run noise. The "
          "rows that keep connections are left out: for one request they are vorlek and the "
          "floor.\n\n";
  for (const bool withLength : {true, false}) {
    page
        << (withLength ? "With a Content-Length:" : "Chunked, no Content-Length:") << "\n\n"
        << "| Variant | wall s | ± | ratio | CPU s | ratio | peak × body | ratio | minor faults |\n"
        << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Row& row : results.rows) {
      if (!row.variant->singleRequest) continue;
      const Row::Large& large = withLength ? row.sized : row.chunked;
      const Row::Large& base = withLength ? floor.sized : floor.chunked;
      page << "| " << row.variant->name << " | " << fixed(large.seconds, 3) << " | "
           << fixed(large.spread * 100, 0) << " % | "
           << fixed(ratio(large.seconds, base.seconds), 3) << " | " << fixed(large.cpuSeconds, 3)
           << " | " << fixed(ratio(large.cpuSeconds, base.cpuSeconds), 3) << " | "
           << fixed(large.peak / body, 3) << " | " << fixed(ratio(large.peak, base.peak), 3)
           << " | " << fixed(large.faults, 0) << " |\n";
    }
    page << "\n";
  }
  page << "Where nothing is reserved (every client but vorlek with a declared length, and "
          "vorlek without one) the buffer grows by doubling, and the last doubling holds the old "
          "and the new buffer at once: a peak of about 2 × the body. The server sends the header "
          "and the first body bytes together (`sendfile` with `tcp_nopush`), so the first piece "
          "of the body, from which the doublings start, is the same in every run; were it a "
          "power of two the last doubling would land on 256 MiB exactly and the peak would be "
          "about 1 ×.\n\n";
  if (!std::isnan(vorlek.sized.instructions)) {
    page << "Instructions of the large GET in user space under callgrind (one run each, less a run "
            "that repeats only the warm-up):\n\n"
         << "| Variant | with Content-Length | ratio | chunked | ratio "
            "|\n|---|---:|---:|---:|---:|\n";
    for (const Row& row : results.rows) {
      if (!row.variant->singleRequest) continue;
      page << "| " << row.variant->name << " | " << fixed(row.sized.instructions, 0) << " | "
           << fixed(ratio(row.sized.instructions, floor.sized.instructions), 4) << " | "
           << fixed(row.chunked.instructions, 0) << " | "
           << fixed(ratio(row.chunked.instructions, floor.chunked.instructions), 4) << " |\n";
    }
    page << "\n";
  }

  writeBatches(page, results);

  std::vector<Target> targets = {
      {"small GET over HTTP/1.1, vorlek / floor (paired)", vorlek.plainPaired, 1.02},
      {"small GET over HTTPS+HTTP/2 (one-certificate CA file), vorlek / floor (paired)",
       vorlek.tlsPaired, 1.0},
      {"small GET over HTTPS+HTTP/2 (one-certificate CA file), instructions vorlek / floor",
       ratio(vorlek.tlsInstructions, floor.tlsInstructions), 0.85},
      {"HTTPS, system-sized store, vorlek / floor (paired)", vorlek.systemPaired, 0.10},
      {"HTTPS, system-sized store, instructions vorlek / floor",
       ratio(vorlek.systemInstructions, floor.systemInstructions), 0.05},
      {"HTTPS, system-sized store, 8 threads, wall time vorlek / floor (paired)",
       vorlek.threadPaired, 0.03},
      {"small GET over HTTP/1.1, system calls per GET of vorlek", vorlek.plainSyscalls, 30},
      {"256 MiB with Content-Length, wall time vorlek / floor",
       ratio(vorlek.sized.seconds, floor.sized.seconds), 0.6},
      {"256 MiB with Content-Length, peak above baseline / body", vorlek.sized.peak / body, 1.25},
      {"256 MiB chunked, wall time vorlek / floor",
       ratio(vorlek.chunked.seconds, floor.chunked.seconds), 1.0},
      {"256 MiB chunked, peak vorlek / floor", ratio(vorlek.chunked.peak, floor.chunked.peak), 1.0},
  };
  for (const Row& row : results.rows) {
    const std::string name = row.variant->name;
    if (name != "curlpp" && name != "cpp-httplib") continue;
    targets.push_back({"small GET over HTTP/1.1, vorlek / " + name + " (paired)",
                       pairedMedian(vorlek.plainRounds, row.plainRounds), 1.0});
    if (row.variant->http2) {
      targets.push_back({"small GET over HTTPS+HTTP/2, vorlek / " + name + " (paired)",
                         pairedMedian(vorlek.tlsRounds, row.tlsRounds), 1.0});
    }
    targets.push_back({"256 MiB with Content-Length, wall time vorlek / " + name,
                       ratio(vorlek.sized.seconds, row.sized.seconds), 1.0});
    targets.push_back({"256 MiB chunked, wall time vorlek / " + name,
                       ratio(vorlek.chunked.seconds, row.chunked.seconds), 1.0});
  }
  // keepalive against the kept libcurl handle, and against cpp-httplib's kept-alive client (whose
  // HTTPS is HTTP/1.1 over TLS, a lighter protocol than vorlek's HTTP/2).
  const Row* keep = nullptr;
  const Row* reused = nullptr;
  const Row* httplibKept = nullptr;
  for (const Row& row : results.rows) {
    const std::string name = row.variant->name;
    if (name == "vorlek keepalive") keep = &row;
    if (name == "libcurl reused") reused = &row;
    if (name == "cpp-httplib kept") httplibKept = &row;
  }
  if (keep != nullptr && reused != nullptr) {
    targets.push_back({"small GET over HTTP/1.1, vorlek keepalive / libcurl reused (paired)",
                       pairedMedian(keep->plainRounds, reused->plainRounds), 1.15});
    targets.push_back({"small GET over HTTPS+HTTP/2, vorlek keepalive / libcurl reused (paired)",
                       pairedMedian(keep->tlsRounds, reused->tlsRounds), 1.15});
  }
  if (keep != nullptr && httplibKept != nullptr) {
    targets.push_back({"small GET over HTTPS, vorlek keepalive / cpp-httplib kept (paired)",
                       pairedMedian(keep->tlsRounds, httplibKept->tlsRounds), 1.0});
  }
  addBatchTargets(targets, results);
  page << "## Targets\n\n| Target | measured | limit | |\n|---|---:|---:|---|\n";
  for (const Target& target : targets) {
    page << "| " << target.what << " | " << fixed(target.value, 3) << " | ≤ "
         << fixed(target.limit, 2) << " | "
         << verdict(std::round(target.value * 1000) <= std::round(target.limit * 1000)) << " |\n";
  }
  page << "\nA wall-time verdict within a few per cent of its limit is inside this shared "
          "machine's run-to-run noise (the ± column of the large body); the CPU-time, fault and "
          "instruction figures above show whether the work itself differs.\n";
  std::string text = page.str();
  std::ofstream(dir + "/benchmarks.md") << text;

  // The chart: one group of bars per workload, one bar per variant.
  const std::string data = scratch + "/benchmarks.dat";
  {
    std::ofstream out(data);
    out << "workload";
    for (const Row& row : results.rows) out << " \"" << row.variant->name << '"';
    out << '\n';
    const auto line = [&](const char* label, auto pick) {
      out << '"' << label << '"';
      for (const Row& row : results.rows) {
        const double value = pick(row);
        out << ' ' << (std::isnan(value) ? std::string("?") : fixed(value, 4));
      }
      out << '\n';
    };
    line("GET http/1.1", [&](const Row& r) { return ratio(r.plainMicros, floor.plainMicros); });
    line("GET https+h2", [&](const Row& r) {
      return r.variant->http2 ? ratio(r.tlsMicros, floor.tlsMicros) : kNotRun;
    });
    line("256 MiB time", [&](const Row& r) { return ratio(r.sized.seconds, floor.sized.seconds); });
    line("256 MiB peak", [&](const Row& r) { return ratio(r.sized.peak, floor.sized.peak); });
    line("chunked time",
         [&](const Row& r) { return ratio(r.chunked.seconds, floor.chunked.seconds); });
    line("chunked peak", [&](const Row& r) { return ratio(r.chunked.peak, floor.chunked.peak); });
  }
  const std::string script = scratch + "/benchmarks.gp";
  std::ofstream(script) << "set terminal pngcairo size 1100,500 font ',10' noenhanced\n"
                        << "set output '" << dir << "/benchmarks.png'\n"
                        << "set title 'Ratio to the libcurl floor (lower is better)'\n"
                        << "set datafile missing '?'\n"
                        << "set style data histogram\nset style histogram clustered gap 1\n"
                        << "set style fill solid 0.8 border -1\nset boxwidth 0.9\n"
                        << "set key outside right top\nset grid ytics\nset yrange [0:*]\n"
                        << "set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2\n"
                        << "plot for [i=2:" << results.rows.size() + 1 << "] '" << data
                        << "' using i:xtic(1) title columnheader(i)\n";
  Finished plotted;
  try {
    plotted = runProgram({"gnuplot", script});
  } catch (const std::exception&) {
    plotted.err = "gnuplot not found";
  }
  if (plotted.exitStatus != 0) throw std::runtime_error("gnuplot: " + plotted.err);
  return text;
}

}  // namespace vorlek::bench
