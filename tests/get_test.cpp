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

// Drives single GET calls against a loopback server and checks both ends of each exchange. A table
// row supplies the client's settings, the server's script and the expected results; one
// parameterised test turns each row into a fresh server and client, makes the call, then compares
// the statuses, body and error text with the row before it looks at the request the server
// recorded. Expected request heads are built with a placeholder for the server's address, filled
// in once the server exists. A separate test at the end uses TLS, because it needs a failure whose
// message quotes text chosen by the server's certificate.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty string is found at every position and the loop would
// never end.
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
  // Accept goes between Host and `lines`, and each entry in `lines` brings its own CRLF; the last
  // CRLF here is the blank line that ends the head. So head("X-New: 2\r\n") gives the request
  // line, Host, Accept, X-New and the blank line.
  return "GET / " + version + "\r\nHost: {host}\r\n" + accept + lines + "\r\n";
}

// The default for `configure`, so that a row without settings still holds something callable:
// calling an empty std::function throws.
void noConfiguration(Curl&) {}

// The defaults describe a successful 200 with body "ok", which is what kOk produces, so a row
// states only what differs. Designated initialisers must follow declaration order, so moving a
// field here means reordering the rows that name it.
struct Exchange {
  const char* name;
  std::function<void(Curl&)> configure = noConfiguration;
  Script reply = {};
  std::string request = "";  // the exact head, {host} for the server's address; empty: not checked
  std::vector<std::string> sent = {};     // must appear in the head
  std::vector<std::string> notSent = {};  // must not appear in the head
  std::int32_t curlStatus = 0;
  // Rows whose transfer fails expect 0 here, even where the server's status line said 200 and part
  // of the body arrived.
  std::int64_t httpStatus = 200;
  std::string body = "ok";
};

// 3 MiB and 17 bytes, 3145745 in all. The generator's seed is fixed and its sequence is set by the
// C++ standard, so a failure can be repeated with the same bytes.
std::string bigBody() {
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  // At least about a quarter of the bytes are zero, so code that treated the body as a C string
  // would cut it short.
  for (char& byte : bytes) byte = static_cast<char>(random() % 4 == 0 ? 0 : random());
  return bytes;
}

// Must stay above the table, whose rows copy it and take substrings of it: globals in one source
// file are initialised in order of definition.
const std::string kBig = bigBody();

