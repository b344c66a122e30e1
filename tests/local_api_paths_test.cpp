// SPDX-License-Identifier: MIT
// What the local API service serves for the new controls, through the library: every user record
// with an ETag of its own and a 304 for that user alone, nginx's gzip decoded by compressed() over
// HTTP/1.1 and HTTP/2, a body slow enough for the stall limit, and the answers to try again after.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <vorlek/curl.hpp>

#include "local_api.hpp"

namespace vorlek {
namespace {

using test::LocalApi;

// The files the service serves live beside /big.bin.
std::string servedFile(const LocalApi& api, const std::string& name) {
  // Keeps the folder with its slash: "/srv/big.bin" and "big.json" give "/srv/big.json". A file
  // that cannot be read comes back as an empty string, not as an error.
  return test::readFile(api.bigFile.substr(0, api.bigFile.rfind('/') + 1) + name);
}

std::string record(int id) {
  return "{\"id\":" + std::to_string(id) + ",\"name\":\"User " + std::to_string(id) +
         "\",\"email\":\"user" + std::to_string(id) + "@vorlek.test\",\"role\":\"" +
         (id % 10 == 0 ? "admin" : "member") + "\"}";
}

TEST(LocalApiPaths, EveryUserWithItsValidators) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  Curl curl;
  curl.cainfo(api.caFile).header("API", api.token).httpv(http_version::http2);
  std::vector<std::string> urls;
  for (int id = 1; id <= 1000; ++id) {
    urls.push_back("https://" + api.tls + "/api/users/" + std::to_string(id));
  }
  urls.push_back("https://" + api.tls + "/api/users/1001");
  const std::vector<Response> responses = curl.getall(urls);
  ASSERT_EQ(responses.size(), 1001u);
  std::set<std::string> etags;
  for (int id = 1; id <= 1000; ++id) {
    const Response& response = responses[static_cast<size_t>(id - 1)];
    ASSERT_EQ(response.curlStatus, CURLE_OK) << id << ": " << response.errorText;
    ASSERT_EQ(response.httpStatus, 200) << id;
    if (id == 2) {
      EXPECT_EQ(response.body, test::kUserJson);  // the demo's record, as it always was
      continue;
    }
    EXPECT_EQ(response.body, record(id));
    const auto has = [&](const char* name) {
      return std::any_of(response.headers.begin(), response.headers.end(),
                         [&](const auto& line) { return line.first == name; });
    };
    EXPECT_TRUE(has("last-modified")) << id;
    const std::optional<std::string> etag = response.header("ETag");
    ASSERT_TRUE(etag.has_value()) << id;
    EXPECT_TRUE(etags.insert(*etag).second) << id << " shares its ETag " << *etag;
  }
  EXPECT_EQ(responses[1000].httpStatus, 404);
  EXPECT_EQ(responses[1000].body, "{\"error\":\"not found\"}");
}

TEST(LocalApiPaths, TokenRequiredAndEtagAnswersNotModifiedForItsUserAlone) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const std::string url = "http://" + api.plain + "/api/users/5";
  Curl anonymous;
  EXPECT_EQ(anonymous.get(url), test::kUnauthorizedJson);
  EXPECT_EQ(anonymous.httpStatus, 401);

  Curl curl;
  curl.header("API", api.token);
  EXPECT_EQ(curl.get(url), record(5));
  const std::optional<std::string> etag = curl.lastHeader("ETag");
  ASSERT_TRUE(etag.has_value());
  // Users 5 and 6 have records of one length, which alone once gave them one ETag.
  const struct {
    int id;
    std::int64_t status;
    std::string body;
  } rows[] = {{5, 304, ""}, {6, 200, record(6)}};
  for (const auto& row : rows) {
    Curl revalidating;
    revalidating.header("API", api.token).header("If-None-Match", *etag);
    EXPECT_EQ(revalidating.get("http://" + api.plain + "/api/users/" + std::to_string(row.id)),
              row.body);
    EXPECT_EQ(revalidating.httpStatus, row.status) << "user " << row.id;
    EXPECT_EQ(revalidating.lastHeader("ETag") == etag, row.id == 5) << "user " << row.id;
  }
}

struct Port {
  const char* name;
  std::string LocalApi::*hostPort;
  http_version version;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const Port& row, std::ostream* out) { *out << row.name; }

const Port kPorts[] = {
    {"Http11", &LocalApi::tlsH1, http_version::http1_1},
    {"Http2", &LocalApi::tls, http_version::http2},
};

class ServicePortTest : public ::testing::TestWithParam<Port> {};

