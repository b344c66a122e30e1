// SPDX-License-Identifier: MIT
// Requests the client refuses to send: each row must leave the server untouched, come back with
// its code and a reason, and keep the results of the request before it.
#include <gtest/gtest.h>

#include <functional>
#include <vorlek/curl.hpp>

#include "loopback_server.hpp"

namespace vorlek {
namespace {

using namespace std::string_literals;

struct Refusal {
  const char* name;
  std::function<void(Curl&)> configure;
  std::function<std::string(const test::LoopbackServer&)> url;
  std::int32_t curlStatus;
};

void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

std::string plainUrl(const test::LoopbackServer& server) { return server.url("/"); }
void noConfiguration(Curl&) {}

const Refusal kRefusals[] = {
    {"CrLfInValue", [](Curl& c) { c.header("API", "tok\r\nX-Other: 1"); }, plainUrl,
     CURLE_BAD_FUNCTION_ARGUMENT},
    {"LoneLfInValue", [](Curl& c) { c.header("API", "tok\nX-Other: 1"); }, plainUrl,
     CURLE_BAD_FUNCTION_ARGUMENT},
    {"LoneCrInName", [](Curl& c) { c.header("X\rY", "v"); }, plainUrl, CURLE_BAD_FUNCTION_ARGUMENT},
    {"ZeroByteInValue", [](Curl& c) { c.header("API", "to\0ken"s); }, plainUrl,
     CURLE_BAD_FUNCTION_ARGUMENT},
    {"ZeroByteInName", [](Curl& c) { c.header("A\0PI"s, "token"); }, plainUrl,
     CURLE_BAD_FUNCTION_ARGUMENT},
    {"BadLineInMapForm",
     [](Curl& c) {
       c.header({{"A", "1"}, {"B", "2\r\nC: 3"}});
     },
     plainUrl, CURLE_BAD_FUNCTION_ARGUMENT},
    {"BadLineAmongGoodOnes", [](Curl& c) { c.header("A", "1").header("B", "\n").header("C", "3"); },
     plainUrl, CURLE_BAD_FUNCTION_ARGUMENT},
    {"CrLfInUserAgent", [](Curl& c) { c.useragent("ua\r\nX-Other: 1"); }, plainUrl,
     CURLE_BAD_FUNCTION_ARGUMENT},
    {"ZeroByteInUserAgent", [](Curl& c) { c.useragent("u\0a"s); }, plainUrl,
     CURLE_BAD_FUNCTION_ARGUMENT},
    {"ZeroByteInCaFile", [](Curl& c) { c.cainfo("/etc/ssl/certs/ca-certificates.crt\0.x"s); },
     plainUrl, CURLE_BAD_FUNCTION_ARGUMENT},
    {"ZeroByteInUrl", noConfiguration,
     [](const test::LoopbackServer& s) { return s.url("/a") + "\0/b"s; }, CURLE_URL_MALFORMAT},
    {"FileScheme", noConfiguration,
     [](const test::LoopbackServer&) { return "file:///etc/hostname"s; },
     CURLE_UNSUPPORTED_PROTOCOL},
    {"FtpScheme", noConfiguration,
     [](const test::LoopbackServer& s) { return "ftp://" + s.hostPort() + "/"; },
     CURLE_UNSUPPORTED_PROTOCOL},
    {"DictScheme", noConfiguration,
     [](const test::LoopbackServer& s) { return "dict://" + s.hostPort() + "/d:word"; },
     CURLE_UNSUPPORTED_PROTOCOL},
    {"GopherScheme", noConfiguration,
     [](const test::LoopbackServer& s) { return "gopher://" + s.hostPort() + "/"; },
     CURLE_UNSUPPORTED_PROTOCOL},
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
  EXPECT_FALSE(curl.errorText.empty());
  EXPECT_EQ(curl.httpStatus, 200);
  EXPECT_EQ(curl.responseHeaders, headersBefore);

  // The server saw only the request before; the client recovers once the bad input is gone.
  curl.clearheader().clearuseragent().cainfo("");
  EXPECT_EQ(curl.get(server.url("/after")), "ok");
  EXPECT_EQ(curl.curlStatus, CURLE_OK);
  EXPECT_EQ(curl.errorText, "");
  ASSERT_TRUE(server.waitServed(2));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("GET /before ", 0), 0u);
  EXPECT_EQ(requests[1].rfind("GET /after ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Get, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlek
