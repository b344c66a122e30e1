// SPDX-License-Identifier: MIT
// libcurl's own allocations are routed through hooks that can be told to fail, to reach the
// client's out-of-memory paths. Its own executable: the hooks must be installed before any other
// use of libcurl in the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vorlek/curl.hpp>

#include "loopback_server.hpp"

namespace vorlek {
namespace {

// While true, the four allocating hooks return null, so libcurl sees exhausted memory; C++
// allocations such as std::string bypass them, which leaves the client able to build its error
// text.
std::atomic<bool> failing{false};

void* hookMalloc(size_t size) { return failing ? nullptr : std::malloc(size); }
// Frees even while `failing` is set, so blocks libcurl obtained earlier can still be released.
void hookFree(void* pointer) { std::free(pointer); }
void* hookRealloc(void* pointer, size_t size) {
  return failing ? nullptr : std::realloc(pointer, size);
}
char* hookStrdup(const char* text) { return failing ? nullptr : ::strdup(text); }
void* hookCalloc(size_t count, size_t size) { return failing ? nullptr : std::calloc(count, size); }

class AllocFailure : public ::testing::Test {
 protected:
  // The flag is shared by the whole process, so it is reset even when a test body leaves early.
  void TearDown() override { failing = false; }
  test::LoopbackServer server{"HTTP/1.1 200 OK\r\nX-Seen: 1\r\nContent-Length: 2\r\n\r\nok"};
};

TEST_F(AllocFailure, NoHandleIsReportedAsFailedInit) {
  Curl curl;
  ASSERT_EQ(curl.get(server.url()), "ok");
  const auto headersBefore = curl.responseHeaders;

  failing = true;
  EXPECT_EQ(curl.get(server.url()), "");
  failing = false;
  EXPECT_EQ(curl.curlStatus, CURLE_FAILED_INIT);
  EXPECT_FALSE(curl.errorText.empty());
  // Without a handle only the status and error text change: the previous answer's HTTP status and
  // headers stay.
  EXPECT_EQ(curl.httpStatus, 200);
  EXPECT_EQ(curl.responseHeaders, headersBefore);

  EXPECT_EQ(curl.get(server.url()), "ok");
  EXPECT_EQ(curl.curlStatus, CURLE_OK);
}

TEST_F(AllocFailure, LostHeaderLineRefusesTheRequest) {
  Curl curl;
  curl.header("X-Kept", "1");
  failing = true;
  curl.header("X-Lost", "2");
  failing = false;
  // The lost line surfaces here: the request is refused rather than sent without X-Lost.
  EXPECT_EQ(curl.get(server.url("/refused")), "");
  EXPECT_EQ(curl.curlStatus, CURLE_OUT_OF_MEMORY);
  EXPECT_FALSE(curl.errorText.empty());

  curl.clearheader().header("X-Again", "3");
  EXPECT_EQ(curl.get(server.url("/sent")), "ok");
  ASSERT_TRUE(server.waitServed(1));
  const auto requests = server.requests();
  // A count of one shows that /refused never reached the server.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET /sent ", 0), 0u);
  EXPECT_NE(requests[0].find("\r\nX-Again: 3\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vorlek

int main(int argc, char** argv) {
  // libcurl ignores the hooks when it is already initialised, so this call comes before the tests
  // create any client.
  if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, vorlek::hookMalloc, vorlek::hookFree,
                           vorlek::hookRealloc, vorlek::hookStrdup, vorlek::hookCalloc) != 0) {
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  curl_global_cleanup();
  return result;
}
