// SPDX-License-Identifier: MIT
// Several requests in turn on one object.
#include <gtest/gtest.h>

#include <optional>
#include <vorlek/curl.hpp>

#include "closed_port.hpp"
#include "loopback_server.hpp"

namespace vorlek {
namespace {

// Drives Curl objects through successive gets against a loopback server and checks what one
// request leaves for the next: status fields, connections, configuration and moved state. Result
// fields are read straight after each get. Where the bytes sent matter, a test first waits with
// waitServed for the expected number of requests and only then indexes the list from requests().
// The static assertions at the end check the enum's values and the class's move and copy traits at
// compile time.
TEST(Sequence, FreshObjectStartsUnset) {
  const Curl curl;
  // libcurl's success code is 0, so -1 tells an unused object from one whose transfer succeeded.
  EXPECT_EQ(curl.curlStatus, -1);
  EXPECT_EQ(curl.httpStatus, 0);
  EXPECT_TRUE(curl.responseHeaders.empty());
  EXPECT_TRUE(curl.errorText.empty());
}

TEST(Sequence, FailedTransferKeepsHttpStatusAndReportsWhy) {
  test::LoopbackServer server("HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nmade");
  const test::ClosedPort closed;
  Curl curl;
  EXPECT_EQ(curl.get(server.url()), "made");
  EXPECT_EQ(curl.httpStatus, 201);

  EXPECT_EQ(curl.get(closed.url()), "");
  EXPECT_EQ(curl.curlStatus, CURLE_COULDNT_CONNECT);
  // The refused connection brought no response, so the 201 of the first get is still there.
  // Callers must look at curlStatus to know whether httpStatus belongs to the latest request.
  EXPECT_EQ(curl.httpStatus, 201);
  // Leaving out the first letter matches both "Connect" and "connect".
  EXPECT_NE(curl.errorText.find("onnect"), std::string::npos) << curl.errorText;

  EXPECT_EQ(curl.get(server.url()), "made");
  EXPECT_EQ(curl.curlStatus, CURLE_OK);
  // A success clears the text that the failure before it left.
  EXPECT_EQ(curl.errorText, "");
}

TEST(Sequence, EveryRequestOpensItsOwnConnection) {
  // The server would answer a second request on the same connection with silence, so a reused
  // connection shows as a time-out.
  const test::Script keepAlive = {test::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
                                  test::holdOpen()};
  test::LoopbackServer server({keepAlive});
  Curl curl;
  // Bounds the wait, so that a reused connection fails the test after five seconds instead of
  // hanging it.
  curl.timeout(5000);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(curl.get(server.url()), "ok");
    EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  }
  EXPECT_TRUE(server.waitServed(3));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(Sequence, ConfigurationChangesReachTheWire) {
  test::LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Curl curl;
  curl.header("X-Token", "a").useragent("one");
  curl.get(server.url());
  // The order counts: clearheader drops every header set so far, so the new X-Token has to be
  // added after it.
  curl.clearheader().header("X-Token", "b").clearuseragent().httpv(http_version::http1_0);
  curl.get(server.url());
  ASSERT_TRUE(server.waitServed(2));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\r\nX-Token: a\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nUser-Agent: one\r\n"), std::string::npos);
  EXPECT_EQ(requests[1].find("X-Token: a"), std::string::npos);
  EXPECT_NE(requests[1].find("\r\nX-Token: b\r\n"), std::string::npos);
  // Clearing the agent removes the whole line; no default agent is sent in its place.
  EXPECT_EQ(requests[1].find("User-Agent"), std::string::npos);
  // rfind with position 0 tries only the start of the string, so a result of 0 means the request
  // begins with this line.
  EXPECT_EQ(requests[1].rfind("GET / HTTP/1.0\r\n", 0), 0u);
}

TEST(Sequence, MovedObjectKeepsItsHeadersAndTheSourceOwnsNone) {
  test::LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Curl source;
  source.header("X-Moved", "yes");
  Curl target(std::move(source));
  Curl assigned;
  assigned.header("X-Replaced", "1");
  // The header has now passed through a move construction and a move assignment. X-Replaced
  // belonged to the state being overwritten and must vanish with it.
  assigned = std::move(target);
  assigned.get(server.url());
  // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from object must stay usable
  source.get(server.url());
  ASSERT_TRUE(server.waitServed(2));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\r\nX-Moved: yes\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].find("X-Replaced"), std::string::npos);
  // Catches X-Moved and X-Replaced alike: the source must send neither.
  EXPECT_EQ(requests[1].find("X-"), std::string::npos);
}

