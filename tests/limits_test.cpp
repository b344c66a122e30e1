// SPDX-License-Identifier: MIT
// The connect limit and the stall limit, for `get` and for each request of `getall`, with and
// without kept connections: a listener whose backlog is full, a server that never answers a TLS
// handshake, and one that sends its head and then a byte a second.
#include <gtest/gtest.h>

#include <functional>
#include <vorlek/curl.hpp>

#include "full_backlog.hpp"
#include "loopback_server.hpp"

namespace vorlek {
namespace {

using test::Script;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The head, then one byte a second for up to six seconds.
Script byteASecond() {
  Script script{test::send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n")};
  for (int i = 0; i < 6; ++i) {
    script.push_back(test::send("x"));
    script.push_back(test::pause(1000));
  }
  return script;
}

// What the limited request meets: a URL, and the server behind it kept alive for the test.
struct Peer {
  std::string url;
  std::shared_ptr<void> keep;
};

struct Limit {
  const char* name;
  std::function<void(Curl&)> configure;
  std::function<Peer()> peer;
  std::int32_t curlStatus;
  std::string body;  // of the limited request
};

Peer fullBacklog() {
  auto listener = std::make_shared<test::FullBacklog>();
  return {listener->url(), listener};
}

Peer server(Script script, const char* scheme = "http") {
  auto loopback = std::make_shared<test::LoopbackServer>(std::vector<Script>{std::move(script)});
  return {std::string(scheme) + "://" + loopback->hostPort() + "/", loopback};
}

const Limit kLimits[] = {
    {"ConnectLimitOnFullBacklog", [](Curl& c) { c.connecttimeout(200); }, fullBacklog,
     CURLE_OPERATION_TIMEDOUT, ""},
    // TCP connects, the TLS handshake never completes: the limit covers it too.
    {"ConnectLimitCoversTlsHandshake", [](Curl& c) { c.connecttimeout(200); },
     [] {
       return server({test::noHead(), test::holdOpen()}, "https");
     },
     CURLE_OPERATION_TIMEDOUT, ""},
    // Connected at once, the answer late: the connect limit does not cover the transfer.
    {"ConnectLimitLeavesTheTransferAlone", [](Curl& c) { c.connecttimeout(1000); },
     [] {
       return server({test::pause(1500), test::send(kOk)});
     },
     CURLE_OK, "ok"},
    {"StallLimit", [](Curl& c) { c.lowspeed(100, 1); }, [] { return server(byteASecond()); },
     CURLE_OPERATION_TIMEDOUT, "x"},
    {"StallLimitBesideTimeout", [](Curl& c) { c.timeout(60'000).lowspeed(100, 1); },
     [] { return server(byteASecond()); }, CURLE_OPERATION_TIMEDOUT, "x"},
    {"StallLimitSwitchedOff", [](Curl& c) { c.lowspeed(100, 1).lowspeed(0, 1); },
     [] {
       return server({test::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nx"),
                      test::pause(1500), test::send("y")});
     },
     CURLE_OK, "xy"},
};

struct LimitRun {
  Limit limit;
  bool keepalive;
};

void PrintTo(const LimitRun& row, std::ostream* out) {
  *out << row.limit.name << (row.keepalive ? " kept" : "");
}

class LimitTest : public ::testing::TestWithParam<LimitRun> {};

void expectOutcome(const Limit& row, std::int32_t curlStatus, const std::string& errorText,
                   const std::string& body) {
  EXPECT_EQ(curlStatus, row.curlStatus) << errorText;
  if (row.curlStatus == CURLE_OK) {
    EXPECT_EQ(body, row.body);
    return;
  }
  // What arrived before the limit: nothing before a connection, some of the slow bytes after.
  EXPECT_EQ(body.empty(), row.body.empty()) << body;
  EXPECT_EQ(body.find_first_not_of('x'), std::string::npos) << body;
  EXPECT_FALSE(errorText.empty());
  EXPECT_EQ(errorText.find('\n'), std::string::npos) << errorText;
}

// `get`: the limited request, then a good one on the same object.
TEST_P(LimitTest, Get) {
  const LimitRun& run = GetParam();
  test::LoopbackServer good({Script{test::send(kOk)}});
  Curl curl;
  if (run.keepalive) curl.keepalive();
  run.limit.configure(curl);
  const Peer peer = run.limit.peer();
  const std::string body = curl.get(peer.url);
  expectOutcome(run.limit, curl.curlStatus, curl.errorText, body);
  EXPECT_EQ(curl.get(good.url()), "ok");
  EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
}

// `getall`: the limit fails its own request, not the one beside it.
TEST_P(LimitTest, Getall) {
  const LimitRun& run = GetParam();
  test::LoopbackServer good({Script{test::send(kOk)}});
  Curl curl;
  if (run.keepalive) curl.keepalive();
  run.limit.configure(curl);
  const Peer peer = run.limit.peer();
  const std::vector<Response> responses = curl.getall({peer.url, good.url()});
  ASSERT_EQ(responses.size(), 2u);
  expectOutcome(run.limit, responses[0].curlStatus, responses[0].errorText, responses[0].body);
  EXPECT_EQ(responses[1].curlStatus, CURLE_OK) << responses[1].errorText;
  EXPECT_EQ(responses[1].body, "ok");
}

std::vector<LimitRun> runs() {
  std::vector<LimitRun> all;
  for (const bool keepalive : {false, true}) {
    for (const Limit& limit : kLimits) all.push_back({limit, keepalive});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Limits, LimitTest, ::testing::ValuesIn(runs()), [](const auto& info) {
  return std::string(info.param.limit.name) + (info.param.keepalive ? "Kept" : "");
});

}  // namespace
}  // namespace vorlek
