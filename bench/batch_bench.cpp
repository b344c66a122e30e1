// SPDX-License-Identifier: MIT
// One measured run of a batch or a streaming GET, printed as raw figures for vorlek-bench:
//
//   vorlek-batch-bench MODE COUNT URL [--ca FILE] [--token TEXT] [--timeout MS]
//
// MODE: floor (libcurl's multi interface by hand, 16 in flight, a new handle per request), getall
// (the vector form), callback (each response handed over and dropped), stream (a streaming `get`
// that discards) or stream-libcurl (libcurl's easy interface with a write callback that discards).
// The batches GET `URL` COUNT times; the streams once. Prints "requests", "ok", "bytes", "seconds"
// (of the batch or GET alone) and "peak_above_bytes" (the peak resident size above this process's
// own before it, from /proc/self/status: run it as a process of its own), one per line; exits 1
// when a request did not end with HTTP 200.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <vorlek/curl.hpp>

#include "multi_floor.hpp"

namespace {

using vorlek::bench::FloorSetup;

struct Figures {
  std::size_t ok = 0;
  std::size_t bytes = 0;
  std::size_t failed = 0;
};

// The peak resident size of this program's memory alone: getrusage's would carry over the peak of
// whatever exec'd it, its parent's memory when spawned by vfork.
long peakKib() {
  std::FILE* const status = std::fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  while (status != nullptr && kib < 0 && std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) != 1) kib = -1;
  }
  if (status != nullptr) std::fclose(status);
  return kib;
}

vorlek::Curl configured(const FloorSetup& setup) {
  vorlek::Curl curl;
  curl.header("API", setup.token).httpv(vorlek::http_version::http2);
  if (setup.timeoutMs > 0) curl.timeout(setup.timeoutMs);
  if (!setup.caFile.empty()) curl.cainfo(setup.caFile);
  return curl;
}

// Counts one response; the first failure is shown.
void tally(const vorlek::Response& response, Figures& figures) {
  if (response.curlStatus == 0 && response.httpStatus == 200) {
    ++figures.ok;
  } else if (figures.failed++ == 0) {
    std::fprintf(stderr, "a request ended with %d, HTTP %ld: %s\n", response.curlStatus,
                 static_cast<long>(response.httpStatus), response.errorText.c_str());
  }
  figures.bytes += response.body.size();
}

Figures viaGetall(const std::vector<std::string>& urls, const FloorSetup& setup) {
  vorlek::Curl curl = configured(setup);
  Figures figures;
  for (const vorlek::Response& response : curl.getall(urls)) tally(response, figures);
  return figures;
}

Figures viaCallback(const std::vector<std::string>& urls, const FloorSetup& setup) {
  vorlek::Curl curl = configured(setup);
  Figures figures;
  curl.getall(urls,
              [&figures](std::size_t, vorlek::Response&& response) { tally(response, figures); });
  return figures;
}

Figures viaStream(const std::string& url, const FloorSetup& setup) {
  vorlek::Curl curl = configured(setup);
  Figures figures;
  curl.get(url, [&figures](std::string_view piece) {
    figures.bytes += piece.size();
    return true;
  });
  figures.ok = curl.curlStatus == 0 && curl.httpStatus == 200 ? 1 : 0;
  return figures;
}

Figures run(const std::string& mode, const std::vector<std::string>& urls,
            const FloorSetup& setup) {
  if (mode == "floor") return {vorlek::bench::multiFloor(urls, setup, 16), 0};
  if (mode == "getall") return viaGetall(urls, setup);
  if (mode == "callback") return viaCallback(urls, setup);
  if (mode == "stream") return viaStream(urls.at(0), setup);
  if (mode == "stream-libcurl") {
    const std::size_t bytes = vorlek::bench::discardingGet(urls.at(0), setup);
    return {bytes > 0 ? 1u : 0u, bytes};
  }
  std::fprintf(stderr, "vorlek-batch-bench: unknown mode %s\n", mode.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s MODE COUNT URL [--ca FILE] [--token TEXT] [--timeout MS]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const bool stream = mode.rfind("stream", 0) == 0;
  const std::size_t count = stream ? 1 : std::strtoul(argv[2], nullptr, 10);
  FloorSetup setup;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--ca") == 0) setup.caFile = argv[i + 1];
    if (std::strcmp(argv[i], "--token") == 0) setup.token = argv[i + 1];
    if (std::strcmp(argv[i], "--timeout") == 0) setup.timeoutMs = std::atol(argv[i + 1]);
  }
  const std::vector<std::string> urls(count, argv[3]);
  const long before = peakKib();
  const auto start = std::chrono::steady_clock::now();
  const Figures figures = run(mode, urls, setup);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  const long after = peakKib();
  std::printf("mode %s\nrequests %zu\nok %zu\nbytes %zu\nseconds %.6f\npeak_above_bytes %ld\n",
              mode.c_str(), count, figures.ok, figures.bytes, seconds.count(),
              (after - before) * 1024);
  return figures.ok == count ? 0 : 1;
}
