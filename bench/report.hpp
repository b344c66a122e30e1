// SPDX-License-Identifier: MIT
// Turns the measurements into docs/benchmarks.md and the chart of ratios, docs/benchmarks.png.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "batch.hpp"
#include "variants.hpp"

namespace vorlek::bench {

constexpr double kNotRun = NAN;

struct Row {
  const Variant* variant = nullptr;
  double plainMicros = kNotRun;  // medians over rounds
  double tlsMicros = kNotRun;
  double plainPaired = kNotRun;  // median over rounds of this row / the floor in the same round
  double tlsPaired = kNotRun;
  std::vector<double> plainRounds, tlsRounds;  // µs per GET, one per round
  double plainInstructions = kNotRun;          // per GET, callgrind
  double tlsInstructions = kNotRun;
  // The large body, with and without a Content-Length: medians over runs.
  struct Large {
    double seconds = kNotRun, cpuSeconds = kNotRun, peak = kNotRun, faults = kNotRun;
    double spread = kNotRun;  // of the wall times: half the interquartile range over the median
    double instructions = kNotRun;  // callgrind, one run
  };
  Large sized, chunked;
  // The trust-store workloads, measured for vorlek and the floor only: HTTPS trusting a
  // system-sized CA file through cainfo, on one thread and on many at once (wall and CPU time per
  // GET), libcurl's default store holding the service's authority, and system calls per plain GET.
  double systemMicros = kNotRun, systemPaired = kNotRun, systemInstructions = kNotRun;
  double threadMicros = kNotRun, threadPaired = kNotRun, threadCpuMicros = kNotRun;
  double defaultMicros = kNotRun, defaultPaired = kNotRun, defaultInstructions = kNotRun;
  double plainSyscalls = kNotRun;
};

// One way of making a batch of small GETs, with a one-certificate CA file and a system-sized one.
struct BatchRow {
  const BatchVariant* variant = nullptr;
  std::vector<double> oneCaRounds, systemRounds;                     // ms per batch, one per round
  double oneCaInstructions = kNotRun, systemInstructions = kNotRun;  // per batch, callgrind
};

struct Results {
  std::string machine;  // one line
  std::string server;
  std::string loadBefore, loadAfter;
  std::string plainUrl, tlsUrl;
  std::string build;  // CMake build type
  int smallRounds = 0, plainRequests = 0, tlsRequests = 0, largeRuns = 0;
  int plainBlock = 0, tlsBlock = 0;
  double bodyBytes = 0;
  int systemCertificates = 0, systemRounds = 0, systemRequests = 0;
  int threads = 0, threadRounds = 0, threadRequests = 0;  // threadRequests: per thread and round
  int defaultRounds = 0, defaultRequests = 0;
  std::string bundle;               // libcurl's default CA file
  std::vector<Row> rows;            // rows[0] is vorlek, rows[1] the floor
  std::vector<BatchRow> batchRows;  // batchRows[0] is getall
  int batchCount = 0, batchRounds = 0;
};

double median(std::vector<double> values);
// Half the distance between the first and the third quartile, as a fraction of the median.
double spread(std::vector<double> values);
// The median over rounds of a[i] / b[i]: drift between rounds cancels out.
double pairedMedian(const std::vector<double>& a, const std::vector<double>& b);

std::string machineLine();
// Writes `dir`/benchmarks.md and, with gnuplot, `dir`/benchmarks.png; returns the page.
std::string writeReport(const Results& results, const std::string& dir, const std::string& scratch);

}  // namespace vorlek::bench
