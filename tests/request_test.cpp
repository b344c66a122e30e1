// SPDX-License-Identifier: MIT
// Requests of their own: header lines for one request of a batch, the final response's head
// before its body, and a cap on the body, each against a loopback server that answers byte for
// byte and keeps the request heads it got.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <vorlek/curl.hpp>

#include "chunked.hpp"
#include "loopback_server.hpp"
#include "nghttpd.hpp"
#include "rows.hpp"

namespace vorlek {
namespace {

using test::chunk;
using test::Script;

// Where `line` sits in a request head, or npos.
std::size_t at(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n");
}

// Each request carries the object's lines, then its own; a line `header` would refuse fails its
// request alone, and the object's lines are as they were afterwards.
TEST(Requests, OwnLinesFollowTheObjectsAndFailAlone) {
  test::LoopbackServer server(test::reply({.body = "ok"}));
  Curl curl;
  curl.timeout(5000).parallel(1).header("X-Object", "o");
  const std::vector<Request> requests = {
      {server.url("/a"), {{"If-None-Match", "\"a\""}}},
      {server.url("/b"), {}},
      {server.url("/c"), {{"Bad Name", "x"}}},
      {server.url("/d"), {{"X-Two", "1"}, {"X-Two", "2"}}},
      {server.url("/e"), {{"X-Split", "1\r\nX-Forged: 1"}}},
  };
  const std::vector<Response> responses = curl.getall(requests);
  ASSERT_EQ(responses.size(), requests.size());
  for (const std::size_t refused : {2, 4}) {
    EXPECT_EQ(responses[refused].curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_NE(responses[refused].errorText.find("not an HTTP token"), std::string::npos);
  }
  for (const std::size_t sent : {0, 1, 3}) EXPECT_EQ(responses[sent].body, "ok");
  const std::vector<std::string> heads = server.requests();
  ASSERT_EQ(heads.size(), 3u) << "the refused requests sent nothing";
  EXPECT_LT(at(heads[0], "X-Object: o"), at(heads[0], "If-None-Match: \"a\""));
  EXPECT_EQ(at(heads[1], "If-None-Match: \"a\""), std::string::npos) << "a's line is its own";
  EXPECT_NE(at(heads[1], "X-Object: o"), std::string::npos);
  EXPECT_LT(at(heads[2], "X-Two: 1"), at(heads[2], "X-Two: 2"));
  EXPECT_EQ(curl.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT) << "as after a loop: the last refused";

  EXPECT_EQ(curl.get(server.url("/f")), "ok");
  const std::string after = server.requests().back();
  EXPECT_NE(at(after, "X-Object: o"), std::string::npos);
  EXPECT_EQ(after.find("X-Two"), std::string::npos) << "a request's lines stay its own";
}

// The callback form hands each over as the URL form does.
TEST(Requests, CallbackFormHandsEachOver) {
  test::LoopbackServer server(test::reply({.body = "ok"}));
  Curl curl;
  curl.timeout(5000);
  std::map<std::size_t, std::int32_t> codes;
  curl.getall({{server.url("/a"), {{"X-A", "1"}}}, {server.url("/b"), {{"Bad:", "1"}}}},
              [&](std::size_t index, Response&& response) { codes[index] = response.curlStatus; });
  EXPECT_EQ(codes,
            (std::map<std::size_t, std::int32_t>{{0, CURLE_OK}, {1, CURLE_BAD_FUNCTION_ARGUMENT}}));
}

// The head callback: called once, with the final response's block, before any body byte.
struct HeadRow {
  const char* name;
  Script script;
  bool accept;  // what the callback returns
  std::int64_t httpStatus;
  std::optional<std::int64_t> contentLength;
  std::optional<std::string> rowHeader;  // the head's X-Row
  std::string body;                      // what reaches the body callback
  CURLcode curlStatus;
  const char* errorText = "";
};

using test::PrintTo;

const HeadRow kHeads[] = {
    {.name = "WithLength",
     .script = {test::sendReply({.headers = "X-Row: one\r\n", .body = "hello"})},
     .accept = true,
     .httpStatus = 200,
     .contentLength = 5,
     .rowHeader = "one",
     .body = "hello",
     .curlStatus = CURLE_OK},
    {.name = "NotFoundStoppedBeforeTheBody",
     .script = {test::sendReply(
         {.status = "404 Not Found", .headers = "X-Row: gone\r\n", .body = "not here"})},
     .accept = false,
     .httpStatus = 404,
     .contentLength = 8,
     .rowHeader = "gone",
     .body = "",
     .curlStatus = CURLE_WRITE_ERROR,
     .errorText = "the head callback stopped the transfer"},
    {.name = "InterimBlockSkipped",
     .script = {test::send("HTTP/1.1 100 Continue\r\nX-Row: interim\r\n\r\n" +
                           test::reply({.headers = "X-Row: final\r\n", .body = "x"}))},
     .accept = true,
     .httpStatus = 200,
     .contentLength = 1,
     .rowHeader = "final",
     .body = "x",
     .curlStatus = CURLE_OK},
    {.name = "ChunkedWithTrailers",
     .script = {test::send(
         "HTTP/1.1 200 OK\r\nX-Row: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("ab") +
         chunk("cd") + "0\r\nX-Trailer: t\r\n\r\n")},
     .accept = true,
     .httpStatus = 200,
     .contentLength = std::nullopt,
     .rowHeader = "chunked",
     .body = "abcd",
     .curlStatus = CURLE_OK},
    {.name = "EmptyBody",
     .script = {test::send("HTTP/1.1 204 No Content\r\nX-Row: empty\r\n\r\n")},
     .accept = true,
     .httpStatus = 204,
     .contentLength = std::nullopt,
     .rowHeader = "empty",
     .body = "",
     .curlStatus = CURLE_OK},
};

class HeadTest : public ::testing::TestWithParam<std::tuple<HeadRow, bool>> {};

TEST_P(HeadTest, CalledOnceBeforeTheBody) {
  const HeadRow& row = std::get<0>(GetParam());
  test::LoopbackServer server({row.script});
  Curl curl;
  curl.timeout(5000);
  if (std::get<1>(GetParam())) curl.keepalive();
  std::vector<Head> heads;
  std::string body;
  curl.get(
      server.url(),
      [&](const Head& head) {
        heads.push_back(head);
        EXPECT_TRUE(body.empty()) << "a body byte came before the head";
        return row.accept;
      },
      [&](std::string_view piece) {
        body.append(piece);
        return true;
      });
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].httpStatus, row.httpStatus);
  EXPECT_EQ(heads[0].contentLength, row.contentLength);
  EXPECT_EQ(heads[0].header("x-row"), row.rowHeader);
  EXPECT_EQ(heads[0].header("X-Trailer"), std::nullopt) << "trailers come after the head";
  EXPECT_EQ(body, row.body);
  EXPECT_EQ(curl.curlStatus, row.curlStatus) << curl.errorText;
  EXPECT_EQ(curl.errorText, row.errorText);
  EXPECT_EQ(curl.lastHeader("X-Row"), row.rowHeader) << "the header fields as received";
  EXPECT_EQ(curl.responseHeaders.count("X-Row"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Head, HeadTest,
                         ::testing::Combine(::testing::ValuesIn(kHeads), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Kept" : "");
                         });

// An exception from the head callback stops the transfer as one from the body callback does, and
// leaves `get` once everything is cleaned up; the object serves the next request.
TEST(Head, ExceptionIsRethrownAfterTheTransfer) {
  test::LoopbackServer server(test::reply({.headers = "X-Row: r\r\n", .body = "body"}));
  Curl curl;
  curl.timeout(5000);
  bool bodyCalled = false;
  EXPECT_THROW(curl.get(
                   server.url(), [](const Head&) -> bool { throw std::runtime_error("no"); },
                   [&](std::string_view) { return bodyCalled = true; }),
               std::runtime_error);
  EXPECT_FALSE(bodyCalled);
  EXPECT_EQ(curl.curlStatus, CURLE_WRITE_ERROR);
  EXPECT_EQ(curl.errorText, "the head callback threw");
  EXPECT_EQ(curl.get(server.url()), "body");
}

// Over HTTP/2 the head is the same: the status, the (lower-case) lines, the declared length.
TEST(Head, OverHttp2) {
  const test::Nghttpd server(std::map<std::string, std::string>{{"a.txt", "over two"}});
  Curl curl;
  curl.timeout(5000).httpv(http_version::http2_prior_knowledge);
  std::optional<Head> seen;
  std::string body;
  curl.get(
      server.url("a.txt"),
      [&](const Head& head) {
        seen = head;
        return true;
      },
      [&](std::string_view piece) {
        body.append(piece);
        return true;
      });
  ASSERT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->httpStatus, 200);
  EXPECT_EQ(body, "over two");
  for (const auto& [name, value] : seen->headers) {
    EXPECT_EQ(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos)
        << name << ": HTTP/2 names are lower case";
  }
}

// maxbody: a body past the cap fails with 63, keeping or handing over at most the cap; a declared
// length past it fails before any body byte.
struct CapRow {
  const char* name;
  Script script;
  std::int64_t cap;
  CURLcode curlStatus;
  std::size_t kept;  // body bytes `get` keeps, and the streaming form hands over
};

const CapRow kCaps[] = {
    {.name = "DeclaredOverTheCap",
     .script = {test::sendReply({.body = std::string(100, 'd')})},
     .cap = 10,
     .curlStatus = CURLE_FILESIZE_EXCEEDED,
     .kept = 0},
    {.name = "ChunkedOverTheCap",
     .script = {test::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           chunk("12345678") + chunk("12345678") + "0\r\n\r\n")},
     .cap = 10,
     .curlStatus = CURLE_FILESIZE_EXCEEDED,
     .kept = 10},
    {.name = "ToTheCloseOverTheCap",
     .script = {test::send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"),
                test::sendRepeated(std::string(4096, 'c'), 64)},
     .cap = 100'000,
     .curlStatus = CURLE_FILESIZE_EXCEEDED,
     .kept = 100'000},
    {.name = "ExactlyTheCap",
     .script = {test::sendReply({.body = std::string(10, 'e')})},
     .cap = 10,
     .curlStatus = CURLE_OK,
     .kept = 10},
    {.name = "NotModifiedDeclaresNoBody",
     .script = {test::send("HTTP/1.1 304 Not Modified\r\nContent-Length: 1000\r\n\r\n")},
     .cap = 10,
     .curlStatus = CURLE_OK,
     .kept = 0},
    {.name = "NoCapAtZero",
     .script = {test::sendReply({.body = std::string(100, 'z')})},
     .cap = 0,
     .curlStatus = CURLE_OK,
     .kept = 100},
};

class CapTest : public ::testing::TestWithParam<CapRow> {};

TEST_P(CapTest, GetStreamAndBatch) {
  const CapRow& row = GetParam();
  test::LoopbackServer server({row.script});
  Curl curl;
  curl.timeout(5000).maxbody(row.cap);
  EXPECT_EQ(curl.get(server.url()).size(), row.kept);
  EXPECT_EQ(curl.curlStatus, row.curlStatus) << curl.errorText;
  if (row.curlStatus == CURLE_FILESIZE_EXCEEDED) {
    EXPECT_EQ(curl.errorText,
              "the body is longer than maxbody allows (" + std::to_string(row.cap) + " bytes)");
  }
  std::size_t streamed = 0;
  curl.get(server.url(), [&](std::string_view piece) {
    streamed += piece.size();
    return true;
  });
  EXPECT_EQ(streamed, row.kept);
  EXPECT_EQ(curl.curlStatus, row.curlStatus);
  // Each request of a batch on its own: the small one beside it succeeds.
  test::LoopbackServer small(test::reply({.body = "s"}));
  const std::vector<Response> responses = curl.getall({server.url(), small.url()});
  EXPECT_EQ(responses[0].curlStatus, row.curlStatus);
  EXPECT_EQ(responses[0].body.size(), row.kept);
  EXPECT_EQ(responses[1].curlStatus, CURLE_OK);
  EXPECT_EQ(responses[1].body, "s");
}

INSTANTIATE_TEST_SUITE_P(Cap, CapTest, ::testing::ValuesIn(kCaps), test::rowName);

// `bytes` zero bytes, gzip-encoded: about a thousandth of the size.
std::string gzipOfZeros(std::size_t bytes) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  const std::string zeros(std::size_t{1} << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  for (std::size_t left = bytes; left > 0 || stream.avail_in > 0;) {
    if (stream.avail_in == 0) {
      const std::size_t now = std::min(left, zeros.size());
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      stream.avail_in = static_cast<uInt>(now);
      left -= now;
    }
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    deflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  int state = Z_OK;
  while (state != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    state = deflate(&stream, Z_FINISH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  deflateEnd(&stream);
  return out;
}

// With `compressed` the cap counts decoded bytes: 256 MiB of zeros in about 256 KiB of gzip stop
// at the cap, never held whole.
TEST(Cap, CountsDecodedBytes) {
  if ((curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_LIBZ) == 0) {
    GTEST_SKIP() << "this libcurl decodes no gzip";
  }
  constexpr std::int64_t kCap = std::int64_t{1024} * 1024;
  const std::string bomb = gzipOfZeros(std::size_t{256} << 20);
  test::LoopbackServer server(test::reply({.headers = "Content-Encoding: gzip\r\n", .body = bomb}));
  Curl curl;
  curl.timeout(20'000).compressed().maxbody(kCap);
  EXPECT_EQ(curl.get(server.url()).size(), static_cast<std::size_t>(kCap));
  EXPECT_EQ(curl.curlStatus, CURLE_FILESIZE_EXCEEDED) << curl.errorText;
  std::int64_t streamed = 0;
  curl.get(server.url(), [&](std::string_view piece) {
    streamed += static_cast<std::int64_t>(piece.size());
    return true;
  });
  EXPECT_EQ(streamed, kCap);
  EXPECT_EQ(curl.curlStatus, CURLE_FILESIZE_EXCEEDED);
  const std::vector<Response> responses = curl.getall({server.url()});
  EXPECT_EQ(responses.at(0).curlStatus, CURLE_FILESIZE_EXCEEDED);
  EXPECT_EQ(responses.at(0).body.size(), static_cast<std::size_t>(kCap));
}

}  // namespace
}  // namespace vorlek
