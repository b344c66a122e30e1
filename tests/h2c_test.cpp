// SPDX-License-Identifier: MIT
// HTTP/2 over plain http: bodies without a length from a real server arrive whole and on time,
// and an upgrade whose first frames come in the same read as the 101 still works.
#include <gtest/gtest.h>

#include <cstdint>
#include <vorlek/curl.hpp>

#include "loopback_server.hpp"
#include "nghttpd.hpp"

namespace vorlek {
namespace {

// Sizes just past a multiple of 16 KiB, where a 16 KiB receive buffer stalled before the end.
std::string bodyOf(std::size_t size) {
  std::string body(size, '\0');
  std::uint32_t state = 12345;
  for (char& c : body) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return body;
}

struct Fetch {
  const char* file;
  std::size_t size;
  std::int64_t timeoutMs;  // 0: none, so a stall only delays; with one, a stall fails the get
  int runs;
};

// Bounded: 45 GETs, about 10 MiB in all.
const Fetch kFetches[] = {
    {.file = "a.bin", .size = 16 * 1024 + 17, .timeoutMs = 1000, .runs = 10},
    {.file = "b.bin", .size = 64 * 1024 + 17, .timeoutMs = 1000, .runs = 10},
    {.file = "c.bin", .size = 80 * 1024 + 17, .timeoutMs = 1000, .runs = 10},
    {.file = "d.bin", .size = 3 * 1024 * 1024 + 17, .timeoutMs = 1000, .runs = 10},
    {.file = "d.bin", .size = 3 * 1024 * 1024 + 17, .timeoutMs = 0, .runs = 5},
};

TEST(CleartextHttp2, BodiesWithoutALengthArriveWhole) {
  std::map<std::string, std::string> files;
  for (const Fetch& fetch : kFetches) files[fetch.file] = bodyOf(fetch.size);
  const test::Nghttpd server(files);
  for (const Fetch& fetch : kFetches) {
    SCOPED_TRACE(std::string(fetch.file) + ", limit " + std::to_string(fetch.timeoutMs) + " ms");
    for (int run = 0; run < fetch.runs; ++run) {
      Curl curl;
      curl.httpv(http_version::http2_prior_knowledge).timeout(fetch.timeoutMs);
      const std::string body = curl.get(server.url(fetch.file));
      ASSERT_EQ(curl.curlStatus, CURLE_OK) << "run " << run << ": " << curl.errorText;
      EXPECT_EQ(curl.httpStatus, 200);
      EXPECT_EQ(curl.lastHeader("Content-Length"), std::nullopt);
      ASSERT_TRUE(body == files[fetch.file]) << "run " << run << ": body differs";
    }
  }
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string bytes{static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length),       static_cast<char>(type),
                    static_cast<char>(flags),        static_cast<char>(stream >> 24),
                    static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                    static_cast<char>(stream)};
  return bytes + payload;
}

// The 101 and, in the same write, the server's SETTINGS and the whole answer on stream 1.
std::string upgradeReply(const std::string& body) {
  constexpr std::size_t kMostPerFrame = 16384;
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  reply += frame(0x4, 0, 0, "");  // SETTINGS
  // HEADERS, END_HEADERS: ":status: 200" from the static table, then "x-h2: yes" as a literal.
  reply += frame(0x1, 0x4, 1, std::string("\x88\x00\x04x-h2\x03yes", 11));
  for (std::size_t at = 0; at < body.size(); at += kMostPerFrame) {
    const bool last = at + kMostPerFrame >= body.size();
    reply += frame(0x0, last ? 0x1 : 0, 1, body.substr(at, kMostPerFrame));  // DATA
  }
  return reply;
}

TEST(CleartextHttp2, UpgradeWithItsAnswerInTheSameRead) {
  // Up to the 65535 bytes a server may send before the client opens its connection window.
  for (const std::size_t size : {std::size_t{100}, std::size_t{20000}, std::size_t{65000}}) {
    SCOPED_TRACE(size);
    const std::string body = bodyOf(size);
    test::LoopbackServer server(upgradeReply(body));
    Curl curl;
    curl.httpv(http_version::http2).timeout(5000);
    EXPECT_TRUE(curl.get(server.url()) == body) << "body differs";
    EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
    EXPECT_EQ(curl.httpStatus, 200);
    // The 101 block is an interim one.
    EXPECT_EQ(curl.lastHeaders,
              (std::vector<std::pair<std::string, std::string>>{{"x-h2", "yes"}}));
    EXPECT_EQ(curl.lastHeader("X-H2"), std::optional<std::string>("yes"));
    EXPECT_EQ(curl.responseHeaders.count("Upgrade"), 1u);
    ASSERT_TRUE(server.waitServed(1));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("\r\nUpgrade: h2c\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorlek
