// SPDX-License-Identifier: MIT
// Connection reuse between the requests of one object, and only with `keepalive`.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#include <vorlek/curl.hpp>

#include "loopback_server.hpp"
#include "rows.hpp"
#include "via.hpp"

namespace vorlek {
namespace {

using test::PrintTo;

// A connection that answers two requests in turn.
const test::Script kTwoOnOne = {test::sendReply({.body = "one"}), test::next(),
                                test::sendReply({.body = "two"})};

const auto kNothing = [](Curl&) {};
const auto kKeepAlive = [](Curl& c) { c.keepalive(); };

struct Reuse {
  const char* name;
  std::function<void(Curl&)> before = kNothing;
  std::function<void(Curl&)> between = kNothing;
  test::Script script = {};  // for every connection
  std::vector<std::string> bodies = {};
  std::size_t connections = 0;
};

const Reuse kReuses[] = {
    {.name = "KeptConnectionServesTheNextRequest",
     .before = kKeepAlive,
     .script = kTwoOnOne,
     .bodies = {"one", "two"},
     .connections = 1},
    {.name = "WithoutKeepaliveEveryRequestConnects",
     .script = kTwoOnOne,
     .bodies = {"one", "one"},
     .connections = 2},
    {.name = "CallingItAgainKeepsTheConnections",
     .before = kKeepAlive,
     .between = kKeepAlive,
     .script = kTwoOnOne,
     .bodies = {"one", "two"},
     .connections = 1},
    {.name = "TurnedOnLateReusesFromThenOn",
     .between = kKeepAlive,
     .script = kTwoOnOne,
     .bodies = {"one", "one", "two"},
     .connections = 2},
    {.name = "OtherHttpVersionDropsTheKeptConnection",
     .before = kKeepAlive,
     .between = [](Curl& c) { c.httpv(http_version::http1_1); },
     .script = kTwoOnOne,
     .bodies = {"one", "one", "two"},
     .connections = 2},
    {.name = "SameHttpVersionAgainKeepsIt",
     .before = [](Curl& c) { c.keepalive().httpv(http_version::http1_1); },
     .between = [](Curl& c) { c.httpv(http_version::http1_1); },
     .script = kTwoOnOne,
     .bodies = {"one", "two"},
     .connections = 1},
    {.name = "ServerClosingAfterEachResponseGetsNewConnections",
     .before = kKeepAlive,
     .script = {test::sendReply({.body = "one"})},
     .bodies = {"one", "one", "one"},
     .connections = 3},
};

class ReuseTest : public ::testing::TestWithParam<Reuse> {};

TEST_P(ReuseTest, ConnectionsAsExpected) {
  const Reuse& reuse = GetParam();
  test::LoopbackServer server({reuse.script});
  Curl curl;
  curl.timeout(5000);
  reuse.before(curl);
  for (std::size_t i = 0; i < reuse.bodies.size(); ++i) {
    if (i == 1) reuse.between(curl);
    EXPECT_EQ(curl.get(server.url()), reuse.bodies[i]) << "request " << i;
    EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
    EXPECT_EQ(curl.httpStatus, 200);
  }
  EXPECT_EQ(server.accepted(), reuse.connections);
  EXPECT_EQ(server.requests().size(), reuse.bodies.size());
}

INSTANTIATE_TEST_SUITE_P(Keepalive, ReuseTest, ::testing::ValuesIn(kReuses), test::rowName);

// What a server writes to a kept connection while it is idle must not become the answer to the
// next request: that request goes out on a new connection. Connection 1 answers "one" and, a
// moment later (else libcurl reads it with the answer and drops the connection itself), writes
// more; every later connection answers "two".
struct Idle {
  const char* name;
  test::Script first;
  std::size_t idleSends;  // send steps of `first` to wait for before the second request
  std::size_t connections;
};

const Idle kIdles[] = {
    {.name = "TimeoutAnswerThenClose",
     .first = {test::sendReply({.body = "one"}), test::pause(50),
               test::send(
                   "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 7\r\n\r\n"
                   "timeout")},
     .idleSends = 2,
     .connections = 2},
    {.name = "StrayAnswerOnAnOpenConnection",
     .first = {test::sendReply({.body = "one"}), test::pause(50),
               test::sendReply({.body = "stray"}), test::next(), test::sendReply({.body = "late"})},
     .idleSends = 2,
     .connections = 2},
    {.name = "HealthyConnectionStillReused",
     .first = {test::sendReply({.body = "one"}), test::next(), test::sendReply({.body = "two"})},
     .idleSends = 1,
     .connections = 1},
};

// The first request goes through `get` or through `getall`, whose connections are kept too.
enum class First { get, getall };

class IdleTest : public ::testing::TestWithParam<std::tuple<Idle, test::Transport, First>> {};

TEST_P(IdleTest, NextRequestGetsItsOwnAnswer) {
  const auto& [row, transport, first] = GetParam();
  test::LoopbackServer server({row.first, {test::sendReply({.body = "two"})}}, true, transport);
  Curl curl;
  curl.keepalive().sslverifyoff().timeout(5000);
  EXPECT_EQ((first == First::get ? test::viaGet : test::viaGetall)(curl, server.url()).body, "one");
  ASSERT_TRUE(server.waitWritten(row.idleSends));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(curl.get(server.url()), "two") << "request " << i + 2;
    EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
    EXPECT_EQ(curl.httpStatus, 200);
    if (row.connections == 1) break;  // the connection answers two requests only
  }
  EXPECT_EQ(server.accepted(), row.connections + (row.connections == 1 ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Keepalive, IdleTest,
                         ::testing::Combine(::testing::ValuesIn(kIdles),
                                            ::testing::Values(test::Transport::plain,
                                                              test::Transport::tls),
                                            ::testing::Values(First::get, First::getall)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == test::Transport::tls ? "Tls"
                                                                                   : "Plain") +
                                  (std::get<2>(info.param) == First::getall ? "AfterGetall" : "");
                         });

// A stray answer is not read either when it comes on a connection kept from a request to another
// server than the last one.
TEST(Keepalive, StrayAnswerOnAConnectionToAnotherServerIsNotRead) {
  test::LoopbackServer first(
      {{test::sendReply({.body = "one"}), test::pause(200), test::sendReply({.body = "stray"}),
        test::next(), test::sendReply({.body = "late"})},
       {test::sendReply({.body = "again"})}});
  test::LoopbackServer second({{test::sendReply({.body = "other"})}});
  Curl curl;
  curl.keepalive().timeout(5000);
  EXPECT_EQ(curl.get(first.url()), "one");
  EXPECT_EQ(curl.get(second.url()), "other");
  ASSERT_TRUE(first.waitWritten(2));
  EXPECT_EQ(curl.get(first.url()), "again");
  EXPECT_EQ(first.accepted(), 2u);
}

TEST(Keepalive, ReusedConnectionCarriesOnlyTheCurrentConfiguration) {
  test::LoopbackServer server({kTwoOnOne});
  Curl curl;
  curl.keepalive().header("X-Token", "a").useragent("one");
  EXPECT_EQ(curl.get(server.url()), "one");
  curl.clearheader().header("X-Token", "b").clearuseragent();
  EXPECT_EQ(curl.get(server.url()), "two");
  EXPECT_EQ(server.accepted(), 1u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\r\nX-Token: a\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nUser-Agent: one\r\n"), std::string::npos);
  EXPECT_EQ(requests[1].find("X-Token: a"), std::string::npos);
  EXPECT_NE(requests[1].find("\r\nX-Token: b\r\n"), std::string::npos);
  EXPECT_EQ(requests[1].find("User-Agent"), std::string::npos);
}

TEST(Keepalive, MovedObjectTakesItsConnectionsAlong) {
  test::LoopbackServer server({kTwoOnOne});
  Curl source;
  source.keepalive();
  EXPECT_EQ(source.get(server.url()), "one");
  {
    Curl target(std::move(source));
    EXPECT_EQ(target.get(server.url()), "two");
    EXPECT_EQ(server.accepted(), 1u);
  }  // its kept connection closes here; the server serves one connection at a time
  // A moved-from object must stay usable, and starts without connections.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  EXPECT_EQ(source.get(server.url()), "one");
  EXPECT_EQ(server.accepted(), 2u);
}

// A kept handle whose next request has the same configuration gets only what names the request
// set again: on the wire that request is the one before it, byte for byte, and a change of
// configuration reaches the next request all the same.
const test::Script kFiveOnOne = {
    test::sendReply({.body = "1"}), test::next(), test::sendReply({.body = "2"}), test::next(),
    test::sendReply({.body = "3"}), test::next(), test::sendReply({.body = "4"}), test::next(),
    test::sendReply({.body = "5"})};

struct Change {
  const char* name;
  std::function<void(Curl&)> change;
  const char* present;  // in every request after the change
  const char* absent;   // in none of them
};

const Change kChanges[] = {
    {.name = "HeaderReplaced",
     .change = [](Curl& c) { c.clearheader().header("X-Token", "b"); },
     .present = "\r\nX-Token: b\r\n",
     .absent = "X-Token: a"},
    {.name = "UserAgentCleared",
     .change = [](Curl& c) { c.clearuseragent(); },
     .present = "\r\nX-Token: a\r\n",
     .absent = "User-Agent"},
    {.name = "CompressedAsksForEncodings",
     .change = [](Curl& c) { c.compressed(); },
     .present = "\r\nAccept-Encoding: ",
     .absent = "\r\nX-None"},
};

class KeptOptionsTest : public ::testing::TestWithParam<Change> {};

TEST_P(KeptOptionsTest, SameOnTheWireUntilChanged) {
  const Change& row = GetParam();
  test::LoopbackServer server({kFiveOnOne});
  Curl curl;
  curl.keepalive().timeout(5000).header("X-Token", "a").useragent("one");
  for (int i = 1; i <= 5; ++i) {
    if (i == 4) row.change(curl);
    EXPECT_EQ(curl.get(server.url()), std::to_string(i));
    EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  }
  EXPECT_EQ(server.accepted(), 1u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[2], requests[1]);
  EXPECT_EQ(requests[4], requests[3]);
  for (const std::size_t changed : {3u, 4u}) {
    EXPECT_NE(requests[changed].find(row.present), std::string::npos) << requests[changed];
    EXPECT_EQ(requests[changed].find(row.absent), std::string::npos) << requests[changed];
  }
}

INSTANTIATE_TEST_SUITE_P(Keepalive, KeptOptionsTest, ::testing::ValuesIn(kChanges), test::rowName);

// A request's own header lines go with it alone, also on a kept handle that sets little again.
TEST(Keepalive, OwnHeaderLinesGoOnlyWithTheirRequest) {
  test::LoopbackServer server({kFiveOnOne});
  Curl curl;
  curl.keepalive().timeout(5000).header("X-Token", "a");
  EXPECT_EQ(curl.get(server.url()), "1");
  EXPECT_EQ(curl.get(server.url()), "2");
  const std::vector<Response> own = curl.getall({Request{server.url(), {{"X-Own", "1"}}}});
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].body, "3");
  EXPECT_EQ(curl.get(server.url()), "4");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[2].find("\r\nX-Token: a\r\nX-Own: 1\r\n"), std::string::npos) << requests[2];
  EXPECT_EQ(requests[3], requests[1]);
}

}  // namespace
}  // namespace vorlek
