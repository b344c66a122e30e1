// SPDX-License-Identifier: MIT
// retry(n): which failures and answers are tried again, how long each try waits, that no wait
// outlives the time limit, and that a batch holds an origin that asked it to wait; and where each
// request's time went. Loopback servers count the tries and note when each came.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <vorlek/curl.hpp>

#include "closed_port.hpp"
#include "loopback_server.hpp"
#include "nghttpd.hpp"
#include "rows.hpp"
#include "via.hpp"

namespace vorlek {
namespace {

using Clock = std::chrono::steady_clock;
using test::Script;

// When each connection came, as the server's scripts note it.
class Arrivals {
 public:
  // The step captures `this`, so an Arrivals must outlive each server whose scripts hold one. The
  // tests declare it before the server, which is therefore destroyed first.
  test::Step note() {
    return test::run([this] {
      const std::lock_guard<std::mutex> lock(mutex_);
      times_.push_back(Clock::now());
    });
  }
  // Hands out a copy made under the lock, so a caller can walk the list while a connection that
  // comes late still adds to it.
  std::vector<Clock::time_point> times() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  // Mutable so that the const `times` can lock it too.
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

// Gives the bytes of a whole reply as text. Rows can then hold them in a plain vector, where an
// empty string stays free to stand for a reset.
std::string answer(const char* status, const std::string& headers, const std::string& body) {
  return test::reply({.status = status, .headers = headers, .body = body});
}

// One row: each connection's answer, in order, and what the request ends with.
struct Tried {
  const char* name;
  std::vector<std::string> answers;  // "" for a reset before any byte
  // Tries allowed after the first one, so `attempts` is at most `retries` + 1: with 5 retries,
  // EachRetriedStatus ends after 6.
  int retries;
  std::int64_t timeoutMs;
  // CURLE_OK even for the rows that end with 404 or 503: an answer that came whole is a finished
  // transfer, and its status is checked apart.
  CURLcode curlStatus;
  std::int64_t httpStatus;  // of the last answer
  std::string body;
  // Also the number of connections the server must have accepted, as no try here shares one.
  int attempts;
  // Left at 0, the spacing is not checked. The back-off rows leave it so, since they only say that
  // a second try came.
  std::int64_t spacedAtLeastMs = 0;  // between the first two tries
};

using test::PrintTo;

// This and `kUnavailable` must stay above `kTries`, which copies them: objects in one source file
// are initialised in the order they are defined, so a table placed before them would copy strings
// not yet built.
const std::string kOk = answer("200 OK", "", "ok");
// Retry-After: 0 asks for no wait, so rows that only count tries do not spend time on back-off.
const std::string kUnavailable = answer("503 Service Unavailable", "Retry-After: 0\r\n", "busy");

// Rows that expect no further try still list `kOk` as the next answer. A wrong retry would then
// show as status 200 and body "ok", not just as a wrong count. EachRetriedStatus sends no
// Retry-After, so its five waits are all back-off, and it gets 20 s where the others that retry
// get 10 s.
const Tried kTries[] = {
    {.name = "UnavailableThenOk",
     .answers = {kUnavailable, kOk},
     .retries = 2,
     .timeoutMs = 10'000,
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = "ok",
     .attempts = 2},
    {.name = "EachRetriedStatus",
     .answers = {answer("408 Request Timeout", "", "a"), answer("429 Too Many Requests", "", "b"),
                 answer("500 Internal Server Error", "", "c"), answer("502 Bad Gateway", "", "d"),
                 answer("504 Gateway Timeout", "", "e"), kOk},
     .retries = 5,
     .timeoutMs = 20'000,
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = "ok",
     .attempts = 6},
    {.name = "TriesRunOutTheLastAnswerStands",
     .answers = {kUnavailable, kUnavailable, kUnavailable},
     .retries = 2,
     .timeoutMs = 10'000,
     .curlStatus = CURLE_OK,
     .httpStatus = 503,
     .body = "busy",
     .attempts = 3},
    {.name = "NotFoundIsNotRetried",
     .answers = {answer("404 Not Found", "", "gone"), kOk},
     .retries = 2,
     .timeoutMs = 10'000,
     .curlStatus = CURLE_OK,
     .httpStatus = 404,
     .body = "gone",
     .attempts = 1},
    {.name = "ResetBeforeAnyByte",
     .answers = {"", kOk},
     .retries = 1,
     .timeoutMs = 10'000,
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = "ok",
     .attempts = 2},
    {.name = "WaitsAsAskedInSeconds",
     .answers = {answer("503 Service Unavailable", "Retry-After: 1\r\n", ""), kOk},
     .retries = 1,
     .timeoutMs = 10'000,
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = "ok",
     .attempts = 2,
     .spacedAtLeastMs = 1000},
    {.name = "WaitsAsAskedByDate",
     .answers = {answer("503 Service Unavailable",
                        "Date: Fri, 01 Jan 2027 10:00:00 GMT\r\n"
                        "Retry-After: Fri, 01 Jan 2027 10:00:01 GMT\r\n",
                        ""),
                 kOk},
     .retries = 1,
     .timeoutMs = 10'000,
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = "ok",
     .attempts = 2,
     .spacedAtLeastMs = 1000},
    // Back-off instead: a date in the past, a value that means nothing.
    {.name = "DateInThePastBacksOff",
     .answers = {answer("503 Service Unavailable", "Retry-After: Thu, 01 Jan 1970 00:00:00 GMT\r\n",
                        ""),
                 kOk},
     .retries = 1,
     .timeoutMs = 10'000,
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = "ok",
     .attempts = 2},
    {.name = "MalformedBacksOff",
     .answers = {answer("503 Service Unavailable", "Retry-After: soon\r\n", ""), kOk},
     .retries = 1,
     .timeoutMs = 10'000,
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = "ok",
     .attempts = 2},
    // Not taken: past the time limit, or over a minute; the answer stands as it came.
    {.name = "WaitPastTheTimeLimit",
     .answers = {answer("503 Service Unavailable", "Retry-After: 5\r\n", "later"), kOk},
     .retries = 3,
     .timeoutMs = 2'000,
     .curlStatus = CURLE_OK,
     .httpStatus = 503,
     .body = "later",
     .attempts = 1},
    {.name = "WaitOverAMinute",
     .answers = {answer("503 Service Unavailable", "Retry-After: 120\r\n", "later"), kOk},
     .retries = 3,
     .timeoutMs = 0,
     .curlStatus = CURLE_OK,
     .httpStatus = 503,
     .body = "later",
     .attempts = 1},
    {.name = "WithoutRetryAsEver",
     .answers = {kUnavailable, kOk},
     .retries = 0,
     .timeoutMs = 10'000,
     .curlStatus = CURLE_OK,
     .httpStatus = 503,
     .body = "busy",
     .attempts = 1},
};

// The three ways to make a request: the outcome as `getall` reports it.
struct Way {
  const char* name;
  // Takes the Curl by reference, as the test reads `attempts` from that same object after the run.
  std::function<Response(Curl&, const std::string&)> run;
};

const Way kWays[] = {
    {"Get", test::viaGet},
    {"Streamed",
     [](Curl& c, const std::string& url) {
       // The streaming `get` hands its results to callbacks, so the outcome is put together here
       // from the pieces and the fields left on the Curl.
       Response r;
       int heads = 0;
       c.get(
           url,
           [&](const Head&) {
             ++heads;
             return true;
           },
           [&](std::string_view piece) {
             // Appending makes a leaked body visible: were the refused answer of UnavailableThenOk
             // passed on as well, the result would be "busyok" instead of "ok".
             r.body.append(piece);
             return true;
           });
       // At most one rather than exactly one, because a request that ends without an answer has no
       // head to report.
       EXPECT_LE(heads, 1) << "a retried answer's head reached the callback";
       r.curlStatus = c.curlStatus;
       // A failed transfer reports 0 whatever status the Curl holds, to match what `getall` gives.
       r.httpStatus = c.curlStatus == CURLE_OK ? c.httpStatus : 0;
       r.attempts = c.attempts;
       return r;
     }},
    {"Getall", test::viaGetall},
};

// Runs each row in each way: 12 rows and 3 ways make 36 tests, so a new row is checked against all
// three ways of making a request.
class RetryTest : public ::testing::TestWithParam<std::tuple<Tried, Way>> {};

TEST_P(RetryTest, TriedAgainAsTheRuleSays) {
  const Tried& row = std::get<0>(GetParam());
  Arrivals arrivals;
  std::vector<Script> scripts;
  for (const std::string& bytes : row.answers) {
    // One script per connection, in the order the connections come. The arrival is noted before
    // the reply or reset, so the time taken is that of the try and not of its answer.
    scripts.push_back(bytes.empty() ? Script{arrivals.note(), test::reset()}
                                    : Script{arrivals.note(), test::send(bytes)});
  }
  test::LoopbackServer server(scripts);
  Curl curl;
  curl.timeout(row.timeoutMs).retry(row.retries);
  const Response outcome = std::get<1>(GetParam()).run(curl, server.url());
  EXPECT_EQ(outcome.curlStatus, row.curlStatus) << outcome.errorText;
  EXPECT_EQ(outcome.httpStatus, row.httpStatus);
  EXPECT_EQ(outcome.body, row.body) << "the last try's body only";
  EXPECT_EQ(outcome.attempts, row.attempts);
  EXPECT_EQ(curl.attempts, row.attempts);
  // Each try a connection of its own: the server counts them.
  EXPECT_EQ(server.accepted(), static_cast<std::size_t>(row.attempts));
  const std::vector<Clock::time_point> times = arrivals.times();
  // The checks above do not stop the test when they fail, so `times` may hold fewer than two
  // entries here, and `times[1]` would read past its end.
  if (row.spacedAtLeastMs > 0 && times.size() >= 2) {
    // Only a lower bound: a slow machine may stretch the gap without failing the row.
    EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(row.spacedAtLeastMs));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Retry, RetryTest, ::testing::Combine(::testing::ValuesIn(kTries), ::testing::ValuesIn(kWays)),
    [](const auto& info) {
      // GoogleTest needs unique names, so both parts go in, as in "NotFoundIsNotRetriedGetall".
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// A refused connection is tried as often as allowed; once a wait no longer fits in the time
// limit, the last failure stands and says so.
TEST(Retry, RefusedConnection) {
  const test::ClosedPort closed;
  Curl curl;
  curl.timeout(10'000).retry(3);
  EXPECT_EQ(curl.get(closed.url()), "");
  EXPECT_EQ(curl.curlStatus, CURLE_COULDNT_CONNECT);
  // The first try and the 3 retries.
  EXPECT_EQ(curl.attempts, 4);
  // Back-off doubles to 10 s a try: with 20 tries allowed, some wait ends past 50 ms.
  curl.timeout(50).retry(20);
  const std::vector<Response> responses = curl.getall({closed.url()});
  EXPECT_EQ(responses.at(0).curlStatus, CURLE_COULDNT_CONNECT);
  // All tries used would be 1 + 20 = 21; fewer means that the time limit ended them.
  EXPECT_LT(responses.at(0).attempts, 21);
  const std::string suffix = " (no retry fitted in the time limit)";
  // Has to be an ASSERT: for a text shorter than the suffix, the unsigned subtraction below would
  // wrap round and `substr` would throw.
  ASSERT_GE(responses.at(0).errorText.size(), suffix.size());
  EXPECT_EQ(responses.at(0).errorText.substr(responses.at(0).errorText.size() - suffix.size()),
            suffix);
}

// A try whose body had begun is not tried again.
TEST(Retry, ResetMidBodyStands) {
  // Sends 4 of the 100 declared bytes, then resets. The second script would answer "whole", so a
  // wrong retry changes the body as well as the count.
  test::LoopbackServer server(
      {{test::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"), test::reset()},
       {test::sendReply({.body = "whole"})}});
  Curl curl;
  curl.timeout(10'000).retry(3);
  EXPECT_EQ(curl.get(server.url()), "part");
  // Which error a reset gives is left open; what matters is that the cut body does not pass as
  // complete.
  EXPECT_NE(curl.curlStatus, CURLE_OK);
  EXPECT_EQ(curl.attempts, 1);
  EXPECT_EQ(server.accepted(), 1u);
}

// A 429 with Retry-After holds the origin's requests not yet started until then; another origin
// goes on. A request whose time limit would end first fails unsent.
TEST(Retry, BatchHoldsTheOriginThatAskedToWait) {
  Arrivals arrivals;
  const Script ok{arrivals.note(), test::sendReply({.body = "a"})};
  // Two scripts serve five connections: the first gets the 429, those after it run `ok`.
  test::LoopbackServer asking(
      {{arrivals.note(),
        test::sendReply({.status = "429 Too Many Requests", .headers = "Retry-After: 1\r\n"})},
       ok},
      true, test::Transport::plain, test::Serving::concurrent);
  test::LoopbackServer other({{test::sendReply({.body = "b"})}}, true, test::Transport::plain,
                             test::Serving::concurrent);
  Curl curl;
  curl.timeout(10'000).retry(2).parallel(4);
  std::vector<std::string> urls;
  // The asking origin takes indexes 0 to 3 and the other 4 to 7, which the `i < 4` below relies
  // on.
  for (int i = 0; i < 4; ++i) urls.push_back(asking.url("/" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) urls.push_back(other.url("/" + std::to_string(i)));
  const std::vector<Response> responses = curl.getall(urls);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(responses[i].curlStatus, CURLE_OK) << i << ": " << responses[i].errorText;
    EXPECT_EQ(responses[i].body, i < 4 ? "a" : "b") << i;
  }
  // An origin's first request goes alone, so it is request 0 that meets the 429 and needs a second
  // try.
  EXPECT_EQ(responses[0].attempts, 2);
  const std::vector<Clock::time_point> times = arrivals.times();
  // Request 0 comes twice and requests 1 to 3 once each: 2 + 3 = 5. It stops the test on another
  // count, as the loop below measures from `times[0]`.
  ASSERT_EQ(times.size(), 5u) << "the 429, then the four held requests";
  for (std::size_t i = 1; i < times.size(); ++i) {
    // Measured from the 429, not from the arrival before, because the held requests may come
    // together once the second is over.
    EXPECT_GE(times[i] - times[0], std::chrono::seconds(1)) << "request " << i << " was not held";
  }
}

TEST(Retry, HeldPastItsTimeLimitFailsUnsent) {
  test::LoopbackServer asking(
      {{test::sendReply({.status = "503 Service Unavailable", .headers = "Retry-After: 5\r\n"})},
       {test::sendReply({.body = "a"})}});
  Curl curl;
  // With one request at a time, the 503 is in before "/2" could start. Its 5 s wait ends after the
  // 2 s limit, both for the retry of "/1" and for the held "/2".
  curl.timeout(2'000).retry(2).parallel(1);
  const std::vector<Response> responses = curl.getall({asking.url("/1"), asking.url("/2")});
  EXPECT_EQ(responses[0].httpStatus, 503) << "its own wait did not fit: the answer stands";
  EXPECT_EQ(responses[1].curlStatus, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(responses[1].attempts, 0);
  EXPECT_EQ(asking.accepted(), 1u) << "the held request was never sent";
}

// Where the time went: phases in order, a kept connection's reuse, the version and the peer.
void expectOrdered(const Timing& t) {
  EXPECT_LE(t.dnsUs, t.firstByteUs);
  EXPECT_LE(t.connectUs, t.firstByteUs);
  EXPECT_LE(t.tlsUs, t.firstByteUs);
  EXPECT_LE(t.firstByteUs, t.totalUs);
  EXPECT_GT(t.totalUs, 0);
}

struct Timed {
  const char* name;
  test::Transport transport;
};

class TimingTest : public ::testing::TestWithParam<Timed> {};

TEST_P(TimingTest, NewThenKeptConnection) {
  const bool tls = GetParam().transport == test::Transport::tls;
  // A single script with two replies, so both requests have to arrive on the same connection for
  // the second to get "2".
  test::LoopbackServer server(
      {{test::sendReply({.body = "1"}), test::next(), test::sendReply({.body = "2"})}}, true,
      GetParam().transport);
  Curl curl;
  curl.timeout(10'000).keepalive();
  if (tls) curl.sslverifyoff();
  ASSERT_EQ(curl.get(server.url()), "1") << curl.errorText;
  const Timing fresh = curl.lastTiming;
  expectOrdered(fresh);
  EXPECT_FALSE(fresh.reusedConnection);
  EXPECT_GT(fresh.connectUs, 0);
  // The times count from the start of the request, so the TLS handshake, which follows the
  // connect, cannot end before it.
  if (tls) {
    EXPECT_GE(fresh.tlsUs, fresh.connectUs);
  } else {
    EXPECT_EQ(fresh.tlsUs, 0);
  }
  EXPECT_EQ(fresh.version, http_version::http1_1);
  EXPECT_EQ(fresh.peer, server.hostPort());

  // Goes through `getall` on the same Curl, which shows that a batch picks up the connection a
  // plain `get` left open.
  const std::vector<Response> kept = curl.getall({server.url()});
  ASSERT_EQ(kept.at(0).body, "2") << kept.at(0).errorText;
  const Timing& again = kept.at(0).timing;
  expectOrdered(again);
  EXPECT_TRUE(again.reusedConnection);
  EXPECT_EQ(again.dnsUs, 0);
  EXPECT_EQ(again.connectUs, 0);
  EXPECT_EQ(again.tlsUs, 0);
  // The batch had one request, so the timing left on the Curl must be that request's.
  EXPECT_EQ(curl.lastTiming.totalUs, again.totalUs);
}

INSTANTIATE_TEST_SUITE_P(Timing, TimingTest,
                         ::testing::Values(Timed{"Plain", test::Transport::plain},
                                           Timed{"Tls", test::Transport::tls}),
                         test::rowName);

TEST(Timing, Http2) {
  const test::Nghttpd server(std::map<std::string, std::string>{{"a", "two"}});
  Curl curl;
  curl.timeout(10'000).httpv(http_version::http2_prior_knowledge);
  ASSERT_EQ(curl.get(server.url("a")), "two") << curl.errorText;
  expectOrdered(curl.lastTiming);
  // Reports the version spoken, `http2`, not the `http2_prior_knowledge` that was asked for.
  EXPECT_EQ(curl.lastTiming.version, http_version::http2);
}

TEST(Timing, RefusalHasNone) {
  Curl curl;
  // A space is not allowed in a header name, so the request is refused before any connection, and
  // it does not matter whether something listens at the URL below.
  curl.header("Bad Name", "x");
  curl.get("http://127.0.0.1:9/");
  EXPECT_EQ(curl.attempts, 0);
  EXPECT_EQ(curl.lastTiming.totalUs, 0);
  EXPECT_TRUE(curl.lastTiming.peer.empty());
}

}  // namespace
}  // namespace vorlek
