// SPDX-License-Identifier: MIT
// Batches against the local API service: which connections serve them, read from nginx's serial
// number of the connection that answered each request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <vorlek/curl.hpp>

#include "local_api.hpp"

namespace vorlek {
namespace {

using test::LocalApi;
using test::Served;
using test::servedBy;

std::vector<std::string> repeated(const std::string& url, std::size_t count) {
  return std::vector<std::string>(count, url);
}

// Every response succeeded; the connections that served them.
std::set<std::string> connectionsOf(const std::vector<Response>& responses,
                                    const std::string& protocol) {
  std::set<std::string> connections;
  for (const Response& response : responses) {
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.errorText;
    EXPECT_EQ(response.httpStatus, 200);
    const Served served = servedBy(response.body);
    EXPECT_EQ(served.protocol, protocol) << response.body;
    connections.insert(served.connection);
  }
  return connections;
}

TEST(GetallService, Http2BatchToOneHostSharesOneConnection) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  Curl curl;
  curl.cainfo(api.caFile).httpv(http_version::http2);
  const auto responses = curl.getall(repeated("https://" + api.tls + "/connection", 60));
  ASSERT_EQ(responses.size(), 60u);
  EXPECT_EQ(connectionsOf(responses, "HTTP/2.0").size(), 1u);
  std::set<int> requests;
  for (const Response& response : responses) requests.insert(servedBy(response.body).requests);
  EXPECT_EQ(requests.size(), 60u) << "every request a stream of its own";
}

// nginx ends each HTTP/2 connection after 1,000 requests (keepalive_requests, http2_max_requests
// before 1.19.7). The requests in flight or starting then, which libcurl would each give a
// connection of their own, wait for the one new connection. Whether they race for one depends on
// timing: a few batches, each on new connections.
TEST(GetallService, Http2BatchOpensOneConnectionPerServerRequestLimit) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  Curl curl;
  curl.cainfo(api.caFile).httpv(http_version::http2);
  constexpr std::size_t kRequests = 2000;
  constexpr int kPerConnection = 1000;
  const std::vector<std::string> urls = repeated("https://" + api.tls + "/connection", kRequests);
  for (int batch = 0; batch < 5; ++batch) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    const auto responses = curl.getall(urls);
    ASSERT_EQ(responses.size(), kRequests);
    int most = 0;
    for (const Response& response : responses) {
      most = std::max(most, servedBy(response.body).requests);
    }
    ASSERT_EQ(most, kPerConnection) << "the service no longer ends connections at this count";
    // One more than the fewest, for a connection the server ends before its count.
    EXPECT_LE(connectionsOf(responses, "HTTP/2.0").size(), kRequests / kPerConnection + 1);
  }
}

TEST(GetallService, Http11BatchUsesABoundedNumberOfConnections) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  Curl curl;
  curl.cainfo(api.caFile);
  const auto responses = curl.getall(repeated("https://" + api.tlsH1 + "/connection", 60));
  ASSERT_EQ(responses.size(), 60u);
  // How many below the bound depends on how fast the server answers: a connection that is free
  // again before a new one could be made serves the next request.
  EXPECT_LE(connectionsOf(responses, "HTTP/1.1").size(), 16u);
}

TEST(GetallService, KeptBatchConnectionServesLaterRequests) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const std::string url = "https://" + api.tls + "/connection";
  Curl curl;
  curl.keepalive().cainfo(api.caFile).httpv(http_version::http2);
  const std::set<std::string> batch = connectionsOf(curl.getall(repeated(url, 10)), "HTTP/2.0");
  ASSERT_EQ(batch.size(), 1u);
  const Served next = servedBy(curl.get(url));
  EXPECT_EQ(next.connection, *batch.begin());
  EXPECT_EQ(next.requests, 11);
  EXPECT_EQ(connectionsOf(curl.getall(repeated(url, 5)), "HTTP/2.0"), batch);
}

TEST(GetallService, WithoutKeepaliveEveryBatchConnectsAnew) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const std::string url = "https://" + api.tls + "/connection";
  Curl curl;
  curl.cainfo(api.caFile).httpv(http_version::http2);
  const std::set<std::string> first = connectionsOf(curl.getall(repeated(url, 5)), "HTTP/2.0");
  const std::set<std::string> second = connectionsOf(curl.getall(repeated(url, 5)), "HTTP/2.0");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first, second);
}

