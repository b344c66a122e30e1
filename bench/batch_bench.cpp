// SPDX-License-Identifier: MIT
// One measured run of a batch or a streaming GET, printed as raw figures for vorlek-bench:
//
//   vorlek-batch-bench MODE COUNT URL [--ca FILE] [--token TEXT] [--timeout MS] [--retry N]
//
// MODE: floor (libcurl's multi interface by hand, 16 in flight, a new handle per request), getall
// (the vector form), requests (the vector form of `Request`s, each with an If-None-Match line of
// its own), timing (getall, every response's `timing` summed), keyed (getall of URL followed by
// 0 to COUNT - 1, or by 1 to COUNT when URL ends in "/", each URL its own), callback (each
// response handed over and dropped), get and head (COUNT streaming `get`s on one kept connection,
// without and with a head callback), bomb (one `get` with `compressed` and a cap of 1 MiB, which
// must end with 63), stream (a streaming `get` that discards) or stream-libcurl (libcurl's easy
// interface with a write callback that discards). The batches GET `URL` COUNT times; the streams
// once. `--retry N` calls `retry(N)`. Prints "requests", "ok", "bytes", "seconds"
// (of the batch or GET alone) and "peak_above_bytes" (the peak resident size above this process's
// own before it, from /proc/self/status: run it as a process of its own), one per line; exits 1
// when a request did not end with HTTP 200.
#include <chrono>
#include <cstdint>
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
  long long timingSum = 0;  // printed, so that reading the timings is not optimised away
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

int retries = 0;  // --retry

vorlek::Curl configured(const FloorSetup& setup) {
  vorlek::Curl curl;
  curl.header("API", setup.token).httpv(vorlek::http_version::http2);
  if (setup.timeoutMs > 0) curl.timeout(setup.timeoutMs);
  if (retries > 0) curl.retry(retries);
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

Figures viaRequests(const std::vector<std::string>& urls, const FloorSetup& setup) {
  std::vector<vorlek::Request> requests;
  requests.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    requests.push_back({urls[i], {{"If-None-Match", "\"vorlek-" + std::to_string(i) + "\""}}});
  }
  vorlek::Curl curl = configured(setup);
  Figures figures;
  for (const vorlek::Response& response : curl.getall(requests)) tally(response, figures);
  return figures;
}

Figures viaTiming(const std::vector<std::string>& urls, const FloorSetup& setup) {
  vorlek::Curl curl = configured(setup);
  Figures figures;
  for (const vorlek::Response& response : curl.getall(urls)) {
    tally(response, figures);
    const vorlek::Timing& t = response.timing;
    figures.timingSum += t.queueUs + t.dnsUs + t.connectUs + t.tlsUs + t.firstByteUs + t.totalUs +
                         (t.reusedConnection ? 1 : 0) + static_cast<int>(t.version) +
                         static_cast<long long>(t.peer.size());
  }
  return figures;
}

// Each URL its own: the prefix followed by its index, from 1 after a "/" (the user records).
Figures viaKeyed(const std::vector<std::string>& urls, const FloorSetup& setup) {
  std::vector<std::string> keyed;
  keyed.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    keyed.push_back(urls[i] + std::to_string(urls[i].back() == '/' ? i + 1 : i));
  }
  return viaGetall(keyed, setup);
}

// GETs one after another on one kept connection, with `onHead` or without.
Figures viaKept(const std::vector<std::string>& urls, const FloorSetup& setup, bool withHead) {
  vorlek::Curl curl = configured(setup);
  curl.keepalive();
  Figures figures;
  const vorlek::BodyCallback onBody = [&figures](std::string_view piece) {
    figures.bytes += piece.size();
    return true;
  };
  const vorlek::HeadCallback onHead = [](const vorlek::Head&) { return true; };
  for (const std::string& url : urls) {
    if (withHead) {
      curl.get(url, onHead, onBody);
    } else {
      curl.get(url, onBody);
    }
    if (curl.curlStatus == 0 && curl.httpStatus == 200) ++figures.ok;
  }
  return figures;
}

// A body that inflates far past the cap must stop at the cap (63), having kept little of it.
Figures viaBomb(const std::string& url, const FloorSetup& setup) {
  vorlek::Curl curl = configured(setup);
  curl.compressed().maxbody(std::int64_t{1} << 20);
  Figures figures;
  figures.bytes = curl.get(url).size();
  if (curl.curlStatus == CURLE_FILESIZE_EXCEEDED) {
    figures.ok = 1;
  } else {
    std::fprintf(stderr, "the bomb ended with %d: %s\n", curl.curlStatus, curl.errorText.c_str());
  }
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
  if (mode == "requests") return viaRequests(urls, setup);
  if (mode == "timing") return viaTiming(urls, setup);
  if (mode == "keyed") return viaKeyed(urls, setup);
  if (mode == "callback") return viaCallback(urls, setup);
  if (mode == "get" || mode == "head") return viaKept(urls, setup, mode == "head");
  if (mode == "bomb") return viaBomb(urls.at(0), setup);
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
    std::fprintf(stderr,
                 "usage: %s MODE COUNT URL [--ca FILE] [--token TEXT] [--timeout MS] [--retry N]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const bool stream = mode.rfind("stream", 0) == 0 || mode == "bomb";
  const std::size_t count = stream ? 1 : std::strtoul(argv[2], nullptr, 10);
  FloorSetup setup;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--ca") == 0) setup.caFile = argv[i + 1];
    if (std::strcmp(argv[i], "--token") == 0) setup.token = argv[i + 1];
    if (std::strcmp(argv[i], "--timeout") == 0) setup.timeoutMs = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--retry") == 0) retries = std::atoi(argv[i + 1]);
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
  if (figures.timingSum != 0) std::printf("timing_sum %lld\n", figures.timingSum);
  return figures.ok == count ? 0 : 1;
}
