// SPDX-License-Identifier: MIT
// Many objects at once, one per thread, as the README allows: every request comes back whole and
// verified, kept handles and new ones side by side; they share the process's parsed trust stores,
// and leave the program's own SIGPIPE handler in place. Run under ThreadSanitizer too (build-tsan).
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <vorlek/curl.hpp>

#include "local_api.hpp"
#include "pipe_disposition.hpp"
#include "trust_files.hpp"

namespace vorlek {
namespace {

volatile std::sig_atomic_t pipeSignals = 0;

void onPipe(int) { pipeSignals = pipeSignals + 1; }

struct Tally {
  int trusted = 0;   // 200 with the service's authority
  int rejected = 0;  // 60 with the default store, which lacks it
  int wrong = 0;
  std::string lastError;
};

TEST(Threads, SeparateObjectsShareTrustAndKeepTheProgramsSignalHandler) {
  const test::LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const test::ScratchFile ca(test::readFile(api.caFile));
  ASSERT_TRUE(test::waitSettled(ca.path()));

  struct sigaction ours {};
  ours.sa_handler = onPipe;
  sigemptyset(&ours.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ours, &previous), 0);

  constexpr int kThreads = 8;
  constexpr int kRequests = 20;
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  const std::string url = "https://" + api.tls + "/api/users/2";
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Two of the eight on the default store: two cache entries in use at once.
      const bool own = t % 4 != 3;
      Curl curl;
      curl.header("API", api.token).timeout(30'000);
      if (own) curl.cainfo(ca.path());
      Tally& tally = tallies[static_cast<std::size_t>(t)];
      for (int i = 0; i < kRequests; ++i) {
        const std::string body = curl.get(url);
        if (own && curl.curlStatus == CURLE_OK && body == test::kUserJson) {
          ++tally.trusted;
        } else if (!own && curl.curlStatus == CURLE_PEER_FAILED_VERIFICATION && body.empty()) {
          ++tally.rejected;
        } else {
          ++tally.wrong;
          tally.lastError = curl.errorText;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, &after), 0);

  for (int t = 0; t < kThreads; ++t) {
    const Tally& tally = tallies[static_cast<std::size_t>(t)];
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(tally.wrong, 0) << tally.lastError;
    EXPECT_EQ(tally.trusted + tally.rejected, kRequests);
  }
#if CURL_AT_LEAST_VERSION(7, 87, 0)
  EXPECT_EQ(after.sa_handler, &onPipe) << "the program's SIGPIPE handler was replaced";
#else
  GTEST_SKIP() << "libcurl before 7.87 keeps swapping the SIGPIPE disposition around transfers";
#endif
}

TEST(Threads, SeparateObjectsAtOnce) {
  const test::LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const std::string url = "https://" + api.tls + "/api/users/2";
  // As the README asks: libcurl before 7.84 would run this unguarded from each thread's first
  // request.
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);

