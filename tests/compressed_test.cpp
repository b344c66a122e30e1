// SPDX-License-Identifier: MIT
// compressed(): each encoding libcurl decodes, from a loopback server that sends the encoded bytes
// as made by each format's own tool, comes back as the document byte for byte, with and without a
// Content-Length (which then declares the encoded size); the encoding shows in the headers. A body
// cut short or damaged fails with 61, however completely its framing arrived.
#include <gtest/gtest.h>

#include <random>
#include <vorlek/curl.hpp>

#include "chunked.hpp"
#include "loopback_server.hpp"

namespace vorlek {
namespace {

using namespace std::string_literals;
using test::Script;

// 65,544 bytes of JSON, encoded below to a few hundred bytes or less.
const std::string kDocument = "{\"n\":\"" + [] {
  std::string run;
  for (int i = 0; i < 4096; ++i) run += "0123456789abcdef";
  return run;
}() + "\"}";

const std::string kGzip =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc7\x49\x15\x80\x20\x14\x00\xc0\x2e\x3f\x01\xe2\x06\xb6\x51\x91\xa3\x05\x7c\x76\x37\x88\x33\xb7\x79\xe2\x8e\x2d\xd2\x90\xc7\x69\x5e\xd6\x52\xf7\xe3\x6c\x57"s +
    std::string(126, '\x77') + "\xf7\x7f\x3e\xde\x0f\x3e\x32\xba\x2a\x08\x00\x01\x00"s;
// HTTP's "deflate" is the zlib format.
const std::string kDeflate =
    "\x78\xda\xed\xc7\x49\x15\x80\x20\x14\x00\xc0\x2e\x3f\x01\xe2\x06\xb6\x51\x91\xa3\x05\x7c\x76\x37\x88\x33\xb7\x79\xe2\x8e\x2d\xd2\x90\xc7\x69\x5e\xd6\x52\xf7\xe3\x6c\x57"s +
    std::string(126, '\x77') + "\xf7\x7f\x3e\xde\x0f\x24\xc2\x26\x43"s;
const std::string kBrotli =
    "\x81\x3a\x00\x08\xfc\x62\xb5\x23\xf2\x05\xba\xfb\x2b\xb3\x1f\x03\x69\x2a\x49\x2e\x8c\x01\x52\xf5\x1e\xe0\xe1\xa2\x81\x58\xd4\x3c\xb2\xd4\x3e\xe6\xda\x07\x3e"s;
const std::string kZstd =
    "\x28\xb5\x2f\xfd\x64\x08\xff\x05\x01\x00\xc0\x7b\x22\x6e\x22\x3a\x22\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39\x61\x62\x63\x64\x65\x66\x22\x7d\x01\x00\xda\xff\xa3\xcf\x26\xa2\x1a\x2e\x0d"s;

// Raw deflate, as some servers send for "deflate": the zlib stream without its header and sum.
const std::string kRawDeflate = kDeflate.substr(2, kDeflate.size() - 6);
// "br, gzip": the brotli document, then gzip over it.
const std::string kBrotliThenGzip =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x01\x27\x00\xd8\xff"s + kBrotli +
    "\xa5\xc1\x72\x48\x27\x00\x00\x00"s;

std::string firstHalf(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

// 4,000 bytes that libbrotlidec reads as the start of a stream (a stored block) and zstd rejects.
const std::string kRandom = [] {
  std::mt19937 generator(10);
  std::string bytes;
  for (int i = 0; i < 4000; ++i) bytes += static_cast<char>(generator() & 0xff);
  return bytes;
}();
const std::string kGzipHalf = firstHalf(kGzip);
const std::string kGzipWithoutTrailer = kGzip.substr(0, kGzip.size() - 8);
const std::string kGzipBadMethod = "\x1f\x8b\x07"s + kGzip.substr(3);
const std::string kDeflateHalf = firstHalf(kDeflate);
const std::string kRawDeflateHalf = firstHalf(kRawDeflate);
const std::string kBrotliHalf = firstHalf(kBrotli);
const std::string kZstdHalf = firstHalf(kZstd);
const std::string kChainHalf = firstHalf(kBrotliThenGzip);

#ifndef CURL_VERSION_ZSTD
#define CURL_VERSION_ZSTD 0  // older than libcurl 7.72: never built in
#endif

struct Encoded {
  const char* name;
  const char* encoding;  // the Content-Encoding sent
  const std::string* bytes;
  int feature;  // CURL_VERSION_*s that libcurl needs to decode it
  bool declareLength;
};

void PrintTo(const Encoded& row, std::ostream* out) { *out << row.name; }

const Encoded kEncodings[] = {
    {"GzipWithLength", "gzip", &kGzip, CURL_VERSION_LIBZ, true},
    {"GzipChunked", "gzip", &kGzip, CURL_VERSION_LIBZ, false},
    {"Deflate", "deflate", &kDeflate, CURL_VERSION_LIBZ, true},
    {"Brotli", "br", &kBrotli, CURL_VERSION_BROTLI, true},
    {"Zstd", "zstd", &kZstd, CURL_VERSION_ZSTD, true},
    {"RawDeflate", "deflate", &kRawDeflate, CURL_VERSION_LIBZ, true},
    {"BrotliThenGzip", "br, gzip", &kBrotliThenGzip, CURL_VERSION_LIBZ | CURL_VERSION_BROTLI, true},
};

// Each arrives whole as far as HTTP can tell.
const Encoded kDamaged[] = {
    {"GzipHalfWithLength", "gzip", &kGzipHalf, CURL_VERSION_LIBZ, true},
    {"GzipHalfChunked", "gzip", &kGzipHalf, CURL_VERSION_LIBZ, false},
    {"GzipWithoutTrailer", "gzip", &kGzipWithoutTrailer, CURL_VERSION_LIBZ, true},
    {"GzipBadHeader", "gzip", &kGzipBadMethod, CURL_VERSION_LIBZ, true},
    {"DeflateHalfWithLength", "deflate", &kDeflateHalf, CURL_VERSION_LIBZ, true},
    {"DeflateHalfChunked", "deflate", &kDeflateHalf, CURL_VERSION_LIBZ, false},
    {"RawDeflateHalf", "deflate", &kRawDeflateHalf, CURL_VERSION_LIBZ, true},
    {"BrotliRandom", "br", &kRandom, CURL_VERSION_BROTLI, true},
    {"BrotliHalf", "br", &kBrotliHalf, CURL_VERSION_BROTLI, true},
    {"ZstdRandom", "zstd", &kRandom, CURL_VERSION_ZSTD, true},
    {"ZstdHalf", "zstd", &kZstdHalf, CURL_VERSION_ZSTD, false},
    {"ChainHalf", "br, gzip", &kChainHalf, CURL_VERSION_LIBZ | CURL_VERSION_BROTLI, true},
};

std::string reply(const Encoded& row) {
  const std::string& body = *row.bytes;
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: "s + row.encoding +
         "\r\n" +
         (row.declareLength ? "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body
                            : "Transfer-Encoding: chunked\r\n\r\n" + test::chunked(body));
}

bool decodes(const Encoded& row) {
  return row.feature != 0 &&
         (curl_version_info(CURLVERSION_NOW)->features & row.feature) == row.feature;
}

class CompressedTest : public ::testing::TestWithParam<Encoded> {
 protected:
  void SetUp() override {
    if (!decodes(GetParam()))
      GTEST_SKIP() << "this libcurl does not decode " << GetParam().encoding;
  }
  // The request asked for the row's encoding among the others.
  static void expectAsked(const std::string& head) {
    const size_t line = head.find("\r\nAccept-Encoding: ");
    ASSERT_NE(line, std::string::npos) << head;
    const std::string value = head.substr(line, head.find("\r\n", line + 2) - line);
    std::string_view encodings = GetParam().encoding;
    for (size_t comma = 0; comma != std::string_view::npos; encodings.remove_prefix(comma + 2)) {
      comma = encodings.find(',');
      EXPECT_NE(value.find(encodings.substr(0, comma)), std::string::npos) << value;
    }
  }
};

TEST_P(CompressedTest, GetDecodes) {
  for (const bool keepalive : {false, true}) {
    SCOPED_TRACE(keepalive ? "kept" : "new connections");
    const Encoded& row = GetParam();
    test::LoopbackServer server(
        {Script{test::send(reply(row)), test::next(), test::send(reply(row))}});
    Curl curl;
    if (keepalive) curl.keepalive();
    curl.compressed();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(curl.get(server.url()), kDocument);
      EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
      EXPECT_EQ(curl.lastHeader("Content-Encoding"), row.encoding);
    }
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    for (const std::string& head : requests) expectAsked(head);
  }
}

TEST_P(CompressedTest, GetallDecodes) {
  const Encoded& row = GetParam();
  test::LoopbackServer first(reply(row));
  test::LoopbackServer second(reply(row));
  Curl curl;
  curl.compressed();
  const std::vector<Response> responses = curl.getall({first.url(), second.url()});
  ASSERT_EQ(responses.size(), 2u);
  for (const Response& response : responses) {
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.errorText;
    EXPECT_EQ(response.body, kDocument);
  }
  expectAsked(first.requests().at(0));
}

INSTANTIATE_TEST_SUITE_P(Encodings, CompressedTest, ::testing::ValuesIn(kEncodings),
                         [](const auto& info) { return std::string(info.param.name); });

class DamagedTest : public CompressedTest {
 protected:
  static void expectFailed(std::int32_t status, const std::string& text) {
    EXPECT_EQ(status, CURLE_BAD_CONTENT_ENCODING) << text;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
};

// Fails for the body held, the body streamed, and in a batch beside a good one.
TEST_P(DamagedTest, Fails) {
  const Encoded& row = GetParam();
  const Encoded good = kEncodings[0];
  test::LoopbackServer server(reply(row));
  test::LoopbackServer goodServer(reply(good));
  Curl curl;
  curl.compressed();
  curl.get(server.url());
  expectFailed(curl.curlStatus, curl.errorText);
  EXPECT_EQ(curl.lastHeader("Content-Encoding"), row.encoding);
  // The encoded size, as sent.
  if (row.declareLength) {
    EXPECT_EQ(curl.lastHeader("Content-Length"), std::to_string(row.bytes->size()));
  }
  curl.get(server.url(), [](std::string_view) { return true; });
  expectFailed(curl.curlStatus, curl.errorText);
  const std::vector<Response> responses = curl.getall({server.url(), goodServer.url()});
  ASSERT_EQ(responses.size(), 2u);
  expectFailed(responses[0].curlStatus, responses[0].errorText);
  EXPECT_EQ(responses[1].curlStatus, CURLE_OK) << responses[1].errorText;
  EXPECT_EQ(responses[1].body, kDocument);
}

INSTANTIATE_TEST_SUITE_P(Damaged, DamagedTest, ::testing::ValuesIn(kDamaged),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes that do not decode fail the request, in one line; the object serves the next one.
TEST(Compressed, BodyThatDoesNotDecodeFails) {
  const std::string garbage = "\x1f\x8b\x08\x00not gzip at all"s;
  test::LoopbackServer server(
      {Script{test::send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                         std::to_string(garbage.size()) + "\r\n\r\n" + garbage)},
       Script{test::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}});
  Curl curl;
  curl.compressed();
  curl.get(server.url());
  EXPECT_EQ(curl.curlStatus, CURLE_BAD_CONTENT_ENCODING);
  EXPECT_FALSE(curl.errorText.empty());
  EXPECT_EQ(curl.errorText.find('\n'), std::string::npos);
  EXPECT_EQ(curl.get(server.url()), "ok");
}

// Without compressed() nothing asks for an encoding; an Accept-Encoding line added by hand gets the
// encoded bytes back as the body, as the README warns.
TEST(Compressed, OnlyWhenAsked) {
  Encoded gzip = kEncodings[0];
  test::LoopbackServer server(reply(gzip));
  Curl curl;
  EXPECT_EQ(curl.header("Accept-Encoding", "gzip").get(server.url()), kGzip);
  EXPECT_EQ(curl.curlStatus, CURLE_OK);
  test::LoopbackServer plain("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(curl.clearheader().get(plain.url()), "ok");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].find("Accept-Encoding"), std::string::npos) << plain.requests()[0];
}

}  // namespace
}  // namespace vorlek
