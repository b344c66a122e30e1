// SPDX-License-Identifier: MIT
// Requests the client refuses to send: each row must leave the server untouched, come back with
// its code and a reason, and keep the results of the request before it.
#include <gtest/gtest.h>

#include <functional>
#include <vorlek/curl.hpp>

#include "loopback_server.hpp"
#include "rows.hpp"

namespace vorlek {
namespace {

using test::PrintTo;
using namespace std::string_literals;

std::string plainUrl(const test::LoopbackServer& server) { return server.url("/"); }
void noConfiguration(Curl&) {}

struct Refusal {
  const char* name;
  std::function<void(Curl&)> configure = noConfiguration;
  std::function<std::string(const test::LoopbackServer&)> url = plainUrl;
  std::int32_t curlStatus = 0;
  const char* reason = "";  // part of errorText
};

// libcurl refuses a text option longer than this.
const std::string kOverLong(8'000'001, 'a');

const char* const kHeaderReason = "not an HTTP token, or a value holds CR, LF or a zero byte";

const Refusal kRefusals[] = {
    {.name = "CrLfInValue",
     .configure = [](Curl& c) { c.header("API", "tok\r\nX-Other: 1"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = kHeaderReason},
    {.name = "LoneLfInValue",
     .configure = [](Curl& c) { c.header("API", "tok\nX-Other: 1"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = kHeaderReason},
    {.name = "LoneCrInName",
     .configure = [](Curl& c) { c.header("X\rY", "v"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = kHeaderReason},
    {.name = "ZeroByteInValue",
     .configure = [](Curl& c) { c.header("API", "to\0ken"s); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = kHeaderReason},
    {.name = "ZeroByteInName",
     .configure = [](Curl& c) { c.header("A\0PI"s, "token"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = kHeaderReason},
    // A server reads "X:Y: z" as the header X with the value "Y: z".
    {.name = "ColonInName",
     .configure = [](Curl& c) { c.header("X:Y", "z"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = kHeaderReason},
    {.name = "SpaceInName",
     .configure = [](Curl& c) { c.header("Bad Name", "v"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = kHeaderReason},
    {.name = "EmptyName",
     .configure = [](Curl& c) { c.header("", "v"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = kHeaderReason},
    {.name = "TabInName",
     .configure = [](Curl& c) { c.header("X\tY", "v"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = kHeaderReason},
    {.name = "SemicolonInName",
     .configure = [](Curl& c) { c.header("X;", "v"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = kHeaderReason},
    {.name = "NonAsciiName",
     .configure =
         [](Curl& c) {
           c.header(
               "Gr\xC3\xB6\xC3\x9F"
               "e",
               "v");
         },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = kHeaderReason},
    {.name = "BadLineInMapForm",
     .configure =
         [](Curl& c) {
           c.header({{"A", "1"}, {"B", "2\r\nC: 3"}});
         },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = kHeaderReason},
    {.name = "BadLineAmongGoodOnes",
     .configure = [](Curl& c) { c.header("A", "1").header("B", "\n").header("C", "3"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = kHeaderReason},
    {.name = "CrLfInUserAgent",
     .configure = [](Curl& c) { c.useragent("ua\r\nX-Other: 1"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "User-Agent"},
    {.name = "ZeroByteInUserAgent",
     .configure = [](Curl& c) { c.useragent("u\0a"s); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "User-Agent"},
    {.name = "ZeroByteInCaFile",
     .configure = [](Curl& c) { c.cainfo("/etc/ssl/certs/ca-certificates.crt\0.x"s); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "CA file"},
    // A proxy URL or no-proxy list cut short or split would send the request elsewhere.
    {.name = "CrLfInProxy",
     .configure = [](Curl& c) { c.proxy("http://127.0.0.1:9\r\nX-Other: 1"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "proxy URL"},
    {.name = "ZeroByteInProxy",
     .configure = [](Curl& c) { c.proxy("http://127.0.0.1:9\0.x"s); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "proxy URL"},
    {.name = "ProxyPasswordDecodesToZeroByte",
     .configure = [](Curl& c) { c.proxy("http://user:pa%00ss@127.0.0.1:9"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "proxy URL"},
    {.name = "ProxyUserDecodesToCrLf",
     .configure = [](Curl& c) { c.proxy("http://u%0D%0AX-Other:%201@127.0.0.1:9"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "proxy URL"},
    {.name = "ProxyPasswordDecodesToLf",
     .configure = [](Curl& c) { c.proxy("http://user:p%0Ass@127.0.0.1:9"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "proxy URL"},
    {.name = "LfInNoproxy",
     .configure = [](Curl& c) { c.noproxy("127.0.0.1\nexample.org"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "no-proxy list"},
    {.name = "ZeroByteInNoproxy",
     .configure = [](Curl& c) { c.noproxy("example.org\0,127.0.0.1"s); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "no-proxy list"},
    {.name = "ZeroByteInUrl",
     .url = [](const test::LoopbackServer& s) { return s.url("/a") + "\0/b"s; },
     .curlStatus = CURLE_URL_MALFORMAT,
     .reason = "URL"},
    {.name = "FileScheme",
     .url = [](const test::LoopbackServer&) { return "file:///etc/hostname"s; },
     .curlStatus = CURLE_UNSUPPORTED_PROTOCOL,
     .reason = "file"},
    {.name = "FtpScheme",
     .url = [](const test::LoopbackServer& s) { return "ftp://" + s.hostPort() + "/"; },
     .curlStatus = CURLE_UNSUPPORTED_PROTOCOL,
     .reason = "ftp"},
    {.name = "DictScheme",
     .url = [](const test::LoopbackServer& s) { return "dict://" + s.hostPort() + "/d:word"; },
     .curlStatus = CURLE_UNSUPPORTED_PROTOCOL,
     .reason = "dict"},
    {.name = "GopherScheme",
     .url = [](const test::LoopbackServer& s) { return "gopher://" + s.hostPort() + "/"; },
     .curlStatus = CURLE_UNSUPPORTED_PROTOCOL,
     .reason = "gopher"},
    // Options libcurl itself refuses: sent anyway, the request would go out without them.
    // A request head over libcurl's limit (1 MiB; 128 KiB before libcurl 7.76), which libcurl
    // would fail with 27 "Out of memory" whatever memory is free.
    {.name = "HeadLimitByHeaderValue",
     .configure = [](Curl& c) { c.header("X-Big", std::string(std::size_t{1024} * 1024, 'v')); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "request head would exceed libcurl's limit"},
    {.name = "HeadLimitByUserAgent",
     .configure = [](Curl& c) { c.useragent(std::string(std::size_t{1024} * 1024, 'u')); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "request head would exceed libcurl's limit"},
    {.name = "HeadLimitByUrl",
     .url =
         [](const test::LoopbackServer& s) {
           return s.url("/") + std::string(std::size_t{1024} * 1024, 'p');
         },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "request head would exceed libcurl's limit"},
    {.name = "OverLongUserAgent",
     .configure = [](Curl& c) { c.useragent(kOverLong); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "request head would exceed libcurl's limit"},
    {.name = "OverLongUrl",
     .url = [](const test::LoopbackServer& s) { return s.url("/") + kOverLong; },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "request head would exceed libcurl's limit"},
    // libcurl takes a proxy URL of any scheme and then fails every request with 7.
    {.name = "ProxyOfAnotherScheme",
     .configure = [](Curl& c) { c.proxy("ftp://127.0.0.1:9"); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "proxy URL's scheme"},
    {.name = "OverLongCaFile",
     .configure = [](Curl& c) { c.cainfo("/" + kOverLong); },
     .curlStatus = CURLE_BAD_FUNCTION_ARGUMENT,
     .reason = "libcurl refused CURLOPT_CAINFO: "},
    {.name = "UnknownHttpVersion",
     .configure = [](Curl& c) { c.httpv(static_cast<http_version>(1000)); },
     .curlStatus = CURLE_UNSUPPORTED_PROTOCOL,
     .reason = "libcurl refused CURLOPT_HTTP_VERSION: "},
};

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, NothingSentResultsKept) {
  const Refusal& row = GetParam();
  const std::string ok = "HTTP/1.1 200 OK\r\nX-Seen: 1\r\nContent-Length: 2\r\n\r\nok";
  test::LoopbackServer server(ok);
  Curl curl;
  ASSERT_EQ(curl.get(server.url("/before")), "ok");
  const auto headersBefore = curl.responseHeaders;

  row.configure(curl);
  EXPECT_EQ(curl.get(row.url(server)), "");
  EXPECT_EQ(curl.curlStatus, row.curlStatus);
  EXPECT_NE(curl.errorText.find(row.reason), std::string::npos) << curl.errorText;
  EXPECT_EQ(curl.httpStatus, 200);
  EXPECT_EQ(curl.responseHeaders, headersBefore);
  EXPECT_TRUE(curl.lastHeaders.empty());

  // The server saw only the request before; the client recovers once the bad input is gone.
  curl.clearheader().clearuseragent().cainfo("").httpv(http_version::none).proxy("").noproxy("");
  EXPECT_EQ(curl.get(server.url("/after")), "ok");
  EXPECT_EQ(curl.curlStatus, CURLE_OK);
  EXPECT_EQ(curl.errorText, "");
  ASSERT_TRUE(server.waitServed(2));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("GET /before ", 0), 0u);
  EXPECT_EQ(requests[1].rfind("GET /after ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Get, RefusalTest, ::testing::ValuesIn(kRefusals), test::rowName);

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// Without HTTP/3 in libcurl, an HTTP/3-only request must fail rather than go out over HTTP/2.
TEST(Refusal, HttpThreeOnlyWithoutHttpThree) {
  if ((curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP3) != 0) {
    GTEST_SKIP() << "this libcurl has HTTP/3";
  }
  test::LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Curl curl;
  for (const http_version version : {http_version::http3, http_version::http3_only}) {
    EXPECT_EQ(curl.httpv(version).get(server.url()), "");
#if CURL_AT_LEAST_VERSION(7, 88, 0)
    EXPECT_EQ(curl.curlStatus, CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_NE(curl.errorText.find("CURLOPT_HTTP_VERSION"), std::string::npos) << curl.errorText;
#else
    // libcurl 7.74 takes `http3` and fails the transfer before connecting (3, "HTTP/3 requested
    // for non-HTTPS URL"); it refuses `http3_only`, which it does not know, with 1.
    EXPECT_NE(curl.curlStatus, CURLE_OK);
#endif
  }
  EXPECT_EQ(server.accepted(), 0u);
}

// A kept handle is left without any option of the refused request and serves the next one.
TEST(Refusal, KeptConnectionServesTheRequestAfterARefusedOne) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  test::LoopbackServer server({{test::send(reply), test::next(), test::send(reply)}});
  Curl curl;
  curl.keepalive();
  EXPECT_EQ(curl.get(server.url()), "ok");
  EXPECT_EQ(curl.useragent(kOverLong).get(server.url()), "");
  EXPECT_EQ(curl.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl.clearuseragent().get(server.url()), "ok");
  EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  EXPECT_EQ(server.accepted(), 1u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].find("User-Agent"), std::string::npos);
}

}  // namespace
}  // namespace vorlek
