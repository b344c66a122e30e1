// SPDX-License-Identifier: MIT
// Separate objects on separate threads at once, against the local API service over TLS with its CA
// file: every request must come back whole and verified, as it does on one thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>
#include <vorlek/curl.hpp>

#include "local_api.hpp"

namespace vorlek {
namespace {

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

}  // namespace
}  // namespace vorlek
