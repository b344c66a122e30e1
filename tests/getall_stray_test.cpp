// SPDX-License-Identifier: MIT
// A stray answer an HTTP/1.1 origin writes to its idle connection right after /1, while a slower
// origin holds the batch's other lanes, and the origin's next request, /2, taking the lane /1
// freed. The batch's answer for each URL must be the one a loop of `get` gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <vorlek/curl.hpp>

#include "loopback_server.hpp"
#include "rows.hpp"
#include "via.hpp"

namespace vorlek {
namespace {

using test::Latch;
using test::Script;

// The order of events is fixed by latches, not time: the client has the whole of /1's answer, then
// the origin writes the stray answer and waits until it is on the client's socket, and only then
// does the client go on to its next request. That request is sent after the stray bytes came, so
// it must not go out on their connection. (Written after a request was sent, they would be its
// answer for any HTTP/1.1 client, `get` too: nothing tells them apart from one.)
class StrayServers {
 public:
  StrayServers(test::Transport transport, std::size_t slowRequests)
      : idle_(std::make_shared<Latch>()), written_(std::make_shared<Latch>()) {
    const Script first{test::sendReply({.body = "one"}),
                       test::await(idle_),
                       test::sendReply({.body = "stray"}),
                       test::delivered(),
                       test::open(written_),
                       test::next(),
                       test::sendReply({.body = "late"})};
    origin_ = std::make_unique<test::LoopbackServer>(
        std::vector<Script>{first, {test::sendReply({.body = "real"})}}, true, transport,
        test::Serving::concurrent);
    // Slow until the stray answer is there, so that the batch's other lanes stay busy.
    slow_ = std::make_unique<test::LoopbackServer>(
        std::vector<Script>{
            {test::await(written_),
             test::sendReply({.headers = "Connection: close\r\n", .body = "slow"})}},
        true, transport, test::Serving::concurrent);
    urls_ = {origin_->url("/1")};
    for (std::size_t i = 0; i < slowRequests; ++i) urls_.push_back(slow_->url("/s"));
    urls_.push_back(origin_->url("/2"));
  }

  const std::vector<std::string>& urls() const { return urls_; }
  std::size_t originConnections() const { return origin_->accepted(); }

  // Called once the client has the answer to URL `index`, before it goes on.
  void answered(std::size_t index) {
    if (index != 0) return;
    idle_->open();
    EXPECT_TRUE(written_->wait()) << "the stray answer never reached the client";
  }

 private:
  std::shared_ptr<Latch> idle_;
  std::shared_ptr<Latch> written_;
  std::unique_ptr<test::LoopbackServer> origin_;
  std::unique_ptr<test::LoopbackServer> slow_;
  std::vector<std::string> urls_;
};

Curl client(bool keep, std::int64_t lanes) {
  Curl curl;
  curl.sslverifyoff().timeout(10'000);
  if (keep) curl.keepalive();
  if (lanes > 0) curl.parallel(lanes);
  return curl;
}

// Two lanes, as a client of an API that limits them, or the default 16.
struct Row {
  std::string name;
  test::Transport transport;
  bool keep;
  std::int64_t parallel;  // 0: the default
};

using test::PrintTo;

std::vector<Row> rows() {
  std::vector<Row> made;
  for (const test::Transport transport : {test::Transport::plain, test::Transport::tls}) {
    for (const bool keep : {false, true}) {
      for (const std::int64_t parallel : {2, 0}) {
        made.push_back({std::string(transport == test::Transport::tls ? "Tls" : "Plain") +
                            (keep ? "Keepalive" : "") +
                            (parallel == 2 ? "TwoLanes" : "DefaultLanes"),
                        transport, keep, parallel});
      }
    }
  }
  return made;
}

class StrayTest : public ::testing::TestWithParam<Row> {};

TEST_P(StrayTest, BatchAnswersAsALoopOfGet) {
  const auto& [name, transport, keep, parallel] = GetParam();
  // /2 comes after them in URL order: the loop sends it last, the batch on the lane /1 freed.
  const std::size_t slowRequests = parallel == 2 ? 2 : 16;

  StrayServers forLoop(transport, slowRequests);
  Curl looped = client(keep, parallel);
  std::vector<Response> loop;
  for (std::size_t i = 0; i < forLoop.urls().size(); ++i) {
    loop.push_back(test::viaGet(looped, forLoop.urls()[i]));
    forLoop.answered(i);
  }
  ASSERT_EQ(loop.back().body, "real") << loop.back().errorText;
  EXPECT_EQ(forLoop.originConnections(), 2u);

  StrayServers servers(transport, slowRequests);
  Curl batched = client(keep, parallel);
  std::vector<Response> batch(servers.urls().size());
  // The callback runs before the lane /1 held takes its next request.
  batched.getall(servers.urls(), [&](std::size_t index, Response&& response) {
    batch[index] = std::move(response);
    servers.answered(index);
  });
  for (std::size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(servers.urls()[i]);
    EXPECT_EQ(batch[i].curlStatus, loop[i].curlStatus) << batch[i].errorText;
    EXPECT_EQ(batch[i].httpStatus, loop[i].httpStatus);
    EXPECT_EQ(batch[i].body, loop[i].body);
  }
  EXPECT_EQ(servers.originConnections(), 2u);
}

INSTANTIATE_TEST_SUITE_P(GetallStrayAnswer, StrayTest, ::testing::ValuesIn(rows()), test::rowName);

}  // namespace
}  // namespace vorlek
