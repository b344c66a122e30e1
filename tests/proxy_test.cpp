// SPDX-License-Identifier: MIT
// proxy() and noproxy() against tinyproxy and the local API service: http requests through the
// proxy, https ones through a CONNECT tunnel, with credentials; a loopback server acting as the
// proxy shows what a CONNECT carries; the environment's proxy variables against the operations.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <optional>
#include <vorlek/curl.hpp>

#include "local_api.hpp"
#include "loopback_server.hpp"
#include "loopback_tls.hpp"
#include "scratch_file.hpp"
#include "tinyproxy.hpp"
#include "trust_files.hpp"
#include "via.hpp"

namespace vorlek {
namespace {

using namespace std::string_literals;
using test::LocalApi;

// Sets (or, with nothing, removes) environment variables for one test and puts them back after.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* before = ::getenv(name.c_str());
      saved_[name] = before ? std::optional<std::string>(before) : std::nullopt;
      set(name, value);
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every proxy variable libcurl reads, none set: the tests run with no_proxy=*.
std::map<std::string, std::optional<std::string>> noProxyVariables() {
  std::map<std::string, std::optional<std::string>> none;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    none[name] = std::nullopt;
  }
  return none;
}

std::string user(int id) {
  return "{\"id\":" + std::to_string(id) + ",\"name\":\"User " + std::to_string(id) +
         "\",\"email\":\"user" + std::to_string(id) + "@vorlek.test\",\"role\":\"member\"}";
}

struct Through {
  const char* name;
  bool https;  // through a CONNECT tunnel
  bool keepalive;
  bool batch;  // getall rather than get
};

void PrintTo(const Through& row, std::ostream* out) { *out << row.name; }

const Through kThrough[] = {
    {"Http", false, false, false},
    {"HttpKept", false, true, false},
    {"HttpBatch", false, false, true},
    {"HttpsTunnel", true, false, false},
    {"HttpsTunnelKept", true, true, false},
    {"HttpsTunnelBatch", true, false, true},
    {"HttpsTunnelBatchKept", true, true, true},
};

class ThroughTinyproxyTest : public ::testing::TestWithParam<Through> {};

// The token reaches the service (or it would answer 401), and tinyproxy made each request.
TEST_P(ThroughTinyproxyTest, ReachesTheService) {
  const Through& row = GetParam();
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const Environment environment(noProxyVariables());
  for (const bool login : {false, true}) {
    SCOPED_TRACE(login ? "with credentials" : "without credentials");
    // Percent-encoded in the URL, as libcurl takes a password: "pa%2Ess-1" is "pa.ss-1".
    const test::Tinyproxy proxy(login ? "us3r" : "", login ? "pa.ss-1" : "");
    Curl curl;
    if (row.keepalive) curl.keepalive();
    curl.header("API", api.token)
        .cainfo(api.caFile)
        .proxy("http://" + std::string(login ? "us3r:pa%2Ess-1@" : "") + proxy.hostPort());
    const std::string origin = (row.https ? "https://" + api.tls : "http://" + api.plain);
    const std::vector<std::string> urls{origin + "/api/users/3", origin + "/api/users/4"};
    std::vector<Response> responses;
    if (row.batch) {
      responses = curl.getall(urls);
    } else {
      responses = test::viaGets(curl, urls);
    }
    ASSERT_EQ(responses.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(responses[i].curlStatus, CURLE_OK) << responses[i].errorText;
      EXPECT_EQ(responses[i].httpStatus, 200);
      EXPECT_EQ(responses[i].body, user(static_cast<int>(i) + 3));
    }
    const std::string log = proxy.log();
    if (row.https) {
      EXPECT_NE(log.find("CONNECT " + api.tls + " HTTP/1.1"), std::string::npos) << log;
    } else {
      for (const std::string& url : urls) {
        EXPECT_NE(log.find("GET " + url + " HTTP/1.1"), std::string::npos) << log;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Proxy, ThroughTinyproxyTest, ::testing::ValuesIn(kThrough),
                         [](const auto& info) { return std::string(info.param.name); });

// A loopback server in the proxy's place records what libcurl made of the URL's credentials: the
// percent-decoded user name and password (everything after the first colon, a raw '@' included).
TEST(Proxy, CredentialsDecodedIntoTheAuthorization) {
  const Environment environment(noProxyVariables());
  struct Row {
    const char* login;
    const char* basic;  // base64 of "user:password"
  };
  for (const Row& row : {Row{"us3r:pa%2Ess-1@", "dXMzcjpwYS5zcy0x"},
                         Row{"us3r:p@ss:w0rd@", "dXMzcjpwQHNzOncwcmQ="}}) {
    SCOPED_TRACE(row.login);
    test::LoopbackServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    for (const char* scheme : {"http://", ""}) {
      Curl curl;
      EXPECT_EQ(curl.proxy(std::string(scheme) + row.login + proxy.hostPort())
                    .get("http://127.0.0.1:9/a"),
                "ok");
      EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
    }
    ASSERT_TRUE(proxy.waitServed(2));
    for (const std::string& head : proxy.requests()) {
      EXPECT_EQ(head.rfind("GET http://127.0.0.1:9/a HTTP/1.1\r\n", 0), 0u) << head;
      EXPECT_NE(head.find("\r\nProxy-Authorization: Basic " + std::string(row.basic) + "\r\n"),
                std::string::npos)
          << head;
    }
  }
}

// tinyproxy's answer to the CONNECT carries a header line of its own: it takes part in the
// object's first-wins map, as every line the header callback sees does, but it is no line of the
// server's response: not in `lastHeaders`, a `Response` or the head.
TEST(Proxy, ConnectAnswerIsNotTheResponses) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const Environment environment(noProxyVariables());
  const test::Tinyproxy proxy("", "");
  Curl curl;
  curl.header("API", api.token).cainfo(api.caFile).proxy("http://" + proxy.hostPort());
  const std::string url = "https://" + api.tls + "/api/users/3";
  std::optional<Head> head;
  curl.get(
      url,
      [&](const Head& h) {
        head = h;
        return true;
      },
      [](std::string_view) { return true; });
  ASSERT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Proxy-agent"), std::nullopt);
  EXPECT_EQ(curl.lastHeader("Proxy-agent"), std::nullopt);
  EXPECT_EQ(curl.responseHeaders.count("Proxy-agent"), 1u) << "the object's map takes every line";
  const std::vector<Response> responses = curl.getall({url});
  ASSERT_EQ(responses.at(0).curlStatus, CURLE_OK) << responses.at(0).errorText;
  EXPECT_EQ(responses.at(0).header("Proxy-agent"), std::nullopt);
  EXPECT_NE(responses.at(0).header("Content-Type"), std::nullopt);
}

// No reason shows a password: neither a proxy's refusal nor libcurl quoting a URL it cannot use.
TEST(Proxy, CredentialsNeverInTheReason) {
  const Environment environment(noProxyVariables());
  test::LoopbackServer proxy(
      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  for (const std::string& url :
       {"http://us3r:s3cret@" + proxy.hostPort(), "ftp://us3r:s3cret@127.0.0.1:9"s,
        "us3r:s3cret@[::1"s, "http://us3r:s3cret@no-such-host.invalid:9"s}) {
    SCOPED_TRACE(url);
    Curl curl;
    curl.proxy(url).get("https://127.0.0.1:9/");
    EXPECT_NE(curl.curlStatus, CURLE_OK);
    EXPECT_FALSE(curl.errorText.empty());
    EXPECT_EQ(curl.errorText.find("s3cret"), std::string::npos) << curl.errorText;
    EXPECT_EQ(curl.errorText.find("us3r"), std::string::npos) << curl.errorText;
    const std::vector<Response> responses = curl.getall({"https://127.0.0.1:9/"});
    EXPECT_EQ(responses.at(0).errorText.find("s3cret"), std::string::npos)
        << responses.at(0).errorText;
  }
}

// A loopback server in the proxy's place records the CONNECT: host and port only, none of the
// request header lines, which go inside the tunnel.
TEST(Proxy, ConnectCarriesNoRequestHeaderLine) {
  const Environment environment(noProxyVariables());
  // Closed after each refusal: libcurl would otherwise keep the connection, and might send the
  // next CONNECT on it as the server closes it.
  test::LoopbackServer proxy(
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string origin = "https://127.0.0.1:9/api/users/2";
  Curl curl;
  curl.header("API", "the-token").header("X-Other", "1").proxy(proxy.url("")).keepalive();
  curl.get(origin);
  EXPECT_NE(curl.curlStatus, CURLE_OK);
  curl.getall({origin});
  ASSERT_TRUE(proxy.waitServed(2));
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& head : requests) {
    EXPECT_EQ(head.rfind("CONNECT 127.0.0.1:9 HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("the-token"), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Other"), std::string::npos) << head;
  }
}

// The trust store cache serves the servers alone: an https proxy, chosen or named by the
// environment, is verified as libcurl's own CA settings say (its default store here), not against
// the `cainfo` file's cached store, even once that store is cached.
TEST(Proxy, HttpsProxyKeepsLibcurlsOwnCaSettings) {
  test::SelfSigned certificate = test::selfSigned();
  const test::ScratchFile trusted(certificate.pem);
  ASSERT_TRUE(test::waitSettled(trusted.path()));
  test::LoopbackServer server(
      {test::Script{test::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}},
      std::move(certificate.context));
  // As a server the file trusts it, and the store is cached. (libcurl's GnuTLS flavour caches
  // nothing, and takes no common name for an address, which is all the certificate has.)
  if (!test::libcurlOnGnuTls()) {
    const Environment environment(noProxyVariables());
    Curl curl;
    EXPECT_EQ(curl.cainfo(trusted.path()).get(server.url()), "ok");
    EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  }
  for (const bool chosen : {true, false}) {
    SCOPED_TRACE(chosen ? "proxy(url)" : "https_proxy");
    auto variables = noProxyVariables();
    if (!chosen) variables["https_proxy"] = "https://" + server.hostPort();
    const Environment environment(variables);
    Curl curl;
    curl.cainfo(trusted.path());
    if (chosen) curl.proxy("https://" + server.hostPort());
    for (int i = 0; i < 2; ++i) {
      curl.get("https://127.0.0.1:9/");
      EXPECT_EQ(curl.curlStatus, CURLE_PEER_FAILED_VERIFICATION) << curl.errorText;
      EXPECT_EQ(curl.getall({"https://127.0.0.1:9/"}).at(0).curlStatus,
                CURLE_PEER_FAILED_VERIFICATION);
    }
  }
  // A client that rejects the certificate only after the handshake leaves an empty head.
  for (const std::string& head : server.requests()) {
    EXPECT_EQ(head.find("CONNECT"), std::string::npos) << "a CONNECT reached the proxy";
  }
}

struct Choice {
  const char* name;
  std::optional<std::string> noProxyVariable;  // no_proxy in the environment
  std::function<void(Curl&, const std::string& proxy)> configure;
  bool throughProxy;
};

void PrintTo(const Choice& row, std::ostream* out) { *out << row.name; }

const Choice kChoices[] = {
    {"EnvironmentProxyWithoutCalls", std::nullopt, [](Curl&, const std::string&) {}, true},
    {"EmptyProxyIgnoresTheEnvironment", std::nullopt,
     [](Curl& c, const std::string&) { c.proxy(""); }, false},
    {"NoproxyNamesTheHost", std::nullopt,
     [](Curl& c, const std::string& p) { c.proxy(p).noproxy("localhost,127.0.0.1"); }, false},
    {"NoproxyOtherHost", std::nullopt,
     [](Curl& c, const std::string& p) { c.proxy(p).noproxy("example.org"); }, true},
    {"EnvironmentNoproxyAppliesToProxy", "*", [](Curl& c, const std::string& p) { c.proxy(p); },
     false},
    {"EmptyNoproxyReplacesTheEnvironment", "*",
     [](Curl& c, const std::string& p) { c.proxy(p).noproxy(""); }, true},
};

class ProxyChoiceTest : public ::testing::TestWithParam<Choice> {};

// https_proxy names a loopback server that refuses every CONNECT: reaching the service shows the
// request went directly, and the server counts the requests that came to it instead.
TEST_P(ProxyChoiceTest, DirectOrThroughTheProxy) {
  const Choice& row = GetParam();
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  test::LoopbackServer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  auto variables = noProxyVariables();
  variables["https_proxy"] = proxy.url("");
  variables["no_proxy"] = row.noProxyVariable;
  const Environment environment(variables);
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "getall" : "get");
    Curl curl;
    curl.header("API", api.token).cainfo(api.caFile);
    row.configure(curl, proxy.url(""));
    const std::string url = "https://" + api.tls + "/api/users/2";
    const Response response = batch ? test::viaGetall(curl, url) : test::viaGet(curl, url);
    if (row.throughProxy) {
      EXPECT_NE(response.curlStatus, CURLE_OK);
    } else {
      EXPECT_EQ(response.curlStatus, CURLE_OK) << response.errorText;
      EXPECT_EQ(response.body, test::kUserJson);
    }
  }
  EXPECT_EQ(proxy.accepted(), row.throughProxy ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyChoiceTest, ::testing::ValuesIn(kChoices),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlek
