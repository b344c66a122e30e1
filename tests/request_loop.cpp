// SPDX-License-Identifier: MIT
// A bounded loop of requests over the paths that allocate: success, chunked trailers, cut and
// reset transfers, a failed TLS handshake, refusals, on one object and on fresh ones; given a TLS
// service's host:port, CA file and token, verified TLS with HTTP/2 and HTTP/1.1 too, and the
// default trust store, cached for the process, rejecting the service. Meant to run
// under a memory checker; exits non-zero when an outcome is not the expected one.
#include <cstdio>
#include <exception>
#include <vorlek/curl.hpp>

#include "closed_port.hpp"
#include "loopback_server.hpp"

namespace {

using vorlek::test::Script;
namespace test = vorlek::test;

struct Round {
  Script reply;
  std::int32_t curlStatus;
  std::size_t bodySize;
  bool https = false;
};

const Round kRounds[] = {
    {.reply = {test::send(
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nSet-Cookie: c\r\nContent-Length: 2\r\n\r\nok")},
     .curlStatus = 0,
     .bodySize = 2},
    {.reply = {test::send(
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n")},
     .curlStatus = 0,
     .bodySize = 3},
    {.reply = {test::send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ncut")},
     .curlStatus = CURLE_PARTIAL_FILE,
     .bodySize = 3},
    {.reply = {test::send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nreset"), test::reset()},
     .curlStatus = CURLE_RECV_ERROR,
     .bodySize = 5},
    {.reply = {test::send("SPLAT\r\n\r\n")},
     .curlStatus = CURLE_UNSUPPORTED_PROTOCOL,
     .bodySize = 0},
    {.reply = {test::noHead()},
     .curlStatus = CURLE_SSL_CONNECT_ERROR,
     .bodySize = 0,
     .https = true},
};
constexpr int kRepeats = 2;

int failures = 0;

void expect(const vorlek::Curl& curl, std::size_t bodySize, std::int32_t curlStatus,
            std::size_t expectedSize) {
  if (curl.curlStatus == curlStatus && bodySize == expectedSize) return;
  std::fprintf(stderr, "got %d with %zu bytes, expected %d with %zu: %s\n", curl.curlStatus,
               bodySize, curlStatus, expectedSize, curl.errorText.c_str());
  ++failures;
}

void overTls(const std::string& hostPort, const std::string& caFile, const std::string& token) {
  // libcurl's default store, long settled, so parsed once and cached for the process; it does not
  // hold the service's authority.
  for (int i = 0; i < 2; ++i) {
    vorlek::Curl curl;
    curl.timeout(30'000);
    const std::string body = curl.get("https://" + hostPort + "/api/users/2");
    expect(curl, body.size(), CURLE_PEER_FAILED_VERIFICATION, 0);
  }
  for (const auto version : {vorlek::http_version::http2, vorlek::http_version::http1_1}) {
    vorlek::Curl curl;
    curl.header("API", token).cainfo(caFile).httpv(version).timeout(30'000);
    const std::string body = curl.get("https://" + hostPort + "/api/users/2");
    expect(curl, body.empty() ? 0 : 1, CURLE_OK, 1);
    if (curl.httpStatus != 200) {
      std::fprintf(stderr, "HTTP status %lld\n", static_cast<long long>(curl.httpStatus));
      ++failures;
    }
  }
}

int run(int argc, char** argv) {
  if (argc != 1 && argc != 4) return 2;
  if (argc == 4) overTls(argv[1], argv[2], argv[3]);
  std::vector<Script> scripts;
  for (int i = 0; i < 2 * kRepeats; ++i) {
    for (const Round& round : kRounds) scripts.push_back(round.reply);
  }
  const test::LoopbackServer server(scripts);
  const test::ClosedPort closed;
  const std::string https = "https://" + server.hostPort() + "/";
  vorlek::Curl kept;
  kept.header("X-Kept", "1").useragent("loop").timeout(10'000).sslverifyoff();
  for (int i = 0; i < 2 * kRepeats; ++i) {
    for (const Round& round : kRounds) {
      vorlek::Curl fresh;
      fresh.header({{"X-Fresh", "1"}}).httpv(vorlek::http_version::http1_1).timeout(10'000);
      vorlek::Curl& curl = i % 2 == 0 ? kept : fresh;
      const std::string body = curl.get(round.https ? https : server.url());
      expect(curl, body.size(), round.curlStatus, round.bodySize);
    }
    expect(kept, kept.get(closed.url()).size(), CURLE_COULDNT_CONNECT, 0);
    kept.header("Bad", "line\r\n");
    expect(kept, kept.get(server.url()).size(), CURLE_BAD_FUNCTION_ARGUMENT, 0);
    kept.clearheader().header("X-Kept", "1");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {  // a loopback server or port that could not be had
    std::fprintf(stderr, "request loop: %s\n", error.what());
    return 1;
  }
}