// nginx compresses /big.json as it sends, without a length, and serves /big-static.json compressed
// ahead, with the compressed size as its length: both bodies are the file, byte for byte.
TEST_P(ServicePortTest, CompressedDecodesNginxGzip) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const std::string document = servedFile(api, "big.json");
  // An unreadable file would be an empty document, which an empty response would match; the size
  // check rules that out.
  ASSERT_EQ(document.size(), 1024u * 1024);
  const std::string compressedSize = std::to_string(servedFile(api, "big.json.gz").size());
  for (const bool keepalive : {false, true}) {
    for (const char* path : {"/big.json", "/big-static.json"}) {
      SCOPED_TRACE(std::string(path) + (keepalive ? " kept" : ""));
      // A new object for each path and mode, so no connection or setting carries over from the
      // previous round.
      Curl curl;
      if (keepalive) curl.keepalive();
      curl.cainfo(api.caFile).httpv(GetParam().version).compressed();
      const std::string url = "https://" + api.*GetParam().hostPort + path;
      // The second pass decodes again on the same object, with keepalive possibly on the same
      // connection.
      for (int i = 0; i < 2; ++i) {
        // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both megabyte strings on a
        // failure.
        EXPECT_TRUE(curl.get(url) == document) << "not the file, byte for byte";
        EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
        // The headers stay as the server sent them although the body is decoded, so the length
        // below is that of the gzip file, not of the body.
        EXPECT_EQ(curl.lastHeader("Content-Encoding"), "gzip");
        if (std::string(path) == "/big-static.json") {
          EXPECT_EQ(curl.lastHeader("Content-Length"), compressedSize);
        }
      }
      const std::vector<Response> responses = curl.getall({url, url});
      for (const Response& response : responses) {
        EXPECT_EQ(response.curlStatus, CURLE_OK) << response.errorText;
        EXPECT_TRUE(response.body == document) << "not the file, byte for byte";
      }
    }
  }
}

// 100 bytes a second against a limit of 1,000 for a second.
TEST_P(ServicePortTest, StallLimitOnTheSlowBody) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const std::string url = "https://" + api.*GetParam().hostPort + "/slow.json";
  Curl curl;
  curl.cainfo(api.caFile).httpv(GetParam().version).lowspeed(1000, 1);
  const std::string body = curl.get(url);
  EXPECT_EQ(curl.curlStatus, CURLE_OPERATION_TIMEDOUT) << curl.errorText;
  // At 100 bytes a second, 1,000 bytes would take about ten seconds; a shorter body shows that the
  // limit cut the transfer early.
  EXPECT_LT(body.size(), 1000u);
  const std::vector<Response> responses = curl.getall({url});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].curlStatus, CURLE_OPERATION_TIMEDOUT) << responses[0].errorText;
}

// The suffix becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores, so row names must keep to these and be unique.
INSTANTIATE_TEST_SUITE_P(LocalApiPaths, ServicePortTest, ::testing::ValuesIn(kPorts),
                         [](const auto& info) { return std::string(info.param.name); });

// One way to the service.
struct Route {
  const char* name;
  const char* scheme;
  std::string LocalApi::*hostPort;
  http_version version;
};

const Route kPlain{"plain", "http", &LocalApi::plain, http_version::http1_1};
const Route kTls{"TLS, HTTP/2", "https", &LocalApi::tls, http_version::http2};
const Route kTlsH1{"TLS, HTTP/1.1", "https", &LocalApi::tlsH1, http_version::http1_1};
const Route kH3{"HTTP/3", "https", &LocalApi::h3, http_version::http3_only};

bool http3Served(const LocalApi& api) {
  return !api.h3.empty() && (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP3);
}

// A new connection for each request, so that what is counted is the key, not the connection.
std::string getOnce(Curl& curl, const LocalApi& api, const Route& route, const std::string& path) {
  std::string body = curl.cainfo(api.caFile)
                         .httpv(route.version)
                         .get(std::string(route.scheme) + "://" + api.*route.hostPort + path);
  EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  return body;
}

// Keys of their own in each run: a service started by hand outlives a run of the tests.
std::string key(const std::string& name) {
  static const std::string run = std::to_string(std::random_device{}());
  return name + "-" + run;
}

struct Flaky {
  int fails;
  const char* key;  // nullptr: none
  std::int64_t status;
};

// Three keys at once on /flaky/2, and /flaky/3 with a key that /flaky/2 has used up.
const Flaky kFlaky[] = {{2, "a", 503},     {2, "a", 503}, {2, "b", 503}, {2, "a", 200},
                        {2, "a", 200},     {3, "a", 503}, {2, "b", 503}, {2, "b", 200},
                        {0, nullptr, 200}, {0, "c", 200}, {2, "c", 503}};