// The upgrade row checks fragments through `sent`; the other rows pin the whole head through
// `request`.
const Exchange kExchanges[] = {
    // What goes on the wire.
    {.name = "FreshObjectSendsOnlyHostAndAccept", .reply = {test::send(kOk)}, .request = head()},
    {.name = "HeaderLinesInOrderWithDuplicates",
     .configure = [](Curl& c) { c.header("X-B", "2").header("X-A", "1").header("X-B", "3"); },
     .reply = {test::send(kOk)},
     .request = head("X-B: 2\r\nX-A: 1\r\nX-B: 3\r\n")},
    {.name = "MapFormFollowsExistingLinesInByteOrder",
     .configure =
         [](Curl& c) {
           // Byte order puts 'B' (0x42) before 'a' (0x61) and 'b' (0x62), so b, B, a go out as B,
           // a, b. Z-First was added earlier and is not sorted in with them.
           c.header("Z-First", "0").header({{"b", "2"}, {"B", "1"}, {"a", "3"}});
         },
     .reply = {test::send(kOk)},
     .request = head("Z-First: 0\r\nB: 1\r\na: 3\r\nb: 2\r\n")},
    {.name = "ValueSpacesKept",
     .configure = [](Curl& c) { c.header("X-Pad", "  v  "); },
     .reply = {test::send(kOk)},
     .request = head("X-Pad:   v  \r\n")},
    // libcurl reads "Name: " with nothing after it as "do not send Name".
    {.name = "EmptyValueRemovesThatHeader",
     .configure = [](Curl& c) { c.header("Accept", ""); },
     .reply = {test::send(kOk)},
     .request = head("", "HTTP/1.1", "")},
    {.name = "UserAgentSent",
     .configure = [](Curl& c) { c.useragent("vorlek-test/1.0"); },
     .reply = {test::send(kOk)},
     .request =
         "GET / HTTP/1.1\r\nHost: {host}\r\nUser-Agent: vorlek-test/1.0\r\nAccept: */*\r\n\r\n"},
    {.name = "UserAgentCleared",
     .configure = [](Curl& c) { c.useragent("gone").clearuseragent(); },
     .reply = {test::send(kOk)},
     .request = head()},
    {.name = "ClearHeaderThenNewLine",
     .configure = [](Curl& c) { c.header("X-Old", "1").clearheader().header("X-New", "2"); },
     .reply = {test::send(kOk)},
     .request = head("X-New: 2\r\n")},
    {.name = "ClearHeaderLeavesNone",
     .configure = [](Curl& c) { c.header("X-Old", "1").clearheader(); },
     .reply = {test::send(kOk)},
     .request = head()},
    {.name = "Http10RequestLine",
     .configure = [](Curl& c) { c.httpv(http_version::http1_0); },
     .reply = {test::send(kOk)},
     .request = head("", "HTTP/1.0")},
    {.name = "Http11IsTheDefault",
     .configure = [](Curl& c) { c.httpv(http_version::http1_1); },
     .reply = {test::send(kOk)},
     .request = head()},
    {.name = "Http2OverPlainHttpAsksForUpgrade",
     .configure = [](Curl& c) { c.httpv(http_version::http2); },
     .reply = {test::send(kOk)},
     .sent = {"GET / HTTP/1.1\r\n", "\r\nUpgrade: h2c\r\n", "\r\nHTTP2-Settings: "}},
    {.name = "VersionNoneSetsNothing",
     .configure = [](Curl& c) { c.httpv(http_version::http1_0).httpv(http_version::none); },
     .reply = {test::send(kOk)},
     .request = head()},
    {.name = "SslVerifyOffChangesNothingOnPlainHttp",
     .configure = [](Curl& c) { c.sslverifyoff().sslverifyoff(); },
     .reply = {test::send(kOk)},
     .request = head()},
    {.name = "CaInfoChangesNothingOnPlainHttp",
     .configure = [](Curl& c) { c.cainfo("/nonexistent/ca.pem"); },
     .reply = {test::send(kOk)},
     .request = head()},

    // Time limits.
    {.name = "ZeroTimeoutSetsNoLimit",
     .configure = [](Curl& c) { c.timeout(50).timeout(0); },
     .reply = {test::pause(300), test::send(kOk)},
     .request = head()},
    {.name = "NegativeTimeoutSetsNoLimit",
     .configure = [](Curl& c) { c.timeout(-1); },
     .reply = {test::pause(300), test::send(kOk)},
     .request = head()},
    {.name = "SlowServerHitsTheLimit",
     .configure = [](Curl& c) { c.timeout(700); },
     .reply = {test::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart"), test::holdOpen()},
     .request = head(),
     .curlStatus = CURLE_OPERATION_TIMEDOUT,
     .httpStatus = 0,
     .body = "part"},

    // What comes back.
    {.name = "BodyExactToTheByte",
     .reply = {test::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig.size()) +
                          "\r\n\r\n" + kBig)},
     .request = head(),
     .body = kBig},
    {.name = "CloseDelimitedBody",
     .reply = {test::send("HTTP/1.0 200 OK\r\n\r\nuntil "), test::send("the end")},
     .request = head(),
     .body = "until the end"},
    {.name = "ChunkedBodyJoined",
     .reply = {test::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"),
               test::send("2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n")},
     .request = head(),
     .body = "abcde"},
    {.name = "EmptyBody",
     .reply = {test::send("HTTP/1.1 204 No Content\r\n\r\n")},
     .request = head(),
     .httpStatus = 204,
     .body = ""},
    {.name = "NotFoundIsNotATransferFailure",
     .reply = {test::send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope")},
     .request = head(),
     .httpStatus = 404,
     .body = "nope"},
    {.name = "RedirectNotFollowed",
     .reply = {test::send(
         "HTTP/1.1 301 Moved\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved")},
     .request = head(),
     .httpStatus = 301,
     .body = "moved"},
    {.name = "InterimResponseThenFinal",
     .reply = {test::send("HTTP/1.1 100 Continue\r\n\r\n" + kOk)},
     .request = head()},
    // A declared length only sizes the buffer: the body is what arrived, whatever was declared.
    {.name = "HugeDeclaredLengthThenClose",
     .reply = {test::send(
         "HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\nfirst ten!")},
     .request = head(),
     .curlStatus = CURLE_PARTIAL_FILE,
     .httpStatus = 0,
     .body = "first ten!"},
    {.name = "LargeDeclaredLengthThenCloseAfterSomePieces",
     .reply = {test::send("HTTP/1.1 200 OK\r\nContent-Length: 536870912\r\n\r\n" +
                          kBig.substr(0, 100000)),
               test::send(kBig.substr(100000, 200000))},
     .request = head(),
     .curlStatus = CURLE_PARTIAL_FILE,
     .httpStatus = 0,
     .body = kBig.substr(0, 300000)},
    {.name = "SmallerDeclaredLengthThanSent",
     .reply = {test::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfirst ten!")},
     .request = head(),
     .body = "firs"},
    {.name = "ChunkedIgnoresADeclaredLength",
     .reply = {test::send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")},
     .request = head(),
     .body = "abc"},
};

// Holds no state: server and client are locals of the test body, so no setting or connection
// carries over from one row to the next.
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
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data; the
  // size check above gives the useful number.
  EXPECT_TRUE(body == row.body) << "body differs";
  // Error text must be present exactly when the transfer failed: a 404 leaves it empty, a timeout
  // does not.
  EXPECT_EQ(curl.errorText.empty(), curl.curlStatus == CURLE_OK) << curl.errorText;

  // `get` can return while the server is still finishing its side, so the record is read only
  // after this wait.
  ASSERT_TRUE(server.waitServed(1));
  const std::vector<std::string> requests = server.requests();
  // Fatal, because the checks below index requests[0]. A second request, from a retry or a
  // followed redirect, fails here too.
  ASSERT_EQ(requests.size(), 1u);
  if (!row.request.empty()) {
    // Equality over the whole head also catches a header that was added, lost or moved.
    EXPECT_EQ(requests[0], replaceAll(row.request, "{host}", server.hostPort()));
  }
  for (const std::string& text : row.sent) EXPECT_NE(requests[0].find(text), std::string::npos);
  for (const std::string& text : row.notSent) EXPECT_EQ(requests[0].find(text), std::string::npos);
}

// gtest needs each generated name to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Get, ExchangeTest, ::testing::ValuesIn(kExchanges), test::rowName);

// libcurl quotes a trusted certificate's name in its reason; errorText stays one line whatever
// that name holds.
TEST(Get, ErrorTextIsOneLine) {
  // Printed raw, this name would start new lines that look like status output, and its escape
  // sequence would erase a terminal line.
  test::SelfSigned certificate = test::selfSigned("evil\r\nCurl status 0\nHTTP status 200\x1b[2K");
  // Trusting the certificate itself gets verification past the issuer, so what fails is the match
  // between its name and the server's address. The file has to exist until `get` has run.
  const test::ScratchFile caFile(certificate.pem);
  LoopbackServer server({{test::send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")}},
                        std::move(certificate.context));
  Curl curl;
  curl.cainfo(caFile.path()).get(server.url());
  EXPECT_EQ(curl.curlStatus, CURLE_PEER_FAILED_VERIFICATION) << curl.errorText;
  // One space stands for each control character: two for "\r\n", one for "\n" and one for the
  // escape byte before "[2K".
  EXPECT_NE(curl.errorText.find("evil  Curl status 0 HTTP status 200 [2K"), std::string::npos)
      << curl.errorText;
  // Covers the whole text, not just the quoted name. Without the cast, bytes from 0x80 up would be
  // negative where char is signed and would count as control characters.
  EXPECT_TRUE(std::none_of(curl.errorText.begin(), curl.errorText.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  })) << curl.errorText;
}

}  // namespace
}  // namespace vorlek
