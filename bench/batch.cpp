// SPDX-License-Identifier: MIT
#include "batch.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <vorlek/curl.hpp>

#include "spawn.hpp"

namespace vorlek::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Also the stride in httplibThreads, so changing it changes both the number of clients and the
// share of requests each one takes.
constexpr int kThreads = 8;

// Throws on the first bad response, which ends the whole measurement: a failed or short reply
// would otherwise count as a fast one.
void expect(const char* name, long status, std::size_t bytes, std::size_t size) {
  if (status != 200 || bytes != size) {
    throw std::runtime_error(std::string(name) + ": status " + std::to_string(status) + ", " +
                             std::to_string(bytes) + " bytes, expected 200 and " +
                             std::to_string(size));
  }
}

// As the demo program configures it, as the small GETs do.
Curl configured(const Setup& setup) {
  Curl curl;
  curl.header("API", setup.token).timeout(setup.timeoutMs).httpv(http_version::http2);
  // With an empty caFile the client keeps its own trust setting.
  if (!setup.caFile.empty()) curl.cainfo(setup.caFile);
  return curl;
}

// Folds both kinds of failure into one number for expect: an HTTP 404 gives 404, while curl error
// 28 gives -28, so a transfer error can't pass for a status.
long statusOf(const Curl& curl) {
  return curl.curlStatus == 0 ? static_cast<long>(curl.httpStatus) : -curl.curlStatus;
}

// One client serves all requests, so getLoop and keptLoop differ only in the keepalive() call.
// Building the client is part of the batch's time.
void loop(const std::string& url, const Setup& setup, int count, std::size_t size, bool keep) {
  Curl curl = configured(setup);
  if (keep) curl.keepalive();
  for (int i = 0; i < count; ++i) {
    const std::string body = curl.get(url);
    expect(keep ? "vorlek keepalive loop" : "vorlek loop", statusOf(curl), body.size(), size);
  }
}

void getLoop(const std::string& url, const Setup& setup, int count, std::size_t size) {
  loop(url, setup, count, size, false);
}

void keptLoop(const std::string& url, const Setup& setup, int count, std::size_t size) {
  loop(url, setup, count, size, true);
}

// The list holds the same URL count times, and responses are checked only after getall has
// returned them all.
void getall(const std::string& url, const Setup& setup, int count, std::size_t size) {
  Curl curl = configured(setup);
  for (const Response& response : curl.getall(std::vector<std::string>(count, url))) {
    expect("vorlek getall", response.curlStatus == 0 ? response.httpStatus : -response.curlStatus,
           response.body.size(), size);
  }
}

