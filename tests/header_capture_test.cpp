// SPDX-License-Identifier: MIT
// Each row: the header lines a server sends and the map the client must end up with.
#include <gtest/gtest.h>

#include <vorlek/curl.hpp>

#include "loopback_server.hpp"

namespace vorlek {
namespace {

using Headers = std::map<std::string, std::string>;

struct Capture {
  const char* name;
  std::string lines;  // between the status line and the closing blank line
  Headers expected;   // besides "Content-Length: 0", which every reply ends with
  std::string statusLine = "HTTP/1.1 200 OK\r\n";
};

void PrintTo(const Capture& row, std::ostream* out) { *out << row.name; }

const Capture kCaptures[] = {
    {"NameColonSpaceValue", "X-Plain: value\r\n", {{"X-Plain", "value"}}},
    {"ColonWithoutSpaceIgnored", "X-Tight:value\r\n", {}},
    {"SplitAtFirstColonSpace", "X-First:colon: later\r\n", {{"X-First:colon", "later"}}},
    {"ValueKeepsLaterSeparators", "X-Value: a: b: c\r\n", {{"X-Value", "a: b: c"}}},
    {"EmptyName", ": nameless\r\n", {{"", "nameless"}}},
    {"SpacesInsideAndAfterValueKept", "X-Pad:   padded  \r\n", {{"X-Pad", "  padded  "}}},
    {"EmptyValue", "X-Empty: \r\n", {{"X-Empty", ""}}},
    {"LineFeedOnlyEnding", "X-Lf: bare\n", {{"X-Lf", "bare"}}},
    {"CarriageReturnInsideValueKept", "X-Cr: a\rb\r\n", {{"X-Cr", "a\rb"}}},
    {"FirstOfDuplicatesWins", "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n", {{"Set-Cookie", "a=1"}}},
    {"CaseVariantsAreDistinct",
     "x-case: lower\r\nX-Case: upper\r\n",
     {{"x-case", "lower"}, {"X-Case", "upper"}}},
    {"StatusLineWithColonSpaceStored",
     "",
     {{"HTTP/1.1 200 OK", "fine"}},
     "HTTP/1.1 200 OK: fine\r\n"},
};

class CaptureTest : public ::testing::TestWithParam<Capture> {};

TEST_P(CaptureTest, StoredAsExpected) {
  const Capture& row = GetParam();
  test::LoopbackServer server(row.statusLine + row.lines + "Content-Length: 0\r\n\r\n");
  Curl curl;
  curl.get(server.url());
  ASSERT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  Headers expected = row.expected;
  expected.emplace("Content-Length", "0");
  EXPECT_EQ(curl.responseHeaders, expected);
}

INSTANTIATE_TEST_SUITE_P(Headers, CaptureTest, ::testing::ValuesIn(kCaptures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderCapture, NamesSortByUnsignedBytes) {
  test::LoopbackServer server(
      "HTTP/1.1 200 OK\r\nb: 1\r\nB: 2\r\na: 3\r\n\xC3\xA9: 4\r\nA: 5\r\nAb: 6\r\nContent-Length: "
      "0\r\n\r\n");
  Curl curl;
  curl.get(server.url());
  std::vector<std::string> names;
  for (const auto& entry : curl.responseHeaders) names.push_back(entry.first);
  EXPECT_EQ(names,
            (std::vector<std::string>{"A", "Ab", "B", "Content-Length", "a", "b", "\xC3\xA9"}));
}

TEST(HeaderCapture, InterimBlocksAndTrailersTakePart) {
  test::LoopbackServer server(
      "HTTP/1.1 100 Continue\r\nX-Stage: interim\r\n\r\n"
      "HTTP/1.1 200 OK\r\nX-Stage: final\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nok\r\n0\r\nX-Trailer: after\r\nX-Stage: trailer\r\n\r\n");
  Curl curl;
  EXPECT_EQ(curl.get(server.url()), "ok");
  EXPECT_EQ(curl.httpStatus, 200);
  EXPECT_EQ(
      curl.responseHeaders,
      (Headers{{"Transfer-Encoding", "chunked"}, {"X-Stage", "interim"}, {"X-Trailer", "after"}}));
}

TEST(HeaderCapture, FirstWinsAcrossRequests) {
  test::LoopbackServer server({
      {test::send(
          "HTTP/1.1 200 OK\r\nX-Both: first\r\nX-One: 1\r\nContent-Length: 5\r\n\r\nfirst")},
      {test::send(
          "HTTP/1.1 404 Nope\r\nX-Both: second\r\nX-Two: 2\r\nContent-Length: 6\r\n\r\nsecond")},
  });
  Curl curl;
  EXPECT_EQ(curl.get(server.url()), "first");
  EXPECT_EQ(curl.get(server.url()), "second");
  EXPECT_EQ(curl.httpStatus, 404);
  EXPECT_EQ(
      curl.responseHeaders,
      (Headers{{"Content-Length", "5"}, {"X-Both", "first"}, {"X-One", "1"}, {"X-Two", "2"}}));
}

}  // namespace
}  // namespace vorlek
