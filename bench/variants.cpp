// SPDX-License-Identifier: MIT
#include <httplib.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "bench.hpp"

namespace vorlek::bench {
namespace {

// Turns each client library into table rows: `variants` holds factories whose result makes one GET
// per call, `batchVariants` holds functions that make `count` GETs and check each answer. The
// vorlek rows share their options through `demoConfigured`, and differ in keepalive and in whether
// requests go singly or through `getall`. Failures travel as negative statuses, which `expect`
// turns into exceptions.
constexpr int kThreads = 8;

// `keep` adds keepalive().
Fetch vorlekClient(const Setup& setup, bool keep) {
  // std::function needs a copyable callable and Curl can only be moved, hence the shared pointer.
  // Copies of one Fetch therefore share one client and must not run at the same time.
  auto curl = std::make_shared<Curl>(demoConfigured(setup));
  if (keep) curl->keepalive();
  return [curl](const std::string& url) { return vorlekGet(*curl, url); };
}

// `make` is a plain function pointer and cannot carry `keep`, so each setting has a function of
// its own.
Fetch vorlekDemo(const Setup& setup) { return vorlekClient(setup, false); }
Fetch vorlekKeepalive(const Setup& setup) { return vorlekClient(setup, true); }

void loop(const char* who, const std::string& url, const Setup& setup, int count, std::size_t size,
          bool keep) {
  Curl curl = demoConfigured(setup);
  if (keep) curl.keepalive();
  for (int i = 0; i < count; ++i) expect(who, vorlekGet(curl, url), size);
}

void getLoop(const std::string& url, const Setup& setup, int count, std::size_t size) {
  loop("vorlek loop", url, setup, count, size, false);
}

void keptLoop(const std::string& url, const Setup& setup, int count, std::size_t size) {
  loop("vorlek keepalive loop", url, setup, count, size, true);
}

void getall(const std::string& url, const Setup& setup, int count, std::size_t size) {
  Curl curl = demoConfigured(setup);
  for (const Response& response : curl.getall(std::vector<std::string>(count, url))) {
    // A failed transfer is reported as its negated libcurl code, for example 28 as -28, which can
    // never pass for a 200.
    expect("vorlek getall", response.curlStatus == 0 ? response.httpStatus : -response.curlStatus,
           response.body.size(), response.headers.size(), size);
  }
}

// Each thread a kept-alive client of its own, taking every kThreads-th request.
void httplibThreads(const std::string& url, const Setup& setup, int count, std::size_t size) {
  const auto where = splitUrl(url);  // not a structured binding: clang 14 cannot capture one
  onThreads(kThreads, [&](int t) {
    httplib::Client client(where.first);
    if (!setup.caFile.empty()) client.set_ca_cert_path(setup.caFile);
    client.set_keep_alive(true);
    // With a `count` of 20, threads 0 to 3 make three GETs each and threads 4 to 7 make two.
    for (int i = t; i < count; i += kThreads) {
      const auto result = client.Get(where.second, {{"API", setup.token}});
      // `result` is empty when no response came; the error code then takes the status's place, and
      // the sizes become 0 instead of being read from it.
      expect("cpp-httplib threads", result ? result->status : -static_cast<long>(result.error()),
             result ? result->body.size() : 0, result ? result->headers.size() : 0, size);
    }
  });
}

}  // namespace

void expect(const char* who, long status, std::size_t bytes, std::size_t headers,
            std::size_t size) {
  if (status != 200 || bytes != size || headers == 0) {
    throw std::runtime_error(std::string(who) + ": status " + std::to_string(status) + ", " +
                             std::to_string(bytes) + " bytes, " + std::to_string(headers) +
                             " headers, expected 200 and " + std::to_string(size) + " bytes");
  }
}

// An exception leaving a thread's function would end the process, so its text is stored in that
// thread's slot and thrown again after all threads have finished. If several fail, the
// lowest-numbered thread's text is the one reported, as a runtime_error whatever its first type.
void onThreads(int count, const std::function<void(int)>& fn) {
  std::vector<std::string> failures(count);
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      try {
        fn(t);
      } catch (const std::exception& error) {
        failures[t] = error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) {
    if (!failure.empty()) throw std::runtime_error(failure);
  }
}

Curl demoConfigured(const Setup& setup) {
  Curl curl;
  curl.header("API", setup.token).timeout(setup.timeoutMs).httpv(http_version::http2);
  if (!setup.caFile.empty()) curl.cainfo(setup.caFile);
  return curl;
}

Outcome vorlekGet(Curl& curl, const std::string& url) {
  Outcome outcome;
  outcome.body = curl.get(url);
  // `curlStatus` must be looked at first: after a failed transfer `httpStatus` still holds the
  // value of an earlier request.
  outcome.status = curl.curlStatus == 0 ? static_cast<long>(curl.httpStatus) : -curl.curlStatus;
  outcome.headers = curl.responseHeaders.size();
  return outcome;
}

std::pair<std::string, std::string> splitUrl(const std::string& url) {
  const size_t pathStart = url.find('/', url.find("//") + 2);
  return {url.substr(0, pathStart), url.substr(pathStart)};
}

// Built on the first call and kept until the program ends, so pointers to entries, as
// `timeThreads` takes them, stay valid.
const std::vector<Variant>& variants() {
  static const std::vector<Variant> table = {
      {.name = "vorlek", .make = vorlekDemo},
      {.name = "libcurl", .make = libcurlNewHandle},
      {.name = "libcurl reused", .make = libcurlReusedHandle, .singleRequest = false},
      {.name = "vorlek keepalive", .make = vorlekKeepalive, .singleRequest = false},
      {.name = "curlpp", .make = curlppEasy},
      {.name = "cpp-httplib", .make = httplibClient, .http2 = false},
      {.name = "cpp-httplib kept",
       .make = httplibKeptClient,
       .http2 = false,
       .singleRequest = false},
  };
  return table;
}

// The name of the cpp-httplib row spells out the value of `kThreads`, so the two must change
// together.
const std::vector<BatchVariant>& batchVariants() {
  static const std::vector<BatchVariant> table = {
      {.name = "vorlek getall", .run = getall, .counted = true},
      {.name = "vorlek loop", .run = getLoop},
      {.name = "vorlek keepalive loop", .run = keptLoop, .counted = true},
      {.name = "cpp-httplib 8 threads", .run = httplibThreads},
  };
  return table;
}

}  // namespace vorlek::bench
