// SPDX-License-Identifier: MIT
// Each row: how the client is configured, what the server answers, the request we expect on the
// wire and the outcome we expect back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <vorlek/curl.hpp>

#include "loopback_server.hpp"
#include "rows.hpp"
#include "scratch_file.hpp"

namespace vorlek {
namespace {

using test::LoopbackServer;
using test::PrintTo;
using test::Script;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A head as libcurl writes it for a GET of "/": request line, Host, the given lines, Accept last
// unless removed.
std::string head(const std::string& lines = "", const std::string& version = "HTTP/1.1",
                 const std::string& accept = "Accept: */*\r\n") {
  return "GET / " + version + "\r\nHost: {host}\r\n" + accept + lines + "\r\n";
}

struct Exchange {
  const char* name;
  std::function<void(Curl&)> configure;
  Script reply;
  std::string request;  // the exact head, {host} for the server's address; empty: not checked
  std::vector<std::string> sent = {};     // must appear in the head
  std::vector<std::string> notSent = {};  // must not appear in the head
  std::int32_t curlStatus = 0;
  std::int64_t httpStatus = 200;
  std::string body = "ok";
};

void noConfiguration(Curl&) {}

std::string bigBody() {
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (char& byte : bytes) byte = static_cast<char>(random() % 4 == 0 ? 0 : random());
  return bytes;
}

const std::string kBig = bigBody();

const Exchange kExchanges[] = {
    // What goes on the wire.
    {"FreshObjectSendsOnlyHostAndAccept", noConfiguration, {test::send(kOk)}, head()},
    {"HeaderLinesInOrderWithDuplicates",
     [](Curl& c) { c.header("X-B", "2").header("X-A", "1").header("X-B", "3"); },
     {test::send(kOk)},
     head("X-B: 2\r\nX-A: 1\r\nX-B: 3\r\n")},
    {"MapFormFollowsExistingLinesInByteOrder",
     [](Curl& c) {
       c.header("Z-First", "0").header({{"b", "2"}, {"B", "1"}, {"a", "3"}});
     },
     {test::send(kOk)},
     head("Z-First: 0\r\nB: 1\r\na: 3\r\nb: 2\r\n")},
    {"ValueSpacesKept",
     [](Curl& c) { c.header("X-Pad", "  v  "); },
     {test::send(kOk)},
     head("X-Pad:   v  \r\n")},
    // libcurl reads "Name: " with nothing after it as "do not send Name".
    {"EmptyValueRemovesThatHeader",
     [](Curl& c) { c.header("Accept", ""); },
     {test::send(kOk)},
     head("", "HTTP/1.1", "")},
    {"UserAgentSent",
     [](Curl& c) { c.useragent("vorlek-test/1.0"); },
     {test::send(kOk)},
     "GET / HTTP/1.1\r\nHost: {host}\r\nUser-Agent: vorlek-test/1.0\r\nAccept: */*\r\n\r\n"},
    {"UserAgentCleared",
     [](Curl& c) { c.useragent("gone").clearuseragent(); },
     {test::send(kOk)},
     head()},
    {"ClearHeaderThenNewLine",
     [](Curl& c) { c.header("X-Old", "1").clearheader().header("X-New", "2"); },
     {test::send(kOk)},
     head("X-New: 2\r\n")},
    {"ClearHeaderLeavesNone",
     [](Curl& c) { c.header("X-Old", "1").clearheader(); },
     {test::send(kOk)},
     head()},
    {"Http10RequestLine",
     [](Curl& c) { c.httpv(http_version::http1_0); },
     {test::send(kOk)},
     head("", "HTTP/1.0")},
    {"Http11IsTheDefault",
     [](Curl& c) { c.httpv(http_version::http1_1); },
     {test::send(kOk)},
     head()},
    {"Http2OverPlainHttpAsksForUpgrade",
     [](Curl& c) { c.httpv(http_version::http2); },
     {test::send(kOk)},
     "",
     {"GET / HTTP/1.1\r\n", "\r\nUpgrade: h2c\r\n", "\r\nHTTP2-Settings: "}},
    {"VersionNoneSetsNothing",
     [](Curl& c) { c.httpv(http_version::http1_0).httpv(http_version::none); },
     {test::send(kOk)},
     head()},
    {"SslVerifyOffChangesNothingOnPlainHttp",
     [](Curl& c) { c.sslverifyoff().sslverifyoff(); },
     {test::send(kOk)},
     head()},
    {"CaInfoChangesNothingOnPlainHttp",
     [](Curl& c) { c.cainfo("/nonexistent/ca.pem"); },
     {test::send(kOk)},
     head()},

    // Time limits.
    {"ZeroTimeoutSetsNoLimit",
     [](Curl& c) { c.timeout(50).timeout(0); },
     {test::pause(300), test::send(kOk)},
     head()},
    {"NegativeTimeoutSetsNoLimit",
     [](Curl& c) { c.timeout(-1); },
     {test::pause(300), test::send(kOk)},
     head()},
    {"SlowServerHitsTheLimit",
     [](Curl& c) { c.timeout(700); },
     {test::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart"), test::holdOpen()},
     head(),
     {},
     {},
     CURLE_OPERATION_TIMEDOUT,
     0,
     "part"},

    // What comes back.
    {"BodyExactToTheByte",
     noConfiguration,
     {test::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig.size()) + "\r\n\r\n" +
                 kBig)},
     head(),
     {},
     {},
     0,
     200,
     kBig},
    {"CloseDelimitedBody",
     noConfiguration,
     {test::send("HTTP/1.0 200 OK\r\n\r\nuntil "), test::send("the end")},
     head(),
     {},
     {},
     0,
     200,
     "until the end"},
    {"ChunkedBodyJoined",
     noConfiguration,
     {test::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"),
      test::send("2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n")},
     head(),
     {},
     {},
     0,
     200,
     "abcde"},
    {"EmptyBody",
     noConfiguration,
     {test::send("HTTP/1.1 204 No Content\r\n\r\n")},
     head(),
     {},
     {},
     0,
     204,
     ""},
    {"NotFoundIsNotATransferFailure",
     noConfiguration,
     {test::send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope")},
     head(),
     {},
     {},
     0,
     404,
     "nope"},
    {"RedirectNotFollowed",
     noConfiguration,
     {test::send("HTTP/1.1 301 Moved\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved")},
     head(),
     {},
     {},
     0,
     301,
     "moved"},
    {"InterimResponseThenFinal",
     noConfiguration,
     {test::send("HTTP/1.1 100 Continue\r\n\r\n" + kOk)},
     head()},
    // A declared length only sizes the buffer: the body is what arrived, whatever was declared.
    {"HugeDeclaredLengthThenClose",
     noConfiguration,
     {test::send("HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\nfirst ten!")},
     head(),
     {},
     {},
     CURLE_PARTIAL_FILE,
     0,
     "first ten!"},
    {"LargeDeclaredLengthThenCloseAfterSomePieces",
     noConfiguration,
     {test::send("HTTP/1.1 200 OK\r\nContent-Length: 536870912\r\n\r\n" + kBig.substr(0, 100000)),
      test::send(kBig.substr(100000, 200000))},
     head(),
     {},
     {},
     CURLE_PARTIAL_FILE,
     0,
     kBig.substr(0, 300000)},
    {"SmallerDeclaredLengthThanSent",
     noConfiguration,
     {test::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfirst ten!")},
     head(),
     {},
     {},
     0,
     200,
     "firs"},
    {"ChunkedIgnoresADeclaredLength",
     noConfiguration,
     {test::send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")},
     head(),
     {},
     {},
     0,
     200,
     "abc"},
};

class ExchangeTest : public ::testing::TestWithParam<Exchange> {};

TEST_P(ExchangeTest, WireAndOutcome) {
  const Exchange& row = GetParam();
  LoopbackServer server({row.reply});
  Curl curl;
  row.configure(curl);
  const std::string body = curl.get(server.url());

  EXPECT_EQ(curl.curlStatus, row.curlStatus) << curl.errorText;
  EXPECT_EQ(curl.httpStatus, row.httpStatus);
  EXPECT_EQ(body.size(), row.body.size());
  EXPECT_TRUE(body == row.body) << "body differs";
  EXPECT_EQ(curl.errorText.empty(), curl.curlStatus == CURLE_OK) << curl.errorText;

  ASSERT_TRUE(server.waitServed(1));
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  if (!row.request.empty()) {
    EXPECT_EQ(requests[0], replaceAll(row.request, "{host}", server.hostPort()));
  }
  for (const std::string& text : row.sent) EXPECT_NE(requests[0].find(text), std::string::npos);
  for (const std::string& text : row.notSent) EXPECT_EQ(requests[0].find(text), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Get, ExchangeTest, ::testing::ValuesIn(kExchanges), test::rowName);

// libcurl quotes a trusted certificate's name in its reason; errorText stays one line whatever
// that name holds.
TEST(Get, ErrorTextIsOneLine) {
  test::SelfSigned certificate = test::selfSigned("evil\r\nCurl status 0\nHTTP status 200\x1b[2K");
  const test::ScratchFile caFile(certificate.pem);
  LoopbackServer server({{test::send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")}},
                        std::move(certificate.context));
  Curl curl;
  curl.cainfo(caFile.path()).get(server.url());
  EXPECT_EQ(curl.curlStatus, CURLE_PEER_FAILED_VERIFICATION) << curl.errorText;
  EXPECT_NE(curl.errorText.find("evil  Curl status 0 HTTP status 200 [2K"), std::string::npos)
      << curl.errorText;
  EXPECT_TRUE(std::none_of(curl.errorText.begin(), curl.errorText.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  })) << curl.errorText;
}

}  // namespace
}  // namespace vorlek
