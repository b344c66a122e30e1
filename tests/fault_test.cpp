// SPDX-License-Identifier: MIT
// Each row: a server that fails the client in one way, between two good requests on one object.
// The failed request must report libcurl's code, keep the bytes that arrived and the HTTP status of
// the request before it; the request after it must be unaffected.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>
#include <vorlek/curl.hpp>

#include "closed_port.hpp"
#include "loopback_server.hpp"
#include "rows.hpp"

namespace vorlek {
namespace {

using test::PrintTo;
using test::Script;

// The codes a fault may be reported with: libcurl versions differ for some faults, and a row
// accepts each supported version's code.
struct Codes {
  Codes(CURLcode code) : accepted{code} {}  // implicit: most rows name one code
  Codes(std::initializer_list<std::int32_t> codes) : accepted(codes) {}
  bool has(std::int32_t code) const {
    return std::find(accepted.begin(), accepted.end(), code) != accepted.end();
  }
  std::vector<std::int32_t> accepted;
};

struct Fault {
  const char* name;
  Script reply;  // empty: nothing listens at all
  Codes curlStatus;
  std::string body = "";
  std::string header = "";  // a response header that arrived before the fault
  bool https = false;
  std::int64_t timeoutMs = 5000;
  bool bodyIsPrefix = false;  // the body is cut at a moment the test cannot pin down
  // Older libcurl versions take this reply for a good one ("ok", status 200): known for 7.74;
  // 7.88 and later refuse it. Below this version either outcome is accepted.
  std::uint32_t refusedSince = 0;
};

const std::string kContinued = "HTTP/1.1 200 OK\r\nX-Fault: 1\r\nContent-Length: 100\r\n\r\n";

std::string oversizedHeaders() {
  std::string block = "HTTP/1.1 200 OK\r\nX-Fault: 1\r\n";
  for (int i = 0; block.size() < std::size_t{400} * 1024; ++i) {
    block += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  return block + "Content-Length: 2\r\n\r\nok";
}

// One line past libcurl's limit for a single header line (CURL_MAX_HTTP_HEADER, 100 KiB).
std::string oversizedLine() {
  return "HTTP/1.1 200 OK\r\nX-Fault: 1\r\nX-Long: " + std::string(100 * 1024 + 1, 'l') +
         "\r\nContent-Length: 2\r\n\r\nok";
}

const std::string kDripped(50, 'd');

constexpr std::uint32_t kRefusedBy7_88 = CURL_VERSION_BITS(7, 88, 0);

Script drip(const std::string& head, const std::string& body, int milliseconds) {
  Script script{test::send(head)};
  for (const char byte : body) {
    script.push_back(test::send(std::string(1, byte)));
    script.push_back(test::pause(milliseconds));
  }
  return script;
}

const Fault kFaults[] = {
    {.name = "ConnectionRefused", .reply = {}, .curlStatus = CURLE_COULDNT_CONNECT},
    {.name = "AcceptedNeverAnswered",
     .reply = {test::holdOpen()},
     .curlStatus = CURLE_OPERATION_TIMEDOUT,
     .timeoutMs = 500},
    {.name = "ClosedAfterHeaders",
     .reply = {test::send(kContinued)},
     .curlStatus = CURLE_PARTIAL_FILE,
     .header = "X-Fault"},
    {.name = "ClosedMidBody",
     .reply = {test::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst ten!")},
     .curlStatus = CURLE_PARTIAL_FILE,
     .body = "first ten!"},
    {.name = "ResetMidBody",
     .reply = {test::send(kContinued + "partial"), test::reset()},
     .curlStatus = CURLE_RECV_ERROR,
     .body = "partial",
     .header = "X-Fault"},
    {.name = "GarbageStatusLine",
     .reply = {test::send("SPLAT\r\n\r\n")},
     .curlStatus = CURLE_UNSUPPORTED_PROTOCOL},
    {.name = "HeaderLineWithoutColon",
     .reply = {test::send(
         "HTTP/1.1 200 OK\r\nX-Fault: 1\r\nno colon\r\nContent-Length: 2\r\n\r\nok")},
     .curlStatus = CURLE_WEIRD_SERVER_REPLY,
     .header = "X-Fault",
     .refusedSince = kRefusedBy7_88},
    {.name = "HeaderBlockOverLimit",
     .reply = {test::send(oversizedHeaders())},
     .curlStatus = CURLE_RECV_ERROR,
     .header = "X-Fault",
     .refusedSince = kRefusedBy7_88},
    // 27 with libcurl 7.74 and 7.88; 100, CURLE_TOO_LARGE (new in 8.6), with 8.14.
    {.name = "HeaderLineOverLimit",
     .reply = {test::send(oversizedLine())},
     .curlStatus = {CURLE_OUT_OF_MEMORY, 100},
     .header = "X-Fault"},
    {.name = "SlowDripPastTheLimit",
     .reply = drip(kContinued, kDripped, 100),
     .curlStatus = CURLE_OPERATION_TIMEDOUT,
     .body = kDripped,
     .header = "X-Fault",
     .timeoutMs = 500,
     .bodyIsPrefix = true},
    {.name = "TlsHandshakeClosed",
     .reply = {test::noHead()},
     .curlStatus = CURLE_SSL_CONNECT_ERROR,
     .https = true},
    {.name = "TlsHandshakeReset",
     .reply = {test::noHead(), test::reset()},
     .curlStatus = CURLE_SSL_CONNECT_ERROR,
     .https = true},
    {.name = "TlsHandshakeAnsweredInPlainText",
     .reply = {test::noHead(), test::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")},
     .curlStatus = CURLE_SSL_CONNECT_ERROR,
     .https = true},
};

class FaultTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultTest, ReportedThenRecovered) {
  const Fault& row = GetParam();
  const bool listens = !row.reply.empty();
  std::vector<Script> scripts{
      {test::send("HTTP/1.1 203 Before\r\nContent-Length: 6\r\n\r\nbefore")}};
  if (listens) scripts.push_back(row.reply);
  scripts.push_back({test::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter")});
  test::LoopbackServer server(scripts);
  const test::ClosedPort closed;
  Curl curl;
  curl.timeout(row.timeoutMs);
  ASSERT_EQ(curl.get(server.url()), "before");

  const std::string url = !listens    ? closed.url()
                          : row.https ? "https://" + server.hostPort() + "/"
                                      : server.url();
  const std::string body = curl.get(url);
  if (curl.curlStatus == CURLE_OK &&
      curl_version_info(CURLVERSION_NOW)->version_num < row.refusedSince) {
    EXPECT_EQ(curl.httpStatus, 200);
    EXPECT_EQ(body, "ok");
  } else {
    EXPECT_TRUE(row.curlStatus.has(curl.curlStatus)) << curl.curlStatus << ": " << curl.errorText;
    EXPECT_FALSE(curl.errorText.empty());
    EXPECT_EQ(curl.httpStatus, 203);
    if (row.bodyIsPrefix) {
      EXPECT_FALSE(body.empty());
      EXPECT_LT(body.size(), row.body.size());
      EXPECT_EQ(row.body.compare(0, body.size(), body), 0) << body;
    } else {
      EXPECT_EQ(body, row.body);
    }
  }
  if (!row.header.empty()) {
    EXPECT_EQ(curl.responseHeaders.count(row.header), 1u);
  }

  EXPECT_EQ(curl.get(server.url()), "after");
  EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  EXPECT_EQ(curl.httpStatus, 200);
  EXPECT_EQ(curl.errorText, "");

  const std::size_t connections = listens ? 3 : 2;
  ASSERT_TRUE(server.waitServed(connections));
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), connections);
  if (listens && row.https) {
    EXPECT_EQ(requests[1].substr(0, 1), "\x16") << "no TLS handshake record";
  } else if (listens) {
    EXPECT_EQ(requests[1],
              "GET / HTTP/1.1\r\nHost: " + server.hostPort() + "\r\nAccept: */*\r\n\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Get, FaultTest, ::testing::ValuesIn(kFaults), test::rowName);

}  // namespace
}  // namespace vorlek
