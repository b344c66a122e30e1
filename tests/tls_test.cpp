// SPDX-License-Identifier: MIT
// The client against a real web server: TLS verification, a CA file of its own, the negotiated
// HTTP version and large bodies, on the local API service the test run started.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <vorlek/curl.hpp>

#include "local_api.hpp"
#include "localhost.hpp"
#include "rows.hpp"
#include "trust_files.hpp"

namespace vorlek {
namespace {

using test::LocalApi;
using test::PrintTo;

// Which of the service's listeners to ask: `tls` negotiates HTTP/2 when the client wants it,
// `tlsH1` stays at HTTP/1.1 over TLS, and `plain` is without TLS.
enum class Port { tls, tlsH1, plain };

std::string url(const LocalApi& api, Port port, const std::string& path = "/api/users/2",
                const std::string& host = "127.0.0.1") {
  const std::string& hostPort = port == Port::tls     ? api.tls
                                : port == Port::tlsH1 ? api.tlsH1
                                                      : api.plain;
  const std::string scheme = port == Port::plain ? "http://" : "https://";
  return scheme + host + hostPort.substr(hostPort.find(':')) + path;
}

// One way to set up trust and what a single request must then give. A row that expects a failed
// handshake leaves httpStatus and body at their defaults, 0 and empty, and the test checks those
// too.
struct Verification {
  const char* name;
  std::function<void(Curl&, const LocalApi&)> configure;
  std::int32_t curlStatus;
  std::int64_t httpStatus = 0;  // 0: the object never had a successful transfer
  std::string body = "";
  std::string host = "127.0.0.1";
};

const std::string kMissing = "/nonexistent/vorlek-ca.pem";

// Swaps the file name after the last slash: "/run/ca.crt" becomes "/run/server.crt". The server's
// certificate must therefore lie in the same folder as the CA file.
std::string serverCertificate(const LocalApi& api) {
  return api.caFile.substr(0, api.caFile.rfind('/')) + "/server.crt";
}

// Between them the rows tell apart three kinds of failure: a chain that does not verify, a CA file
// that cannot be used, and an HTTP error. The last is no transfer failure, so its curlStatus stays
// CURLE_OK.
const Verification kVerifications[] = {
    {.name = "DefaultVerificationRejectsTheUnknownAuthority",
     .configure = [](Curl&, const LocalApi&) {},
     .curlStatus = CURLE_PEER_FAILED_VERIFICATION},
    {.name = "VerificationOffAccepts",
     .configure = [](Curl& c, const LocalApi&) { c.sslverifyoff(); },
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = test::kUserJson},
    {.name = "ServiceCaTrusted",
     .configure = [](Curl& c, const LocalApi& a) { c.cainfo(a.caFile); },
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = test::kUserJson},
    {.name = "ServiceCaTrustedByHostName",
     .configure = [](Curl& c, const LocalApi& a) { c.cainfo(a.caFile); },
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = test::kUserJson,
     .host = "localhost"},
    {.name = "EmptyPathIsTheDefaultAgain",
     .configure = [](Curl& c, const LocalApi& a) { c.cainfo(a.caFile).cainfo(""); },
     .curlStatus = CURLE_PEER_FAILED_VERIFICATION},
    {.name = "SystemStoreAsFileRejects",
     .configure = [](Curl& c, const LocalApi&) { c.cainfo("/etc/ssl/certs/ca-certificates.crt"); },
     .curlStatus = CURLE_PEER_FAILED_VERIFICATION},
    {.name = "MissingCaFileFails",
     .configure = [](Curl& c, const LocalApi&) { c.cainfo(kMissing); },
     .curlStatus = CURLE_SSL_CACERT_BADFILE},
    {.name = "CaFileNotPemFails",
     .configure = [](Curl& c, const LocalApi& a) { c.cainfo(a.bigFile); },
     .curlStatus = test::caFileNotPemCode()},
    {.name = "VerificationOffIgnoresAMissingCaFile",
     .configure = [](Curl& c, const LocalApi&) { c.cainfo(kMissing).sslverifyoff(); },
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = test::kUserJson},
    // libcurl lets a trusted certificate end the chain, the server's own included.
    {.name = "ServerCertificateItselfTrusted",
     .configure = [](Curl& c, const LocalApi& a) { c.cainfo(serverCertificate(a)); },
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .body = test::kUserJson},
    {.name = "WrongTokenGets401",
     .configure =
         [](Curl& c, const LocalApi& a) {
           // The test sets the right token before it calls configure, so that header has to go
           // before the wrong one is added.
           c.clearheader().header("API", "wrong").cainfo(a.caFile);
         },
     .curlStatus = CURLE_OK,
     .httpStatus = 401,
     .body = test::kUnauthorizedJson},
};

class VerificationTest : public ::testing::TestWithParam<Verification> {};

// Each row gets a new object, so neither settings nor an earlier status carry over from another
// row. The token is set first and row.configure runs after it, which lets a row replace the
// header.
TEST_P(VerificationTest, Outcome) {
  const Verification& row = GetParam();
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  // Only the row that connects by name depends on the resolver; the others use the numeric address
  // and run regardless.
  if (row.host == "localhost") SKIP_UNLESS_LOCALHOST_RESOLVES();
  // Old enough for their parsed stores to be cached, as most files are.
  ASSERT_TRUE(test::waitSettled(api.caFile));
  // One row uses this certificate as its CA file, so it has to settle as well.
  ASSERT_TRUE(test::waitSettled(serverCertificate(api)));
  Curl curl;
  curl.header("API", api.token);
  row.configure(curl, api);
  const std::string body = curl.get(url(api, Port::tls, "/api/users/2", row.host));

  EXPECT_EQ(curl.curlStatus, row.curlStatus) << curl.errorText;
  EXPECT_EQ(curl.httpStatus, row.httpStatus);
  EXPECT_EQ(body, row.body);
  // Compares two truth values: the error text must be empty when the row expects success and
  // filled when it expects a failure.
  EXPECT_EQ(curl.errorText.empty(), row.curlStatus == CURLE_OK) << curl.errorText;
  // A failed handshake lets nothing of the response through.
  if (row.curlStatus != CURLE_OK) {
    EXPECT_TRUE(curl.responseHeaders.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Tls, VerificationTest, ::testing::ValuesIn(kVerifications), test::rowName);

// The CA file is set once, before the loop. Coming back to the first port after another one shows
// that the setting outlasts both a finished request and a change of listener.
TEST(Tls, CaFileAppliesToEveryLaterRequest) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  Curl curl;
  curl.header("API", api.token).cainfo(api.caFile);
  for (const Port port : {Port::tls, Port::tlsH1, Port::tls}) {
    EXPECT_EQ(curl.get(url(api, port)), test::kUserJson);
    EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  }
}

// `version` is what the client asks for, `http2` what the exchange must end up using. They differ
// where the listener does not offer HTTP/2 or the URL has no TLS.
struct Negotiation {
  const char* name;
  http_version version;
  Port port;
  bool http2;
};

const Negotiation kNegotiations[] = {
    {.name = "DefaultIsHttp2OverTls",
     .version = http_version::none,
     .port = Port::tls,
     .http2 = true},
    {.name = "Http2", .version = http_version::http2, .port = Port::tls, .http2 = true},
    {.name = "Http2Tls", .version = http_version::http2_tls, .port = Port::tls, .http2 = true},
    {.name = "Http2PriorKnowledge",
     .version = http_version::http2_prior_knowledge,
     .port = Port::tls,
     .http2 = true},
    {.name = "Http11", .version = http_version::http1_1, .port = Port::tls, .http2 = false},
    {.name = "Http10", .version = http_version::http1_0, .port = Port::tls, .http2 = false},
    {.name = "Http2FallsBackWhereOnlyHttp11IsOffered",
     .version = http_version::http2,
     .port = Port::tlsH1,
     .http2 = false},
    {.name = "Http2OverPlainHttpStaysHttp11",
     .version = http_version::http2,
     .port = Port::plain,
     .http2 = false},
};

class NegotiationTest : public ::testing::TestWithParam<Negotiation> {};

// std::isupper is undefined for negative values other than EOF, and char may be signed, hence the
// cast.
bool hasUpperCase(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; });
}

// nginx writes "Server" and "Content-Type" over HTTP/1.x; only HTTP/2 makes every name lower case.
TEST_P(NegotiationTest, HeaderNamesShowTheVersion) {
  const Negotiation& row = GetParam();
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  Curl curl;
  curl.header("API", api.token).cainfo(api.caFile).httpv(row.version);
  EXPECT_EQ(curl.get(url(api, row.port)), test::kUserJson);
  ASSERT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  EXPECT_EQ(curl.httpStatus, 200);

  std::vector<std::string> names;
  for (const auto& entry : curl.responseHeaders) names.push_back(entry.first);
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    // rfind with position 0 can match only at the very start, so it gives 0 for a name that begins
    // with "HTTP/" and npos for others.
    EXPECT_NE(name.rfind("HTTP/", 0), 0u) << "status line stored: " << name;
    if (row.http2) {
      EXPECT_FALSE(hasUpperCase(name)) << name;
    }
  }
  // lastHeaders is a container apart from responseHeaders, so the spelling is checked in it as
  // well.
  for (const auto& [name, value] : curl.lastHeaders) {
    if (row.http2) {
      EXPECT_FALSE(hasUpperCase(name)) << name;
    }
  }
  // The one lookup that finds it over every version.
  EXPECT_EQ(curl.lastHeader("Content-Type"), std::optional<std::string>("application/json"));
  // HTTP/2 does away with the Connection header. In the other branch the counts match exact
  // spelling, so finding "Server" and "Content-Type" proves that capitals reach the map unchanged
  // and that the lower-case check above can tell the versions apart.
  if (row.http2) {
    EXPECT_EQ(curl.responseHeaders.count("connection"), 0u);
  } else {
    EXPECT_EQ(curl.responseHeaders.count("Server"), 1u);
    EXPECT_EQ(curl.responseHeaders.count("Content-Type"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Tls, NegotiationTest, ::testing::ValuesIn(kNegotiations), test::rowName);

// std::map orders keys by byte value, and upper-case letters come before lower-case ones: "X" is
// 0x58, "a" is 0x61. "X-Vorlek-Case" and "x-vorlek-case" are thus two entries, each with its own
// value.
TEST(Tls, MixedCaseNamesKeptAndSortedByByte) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  Curl curl;
  curl.header("API", api.token).cainfo(api.caFile).httpv(http_version::http1_1);
  EXPECT_EQ(curl.get(url(api, Port::tlsH1)), test::kUserJson);
  ASSERT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  std::map<std::string, std::string> headers = curl.responseHeaders;
  // Has to come before the assignment below, since operator[] would insert a missing "Date" and
  // hide its absence. The value changes with the time of the request, so a fixed one takes its
  // place.
  ASSERT_EQ(headers.count("Date"), 1u);
  headers["Date"] = "*";
  // Compares the whole map, so an extra header fails the test just as a missing one does.
  EXPECT_EQ(headers, (std::map<std::string, std::string>{
                         {"Connection", "keep-alive"},
                         {"Content-Length", std::to_string(std::string(test::kUserJson).size())},
                         {"Content-Type", "application/json"},
                         {"Date", "*"},
                         {"Server", "nginx"},
                         {"X-Vorlek-Case", "Upper"},
                         {"a-vorlek-lower", "after every upper-case name"},
                         {"x-vorlek-case", "lower"},
                     }));
}

TEST(Tls, LargeBodyExactOnEveryPort) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const std::string expected = test::readFile(api.bigFile);
  // Makes sure the file really is large, over 4,194,304 bytes; an empty or short one would let the
  // comparisons below pass without testing much.
  ASSERT_GT(expected.size(), 4u * 1024 * 1024);
  for (const Port port : {Port::tls, Port::tlsH1, Port::plain}) {
    Curl curl;
    // The same setup serves all three listeners; over plain HTTP the CA file has no part in the
    // transfer.
    curl.cainfo(api.caFile);
    const std::string body = curl.get(url(api, port, "/big.bin"));
    EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
    EXPECT_EQ(curl.httpStatus, 200);
    EXPECT_EQ(body.size(), expected.size());
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps megabytes of binary data out of the
    // output when it fails; the size check above gives the useful figure.
    EXPECT_TRUE(body == expected) << "body differs";
  }
}

}  // namespace
}  // namespace vorlek
