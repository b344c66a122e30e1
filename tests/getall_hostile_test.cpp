// SPDX-License-Identifier: MIT
// A batch against servers that end connections, refuse streams or send more than was asked, each
// row against a loop of `get` on a second object with the same configuration, which opens a
// connection of its own per request (or keeps one with `keepalive`).
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>
#include <vorlek/curl.hpp>

#include "h2_server.hpp"
#include "loopback_server.hpp"
#include "via.hpp"

namespace vorlek {
namespace {

using test::Latch;
using test::Script;

// `begunMayFail`: a response already begun on a connection the server then ended may keep its
// own failure where the loop, with a connection for it alone, succeeded.
void expectAsLoop(const std::vector<Response>& batch, const std::vector<Response>& loop,
                  const std::vector<std::string>& urls, bool begunMayFail = false) {
  ASSERT_EQ(batch.size(), loop.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    const Response& got = batch[i];
    const Response& wanted = loop[i];
    const bool begun = !got.headers.empty() || !got.body.empty();
    if (got.curlStatus != CURLE_OK && (wanted.curlStatus != CURLE_OK || (begunMayFail && begun))) {
      // Both failed: how much of the answer came before the end differs with timing.
      continue;
    }
    EXPECT_EQ(got.curlStatus, wanted.curlStatus) << got.errorText;
    EXPECT_EQ(got.httpStatus, wanted.httpStatus);
    EXPECT_EQ(got.body, wanted.body);
    EXPECT_EQ(got.headers, wanted.headers);
  }
}

std::string reply(const std::string& body, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// An HTTP/1.1 origin whose first connection answers /1 and, once the batch has gone on to other
// requests, does what the row says while idle; the batch's last request, /2, comes after that.
// Requests held by an HTTP/2 server fill the batch's other lanes meanwhile, as streams of one
// connection, so /2 waits for a lane and then finds that connection idle, as behind a busy batch.
struct Idle {
  const char* name;
  Script whileIdle;
  bool closes;              // after `whileIdle`; else it answers one more request, as "two"
  std::size_t connections;  // the origin's, in the batch
};

void PrintTo(const Idle& row, std::ostream* out) { *out << row.name; }

const Idle kIdles[] = {
    {"StrayAnswer", {test::send(reply("stray"))}, false, 2},
    {"TimeoutAnswerThenClose",
     {test::send("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 7\r\n\r\n"
                 "timeout")},
     true,
     2},
    {"NothingTheConnectionIsReused", {}, false, 1},
};

constexpr int kLanes = 16;

// The servers of one run. With `inTurn` false nothing waits: a loop of `get` takes its requests
// one by one anyway, and would wait for the batch's order for ever.
class IdleServers {
 public:
  IdleServers(const Idle& row, test::Transport transport, bool inTurn)
      : holder_({inTurn ? "hold" : "healthy"}) {
    Script first;
    // /1 is answered once the held streams fill every lane but its own, and the connection is
    // idle once one more stream has taken its lane.
    if (inTurn) first.push_back(test::run([this] { holder_.waitHeld(kLanes - 1); }));
    first.push_back(test::send(reply("one")));
    if (inTurn) first.push_back(test::run([this] { holder_.waitHeld(kLanes); }));
    first.insert(first.end(), row.whileIdle.begin(), row.whileIdle.end());
    if (inTurn) first.push_back(test::run([this] { holder_.release(); }));
    if (!row.closes) first.insert(first.end(), {test::next(), test::send(reply("two"))});
    origin_ = std::make_unique<test::LoopbackServer>(
        std::vector<Script>{first, {test::send(reply("two"))}}, true, transport,
        test::Serving::concurrent);
    urls_ = {holder_.url("/first"), origin_->url("/1")};
    for (int i = 0; i < kLanes; ++i) urls_.push_back(holder_.url("/held" + std::to_string(i)));
    urls_.push_back(origin_->url("/2"));
  }
  const std::vector<std::string>& urls() const { return urls_; }
  std::size_t originConnections() const { return origin_->accepted(); }

 private:
  test::H2Server holder_;
  std::unique_ptr<test::LoopbackServer> origin_;
  std::vector<std::string> urls_;
};

Curl http1(bool keep) {
  Curl curl;
  curl.sslverifyoff().timeout(10'000);
  if (keep) curl.keepalive();
  return curl;
}

class BatchIdleTest : public ::testing::TestWithParam<std::tuple<Idle, test::Transport, bool>> {};

// What the server wrote to an idle connection of the batch is never the answer to a later request
// of it: that request goes out on a new connection.
TEST_P(BatchIdleTest, LaterRequestGetsItsOwnAnswer) {
  const auto& [row, transport, keep] = GetParam();
  const IdleServers forLoop(row, transport, false);
  Curl looped = http1(keep);
  const std::vector<Response> loop = test::viaGets(looped, forLoop.urls());
  const IdleServers servers(row, transport, true);
  Curl batched = http1(keep);
  const std::vector<Response> batch = batched.getall(servers.urls());
  expectAsLoop(batch, loop, servers.urls());
  EXPECT_EQ(loop.back().body, "two");
  EXPECT_EQ(servers.originConnections(), row.connections);
}

INSTANTIATE_TEST_SUITE_P(Getall, BatchIdleTest,
                         ::testing::Combine(::testing::ValuesIn(kIdles),
                                            ::testing::Values(test::Transport::plain,
                                                              test::Transport::tls),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == test::Transport::tls ? "Tls"
                                                                                   : "Plain") +
                                  (std::get<2>(info.param) ? "Keepalive" : "");
                         });

// The check before sending finds nothing on a healthy connection: a batch of one HTTP/1.1 origin
// still reuses its connections, at most one per lane.
TEST(GetallHttp1, HealthyBatchReusesItsConnections) {
  constexpr std::size_t kCount = 60;
  Script eachConnection{test::send(reply("ok"))};
  for (std::size_t i = 1; i < kCount; ++i) {
    eachConnection.insert(eachConnection.end(), {test::next(), test::send(reply("ok"))});
  }
  for (const test::Transport transport : {test::Transport::plain, test::Transport::tls}) {
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(std::string(transport == test::Transport::tls ? "TLS" : "plain") +
                   (keep ? ", keepalive" : ""));
      test::LoopbackServer server({eachConnection}, true, transport, test::Serving::concurrent);
      Curl curl = http1(keep);
      for (const Response& response : curl.getall({kCount, server.url("/")})) {
        EXPECT_EQ(response.curlStatus, CURLE_OK) << response.errorText;
        EXPECT_EQ(response.body, "ok");
      }
      EXPECT_LE(server.accepted(), static_cast<std::size_t>(kLanes));
      EXPECT_EQ(server.requests().size(), kCount);
    }
  }
}

// An HTTP/2 server over TLS that ends connections or refuses streams (support/h2_server.py). Each
// request of the loop has a connection of its own, so the server's limits never reach it; in the
// batch they share one, and a request the connection's end left unanswered goes out again.
struct H2Row {
  const char* name;
  std::vector<std::string> behaviour;
  // An answer begun when the connection ended may fail with its own code where the loop's
  // succeeds: other answers may be under way at a reset or close, and libcurl 7.74 fails the
  // stream answered last before GOAWAY and the close with 56.
  bool begunMayFail;
};

void PrintTo(const H2Row& row, std::ostream* out) { *out << row.name; }

const H2Row kH2Rows[] = {
    {"Healthy", {"healthy"}, false},
    {"GoawayAfterFourStreams", {"goaway", "4", "0"}, true},
    {"GoawayEnhanceYourCalmAfterTwo", {"goaway", "2", "11"}, true},
    {"RefusedStream", {"refuse", "3"}, false},
    // /5 fails in the loop too.
    {"ConnectionResetMidBody", {"reset", "/5"}, true},
    {"ConnectionClosedMidBody", {"close", "/5"}, true},
};

constexpr int kRequests = 20;  // more than a batch runs at once

Curl http2(bool keep) {
  Curl curl;
  curl.sslverifyoff().timeout(10'000).httpv(http_version::http2);
  if (keep) curl.keepalive();
  return curl;
}

class BatchH2Test : public ::testing::TestWithParam<std::tuple<H2Row, bool>> {};

TEST_P(BatchH2Test, RequestsTheConnectionLeftUnansweredGoOutAgain) {
  const auto& [row, keep] = GetParam();
  const test::H2Server server(row.behaviour);
  std::vector<std::string> urls;
  for (int i = 1; i <= kRequests; ++i) urls.push_back(server.url("/" + std::to_string(i)));
  Curl looped = http2(keep);
  const std::vector<Response> loop = test::viaGets(looped, urls);
  Curl batched = http2(keep);
  expectAsLoop(batched.getall(urls), loop, urls, row.begunMayFail);
}

// Handed over as they complete, at most four at once: a request sent again is handed over once,
// with its second answer, and holds one of the four only while it runs.
TEST(GetallH2, CallbackHandsARequestSentAgainOverOnce) {
  for (const H2Row& row : kH2Rows) {
    SCOPED_TRACE(row.name);
    const test::H2Server server(row.behaviour);
    std::vector<std::string> urls;
    for (int i = 1; i <= kRequests; ++i) urls.push_back(server.url("/" + std::to_string(i)));
    Curl looped = http2(false);
    const std::vector<Response> loop = test::viaGets(looped, urls);
    Curl batched = http2(false);
    batched.parallel(4);
    std::vector<Response> batch(urls.size());
    std::vector<int> handedOver(urls.size(), 0);
    batched.getall(urls, [&](std::size_t index, Response&& response) {
      ++handedOver[index];
      batch[index] = std::move(response);
    });
    EXPECT_EQ(handedOver, std::vector<int>(urls.size(), 1));
    expectAsLoop(batch, loop, urls, row.begunMayFail);
  }
}

INSTANTIATE_TEST_SUITE_P(Getall, BatchH2Test,
                         ::testing::Combine(::testing::ValuesIn(kH2Rows), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Keepalive" : "");
                         });

}  // namespace
}  // namespace vorlek