void expectFlaky(const Curl& curl, const std::string& body, const std::string& key, int fails,
                 std::int64_t status) {
  EXPECT_EQ(curl.httpStatus, status);
  if (status == 503) {
    EXPECT_EQ(curl.lastHeader("Retry-After"), "1");
  } else {
    EXPECT_EQ(curl.lastHeader("Retry-After"), std::nullopt);
    EXPECT_EQ(body, "{\"key\":\"" + key + "\",\"failed\":" + std::to_string(fails) + "}");
  }
}

TEST(LocalApiPaths, FlakyFailsItsCountPerKeyThenAnswers) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  for (const Route* route : {&kPlain, &kTls}) {
    for (const Flaky& row : kFlaky) {
      const std::string rowKey = row.key ? key(route->scheme + std::string(row.key)) : "";
      const std::string path =
          "/flaky/" + std::to_string(row.fails) + (row.key ? "?key=" + rowKey : "");
      SCOPED_TRACE(std::string(route->name) + " " + path);
      Curl curl;
      const std::string body = getOnce(curl, api, *route, path);
      expectFlaky(curl, body, rowKey, row.fails, row.status);
    }
  }
  // One key through every port and HTTP version in turn.
  std::vector<const Route*> routes = {&kTls, &kTlsH1, &kPlain};
  if (http3Served(api)) routes.push_back(&kH3);
  const std::string shared = key("shared");
  for (size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(routes[i]->name);
    Curl curl;
    const std::string body = getOnce(curl, api, *routes[i], "/flaky/2?key=" + shared);
    expectFlaky(curl, body, shared, 2, i < 2 ? 503 : 200);
  }
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") in seconds since 1970, or nothing for any
// other text, a weekday that is not the date's included.
std::optional<std::int64_t> imfFixdate(const std::string& text) {
  static const std::regex form(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), ([0-9]{2}) ([A-Z][a-z]{2}) ([0-9]{4}) "
      "([0-9]{2}):([0-9]{2}):([0-9]{2}) GMT");
  static const std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const std::array<const char*, 7> weekdays = {"Thu", "Fri", "Sat", "Sun",
                                                      "Mon", "Tue", "Wed"};
  std::smatch part;
  if (!std::regex_match(text, part, form)) return std::nullopt;
  const auto month = std::find(months.begin(), months.end(), part[3].str());
  if (month == months.end()) return std::nullopt;
  const auto number = [&](size_t i) { return std::int64_t{std::stoi(part[i].str())}; };
  // Days from 1970-01-01 to the date in the proleptic Gregorian calendar, from March-based years.
  const std::int64_t m = month - months.begin() + 1;
  const std::int64_t y = number(4) - (m <= 2 ? 1 : 0);
  const std::int64_t era = y / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + number(2) - 1;
  const std::int64_t days =
      era * 146097 + yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear - 719468;
  if (days < 0 || part[1].str() != weekdays[static_cast<size_t>(days % 7)]) return std::nullopt;
  return days * 86400 + number(5) * 3600 + number(6) * 60 + number(7);
}

// The service's Date and Retry-After come from one moment: their difference is exact whatever the
// load, unlike either against this machine's clock.
TEST(LocalApiPaths, LimitedRetryAfterIsAnHttpDateAheadOfItsDate) {
  ASSERT_EQ(imfFixdate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  ASSERT_EQ(imfFixdate("Mon, 06 Nov 1994 08:49:37 GMT"), std::nullopt);
  ASSERT_EQ(imfFixdate("Thu, 29 Feb 2024 00:00:00 GMT"), 1709164800);
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  std::vector<const Route*> routes = {&kPlain, &kTls, &kTlsH1};
  if (http3Served(api)) routes.push_back(&kH3);
  for (const Route* route : routes) {
    SCOPED_TRACE(route->name);
    Curl curl;
    getOnce(curl, api, *route, "/limited");
    EXPECT_EQ(curl.httpStatus, 429);
    const std::optional<std::string> date = curl.lastHeader("Date");
    const std::optional<std::string> retryAfter = curl.lastHeader("Retry-After");
    ASSERT_TRUE(date && retryAfter);
    const std::optional<std::int64_t> now = imfFixdate(*date);
    const std::optional<std::int64_t> then = imfFixdate(*retryAfter);
    ASSERT_TRUE(now) << "Date: " << *date;
    ASSERT_TRUE(then) << "Retry-After: " << *retryAfter;
    EXPECT_GE(*then - *now, 1) << *date << " / " << *retryAfter;
    EXPECT_LE(*then - *now, 3) << *date << " / " << *retryAfter;
  }
}

}  // namespace
}  // namespace vorlek
