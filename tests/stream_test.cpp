// SPDX-License-Identifier: MIT
// `get` with a body callback: the pieces are the body `get(url)` returns, byte for byte, and the
// fields end the same; a stop or an exception from the callback ends the transfer cleanly.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vorlek/curl.hpp>

#include "chunked.hpp"
#include "loopback_server.hpp"
#include "rows.hpp"

namespace vorlek {
namespace {

using test::Script;

// 1 MiB in pieces of 64 KiB, each piece different, so that a piece lost, doubled or out of order
// shows.
constexpr std::size_t kPieces = 16;
std::string piece(std::size_t i) {
  return std::string(std::size_t{64} * 1024, static_cast<char>('a' + i));
}
Script large(const std::string& head) {
  Script script{test::send(head)};
  for (std::size_t i = 0; i < kPieces; ++i) script.push_back(test::send(piece(i)));
  return script;
}
struct Stream {
  const char* name;
  Script script;
  CURLcode curlStatus;
  std::size_t size;  // of the body
  std::int64_t timeoutMs = 5000;
};

const Stream kStreams[] = {
    {.name = "WithLength",
     .script = large("HTTP/1.1 200 OK\r\nX-Row: length\r\nContent-Length: " +
                     std::to_string(kPieces * 64 * 1024) + "\r\n\r\n"),
     .curlStatus = CURLE_OK,
     .size = kPieces * 64 * 1024},
    {.name = "Chunked",
     .script = {test::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           test::chunk("one ") + test::chunk("two") + "0\r\nX-Trailer: t\r\n\r\n")},
     .curlStatus = CURLE_OK,
     .size = 7},
    {.name = "ToTheClose",
     .script = large("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"),
     .curlStatus = CURLE_OK,
     .size = kPieces * 64 * 1024},
    {.name = "Empty",
     .script = {test::send("HTTP/1.1 204 No Content\r\nX-Row: empty\r\n\r\n")},
     .curlStatus = CURLE_OK,
     .size = 0},
    {.name = "HttpError",
     .script = {test::sendReply({.status = "503 Service Unavailable", .body = "busy"})},
     .curlStatus = CURLE_OK,
     .size = 4},
    // What arrived before the failure is delivered, as `get` returns it.
    {.name = "StalledMidBody",
     .script = {test::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"), test::holdOpen()},
     .curlStatus = CURLE_OPERATION_TIMEDOUT,
     .size = 4,
     .timeoutMs = 500},
    {.name = "ShortBody",
     .script = {test::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort")},
     .curlStatus = CURLE_PARTIAL_FILE,
     .size = 5},
};

struct StreamCase {
  Stream stream;
  bool keepalive;
};

// The shared PrintTo needs a `name` field in the row itself, and here the name sits one level down
// in `stream`. GoogleTest finds this overload through the row's namespace.
void PrintTo(const StreamCase& row, std::ostream* out) {
  *out << row.stream.name << (row.keepalive ? " kept" : "");
}

class StreamTest : public ::testing::TestWithParam<StreamCase> {};

// Curl cannot be copied; returning the local by name moves it or builds it in place.
Curl configured(bool keepalive) {
  Curl curl;
  curl.timeout(5000);
  if (keepalive) curl.keepalive();
  return curl;
}

// What a `get` leaves; the object goes before the next one comes, since the server serves one
// connection at a time and a kept one would hold it.
struct Fields {
  std::string body;
  std::int32_t curlStatus;
  std::int64_t httpStatus;
  std::string errorText;
  std::vector<std::pair<std::string, std::string>> lastHeaders;
  std::map<std::string, std::string> responseHeaders;
};

template <typename Get>
Fields fieldsAfter(const StreamCase& row, const Get& get) {
  Curl curl;
  curl.timeout(row.stream.timeoutMs);
  const bool keepalive = row.keepalive;
  if (keepalive) curl.keepalive();
  // A statement of its own, so that the transfer has ended before any field is read for the
  // result.
  std::string body = get(curl);
  return {std::move(body), curl.curlStatus,  curl.httpStatus,
          curl.errorText,  curl.lastHeaders, curl.responseHeaders};
}

TEST_P(StreamTest, PiecesAreTheBodyAndTheFieldsAsAfterGet) {
  const Stream& row = GetParam().stream;
  // One script serves both fetches, so any difference between them comes from the way the body is
  // delivered.
  test::LoopbackServer server({row.script});
  const Fields whole = fieldsAfter(GetParam(), [&](Curl& curl) { return curl.get(server.url()); });
  // The plain get is held to the row's expectations first. Without that, two fetches that failed
  // in the same way would count as equal.
  ASSERT_EQ(whole.curlStatus, row.curlStatus) << whole.errorText;
  ASSERT_EQ(whole.body.size(), row.size);
  const Fields streamed = fieldsAfter(GetParam(), [&](Curl& curl) {
    std::string pieces;
    curl.get(server.url(), [&pieces](std::string_view piece) {
      // Appending copies the bytes, so the view is not needed once the callback returns.
      pieces.append(piece);
      return true;
    });
    return pieces;
  });
  // Compared inside EXPECT_TRUE so that a mismatch reports two sizes instead of printing bodies of
  // up to 1 MiB.
  EXPECT_TRUE(streamed.body == whole.body)
      << streamed.body.size() << " bytes, expected " << whole.body.size();
  EXPECT_EQ(streamed.curlStatus, whole.curlStatus) << streamed.errorText;
  EXPECT_EQ(streamed.httpStatus, whole.httpStatus);
  // libcurl's text may name the milliseconds it waited.
  EXPECT_EQ(streamed.errorText.empty(), whole.errorText.empty()) << streamed.errorText;
  EXPECT_EQ(streamed.lastHeaders, whole.lastHeaders);
  EXPECT_EQ(streamed.responseHeaders, whole.responseHeaders);
}

// Pairs each stream with keepalive off and on: seven rows make fourteen cases.
std::vector<StreamCase> streamCases() {
  std::vector<StreamCase> cases;
  for (const Stream& stream : kStreams) {
    for (const bool keepalive : {false, true}) cases.push_back({stream, keepalive});
  }
  return cases;
}

// Test names must be unique within the suite, hence the suffix: WithLength and WithLengthKept.
INSTANTIATE_TEST_SUITE_P(Stream, StreamTest, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) {
                           return std::string(info.param.stream.name) +
                                  (info.param.keepalive ? "Kept" : "");
                         });

// The callback stops the transfer, by returning false or by throwing: no piece comes after, the
// fields say so, and the object serves the next request as ever, on a new connection.
struct Stop {
  const char* name;
  bool throws;
  const char* errorText;
};

using test::PrintTo;

class StopTest : public ::testing::TestWithParam<std::tuple<Stop, bool>> {};

// Three gets on one object: a full one to set the fields, one the callback ends, and a small one
// to show the object still works. The server holds one script for each, in that order.
TEST_P(StopTest, TransferEndsAndTheObjectCarriesOn) {
  const Stop& row = std::get<0>(GetParam());
  const bool keepalive = std::get<1>(GetParam());
  const std::string head =
      "HTTP/1.1 200 OK\r\nX-Row: stop\r\nContent-Length: " + std::to_string(kPieces * 64 * 1024) +
      "\r\n\r\n";
  test::LoopbackServer server(
      {large(head), large(head), {test::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext")}});
  Curl curl = configured(keepalive);
  ASSERT_EQ(curl.get(server.url()).size(), kPieces * 64 * 1024);
  const std::int64_t statusBefore = curl.httpStatus;

  std::size_t calls = 0;
  std::size_t received = 0;
  const auto onBody = [&](std::string_view piece) {
    ++calls;
    received += piece.size();
    // Lets some pieces through before stopping at 102400 bytes. With pieces of 16384 bytes, six
    // make 98304 and go on; the seventh makes 114688 and stops.
    if (received < std::size_t{100} * 1024) return true;
    // Has to leave `get` as the same exception, type and message intact, although the transfer
    // runs inside libcurl's C code.
    if (row.throws) throw std::runtime_error("the caller's own");
    return false;
  };
  if (row.throws) {
    EXPECT_THROW(
        {
          try {
            curl.get(server.url(), onBody);
          } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "the caller's own");
            // The inner handler checks the message; rethrowing lets EXPECT_THROW check the type.
            throw;
          }
        },
        std::runtime_error);
  } else {
    curl.get(server.url(), onBody);
  }
  // Had pieces kept coming after the stop, `received` would have reached the full 1 MiB.
  EXPECT_LT(received, kPieces * 64 * 1024) << "pieces came after the stop";
  // Both ways of stopping end in libcurl's write error; only the text tells them apart.
  EXPECT_EQ(curl.curlStatus, CURLE_WRITE_ERROR);
  EXPECT_EQ(curl.errorText, row.errorText);
  EXPECT_EQ(curl.httpStatus, statusBefore) << "a failed transfer leaves it";
  EXPECT_EQ(curl.lastHeader("X-Row"), "stop");

  EXPECT_EQ(curl.get(server.url()), "next");
  EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  EXPECT_TRUE(curl.errorText.empty());
}

const Stop kStops[] = {
    {.name = "ReturnsFalse",
     .throws = false,
     .errorText = "the body callback stopped the transfer"},
    {.name = "Throws", .throws = true, .errorText = "the body callback threw"},
};

// Two stops times keepalive off and on give four tests, from ReturnsFalse to ThrowsKept.
INSTANTIATE_TEST_SUITE_P(Stream, StopTest,
                         ::testing::Combine(::testing::ValuesIn(kStops), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Kept" : "");
                         });

// A refusal calls nothing and sends nothing.
TEST(Stream, RefusalCallsNothing) {
  test::LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Curl curl;
  // A space is not allowed in a header name. The fault surfaces in the result of the next get, not
  // here.
  curl.header("Bad Name", "x");
  bool called = false;
  // The assignment records the call and also yields the true that would let a transfer continue.
  curl.get(server.url(), [&](std::string_view) { return called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(curl.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
  // Not even a connection was opened, so the refusal came before any network work.
  EXPECT_EQ(server.accepted(), 0u);
}

}  // namespace
}  // namespace vorlek