// Each thread a kept-alive client of its own, taking every kThreads-th request.
void httplibThreads(const std::string& url, const Setup& setup, int count, std::size_t size) {
  const size_t pathStart = url.find('/', url.find("//") + 2);
  const std::string base = url.substr(0, pathStart);
  const std::string path = url.substr(pathStart);
  // One slot per thread, sized before any thread starts. Each thread writes only its own slot and
  // the slots are read after the joins, so no lock is needed.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the other captures are
    // references, valid because the threads are joined before this function returns.
    threads.emplace_back([&, t] {
      httplib::Client client(base);
      if (!setup.caFile.empty()) client.set_ca_cert_path(setup.caFile);
      client.set_keep_alive(true);
      // With count 20, thread 0 takes requests 0, 8 and 16, and thread 4 takes 4 and 12. With
      // count 2, threads 2 to 7 make none.
      for (int i = t; i < count; i += kThreads) {
        const auto result = client.Get(path, {{"API", setup.token}});
        const long status = result ? result->status : -static_cast<long>(result.error());
        const std::size_t bytes = result ? result->body.size() : 0;
        try {
          expect("cpp-httplib threads", status, bytes, size);
        } catch (const std::exception& error) {
          // An exception leaving a thread's function would end the program, so its text is kept
          // and thrown again after the joins. This thread stops here while the others finish their
          // shares.
          failures[t] = error.what();
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) {
    if (!failure.empty()) throw std::runtime_error(failure);
  }
}

// Learns the size that later batches must match. The body is compared with itself, so only the
// status can fail here.
std::size_t bodySize(const std::string& url, const Setup& setup) {
  Curl curl = configured(setup);
  const std::string body = curl.get(url);
  expect("vorlek", statusOf(curl), body.size(), body.size());
  return body.size();
}

}  // namespace

const std::vector<BatchVariant>& batchVariants() {
  // Built once at the first call and kept until the program ends, so pointers from
  // findBatchVariant stay valid. The order of entries is also the order of timeBatches' results.
  static const std::vector<BatchVariant> table = {
      {"vorlek getall", "one vorlek::Curl::getall of every URL, HTTP/2 multiplexed", getall},
      {"vorlek loop", "a loop of vorlek::Curl::get, configured as the demo program", getLoop},
      {"vorlek keepalive loop", "the same loop after keepalive()", keptLoop},
      {"cpp-httplib 8 threads",
       "8 threads, each a kept-alive httplib::Client taking every 8th request (HTTP/1.1)",
       httplibThreads},
  };
  return table;
}

const BatchVariant* findBatchVariant(const std::string& name) {
  for (const BatchVariant& variant : batchVariants()) {
    if (name == variant.name) return &variant;
  }
  return nullptr;
}

std::vector<std::vector<double>> timeBatches(const std::string& url, const Setup& setup, int count,
                                             int rounds) {
  const std::vector<BatchVariant>& all = batchVariants();
  const std::size_t size = bodySize(url, setup);
  // Warm: files and libraries loaded, nothing kept, since every batch makes its own clients.
  for (const BatchVariant& variant : all) variant.run(url, setup, 2, size);
  std::vector<std::vector<double>> perRound(all.size());
  std::vector<std::size_t> order(all.size());
  std::iota(order.begin(), order.end(), 0);
  // The fixed seed repeats the same series of orders in each run of the program.
  std::mt19937 random(7);
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    for (const std::size_t i : order) {
      const Clock::time_point start = Clock::now();
      all[i].run(url, setup, count, size);
      // Stored under the variant's index, not its place in the shuffled order. The time includes
      // making and destroying the batch's clients.
      perRound[i].push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  return perRound;
}

// Start-up and the one GET in bodySize cost the same in both runs and drop out. If they cost 100
// and a batch 50, the counts are 150 and 250, and (250 - 100 - 50) / 2 gives 50.
double instructionsPerBatch(const std::string& self, const BatchVariant& variant,
                            const std::string& url, const Setup& setup, int count) {
  double counted[2] = {0, 0};
  const int batches[2] = {1, 3};
  for (int i = 0; i < 2; ++i) {
    Finished finished;
    try {
      finished = runProgram({"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", self,
                             "--batch-count", variant.name, url, setup.token,
                             setup.caFile.empty() ? "-" : setup.caFile, std::to_string(batches[i]),
                             std::to_string(count)});
    } catch (const std::exception&) {
      return -1;
    }
    const size_t at = finished.err.find("Collected : ");
    if (finished.exitStatus != 0 || at == std::string::npos) return -1;
    // "Collected : " is 12 characters long, so the number starts there; stod stops at the first
    // character after it.
    counted[i] = std::stod(finished.err.substr(at + 12));
  }
  return (counted[1] - counted[0]) / (batches[1] - batches[0]);
}

// Calls bodySize once whatever the value of batches, which lets instructionsPerBatch cancel it. A
// failed GET leaves as an exception, so 0 means that all batches passed.
int batchCountMain(const BatchVariant& variant, const std::string& url, const Setup& setup,
                   int batches, int count) {
  const std::size_t size = bodySize(url, setup);
  for (int i = 0; i < batches; ++i) variant.run(url, setup, count, size);
  return 0;
}

}  // namespace vorlek::bench