  constexpr int kThreads = 8;
  constexpr int kRequests = 25;
  struct Outcome {
    int whole = 0;
    std::string firstFailure;
  };
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&api, &url, &outcome = outcomes[t], t] {
      Curl curl;
      curl.header("API", api.token).cainfo(api.caFile).timeout(10'000);
      if (t % 2 == 1) curl.keepalive();  // kept handles and new ones side by side
      for (int i = 0; i < kRequests; ++i) {
        const std::string body = curl.get(url);
        if (curl.curlStatus == CURLE_OK && curl.httpStatus == 200 && body == test::kUserJson) {
          ++outcome.whole;
        } else if (outcome.firstFailure.empty()) {
          outcome.firstFailure = std::to_string(curl.curlStatus) + " " +
                                 std::to_string(curl.httpStatus) + " " + curl.errorText;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  curl_global_cleanup();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(outcomes[t].whole, kRequests) << "thread " << t << ": " << outcomes[t].firstFailure;
  }
}

// Batches at once, one object per thread: each request of each batch verified and whole.
TEST(Threads, SeparateObjectsRunBatchesAtOnce) {
  const test::LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  constexpr int kThreads = 4;
  constexpr std::size_t kPerBatch = 12;
  const std::vector<std::string> urls(kPerBatch, "https://" + api.tls + "/api/users/2");
  std::vector<std::vector<Response>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Curl curl;
      curl.header("API", api.token).cainfo(api.caFile).timeout(30'000);
      if (t % 2 == 1) curl.keepalive().httpv(http_version::http2);
      results[static_cast<std::size_t>(t)] = curl.getall(urls);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const std::vector<Response>& batch = results[static_cast<std::size_t>(t)];
    ASSERT_EQ(batch.size(), kPerBatch);
    for (const Response& response : batch) {
      EXPECT_EQ(response.curlStatus, CURLE_OK) << response.errorText;
      EXPECT_EQ(response.body, test::kUserJson);
    }
  }
}

// What one thread does with each of its objects, through every call that makes, keeps, drops,
// moves or destroys libcurl's handles: none may set SIGPIPE's disposition, even for a moment.
struct Workload {
  const char* name;
  // Runs requests of `url` on a new object, configured by `setUp`; returns how many came back
  // whole and verified.
  std::function<int(const std::function<void(Curl&)>& setUp, const std::string& url)> run;
  int requests;  // per object
};

void PrintTo(const Workload& row, std::ostream* out) { *out << row.name; }

constexpr int kPerObject = 4;

bool whole(const Curl& curl, const std::string& body) {
  return curl.curlStatus == CURLE_OK && curl.httpStatus == 200 && body == test::kUserJson;
}

bool whole(const Response& response) {
  return response.curlStatus == CURLE_OK && response.httpStatus == 200 &&
         response.body == test::kUserJson;
}

int gets(Curl& curl, const std::string& url, int count) {
  int good = 0;
  for (int i = 0; i < count; ++i) good += whole(curl, curl.get(url)) ? 1 : 0;
  return good;
}

int batch(Curl& curl, const std::string& url, int count) {
  int good = 0;
  for (const Response& response :
       curl.getall(std::vector<std::string>(static_cast<std::size_t>(count), url))) {
    good += whole(response) ? 1 : 0;
  }
  return good;
}

const Workload kWorkloads[] = {
    {"Get",
     [](const auto& setUp, const std::string& url) {
       Curl curl;
       setUp(curl);
       return gets(curl, url, kPerObject);
     },
     kPerObject},
    {"KeptGetThenDestroyed",
     [](const auto& setUp, const std::string& url) {
       Curl curl;
       setUp(curl);
       return gets(curl.keepalive(), url, kPerObject);
     },
     kPerObject},
    {"KeptDroppedByAnotherVersionAndCaFile",
     [](const auto& setUp, const std::string& url) {
       Curl curl;
       setUp(curl);
       int good = gets(curl.keepalive(), url, 2);
       good += gets(curl.httpv(http_version::http1_1), url, 1);
       const test::LocalApi api = test::localApi();
       const test::ScratchFile copy(test::readFile(api.caFile));
       return good + gets(curl.cainfo(copy.path()), url, 1);
     },
     kPerObject},
    {"KeptMovedAndAssignedOver",
     [](const auto& setUp, const std::string& url) {
       Curl curl;
       setUp(curl);
       int good = gets(curl.keepalive(), url, 1);
       Curl moved(std::move(curl));
       good += gets(moved, url, 1);
       Curl target;
       setUp(target);
       good += gets(target.keepalive(), url, 1);
       target = std::move(moved);  // what `target` kept goes
       good += gets(target, url, 1);
       moved = Curl();
       return good;
     },
     kPerObject},
    {"Batch",
     [](const auto& setUp, const std::string& url) {
       Curl curl;
       setUp(curl);
       return batch(curl, url, kPerObject);
     },
     kPerObject},
    {"KeptBatchThenGetOverHttp2",
     [](const auto& setUp, const std::string& url) {
       Curl curl;
       setUp(curl);
       curl.keepalive().httpv(http_version::http2);
       return batch(curl, url, kPerObject) + gets(curl, url, 1);
     },
     kPerObject + 1},
    {"KeptBatchOverHttp1",
     [](const auto& setUp, const std::string& url) {
       Curl curl;
       setUp(curl);
       curl.keepalive().httpv(http_version::http1_1);
       return batch(curl, url, kPerObject) + batch(curl, url, kPerObject);
     },
     2 * kPerObject},
};

class SignalTest : public ::testing::TestWithParam<Workload> {};

// Counted, not only looked at afterwards: a swap that threads undo for each other in the right
// order leaves the handler in place by chance.
TEST_P(SignalTest, NoCallSetsTheSigpipeDisposition) {
  const test::LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const std::string url = "https://" + api.tls + "/api/users/2";
  const auto setUp = [&api](Curl& curl) {
    curl.header("API", api.token).cainfo(api.caFile).timeout(30'000);
  };
  struct sigaction ours {};
  ours.sa_handler = onPipe;
  sigemptyset(&ours.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ours, &previous), 0);

  constexpr int kThreads = 8;
  constexpr int kObjects = 2;
  const int before = test::pipeDispositionChanges();
  std::vector<int> good(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int o = 0; o < kObjects; ++o) good[t] += GetParam().run(setUp, url);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const int changes = test::pipeDispositionChanges() - before;
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, &after), 0);

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(good[t], kObjects * GetParam().requests) << "thread " << t;
  }
#if CURL_AT_LEAST_VERSION(7, 87, 0)
  // libcurl 8 ignores SIGPIPE around closing the connections a share still holds, under an inner
  // handle that no flag reaches; those cleanups run one at a time, each restoring what it saved.
  if (curl_version_info(CURLVERSION_NOW)->version_num < CURL_VERSION_BITS(8, 0, 0)) {
    EXPECT_EQ(changes, 0) << "SIGPIPE's disposition was set " << changes << " times";
  }
  EXPECT_EQ(after.sa_handler, &onPipe) << "the program's SIGPIPE handler was replaced";
#else
  static_cast<void>(changes);
  GTEST_SKIP() << "libcurl before 7.87 keeps swapping the SIGPIPE disposition around transfers";
#endif
}

