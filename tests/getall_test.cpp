// SPDX-License-Identifier: MIT
// Many GETs at once: every request keeps its own outcome, in the order asked, and the object ends
// as a loop of `get` would leave it. Each URL of a batch has a loopback server of its own, so every
// request meets exactly its script whatever order they connect in.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vorlek/curl.hpp>

#include "closed_port.hpp"
#include "loopback_server.hpp"
#include "rows.hpp"
#include "via.hpp"

namespace vorlek {
namespace {

using test::PrintTo;
using test::Script;

// The servers of one batch, one per URL; a row without a script gets a port nobody listens on.
class Servers {
 public:
  explicit Servers(const std::vector<std::optional<Script>>& scripts) {
    for (const auto& script : scripts) {
      if (script) {
        servers_.push_back(std::make_unique<test::LoopbackServer>(std::vector<Script>{*script}));
        urls_.push_back(servers_.back()->url("/" + std::to_string(urls_.size())));
      } else {
        closed_.push_back(std::make_unique<test::ClosedPort>());
        urls_.push_back(closed_.back()->url());
      }
    }
  }
  const std::vector<std::string>& urls() const { return urls_; }

 private:
  std::vector<std::unique_ptr<test::LoopbackServer>> servers_;
  std::vector<std::unique_ptr<test::ClosedPort>> closed_;
  std::vector<std::string> urls_;
};

struct Outcome {
  const char* name;
  std::optional<Script> script;  // nothing: the connection is refused
  std::int32_t curlStatus;
  std::int64_t httpStatus = 0;
  std::string body = "";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

const Script kSlowOk = {test::pause(300),
                        test::sendReply({.headers = "X-Row: slow\r\n", .body = "late"})};

// One batch holds every row: a failure must not touch the requests beside it.
const Outcome kOutcomes[] = {
    {.name = "Success",
     .script = Script{test::sendReply({.headers = "X-Row: ok\r\n", .body = "hello"})},
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = "hello",
     .headers = {{"X-Row", "ok"}, {"Content-Length", "5"}}},
    {.name = "HttpErrorIsNoTransferFailure",
     .script = Script{test::sendReply({.status = "404 Not Found", .body = "none"})},
     .curlStatus = CURLE_OK,
     .httpStatus = 404,
     .body = "none",
     .headers = {{"Content-Length", "4"}}},
    {.name = "Refused", .script = std::nullopt, .curlStatus = CURLE_COULDNT_CONNECT},
    {.name = "SlowerThanTheOthers",
     .script = kSlowOk,
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = "late",
     .headers = {{"X-Row", "slow"}, {"Content-Length", "4"}}},
    {.name = "ResetMidBody",
     .script =
         Script{test::send("HTTP/1.1 200 OK\r\nX-Row: reset\r\nContent-Length: 9\r\n\r\npart"),
                test::reset()},
     .curlStatus = CURLE_RECV_ERROR,
     .body = "part",
     .headers = {{"X-Row", "reset"}, {"Content-Length", "9"}}},
    {.name = "TimeLimit",
     .script = Script{test::send("HTTP/1.1 200 OK\r\nX-Row: held\r\n"), test::holdOpen()},
     .curlStatus = CURLE_OPERATION_TIMEDOUT,
     .headers = {{"X-Row", "held"}}},
    {.name = "InterimBlockLeftOut",
     .script = Script{test::send("HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n" +
                                 test::reply({.body = "after"}))},
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = "after",
     .headers = {{"Content-Length", "5"}}},
    {.name = "TlsHandshakeFailed",
     .script = Script{test::noHead()},
     .curlStatus = CURLE_SSL_CONNECT_ERROR},
};

TEST(Getall, EveryRequestHasItsOwnOutcomeInTheOrderGiven) {
  std::vector<std::optional<Script>> scripts;
  for (const Outcome& row : kOutcomes) scripts.push_back(row.script);
  const Servers servers(scripts);
  std::vector<std::string> urls = servers.urls();
  // The handshake row speaks TLS to a server that answers nothing.
  const std::size_t tlsRow = std::size(kOutcomes) - 1;
  urls[tlsRow].replace(0, 4, "https");
  Curl curl;
  // Room for a loaded machine: the slow row answers 2.7 s within it.
  curl.timeout(3000);
  const std::vector<Response> responses = curl.getall(urls);
  ASSERT_EQ(responses.size(), std::size(kOutcomes));
  for (std::size_t i = 0; i < responses.size(); ++i) {
    const Outcome& row = kOutcomes[i];
    const Response& response = responses[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(response.curlStatus, row.curlStatus) << response.errorText;
    EXPECT_EQ(response.httpStatus, row.httpStatus);
    EXPECT_EQ(response.body, row.body);
    EXPECT_EQ(response.headers, row.headers);
    EXPECT_EQ(response.errorText.empty(), row.curlStatus == CURLE_OK) << response.errorText;
  }
}

// A request waiting for a free lane is not timed by the wait: three rounds of 16 lanes take
// longer than the limit, each request well within it (1.5 s to spare on a loaded machine).
TEST(Getall, TimeLimitRunsFromEachRequestsOwnStart) {
  const std::size_t count = 40;
  const std::vector<std::optional<Script>> scripts(
      count, Script{test::pause(1000), test::sendReply({.body = "in time"})});
  const Servers servers(scripts);
  Curl curl;
  curl.timeout(2500);
  const std::vector<Response> responses = curl.getall(servers.urls());
  ASSERT_EQ(responses.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(responses[i].curlStatus, CURLE_OK)
        << "request " << i << ": " << responses[i].errorText;
    EXPECT_EQ(responses[i].body, "in time") << "request " << i;
  }
}

// The object's fields after a batch are those a loop of `get` over the same URLs leaves, starting
// from the same earlier request.
struct AsLoop {
  const char* name;
  std::vector<std::optional<Script>> scripts;
};

const Script kFirst = {test::pause(200),
                       test::sendReply({.headers = "X-Batch: first\r\n", .body = "1"})};
const Script kSecond = {test::sendReply(
    {.status = "404 Not Found", .headers = "X-Batch: second\r\nX-Two: 2\r\n", .body = "2"})};

const AsLoop kAsLoops[] = {
    // The second answers first, yet the first URL's values win.
    {.name = "FirstWinsInUrlOrder", .scripts = {kFirst, kSecond}},
    {.name = "LastFailedKeepsTheStatusBefore", .scripts = {kSecond, std::nullopt}},
    {.name = "OnlyFailures", .scripts = {std::nullopt, std::nullopt}},
    {.name = "LastOneSucceeded", .scripts = {std::nullopt, kFirst}},
};

class AsLoopTest : public ::testing::TestWithParam<AsLoop> {};

Curl afterEarlierRequest() {
  test::LoopbackServer earlier(test::reply(
      {.status = "201 Created", .headers = "X-Seen: earlier\r\nX-Old: 1\r\n", .body = ""}));
  Curl curl;
  curl.timeout(5000).get(earlier.url());
  return curl;
}

TEST_P(AsLoopTest, FieldsAsAfterALoopOfGet) {
  Curl looped = afterEarlierRequest();
  {
    const Servers servers(GetParam().scripts);
    for (const std::string& url : servers.urls()) looped.get(url);
  }
  Curl batched = afterEarlierRequest();
  const Servers servers(GetParam().scripts);
  batched.getall(servers.urls());
  EXPECT_EQ(batched.curlStatus, looped.curlStatus);
  EXPECT_EQ(batched.httpStatus, looped.httpStatus);
  EXPECT_EQ(batched.errorText.empty(), looped.errorText.empty()) << batched.errorText;
  EXPECT_EQ(batched.lastHeaders, looped.lastHeaders);
  EXPECT_EQ(batched.responseHeaders, looped.responseHeaders);
}

INSTANTIATE_TEST_SUITE_P(Getall, AsLoopTest, ::testing::ValuesIn(kAsLoops), test::rowName);

// The callback form hands over what the vector form returns, each request once, as soon as it
// is complete; the object's fields end the same. With one request at a time, one handle serves
// every request in turn, so nothing of one may reach the next.
struct Form {
  const char* name;
  std::int64_t parallel;
};

class CallbackFormTest : public ::testing::TestWithParam<Form> {};

TEST_P(CallbackFormTest, HandsOverWhatTheVectorFormReturns) {
  std::vector<std::optional<Script>> scripts;
  for (const Outcome& row : kOutcomes) scripts.push_back(row.script);
  const Servers servers(scripts);
  std::vector<std::string> urls = servers.urls();
  const std::size_t tlsRow = std::size(kOutcomes) - 1;
  urls[tlsRow].replace(0, 4, "https");
  Curl vectorForm = afterEarlierRequest();
  vectorForm.timeout(3000).parallel(GetParam().parallel);
  const std::vector<Response> expected = vectorForm.getall(urls);

  Curl callbackForm = afterEarlierRequest();
  callbackForm.timeout(3000).parallel(GetParam().parallel);
  std::vector<std::optional<Response>> handed(urls.size());
  std::vector<std::size_t> order;
  callbackForm.getall(urls, [&](std::size_t index, Response&& response) {
    ASSERT_LT(index, handed.size());
    EXPECT_FALSE(handed[index]) << "request " << index << " handed over twice";
    handed[index] = std::move(response);
    order.push_back(index);
  });
  ASSERT_EQ(order.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(kOutcomes[i].name);
    ASSERT_TRUE(handed[i]);
    EXPECT_EQ(handed[i]->curlStatus, expected[i].curlStatus) << handed[i]->errorText;
    EXPECT_EQ(handed[i]->httpStatus, expected[i].httpStatus);
    EXPECT_EQ(handed[i]->body, expected[i].body);
    EXPECT_EQ(handed[i]->headers, expected[i].headers);
    EXPECT_EQ(handed[i]->errorText.empty(), expected[i].errorText.empty());
  }
  EXPECT_EQ(callbackForm.curlStatus, vectorForm.curlStatus);
  EXPECT_EQ(callbackForm.httpStatus, vectorForm.httpStatus);
  EXPECT_EQ(callbackForm.errorText, vectorForm.errorText);
  EXPECT_EQ(callbackForm.lastHeaders, vectorForm.lastHeaders);
  EXPECT_EQ(callbackForm.responseHeaders, vectorForm.responseHeaders);
  if (GetParam().parallel == 1) {
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  } else {
    // The server that holds its answer ends at the time limit, after every row that does not
    // wait (the slow row's answer comes close to the limit).
    const auto position = [&order](std::string_view name) {
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (kOutcomes[order[i]].name == name) return i;
      }
      return order.size();
    };
    for (const Outcome& row : kOutcomes) {
      const std::string_view name = row.name;
      if (name == "TimeLimit" || name == "SlowerThanTheOthers") continue;
      EXPECT_LT(position(name), position("TimeLimit")) << name;
    }
  }
}

const Form kForms[] = {{.name = "AllAtOnce", .parallel = 16},
                       {.name = "OneAtATime", .parallel = 1}};

INSTANTIATE_TEST_SUITE_P(Getall, CallbackFormTest, ::testing::ValuesIn(kForms), test::rowName);

// A callback that throws stops the batch: nothing more is handed over or started, the exception
// leaves `getall` once everything is cleaned up, and the fields count what was not handed over
// as stopped.
TEST(Getall, ExceptionFromTheCallbackStopsTheBatch) {
  test::LoopbackServer first(test::reply({.headers = "X-First: 1\r\n", .body = "first"}));
  test::LoopbackServer rest(test::reply({.headers = "X-Rest: 1\r\n", .body = "rest"}));
  Curl curl = afterEarlierRequest();
  curl.timeout(5000).parallel(1);
  std::vector<std::string> urls{first.url()};
  for (int i = 0; i < 5; ++i) urls.push_back(rest.url());
  int calls = 0;
  EXPECT_THROW(curl.getall(urls,
                           [&](std::size_t index, Response&& response) {
                             ++calls;
                             EXPECT_EQ(index, 0u);
                             EXPECT_EQ(response.body, "first");
                             throw std::runtime_error("enough");
                           }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rest.accepted(), 0u) << "one at a time: no other request had started";
  EXPECT_EQ(curl.curlStatus, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(curl.errorText, "the batch was stopped: a response callback threw");
  EXPECT_EQ(curl.httpStatus, 200) << "the request handed over succeeded";
  EXPECT_TRUE(curl.lastHeaders.empty());
  EXPECT_EQ(curl.responseHeaders.count("X-First"), 1u);
  EXPECT_EQ(curl.responseHeaders.count("X-Rest"), 0u);
  EXPECT_EQ(curl.responseHeaders.count("X-Seen"), 1u);

  // Requests in flight when the callback throws are stopped, not handed over.
  curl.parallel(16);
  calls = 0;
  EXPECT_THROW(curl.getall(urls, [&](std::size_t, Response&&) { ++calls, throw 7; }), int);
  EXPECT_EQ(calls, 1);

  // A refusal is handed over first: throwing there sends nothing. Each server takes its
  // connections in the order they were made, so once it has answered a `get` it has counted every
  // connection made before, the stopped batches' included.
  const auto countAll = [&] {
    EXPECT_EQ(curl.get(first.url()), "first");
    EXPECT_EQ(curl.get(rest.url()), "rest");
    return first.accepted() + rest.accepted();
  };
  const std::size_t before = countAll();
  calls = 0;
  EXPECT_THROW(curl.getall({std::string("http://127.0.0.1/\0", 18), first.url(), rest.url()},
                           [&](std::size_t, Response&&) { ++calls, throw 7; }),
               int);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(countAll(), before + 2) << "only the two counting requests reached the servers";

  // The object serves the next batch as ever.
  const std::vector<Response> after = curl.getall({first.url(), rest.url()});
  EXPECT_EQ(after.at(0).body, "first");
  EXPECT_EQ(after.at(1).body, "rest");
  EXPECT_EQ(curl.curlStatus, CURLE_OK);
}

// Looked up as `Curl::lastHeader` looks up the last response's lines.
TEST(Getall, ResponseHeaderIgnoresAsciiCaseAndTakesTheFirstValue) {
  test::LoopbackServer server(test::reply(
      {.headers = "x-dup: 1\r\nX-DUP: 2\r\nContent-Type: text/plain\r\n", .body = "x"}));
  Curl curl;
  curl.timeout(5000);
  const std::vector<Response> responses = curl.getall({server.url()});
  const Response& response = responses.at(0);
  for (const char* name : {"X-Dup", "x-dup", "X-DUP"})
    EXPECT_EQ(response.header(name), "1") << name;
  EXPECT_EQ(response.header("content-type"), "text/plain");
  EXPECT_EQ(response.header("content-typ"), std::nullopt);
  EXPECT_EQ(response.header("X-Du\xc3\xa9"), std::nullopt);
  EXPECT_EQ(response.header("Missing"), std::nullopt);
  for (const char* name : {"x-dup", "Content-Type", "Missing"}) {
    EXPECT_EQ(response.header(name), curl.lastHeader(name)) << name;
  }
}

// The server answers one request per connection and closes the next without a word: libcurl
// retries each such request on a new connection, however many come one after another on one lane.
TEST(Getall, EveryRequestWhoseConnectionDiedIsRetried) {
  test::LoopbackServer server({{test::sendReply({.body = "ok"}), test::next()}});
  Curl curl;
  curl.timeout(5000).parallel(1);
  const std::vector<Response> responses = curl.getall(std::vector<std::string>(12, server.url()));
  for (std::size_t i = 0; i < responses.size(); ++i) {
    EXPECT_EQ(responses[i].curlStatus, CURLE_OK) << i << ": " << responses[i].errorText;
    EXPECT_EQ(responses[i].body, "ok") << i;
  }
  EXPECT_EQ(server.accepted(), 12u);
}

TEST(Getall, EmptyListChangesNothing) {
  Curl curl = afterEarlierRequest();
  EXPECT_TRUE(curl.getall({}).empty());
  EXPECT_EQ(curl.curlStatus, CURLE_OK);
  EXPECT_EQ(curl.httpStatus, 201);
  EXPECT_EQ(curl.lastHeader("X-Seen"), "earlier");
  EXPECT_EQ(curl.responseHeaders.size(), 3u);
}

TEST(Getall, RefusalsFailAloneAndSendNothing) {
  test::LoopbackServer server(test::reply({.body = "sent"}));
  Curl curl;
  curl.timeout(5000);
  const std::vector<Response> responses = curl.getall(
      {std::string("http://127.0.0.1/\0x", 19), server.url(), "ftp://" + server.hostPort() + "/"});
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].curlStatus, CURLE_URL_MALFORMAT);
  EXPECT_EQ(responses[0].errorText, "the URL holds a zero byte");
  EXPECT_EQ(responses[1].curlStatus, CURLE_OK) << responses[1].errorText;
  EXPECT_EQ(responses[1].body, "sent");
  EXPECT_EQ(responses[2].curlStatus, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(server.requests().size(), 1u);

  curl.header("X-Bad", "a\r\nInjected: 1");
  for (const Response& refused : curl.getall({server.url(), server.url()})) {
    EXPECT_EQ(refused.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(refused.errorText,
              "a request header name is not an HTTP token, or a value holds CR, LF or a zero byte");
    EXPECT_EQ(refused.httpStatus, 0);
  }
  EXPECT_EQ(curl.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl.httpStatus, 200);
  EXPECT_TRUE(curl.lastHeaders.empty());
  EXPECT_EQ(server.accepted(), 1u);
}

TEST(Getall, EveryRequestCarriesTheConfiguration) {
  std::vector<std::unique_ptr<test::LoopbackServer>> servers;
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) {
    servers.push_back(std::make_unique<test::LoopbackServer>(test::reply({.body = ""})));
    urls.push_back(servers.back()->url("/r" + std::to_string(i)));
  }
  Curl curl;
  curl.header("X-Token", "t").header("X-Token", "u").useragent("agent/1");
  curl.httpv(http_version::http1_0);
  curl.getall(urls);
  for (int i = 0; i < 3; ++i) {
    const auto requests = servers[i]->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /r" + std::to_string(i) + " HTTP/1.0\r\n", 0), 0u)
        << requests[0];
    EXPECT_NE(requests[0].find("\r\nX-Token: t\r\nX-Token: u\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("\r\nUser-Agent: agent/1\r\n"), std::string::npos);
  }
}

// Whether connections outlive a batch. The server answers two requests on one connection and
// serves one connection at a time: a connection left open would stall the next request past its
// limit, so a second body of "one" shows the first connection was closed, "two" that it was kept.
struct Kept {
  const char* name;
  bool keepalive;
  std::function<Response(Curl&, const std::string&)> first, second;
  std::string secondBody;
  std::size_t connections;
};

const Kept kKepts[] = {
    {.name = "WithoutKeepaliveTheBatchClosesItsConnection",
     .keepalive = false,
     .first = test::viaGetall,
     .second = test::viaGet,
     .secondBody = "one",
     .connections = 2},
    {.name = "WithoutKeepaliveAgainNothingSurvives",
     .keepalive = false,
     .first = test::viaGetall,
     .second = test::viaGetall,
     .secondBody = "one",
     .connections = 2},
    {.name = "KeptBatchConnectionServesTheNextGet",
     .keepalive = true,
     .first = test::viaGetall,
     .second = test::viaGet,
     .secondBody = "two",
     .connections = 1},
    {.name = "KeptGetConnectionServesTheNextBatch",
     .keepalive = true,
     .first = test::viaGet,
     .second = test::viaGetall,
     .secondBody = "two",
     .connections = 1},
    {.name = "KeptBatchConnectionServesTheNextBatch",
     .keepalive = true,
     .first = test::viaGetall,
     .second = test::viaGetall,
     .secondBody = "two",
     .connections = 1},
};

class KeptTest : public ::testing::TestWithParam<Kept> {};

TEST_P(KeptTest, ConnectionsAsExpected) {
  const Kept& row = GetParam();
  test::LoopbackServer server(
      {{test::sendReply({.body = "one"}), test::next(), test::sendReply({.body = "two"})}});
  Curl curl;
  curl.timeout(5000);
  if (row.keepalive) curl.keepalive();
  EXPECT_EQ(row.first(curl, server.url()).body, "one");
  EXPECT_EQ(row.second(curl, server.url()).body, row.secondBody);
  EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  EXPECT_EQ(server.accepted(), row.connections);
}

INSTANTIATE_TEST_SUITE_P(Getall, KeptTest, ::testing::ValuesIn(kKepts), test::rowName);

TEST(Getall, MovedObjectTakesTheBatchConnectionsAlong) {
  test::LoopbackServer server(
      {{test::sendReply({.body = "one"}), test::next(), test::sendReply({.body = "two"})}});
  Curl source;
  source.keepalive().timeout(5000);
  EXPECT_EQ(test::viaGetall(source, server.url()).body, "one");
  Curl target(std::move(source));
  EXPECT_EQ(target.get(server.url()), "two");
  EXPECT_EQ(server.accepted(), 1u);
}

// Separate objects on separate threads, each with its own batch: run under ThreadSanitizer too.
TEST(Getall, SeparateObjectsOnSeparateThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerBatch = 6;
  std::vector<std::unique_ptr<test::LoopbackServer>> servers;
  for (int i = 0; i < kThreads * kPerBatch; ++i) {
    servers.push_back(
        std::make_unique<test::LoopbackServer>(test::reply({.body = std::to_string(i)})));
  }
  std::vector<std::vector<Response>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &servers, &results] {
      std::vector<std::string> urls;
      for (int i = 0; i < kPerBatch; ++i) urls.push_back(servers[t * kPerBatch + i]->url());
      Curl curl;
      curl.timeout(10'000);
      if (t % 2 == 1) curl.keepalive();
      results[t] = curl.getall(urls);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), static_cast<std::size_t>(kPerBatch));
    for (int i = 0; i < kPerBatch; ++i) {
      EXPECT_EQ(results[t][i].curlStatus, CURLE_OK) << results[t][i].errorText;
      EXPECT_EQ(results[t][i].body, std::to_string(t * kPerBatch + i));
    }
  }
}

}  // namespace
}  // namespace vorlek
