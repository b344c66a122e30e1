// SPDX-License-Identifier: MIT
// HTTP/3 on the local API service, where libcurl has it and nginx serves it: the port VORLEK_API_H3
// takes QUIC on UDP and TLS on TCP. nginx numbers every HTTP/3 request as a connection of its own,
// so what tells a kept QUIC connection from a new one is the count of requests made on it so far.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <vorlek/curl.hpp>

#include "local_api.hpp"
#include "loopback_server.hpp"
#include "loopback_tls.hpp"
#include "open_counter.hpp"
#include "scratch_file.hpp"
#include "trust_files.hpp"

namespace vorlek {
namespace {

using test::LocalApi;
using test::Served;
using test::servedBy;

// Why HTTP/3 cannot be tried here, or nothing.
std::string whyNoHttp3(const LocalApi& api) {
  const curl_version_info_data* const info = curl_version_info(CURLVERSION_NOW);
  if ((info->features & CURL_VERSION_HTTP3) == 0) {
    return std::string("libcurl ") + info->version + " has no HTTP/3";
  }
  if (api.h3.empty()) return "the local API service has no HTTP/3 port: nginx lacks http_v3_module";
  return "";
}

class Http3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test::localApi();
    ASSERT_SERVICE_RUNNING(api);
    if (const std::string why = whyNoHttp3(api); !why.empty()) GTEST_SKIP() << why;
  }
  std::string h3(const std::string& path) const { return "https://" + api.h3 + path; }

  LocalApi api;
};

struct Document {
  const char* name;
  const char* path;
  bool withToken;
  std::function<std::string(const LocalApi&)> body;
  std::int64_t httpStatus;
  const char* contentType;
};

void PrintTo(const Document& row, std::ostream* out) { *out << row.name; }

const Document kDocuments[] = {
    {.name = "UserRecord",
     .path = "/api/users/2",
     .withToken = true,
     .body = [](const LocalApi&) { return std::string(test::kUserJson); },
     .httpStatus = 200,
     .contentType = "application/json"},
    {.name = "Unauthorized",
     .path = "/api/users/2",
     .withToken = false,
     .body = [](const LocalApi&) { return std::string(test::kUnauthorizedJson); },
     .httpStatus = 401,
     .contentType = "application/json"},
    {.name = "FourMebibytes",
     .path = "/big.bin",
     .withToken = false,
     .body = [](const LocalApi& a) { return test::readFile(a.bigFile); },
     .httpStatus = 200,
     .contentType = "application/octet-stream"},
};

class Http3DocumentTest : public Http3Test, public ::testing::WithParamInterface<Document> {};