INSTANTIATE_TEST_SUITE_P(Threads, SignalTest, ::testing::ValuesIn(kWorkloads),
                         [](const auto& info) { return std::string(info.param.name); });

// The callback forms on threads at once, each stopped by an exception halfway: what the callbacks
// were given is whole, and each object serves its next request.
TEST(Threads, CallbacksAndTheirExceptionsOnThreadsAtOnce) {
  const test::LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  constexpr int kThreads = 4;
  constexpr std::size_t kPerBatch = 12;
  const std::string url = "https://" + api.tls + "/api/users/2";
  const std::vector<std::string> urls(kPerBatch, url);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string& failure = failures[static_cast<std::size_t>(t)];
      Curl curl;
      curl.header("API", api.token).cainfo(api.caFile).timeout(30'000);
      if (t % 2 == 1) curl.keepalive().httpv(http_version::http2);
      std::size_t handed = 0;
      try {
        curl.getall(urls, [&](std::size_t, Response&& response) {
          if (response.body != test::kUserJson) failure += "a batched body differs; ";
          if (++handed == kPerBatch / 2) throw std::runtime_error("halfway");
        });
        failure += "nothing thrown; ";
      } catch (const std::runtime_error&) {
      }
      std::string streamed;
      curl.get(url, [&](std::string_view piece) {
        streamed.append(piece);
        return true;
      });
      if (streamed != test::kUserJson) failure += "the streamed body differs; ";
      try {
        curl.get(url, [](std::string_view) -> bool { throw std::runtime_error("at once"); });
        failure += "nothing thrown by get; ";
      } catch (const std::runtime_error&) {
      }
      if (curl.get(url) != test::kUserJson) failure += "the next get failed; ";
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << t;
}

}  // namespace
}  // namespace vorlek
