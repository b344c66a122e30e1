// SPDX-License-Identifier: MIT
// How a proxy URL is taken apart before libcurl sees it, many spellings cheaply: the credentials
// leave the URL percent-decoded, and CR, LF or a zero byte, raw or decoded, marks it unsafe. And
// which environments name an HTTPS proxy for an https URL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy.hpp"
#include "rows.hpp"

namespace vorlek {
namespace {

using namespace std::string_literals;
using test::PrintTo;

struct ProxyUrl {
  const char* name;
  std::string given;
  std::string url;  // what libcurl gets
  std::string user = "";
  std::string password = "";
  bool login = false;
  bool unsafe = false;
  bool usableScheme = true;
};

const ProxyUrl kProxyUrls[] = {
    {.name = "NoCredentials", .given = "http://proxy:3128", .url = "http://proxy:3128"},
    {.name = "NoCredentialsWithPath", .given = "http://proxy:3128/", .url = "http://proxy:3128/"},
    {.name = "UserAndPassword",
     .given = "http://alice:s3cret@proxy:3128",
     .url = "http://proxy:3128",
     .user = "alice",
     .password = "s3cret",
     .login = true},
    {.name = "UserAlone",
     .given = "http://alice@proxy:3128",
     .url = "http://proxy:3128",
     .user = "alice",
     .login = true},
    {.name = "EmptyUser",
     .given = "http://:s3cret@proxy:3128",
     .url = "http://proxy:3128",
     .password = "s3cret",
     .login = true},
    {.name = "EmptyUserAndPassword",
     .given = "http://:@proxy:3128",
     .url = "http://proxy:3128",
     .login = true},
    {.name = "PercentDecoded",
     .given = "http://al%69ce:p%40ss%3aw%3Ard@proxy:3128/",
     .url = "http://proxy:3128/",
     .user = "alice",
     .password = "p@ss:w:rd",
     .login = true},
    {.name = "RawAtInPassword",
     .given = "http://alice:p@ss@proxy:3128",
     .url = "http://proxy:3128",
     .user = "alice",
     .password = "p@ss",
     .login = true},
    {.name = "RawColonInPassword",
     .given = "http://alice:a:b@proxy:3128",
     .url = "http://proxy:3128",
     .user = "alice",
     .password = "a:b",
     .login = true},
    {.name = "AtInPathIsNoLogin", .given = "http://proxy:3128/a@b", .url = "http://proxy:3128/a@b"},
    {.name = "AtInQueryIsNoLogin", .given = "http://proxy?a@b", .url = "http://proxy?a@b"},
    {.name = "AtInFragmentIsNoLogin", .given = "http://proxy#a@b", .url = "http://proxy#a@b"},
    {.name = "NoScheme",
     .given = "alice:s3cret@proxy:3128",
     .url = "proxy:3128",
     .user = "alice",
     .password = "s3cret",
     .login = true},
    {.name = "NoSchemeNoCredentials", .given = "proxy:3128", .url = "proxy:3128"},
    {.name = "OtherSchemeKept",
     .given = "socks5h://alice:s3cret@proxy:1080",
     .url = "socks5h://proxy:1080",
     .user = "alice",
     .password = "s3cret",
     .login = true},
    {.name = "Ipv6Host",
     .given = "http://alice:s3cret@[::1]:3128",
     .url = "http://[::1]:3128",
     .user = "alice",
     .password = "s3cret",
     .login = true},
    {.name = "Ipv6HostNoCredentials", .given = "http://[::1]:3128", .url = "http://[::1]:3128"},
    // libcurl would take these and fail every request with 7.
    {.name = "FtpScheme",
     .given = "ftp://proxy:21",
     .url = "ftp://proxy:21",
     .usableScheme = false},
    {.name = "UnknownScheme",
     .given = "gopher://alice:x@proxy:70",
     .url = "gopher://proxy:70",
     .user = "alice",
     .password = "x",
     .login = true,
     .usableScheme = false},
    {.name = "SchemeCaseIgnored", .given = "HTTPS://proxy:443", .url = "HTTPS://proxy:443"},
    // As libcurl decodes them: a '%' without two hex digits after it stays as it is.
    {.name = "PercentWithoutHexStays",
     .given = "http://a%zz:b%4@proxy",
     .url = "http://proxy",
     .user = "a%zz",
     .password = "b%4",
     .login = true},
    {.name = "PercentAtTheEndStays",
     .given = "http://a%:b%@proxy",
     .url = "http://proxy",
     .user = "a%",
     .password = "b%",
     .login = true},
    {.name = "PercentBeforeAnEscape",
     .given = "http://a%%41:%4%41@proxy",
     .url = "http://proxy",
     .user = "a%A",
     .password = "%4A",
     .login = true},
    {.name = "DecodedSpaceIsSafe",
     .given = "http://a%20b:c%09d@proxy",
     .url = "http://proxy",
     .user = "a b",
     .password = "c\td",
     .login = true},
    {.name = "RawCrLf",
     .given = "http://proxy\r\nX: y",
     .url = "http://proxy\r\nX: y",
     .unsafe = true},
    {.name = "RawZero", .given = "http://pro\0xy"s, .url = "http://pro\0xy"s, .unsafe = true},
    {.name = "RawLfInCredentials",
     .given = "http://al\nice:pw@proxy",
     .url = "http://proxy",
     .user = "al\nice",
     .password = "pw",
     .login = true,
     .unsafe = true},
    {.name = "DecodedCrLfInPassword",
     .given = "http://alice:p%0D%0Aw@proxy",
     .url = "http://proxy",
     .user = "alice",
     .password = "p\r\nw",
     .login = true,
     .unsafe = true},
    {.name = "DecodedLfInUser",
     .given = "http://al%0aice:pw@proxy",
     .url = "http://proxy",
     .user = "al\nice",
     .password = "pw",
     .login = true,
     .unsafe = true},
    {.name = "DecodedZeroInPassword",
     .given = "http://alice:%00@proxy",
     .url = "http://proxy",
     .user = "alice",
     .password = "\0"s,
     .login = true,
     .unsafe = true},
};

class ProxyUrlTest : public ::testing::TestWithParam<ProxyUrl> {};

TEST_P(ProxyUrlTest, CredentialsLeaveTheUrl) {
  const ProxyUrl& row = GetParam();
  const detail::ProxyChoice choice = detail::parseProxy(row.given);
  EXPECT_EQ(choice.url, row.url);
  EXPECT_EQ(choice.user, row.user);
  EXPECT_EQ(choice.password, row.password);
  EXPECT_EQ(choice.login, row.login);
  EXPECT_EQ(choice.unsafe, row.unsafe);
  EXPECT_EQ(choice.usableScheme, row.usableScheme);
}

INSTANTIATE_TEST_SUITE_P(Internals, ProxyUrlTest, ::testing::ValuesIn(kProxyUrls), test::rowName);

// Whether a request to an https URL may go through an HTTPS proxy libcurl finds in the
// environment, so that the cached trust store must not be handed to its TLS context.
struct ProxyEnvironment {
  const char* name;
  std::vector<std::pair<const char*, const char*>> variables;
  bool mayUseHttpsProxy;
};

const ProxyEnvironment kEnvironments[] = {
    {.name = "None", .variables = {}, .mayUseHttpsProxy = false},
    {.name = "HttpsProxy", .variables = {{"https_proxy", "https://p:1"}}, .mayUseHttpsProxy = true},
    {.name = "UpperCaseName",
     .variables = {{"HTTPS_PROXY", "https://p"}},
     .mayUseHttpsProxy = true},
    {.name = "AllProxy", .variables = {{"all_proxy", "https://p"}}, .mayUseHttpsProxy = true},
    {.name = "UpperCaseAllProxy",
     .variables = {{"ALL_PROXY", "https://p"}},
     .mayUseHttpsProxy = true},
    {.name = "PlainHttpProxy",
     .variables = {{"https_proxy", "http://p"}},
     .mayUseHttpsProxy = false},
    {.name = "HttpUrlsProxyIsNotRead",
     .variables = {{"http_proxy", "https://p"}},
     .mayUseHttpsProxy = false},
    {.name = "LongerName",
     .variables = {{"https_proxy_x", "https://p"}},
     .mayUseHttpsProxy = false},
    {.name = "ShorterName", .variables = {{"https_prox", "https://p"}}, .mayUseHttpsProxy = false},
    {.name = "OneOfTwo",
     .variables = {{"all_proxy", "http://p"}, {"HTTPS_PROXY", "https://p"}},
     .mayUseHttpsProxy = true},
};

class ProxyEnvironmentTest : public ::testing::TestWithParam<ProxyEnvironment> {};

TEST_P(ProxyEnvironmentTest, HttpsProxyFound) {
  const char* const names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",    "ALL_PROXY",
                               "http_proxy",  "https_prox",  "https_proxy_x"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : names) {
    if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
    ::unsetenv(name);
  }
  for (const auto& [name, value] : GetParam().variables) ::setenv(name, value, 1);
  EXPECT_EQ(detail::mayUseHttpsProxy(std::nullopt), GetParam().mayUseHttpsProxy);
  for (const char* name : names) ::unsetenv(name);
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(Internals, ProxyEnvironmentTest, ::testing::ValuesIn(kEnvironments),
                         test::rowName);

}  // namespace
}  // namespace vorlek