TEST_P(Http3DocumentTest, Http3OnlyGetsItByteForByte) {
  const Document& row = GetParam();
  const std::string expected = row.body(api);
  ASSERT_FALSE(expected.empty());
  Curl curl;
  curl.cainfo(api.caFile).httpv(http_version::http3_only);
  if (row.withToken) curl.header("API", api.token);
  const std::string body = curl.get(h3(row.path));
  ASSERT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  EXPECT_EQ(curl.httpStatus, row.httpStatus);
  EXPECT_TRUE(body == expected) << body.size() << " bytes, not the " << expected.size() << " sent";
  EXPECT_EQ(curl.lastHeader("Content-Type"), row.contentType);
  EXPECT_EQ(curl.lastHeader("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(curl.lastHeader("Alt-Svc"), "h3=\"" + api.h3.substr(api.h3.find(':')) + "\"; ma=3600");
  // Names arrive in lower case, as over HTTP/2.
  for (const auto& [name, value] : curl.lastHeaders) {
    EXPECT_EQ(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << name;
  }
  EXPECT_EQ(servedBy(curl.get(h3("/connection"))).protocol, "HTTP/3.0");
}

INSTANTIATE_TEST_SUITE_P(Http3, Http3DocumentTest, ::testing::ValuesIn(kDocuments),
                         [](const auto& info) { return std::string(info.param.name); });

// Where nothing listens for QUIC: what libcurl does, for each of the two versions.
struct NoListener {
  const char* name;
  http_version version;
  std::function<std::string(const LocalApi&)> url;
  std::int32_t curlStatus;
  const char* protocol;  // the one that served the request; "" when it failed
};

void PrintTo(const NoListener& row, std::ostream* out) { *out << row.name; }

const NoListener kNoListener[] = {
    {.name = "Http3FallsBackToHttp2OverTls",
     .version = http_version::http3,
     .url = [](const LocalApi& a) { return "https://" + a.tls + "/connection"; },
     .curlStatus = CURLE_OK,
     .protocol = "HTTP/2.0"},
    {.name = "Http3FallsBackToHttp11OverTls",
     .version = http_version::http3,
     .url = [](const LocalApi& a) { return "https://" + a.tlsH1 + "/connection"; },
     .curlStatus = CURLE_OK,
     .protocol = "HTTP/1.1"},
    {.name = "Http3OnlyFailsToConnect",
     .version = http_version::http3_only,
     .url = [](const LocalApi& a) { return "https://" + a.tls + "/connection"; },
     .curlStatus = CURLE_COULDNT_CONNECT,
     .protocol = ""},
    // HTTP/3 is TLS only: `http3` takes HTTP/1.1 for plain http, `http3_only` sends nothing.
    {.name = "Http3OverPlainHttpIsHttp11",
     .version = http_version::http3,
     .url = [](const LocalApi& a) { return "http://" + a.plain + "/connection"; },
     .curlStatus = CURLE_OK,
     .protocol = "HTTP/1.1"},
    {.name = "Http3OnlyOverPlainHttpFails",
     .version = http_version::http3_only,
     .url = [](const LocalApi& a) { return "http://" + a.plain + "/connection"; },
     .curlStatus = CURLE_URL_MALFORMAT,
     .protocol = ""},
};

class Http3NoListenerTest : public Http3Test, public ::testing::WithParamInterface<NoListener> {};

TEST_P(Http3NoListenerTest, AsLibcurlDoes) {
  const NoListener& row = GetParam();
  Curl curl;
  curl.cainfo(api.caFile).httpv(row.version);
  const std::string body = curl.get(row.url(api));
  EXPECT_EQ(curl.curlStatus, row.curlStatus) << curl.errorText;
  if (row.curlStatus == CURLE_OK) {
    EXPECT_EQ(curl.httpStatus, 200);
    EXPECT_EQ(servedBy(body).protocol, row.protocol) << body;
  } else {
    EXPECT_EQ(body, "");
    EXPECT_NE(curl.errorText, "");
    EXPECT_EQ(curl.httpStatus, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Http3, Http3NoListenerTest, ::testing::ValuesIn(kNoListener),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds a UDP port number and reads nothing from it: a port whose packets a firewall drops.
class UdpSink {
 public:
  explicit UdpSink(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bound_ =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~UdpSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// A UDP port that swallows QUIC: `http3` goes on over TCP, `http3_only` waits until the time
// limit. A TLS server of the test's own, on a TCP port whose number it holds on UDP too.
TEST_F(Http3Test, SwallowedUdpPort) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  std::optional<test::LoopbackServer> server;
  std::optional<UdpSink> sink;
  // The kernel picks the TCP port; its number may be taken on UDP, then try another one.
  for (int attempt = 0; attempt < 20 && !(sink && sink->bound()); ++attempt) {
    sink.reset();
    server.emplace(std::vector<test::Script>{{test::send(reply)}}, true, test::Transport::tls);
    const std::string hostPort = server->hostPort();
    sink.emplace(static_cast<std::uint16_t>(std::stoi(hostPort.substr(hostPort.find(':') + 1))));
  }
  ASSERT_TRUE(sink->bound()) << "no TCP port whose number is free on UDP";

  Curl fallback;  // the test's certificate is self-signed
  fallback.sslverifyoff().httpv(http_version::http3);
  EXPECT_EQ(fallback.get(server->url()), "ok");
  EXPECT_EQ(fallback.curlStatus, CURLE_OK) << fallback.errorText;
  EXPECT_EQ(server->accepted(), 1u);

  Curl only;
  only.sslverifyoff().httpv(http_version::http3_only).timeout(500);
  EXPECT_EQ(only.get(server->url()), "");
  EXPECT_EQ(only.curlStatus, CURLE_OPERATION_TIMEDOUT) << only.errorText;
  EXPECT_EQ(server->accepted(), 1u) << "http3_only went over TCP";
}

// Each `get` of a kept object, and then a batch, rides on the one QUIC connection; a new object
// makes its own.
TEST_F(Http3Test, KeepaliveReusesOneQuicConnection) {
  Curl curl;
  curl.keepalive().cainfo(api.caFile).httpv(http_version::http3_only);
  for (int request = 1; request <= 3; ++request) {
    const Served served = servedBy(curl.get(h3("/connection")));
    EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
    EXPECT_EQ(served.protocol, "HTTP/3.0");
    EXPECT_EQ(served.requests, request);
    // What the object reports of the same, without the server's log.
    EXPECT_EQ(curl.lastTiming.version, http_version::http3);
    EXPECT_EQ(curl.lastTiming.reusedConnection, request > 1);
    EXPECT_LE(curl.lastTiming.tlsUs, curl.lastTiming.firstByteUs);
    EXPECT_LE(curl.lastTiming.firstByteUs, curl.lastTiming.totalUs);
  }
  std::set<int> counts;
  for (const Response& response : curl.getall(std::vector<std::string>(5, h3("/connection")))) {
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.errorText;
    counts.insert(servedBy(response.body).requests);
  }
  EXPECT_EQ(counts, (std::set<int>{4, 5, 6, 7, 8}));

  Curl fresh;
  fresh.cainfo(api.caFile).httpv(http_version::http3_only);
  EXPECT_EQ(servedBy(fresh.get(h3("/connection"))).requests, 1);
}

// A second QUIC connection would count its requests from 1 again.
TEST_F(Http3Test, GetallOfFiftySharesOneQuicConnection) {
  Curl curl;
  curl.cainfo(api.caFile).httpv(http_version::http3_only);
  constexpr int kUrls = 50;
  const auto responses = curl.getall(std::vector<std::string>(kUrls, h3("/connection")));
  ASSERT_EQ(responses.size(), static_cast<size_t>(kUrls));
  std::set<int> counts;
  for (const Response& response : responses) {
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.errorText;
    EXPECT_EQ(response.httpStatus, 200);
    const Served served = servedBy(response.body);
    EXPECT_EQ(served.protocol, "HTTP/3.0") << response.body;
    counts.insert(served.requests);
  }
  EXPECT_EQ(counts.size(), static_cast<size_t>(kUrls)) << "requests on a second connection";
  EXPECT_EQ(*counts.rbegin(), kUrls);
  EXPECT_EQ(curl.curlStatus, CURLE_OK);
}

// /big-slow.bin takes minutes; what arrived before the limit is the start of it. A request beside
// it in a batch, and a kept object's next request, are not held up by it. The limit is theirs too,
// so it leaves them room on a loaded machine.
TEST_F(Http3Test, TimeLimitEndsTheTransfer) {
  const std::string whole = test::readFile(api.bigFile);
  Curl curl;
  curl.keepalive().cainfo(api.caFile).httpv(http_version::http3_only).timeout(3000);
  const std::string body = curl.get(h3("/big-slow.bin"));
  EXPECT_EQ(curl.curlStatus, CURLE_OPERATION_TIMEDOUT) << curl.errorText;
  EXPECT_LT(body.size(), whole.size());
  EXPECT_EQ(whole.compare(0, body.size(), body), 0) << "not the start of the body";

  const std::vector<Response> batch = curl.getall({h3("/big-slow.bin"), h3("/connection")});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].curlStatus, CURLE_OPERATION_TIMEDOUT) << batch[0].errorText;
  EXPECT_EQ(whole.compare(0, batch[0].body.size(), batch[0].body), 0);
  EXPECT_EQ(batch[1].curlStatus, CURLE_OK) << batch[1].errorText;
  EXPECT_EQ(servedBy(batch[1].body).protocol, "HTTP/3.0");

  EXPECT_EQ(servedBy(curl.get(h3("/connection"))).protocol, "HTTP/3.0");
  EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
}

// Verification over QUIC fails as libcurl by hand fails, whether the store is cached or not.
enum class Trust { libcurlDefault, anotherAuthority, service };

struct Untrusted {
  const char* name;
  const char* host;  // in the URL, with the service's port
  Trust trust;
};

void PrintTo(const Untrusted& row, std::ostream* out) { *out << row.name; }

const Untrusted kUntrusted[] = {
    {.name = "DefaultStore", .host = "127.0.0.1", .trust = Trust::libcurlDefault},
    {.name = "AnotherAuthority", .host = "127.0.0.1", .trust = Trust::anotherAuthority},
    // The certificate names 127.0.0.1, not the IPv6 form of the same address.
    {.name = "WrongHostName", .host = "[::ffff:127.0.0.1]", .trust = Trust::service},
};

class Http3UntrustedTest : public Http3Test, public ::testing::WithParamInterface<Untrusted> {};

TEST_P(Http3UntrustedTest, FailsWith60) {
  const Untrusted& row = GetParam();
  // Not the system's bundle, which the trust cache tests count the opens of.
  const test::ScratchFile another(test::selfSigned().pem);
  const std::string caFile = row.trust == Trust::service            ? api.caFile
                             : row.trust == Trust::anotherAuthority ? another.path()
                                                                    : "";
  ASSERT_TRUE(caFile.empty() || test::waitSettled(caFile));
  const std::string url =
      std::string("https://") + row.host + api.h3.substr(api.h3.find(':')) + "/";
  const test::ByHand expected =
      test::byHand(url, caFile, static_cast<long>(http_version::http3_only));
  if (expected.code == CURLE_COULDNT_CONNECT && row.host[0] == '[') {
    GTEST_SKIP() << "no IPv6 here: " << expected.errorText;
  }
  ASSERT_EQ(expected.code, CURLE_PEER_FAILED_VERIFICATION) << expected.errorText;
  Curl curl;
  curl.header("API", api.token).httpv(http_version::http3_only);
  if (!caFile.empty()) curl.cainfo(caFile);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "first" : "with the store parsed already");
    EXPECT_EQ(curl.get(url), "");
    EXPECT_EQ(curl.curlStatus, expected.code);
    EXPECT_EQ(curl.errorText, expected.errorText);
  }
}

INSTANTIATE_TEST_SUITE_P(Http3, Http3UntrustedTest, ::testing::ValuesIn(kUntrusted),
                         [](const auto& info) { return std::string(info.param.name); });

// libcurl 8.14 hands the TLS context of a QUIC connection to CURLOPT_SSL_CTX_FUNCTION as it does a
// TCP one's, so one parse serves both; every request still makes a new connection.
TEST_F(Http3Test, TrustStoreParsedOnceForQuicAndTcp) {
  const test::ScratchFile ca(test::readFile(api.caFile));
  ASSERT_TRUE(test::waitSettled(ca.path()));
  test::OpenCounter counter(ca.path());
  ASSERT_EQ(counter.opens(), 0);
  struct Turn {
    http_version version;
    const char* protocol;
  };
  constexpr Turn kTurns[] = {{http_version::http3_only, "HTTP/3.0"},
                             {http_version::http2, "HTTP/2.0"},
                             {http_version::http3_only, "HTTP/3.0"}};
  for (const Turn& turn : kTurns) {
    Curl curl;
    curl.cainfo(ca.path()).httpv(turn.version);
    const Served served = servedBy(curl.get(h3("/connection")));
    counter.opens();
    EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
    EXPECT_EQ(served.protocol, turn.protocol);
    EXPECT_EQ(served.requests, 1);
  }
  const int requests = static_cast<int>(std::size(kTurns));
  EXPECT_EQ(counter.opens(), VORLEK_EXPECT_TRUST_CACHE ? 1 : requests);
}

}  // namespace
}  // namespace vorlek
