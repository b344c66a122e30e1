// SPDX-License-Identifier: MIT
// Each row: the header lines a server sends and the map the client must end up with; then what
// the last response's own lines and their lookup give.
#include <gtest/gtest.h>

#include <vorlek/curl.hpp>

#include "loopback_server.hpp"
#include "rows.hpp"

namespace vorlek {
namespace {

using test::PrintTo;
using Headers = std::map<std::string, std::string>;

// Serves raw HTTP replies from a loopback server and checks which header lines the client stores.
// Two views of the same lines are tested: `responseHeaders`, a map that keeps a name's first value
// across interim blocks, trailers and later requests on one object, and `lastHeaders`, the list of
// the last response's lines in arrival order, which `lastHeader` searches without regard to ASCII
// case. Table rows drive the parameterized tests, which build a server from a row, do one `get`
// and compare. The separate tests cover what a single reply cannot show: several requests on one
// object, and moves.
struct Capture {
  const char* name;
  std::string lines;  // between the status line and the closing blank line
  Headers expected;   // besides "Content-Length: 0", which every reply ends with
  // Carries its own line ending because the test joins the pieces as they stand. Rows that omit it
  // get a plain 200.
  std::string statusLine = "HTTP/1.1 200 OK\r\n";
};

// The split is at the first colon followed by a space. In "X-First:colon: later" the bare colon at
// index 7 is passed over and the pair at index 13 splits, so the name is "X-First:colon". Only
// that one space belongs to the separator: of the three spaces after "X-Pad:" two stay in the
// value. The initializers of a row must follow the order of the struct's members.
const Capture kCaptures[] = {
    {.name = "NameColonSpaceValue",
     .lines = "X-Plain: value\r\n",
     .expected = {{"X-Plain", "value"}}},
    {.name = "ColonWithoutSpaceIgnored", .lines = "X-Tight:value\r\n", .expected = {}},
    {.name = "SplitAtFirstColonSpace",
     .lines = "X-First:colon: later\r\n",
     .expected = {{"X-First:colon", "later"}}},
    {.name = "ValueKeepsLaterSeparators",
     .lines = "X-Value: a: b: c\r\n",
     .expected = {{"X-Value", "a: b: c"}}},
    {.name = "EmptyName", .lines = ": nameless\r\n", .expected = {{"", "nameless"}}},
    {.name = "SpacesInsideAndAfterValueKept",
     .lines = "X-Pad:   padded  \r\n",
     .expected = {{"X-Pad", "  padded  "}}},
    {.name = "EmptyValue", .lines = "X-Empty: \r\n", .expected = {{"X-Empty", ""}}},
    {.name = "LineFeedOnlyEnding", .lines = "X-Lf: bare\n", .expected = {{"X-Lf", "bare"}}},
    {.name = "CarriageReturnInsideValueKept",
     .lines = "X-Cr: a\rb\r\n",
     .expected = {{"X-Cr", "a\rb"}}},
    {.name = "FirstOfDuplicatesWins",
     .lines = "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n",
     .expected = {{"Set-Cookie", "a=1"}}},
    {.name = "CaseVariantsAreDistinct",
     .lines = "x-case: lower\r\nX-Case: upper\r\n",
     .expected = {{"x-case", "lower"}, {"X-Case", "upper"}}},
    {.name = "StatusLineWithColonSpaceStored",
     .lines = "",
     .expected = {{"HTTP/1.1 200 OK", "fine"}},
     .statusLine = "HTTP/1.1 200 OK: fine\r\n"},
};

class CaptureTest : public ::testing::TestWithParam<Capture> {};

TEST_P(CaptureTest, StoredAsExpected) {
  const Capture& row = GetParam();
  // `Content-Length: 0` tells the client that no body follows, so the transfer can finish without
  // waiting for the connection to close.
  test::LoopbackServer server(row.statusLine + row.lines + "Content-Length: 0\r\n\r\n");
  Curl curl;
  curl.get(server.url());
  // Stops here on a failed transfer, since a map comparison would then only hide the real error.
  ASSERT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  Headers expected = row.expected;
  // The row is const, so the common header goes into a copy. It is a stored header like the others
  // and has to be in the expected map.
  expected.emplace("Content-Length", "0");
  EXPECT_EQ(curl.responseHeaders, expected);
}

INSTANTIATE_TEST_SUITE_P(Headers, CaptureTest, ::testing::ValuesIn(kCaptures), test::rowName);

// `std::string` compares its bytes as unsigned char, so 0xC3 sorts after 'b' (0x62) even where
// plain char is signed. Upper case comes before lower case, and "A" before the longer "Ab".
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

// X-Stage arrives three times: in the 100 block, in the final block and in the trailer after the
// zero-length chunk. The map must keep "interim", the earliest, while the trailer's new name
// X-Trailer is still added.
TEST(HeaderCapture, InterimBlocksAndTrailersTakePart) {
  test::LoopbackServer server(
      "HTTP/1.1 100 Continue\r\nX-Stage: interim\r\n\r\n"
      "HTTP/1.1 200 OK\r\nX-Stage: final\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nok\r\n0\r\nX-Trailer: after\r\nX-Stage: trailer\r\n\r\n");
  Curl curl;
  // The chunk sizes and the trailer lines must not leak into the body: of "2\r\nok\r\n0\r\n" only
  // "ok" is returned.
  EXPECT_EQ(curl.get(server.url()), "ok");
  EXPECT_EQ(curl.httpStatus, 200);
  EXPECT_EQ(
      curl.responseHeaders,
      (Headers{{"Transfer-Encoding", "chunked"}, {"X-Stage", "interim"}, {"X-Trailer", "after"}}));
}

// The map is not cleared between requests on one object. Content-Length therefore stays "5"
// although the second body has 6 bytes, while X-Two, a new name, is added and `httpStatus` moves
// on to 404.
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

using Lines = std::vector<std::pair<std::string, std::string>>;

// Each row: one response, the lines `lastHeaders` must hold after it and lookups with their
// answers.
struct Last {
  const char* name;
  std::string reply;
  Lines expected;
  // `std::nullopt` means that no line has the name, which differs from a line whose value is
  // empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> lookups;
  std::int32_t curlStatus = CURLE_OK;
};

// Lookup returns the first line whose whole name matches: "Content-Lengt" finds nothing, being
// only a prefix. Case folding covers ASCII letters alone, so with the name bytes C3 A9 't' C3 A9 a
// 'T' still matches, but C3 89 in place of C3 A9 does not. In the last row 3 of 10 promised bytes
// arrive before the end, which libcurl reports as a partial file, and the header lines must
// survive that failure.
const Last kLasts[] = {
    {.name = "DuplicatesInArrivalOrder",
     .reply =
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Mid: m\r\nSet-Cookie: b=2\r\nContent-Length: "
         "0\r\n\r\n",
     .expected =
         {{"Set-Cookie", "a=1"}, {"X-Mid", "m"}, {"Set-Cookie", "b=2"}, {"Content-Length", "0"}},
     .lookups = {{"set-cookie", "a=1"}, {"SET-COOKIE", "a=1"}, {"X-Missing", std::nullopt}}},
    {.name = "InterimBlocksLeftOut",
     .reply = "HTTP/1.1 100 Continue\r\nX-Stage: interim\r\n\r\n"
              "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
              "HTTP/1.1 200 OK\r\nX-Stage: final\r\nContent-Length: 0\r\n\r\n",
     .expected = {{"X-Stage", "final"}, {"Content-Length", "0"}},
     .lookups = {{"x-stage", "final"}, {"Link", std::nullopt}}},
    {.name = "TrailersCount",
     .reply = "HTTP/1.1 200 OK\r\nX-Stage: final\r\nTransfer-Encoding: chunked\r\n\r\n"
              "2\r\nok\r\n0\r\nX-Trailer: after\r\nX-Stage: trailer\r\n\r\n",
     .expected = {{"X-Stage", "final"},
                  {"Transfer-Encoding", "chunked"},
                  {"X-Trailer", "after"},
                  {"X-Stage", "trailer"}},
     .lookups = {{"x-trailer", "after"}, {"X-STAGE", "final"}}},
    {.name = "FirstOfCaseVariantsFound",
     .reply = "HTTP/1.1 200 OK\r\ncontent-type: a\r\nContent-Type: b\r\nContent-Length: 0\r\n\r\n",
     .expected = {{"content-type", "a"}, {"Content-Type", "b"}, {"Content-Length", "0"}},
     .lookups = {{"CONTENT-TYPE", "a"}, {"Content-Type", "a"}}},
    {.name = "OnlyAsciiCaseIgnored",
     .reply = "HTTP/1.1 200 OK\r\n\xC3\xA9t\xC3\xA9: lower\r\nContent-Length: 0\r\n\r\n",
     .expected = {{"\xC3\xA9t\xC3\xA9", "lower"}, {"Content-Length", "0"}},
     .lookups = {{"\xC3\x89T\xC3\x89", std::nullopt},
                 {"\xC3\xA9T\xC3\xA9", "lower"},
                 {"Content-Lengt", std::nullopt}}},
    {.name = "SplitAsForResponseHeaders",
     .reply = "HTTP/1.1 200 OK: fine\r\n: nameless\r\nX-Tight:value\r\nX-Lf: bare\nX-Pad:  a: b "
              "\r\nContent-Length: 0\r\n\r\n",
     .expected = {{"HTTP/1.1 200 OK", "fine"},
                  {"", "nameless"},
                  {"X-Lf", "bare"},
                  {"X-Pad", " a: b "},
                  {"Content-Length", "0"}},
     .lookups = {{"", "nameless"}, {"X-Tight", std::nullopt}}},
    {.name = "HeaderLineShapedLikeAStatusLineStartsNothing",
     .reply = "HTTP/1.1 200 OK\r\nX-Before: 1\r\nHTTP/1.1 500 Oops: x\r\nContent-Length: 0\r\n\r\n",
     .expected = {{"X-Before", "1"}, {"HTTP/1.1 500 Oops", "x"}, {"Content-Length", "0"}},
     .lookups = {{"x-before", "1"}}},
    {.name = "FailedGetKeepsWhatArrived",
     .reply = "HTTP/1.1 200 OK\r\nX-Before: 1\r\nContent-Length: 10\r\n\r\nabc",
     .expected = {{"X-Before", "1"}, {"Content-Length", "10"}},
     .lookups = {{"content-length", "10"}},
     .curlStatus = CURLE_PARTIAL_FILE},
};

class LastTest : public ::testing::TestWithParam<Last> {};

TEST_P(LastTest, LinesAndLookups) {
  const Last& row = GetParam();
  test::LoopbackServer server(row.reply);
  Curl curl;
  curl.get(server.url());
  // Does not stop the test on a mismatch, so the lines and lookups below are still compared, and a
  // row may expect a failed transfer.
  EXPECT_EQ(curl.curlStatus, row.curlStatus) << curl.errorText;
  EXPECT_EQ(curl.lastHeaders, row.expected);
  for (const auto& [name, value] : row.lookups) EXPECT_EQ(curl.lastHeader(name), value) << name;
}

INSTANTIATE_TEST_SUITE_P(Headers, LastTest, ::testing::ValuesIn(kLasts), test::rowName);

// `responseHeaders` keeps the first answer's type for good; the last response's own lines tell.
TEST(LastHeaders, EachGetStartsAfresh) {
  // One script for each `get` below, in order: a JSON answer, a 500 with HTML, then a reset that
  // sends no header at all.
  test::LoopbackServer server(
      {{test::sendReply({.headers = "Content-Type: application/json\r\n", .body = "{}"})},
       {test::send("HTTP/1.1 500 Oops\r\nContent-Type: text/html\r\n"
                   "Content-Length: 2\r\n\r\n<>")},
       {test::reset()}});
  Curl curl;
  curl.get(server.url());
  curl.get(server.url());
  EXPECT_EQ(curl.httpStatus, 500);
  EXPECT_EQ(curl.lastHeader("content-type"), std::optional<std::string>("text/html"));
  // `operator[]` adds an empty value for a missing name, so a lost entry would show up here as a
  // mismatch with "".
  EXPECT_EQ(curl.responseHeaders["Content-Type"], "application/json");
  curl.get(server.url());
  EXPECT_NE(curl.curlStatus, CURLE_OK);
  // The 500's lines must be gone even though the failed request brought none to replace them.
  EXPECT_TRUE(curl.lastHeaders.empty());
}

TEST(LastHeaders, MovedWithTheObject) {
  test::LoopbackServer server(
      test::reply({.headers = "Content-Type: text/plain\r\n", .body = "ok"}));
  Curl source;
  source.get(server.url());
  // A copy taken before the move, because `source` can no longer supply the expected lines
  // afterwards.
  const Lines lines = source.lastHeaders;
  // Without this check, two empty lists would compare equal below and the test would prove
  // nothing.
  ASSERT_FALSE(lines.empty());
  Curl target(std::move(source));
  EXPECT_EQ(target.lastHeaders, lines);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from object is as new.
  EXPECT_TRUE(source.lastHeaders.empty());
  Curl assigned;
  // Gives `assigned` a response of its own, so that the move assignment meets an object already in
  // use and not a new one.
  assigned.get(server.url("/other"));
  // The lines have now passed from `source` through `target` to `assigned`, and each object moved
  // from must be left without them.
  assigned = std::move(target);
  EXPECT_EQ(assigned.lastHeader("Content-Type"), std::optional<std::string>("text/plain"));
  // NOLINTNEXTLINE(bugprone-use-after-move)
  EXPECT_FALSE(target.lastHeader("Content-Type").has_value());
}

}  // namespace
}  // namespace vorlek