TEST(Sequence, MovedFromObjectIsAsNew) {
  // Connection: close, so the kept connection does not hold up the server's next one.
  test::LoopbackServer server(
      "HTTP/1.1 200 OK\r\nX-Seen: 1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
  // Each round makes three requests: the configured source, the same object after the move, and a
  // new object. The recorded requests are thus 0 to 2 for construction and 3 to 5 for assignment.
  for (const bool assign : {false, true}) {
    Curl source;
    source.header("X-Token", "a").useragent("agent").timeout(5000).httpv(http_version::http1_0);
    // The file need not exist, because the requests go over plain HTTP; it is one more setting for
    // the move to carry away.
    source.cainfo("/nonexistent/ca.pem").keepalive();
    EXPECT_EQ(source.get(server.url()), "ok");
    source.header("X-Bad", "line\r\nbreak");  // a fault that would refuse the next request
    // The optional lets either kind of move fill one variable that outlives the branch.
    std::optional<Curl> target;
    if (assign) {
      target.emplace();
      *target = std::move(source);
    } else {
      target.emplace(std::move(source));
    }
    // The results of the finished request travel with the move, as the configuration does.
    EXPECT_EQ(target->httpStatus, 200);
    EXPECT_EQ(target->responseHeaders.count("X-Seen"), 1u);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from object must be as new.
    EXPECT_EQ(source.curlStatus, -1);
    EXPECT_EQ(source.httpStatus, 0);
    EXPECT_TRUE(source.responseHeaders.empty());
    // This would be refused if the bad header had stayed behind in the source.
    EXPECT_EQ(source.get(server.url()), "ok");
    EXPECT_EQ(source.curlStatus, CURLE_OK) << source.errorText;
    Curl fresh;
    EXPECT_EQ(fresh.get(server.url()), "ok");
  }
  ASSERT_TRUE(server.waitServed(6));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  // Index 1 is compared with 2, and 4 with 5: moved-from object against new one, byte for byte.
  for (const std::size_t i : {1u, 4u}) {
    EXPECT_EQ(requests[i], requests[i + 1]) << "the moved-from object sent what a new one does";
  }
}

// The values go to libcurl untranslated, so they must be libcurl's own.
static_assert(static_cast<long>(http_version::none) == CURL_HTTP_VERSION_NONE);
static_assert(static_cast<long>(http_version::http1_0) == CURL_HTTP_VERSION_1_0);
static_assert(static_cast<long>(http_version::http1_1) == CURL_HTTP_VERSION_1_1);
static_assert(static_cast<long>(http_version::http2) == CURL_HTTP_VERSION_2_0);
static_assert(static_cast<long>(http_version::http2_tls) == CURL_HTTP_VERSION_2TLS);
static_assert(static_cast<long>(http_version::http2_prior_knowledge) ==
              CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
static_assert(static_cast<long>(http_version::http3) == CURL_HTTP_VERSION_3);
#if CURL_AT_LEAST_VERSION(7, 88, 0)  // libcurl 7.88 named it; older ones refuse the value
static_assert(static_cast<long>(http_version::http3_only) == CURL_HTTP_VERSION_3ONLY);
#endif
static_assert(sizeof(http_version) == 4);
static_assert(!std::is_copy_constructible_v<Curl> && !std::is_copy_assignable_v<Curl>);
// A move that cannot throw lets std::vector relocate these objects without risking a half-moved
// buffer.
static_assert(std::is_nothrow_move_constructible_v<Curl>);

}  // namespace
}  // namespace vorlek