// Without IPv6 sockets the mapped address below cannot even be connected to.
bool ipv6Sockets() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Failures beside multiplexed successes: the other requests on the shared connection complete.
TEST(GetallService, FailedRequestsFailAlone) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  Curl curl;
  curl.cainfo(api.caFile).httpv(http_version::http2).header("API", api.token);
  const std::string tls = "https://" + api.tls;
  // The same server by an address its certificate does not name: IPv4 mapped into IPv6.
  const std::string unnamed = "https://[::ffff:127.0.0.1]" + api.tls.substr(api.tls.find(':'));
  const auto responses =
      curl.getall({tls + "/api/users/2", "https://" + api.plain + "/api/users/2",
                   tls + "/no-such-thing", tls + "/api/users/2", unnamed + "/api/users/2"});
  ASSERT_EQ(responses.size(), 5u);
  EXPECT_EQ(responses[0].curlStatus, CURLE_OK) << responses[0].errorText;
  EXPECT_EQ(responses[0].body, test::kUserJson);
  EXPECT_EQ(responses[1].curlStatus, CURLE_SSL_CONNECT_ERROR) << "TLS to a plain HTTP port";
  EXPECT_FALSE(responses[1].errorText.empty());
  EXPECT_EQ(responses[2].curlStatus, CURLE_OK) << responses[2].errorText;
  EXPECT_EQ(responses[2].httpStatus, 404);
  EXPECT_EQ(responses[3].body, test::kUserJson);
  const std::int32_t unnamedStatus =
      ipv6Sockets() ? CURLE_PEER_FAILED_VERIFICATION : CURLE_COULDNT_CONNECT;
  EXPECT_EQ(responses[4].curlStatus, unnamedStatus) << responses[4].errorText;
  EXPECT_EQ(responses[4].body, "");
  EXPECT_EQ(curl.curlStatus, unnamedStatus);
  EXPECT_EQ(curl.httpStatus, 200);
}

TEST(GetallService, UntrustedCertificateFailsEveryRequestWithItsCode) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  Curl curl;
  curl.cainfo("/etc/ssl/certs/ca-certificates.crt").timeout(5000);
  for (const Response& response : curl.getall(repeated("https://" + api.tls + "/connection", 3))) {
    EXPECT_EQ(response.curlStatus, CURLE_PEER_FAILED_VERIFICATION) << response.errorText;
    EXPECT_EQ(response.body, "");
  }
}

// The service's header lines of 1 KiB each, by name.
std::vector<std::pair<std::string, std::string>> fillLines(
    const std::vector<std::pair<std::string, std::string>>& lines) {
  std::vector<std::pair<std::string, std::string>> fill;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(fill),
               [](const auto& line) { return line.first.rfind("x-fill-", 0) == 0; });
  return fill;
}

// 48 KiB of header lines on streams that share one HTTP/2 connection: with a receive buffer
// smaller than the block, libcurl 7.88 fails some such streams with "Received HTTP/0.9 when not
// allowed" (and stalls others), where `get` of the same URL succeeds.
TEST(GetallService, LargeHeaderBlocksOnSharedStreamsAsGetGivesThem) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const std::string url = "https://" + api.tls + "/large-headers";
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "with keepalive" : "without keepalive");
    Curl looped;
    looped.cainfo(api.caFile).httpv(http_version::http2);
    if (keep) looped.keepalive();
    looped.get(url);
    ASSERT_EQ(looped.curlStatus, CURLE_OK) << looped.errorText;
    const auto wanted = fillLines(looped.lastHeaders);
    ASSERT_EQ(wanted.size(), 48u);
    Curl batched;
    batched.cainfo(api.caFile).httpv(http_version::http2);
    if (keep) batched.keepalive();
    const std::vector<Response> responses = batched.getall(repeated(url, 60));
    EXPECT_EQ(connectionsOf(responses, "HTTP/2.0").size(), 1u);
    for (const Response& response : responses) {
      EXPECT_TRUE(fillLines(response.headers) == wanted) << response.headers.size() << " lines";
    }
  }
}

}  // namespace
}  // namespace vorlek
