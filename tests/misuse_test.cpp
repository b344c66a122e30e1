// SPDX-License-Identifier: MIT
// An object used while it runs, from inside one of its own callbacks or from another thread: the
// second use is refused with std::logic_error and the running call goes on unharmed; moving or
// destroying it from a callback does no harm.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <vorlek/curl.hpp>

#include "loopback_server.hpp"
#include "rows.hpp"

namespace vorlek {
namespace {

const std::string kBody(std::size_t{64} * 1024, 'b');

bool refusedAsBusy(const std::function<void()>& use) {
  try {
    use();
  } catch (const std::logic_error& error) {
    return std::string(error.what()).find("vorlek::Curl is busy") != std::string::npos;
  }
  return false;
}

// Each use of the object from inside a callback of its own, caught there: refused, and the
// running call ends as without it.
struct Nested {
  const char* name;
  std::function<void(Curl&, const std::string& url)> use;
};

const Nested kNested[] = {
    {"Get", [](Curl& c, const std::string& url) { c.get(url); }},
    {"StreamingGet",
     [](Curl& c, const std::string& url) { c.get(url, [](std::string_view) { return true; }); }},
    {"Getall",
     [](Curl& c, const std::string& url) {
       c.getall({url, url});
     }},
    {"Header", [](Curl& c, const std::string&) { c.header("X-Late", "1"); }},
    {"Timeout", [](Curl& c, const std::string&) { c.timeout(1); }},
    {"Keepalive", [](Curl& c, const std::string&) { c.keepalive(); }},
    {"Httpv", [](Curl& c, const std::string&) { c.httpv(http_version::http1_0); }},
    {"Cainfo", [](Curl& c, const std::string&) { c.cainfo("/nonexistent"); }},
};

using test::PrintTo;

class NestedTest : public ::testing::TestWithParam<std::tuple<Nested, bool>> {};

TEST_P(NestedTest, RefusedAndTheRunningCallGoesOn) {
  const Nested& row = std::get<0>(GetParam());
  test::LoopbackServer server(test::reply({.headers = "X-Row: r\r\n", .body = kBody}));
  Curl curl;
  curl.timeout(5000);
  if (std::get<1>(GetParam())) curl.keepalive();
  int refused = 0;
  const auto misuse = [&] { refused += refusedAsBusy([&] { row.use(curl, server.url()); }); };

  std::string body;
  curl.get(
      server.url(),
      [&](const Head&) {
        misuse();
        return true;
      },
      [&](std::string_view piece) {
        misuse();
        body.append(piece);
        return true;
      });
  EXPECT_GE(refused, 2) << "from the head and the body callback";
  EXPECT_EQ(body, kBody);
  EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;

  refused = 0;
  const std::vector<Response> responses = curl.getall({server.url(), server.url()});
  curl.getall({server.url(), server.url()}, [&](std::size_t, Response&& response) {
    misuse();
    EXPECT_EQ(response.body, kBody);
  });
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(curl.curlStatus, CURLE_OK);
  // Nothing the refused uses asked for took hold.
  EXPECT_EQ(curl.get(server.url()), kBody);
  EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
}

INSTANTIATE_TEST_SUITE_P(Misuse, NestedTest,
                         ::testing::Combine(::testing::ValuesIn(kNested), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Kept" : "");
                         });

// Not caught in the callback, the refusal stops the transfer as any exception of the callback
// does, and leaves `get` once everything is cleaned up.
TEST(Misuse, UncaughtRefusalStopsTheTransfer) {
  test::LoopbackServer server(test::reply({.body = kBody}));
  Curl curl;
  curl.timeout(5000);
  EXPECT_THROW(curl.get(server.url(),
                        [&](std::string_view) {
                          curl.get(server.url());
                          return true;
                        }),
               std::logic_error);
  EXPECT_EQ(curl.curlStatus, CURLE_WRITE_ERROR);
  EXPECT_EQ(curl.errorText, "the body callback threw");
  EXPECT_EQ(curl.get(server.url()), kBody);
}

// Another thread's use while a request runs is refused; the request is held by the server until
// the other thread is done, so the order does not depend on timing.
TEST(Misuse, AnotherThreadIsRefusedWhileARequestRuns) {
  const auto arrived = std::make_shared<test::Latch>();
  const auto release = std::make_shared<test::Latch>();
  test::LoopbackServer server(
      {{test::open(arrived), test::await(release), test::sendReply({.body = "held"})},
       {test::sendReply({.body = "after"})}});
  Curl curl;
  curl.timeout(20'000);
  std::string body;
  std::thread running([&] { body = curl.get(server.url()); });
  ASSERT_TRUE(arrived->wait());
  EXPECT_TRUE(refusedAsBusy([&] { curl.get(server.url()); }));
  EXPECT_TRUE(refusedAsBusy([&] { curl.header("X-Other", "1"); }));
  EXPECT_TRUE(refusedAsBusy([&] { curl.getall({server.url()}); }));
  release->open();
  running.join();
  EXPECT_EQ(body, "held");
  EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  EXPECT_EQ(curl.get(server.url()), "after");
  EXPECT_EQ(server.accepted(), 2u) << "the refused uses sent nothing";
}

// Destroyed from inside its own callback: the call finishes without touching the object.
TEST(Misuse, DestroyedInItsCallback) {
  test::LoopbackServer server(test::reply({.body = kBody}));
  auto curl = std::make_unique<Curl>();
  curl->timeout(5000).keepalive();
  std::string body;
  curl->get(server.url(), [&](std::string_view piece) {
    curl.reset();
    body.append(piece);
    return true;
  });
  EXPECT_EQ(body, kBody) << "the call went on to the end";

  auto batch = std::make_unique<Curl>();
  std::size_t handed = 0;
  batch->getall({server.url(), server.url(), server.url()}, [&](std::size_t, Response&&) {
    batch.reset();
    ++handed;
  });
  EXPECT_EQ(handed, 3u);
}

// Moved from inside its own callback: the results go to the object that took the engine, and the
// moved-from one is new.
TEST(Misuse, MovedInItsCallback) {
  test::LoopbackServer server(test::reply({.headers = "X-Row: moved\r\n", .body = kBody}));
  Curl curl;
  curl.timeout(5000);
  Curl taker;
  bool moved = false;
  std::string body;
  curl.get(server.url(), [&](std::string_view piece) {
    if (!moved) taker = std::move(curl);
    moved = true;
    body.append(piece);
    return true;
  });
  EXPECT_EQ(body, kBody);
  EXPECT_EQ(taker.curlStatus, CURLE_OK) << taker.errorText;
  EXPECT_EQ(taker.httpStatus, 200);
  EXPECT_EQ(taker.lastHeader("X-Row"), "moved");
  EXPECT_EQ(taker.responseHeaders.count("X-Row"), 1u);
  EXPECT_EQ(curl.curlStatus, -1) << "the moved-from object is new";
  EXPECT_TRUE(curl.responseHeaders.empty());
  EXPECT_EQ(curl.timeout(5000).get(server.url()), kBody) << "and serves requests of its own";
}

}  // namespace
}  // namespace vorlek
