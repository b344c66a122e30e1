// SPDX-License-Identifier: MIT
// A batched request whose libcurl handle cannot be made fails alone: the other requests to the
// same server still run. Linked with --wrap=curl_easy_init, so the test decides which call fails.
#include <gtest/gtest.h>

#include <atomic>
#include <vorlek/curl.hpp>

#include "loopback_server.hpp"

// The linker's names for the function and its wrapper.
extern "C" CURL* __real_curl_easy_init();  // NOLINT(bugprone-reserved-identifier)

namespace {
std::atomic<int> failAtCall{0};  // 0: none
std::atomic<int> calls{0};
}  // namespace

extern "C" CURL* __wrap_curl_easy_init() {  // NOLINT(bugprone-reserved-identifier)
  if (++calls == failAtCall) return nullptr;
  return __real_curl_easy_init();
}

namespace vorlek {
namespace {

TEST(GetallInitFailure, OnlyThatRequestFails) {
  // The first request goes alone, then two at once, the first lane's handle serving again: two
  // handles are made.
  for (const int failing : {0, 1, 2}) {
    SCOPED_TRACE("handle " + std::to_string(failing) + " cannot be made");
    test::LoopbackServer server(
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    Curl curl;
    calls = 0;
    failAtCall = failing;
    const std::vector<Response> responses = curl.getall({server.url(), server.url(), server.url()});
    failAtCall = 0;
    ASSERT_EQ(responses.size(), 3u);
    // Lanes reuse their handles, so which request meets the failing call depends on the lanes.
    int failed = 0;
    for (int i = 0; i < 3; ++i) {
      const Response& response = responses[static_cast<std::size_t>(i)];
      if (response.curlStatus == CURLE_FAILED_INIT) {
        ++failed;
        EXPECT_FALSE(response.errorText.empty());
      } else {
        EXPECT_EQ(response.curlStatus, CURLE_OK) << i << ": " << response.errorText;
        EXPECT_EQ(response.httpStatus, 200);
        EXPECT_EQ(response.body, "ok");
      }
    }
    EXPECT_EQ(failed, failing == 0 ? 0 : 1);
    EXPECT_EQ(curl.curlStatus, responses.back().curlStatus);
  }
}

}  // namespace
}  // namespace vorlek
