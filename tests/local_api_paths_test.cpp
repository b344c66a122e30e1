// SPDX-License-Identifier: MIT
// What the local API service serves for the new controls, through the library: every user record
// with an ETag of its own and a 304 for that user alone, nginx's gzip decoded by compressed() over
// HTTP/1.1 and HTTP/2, and a body slow enough for the stall limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vorlek/curl.hpp>

#include "local_api.hpp"

namespace vorlek {
namespace {

using test::LocalApi;

// The files the service serves live beside /big.bin.
std::string servedFile(const LocalApi& api, const std::string& name) {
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
  ASSERT_EQ(document.size(), 1024u * 1024);
  const std::string compressedSize = std::to_string(servedFile(api, "big.json.gz").size());
  for (const bool keepalive : {false, true}) {
    for (const char* path : {"/big.json", "/big-static.json"}) {
      SCOPED_TRACE(std::string(path) + (keepalive ? " kept" : ""));
      Curl curl;
      if (keepalive) curl.keepalive();
      curl.cainfo(api.caFile).httpv(GetParam().version).compressed();
      const std::string url = "https://" + api.*GetParam().hostPort + path;
      for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(curl.get(url) == document) << "not the file, byte for byte";
        EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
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
  EXPECT_LT(body.size(), 1000u);
  const std::vector<Response> responses = curl.getall({url});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].curlStatus, CURLE_OPERATION_TIMEDOUT) << responses[0].errorText;
}

INSTANTIATE_TEST_SUITE_P(LocalApiPaths, ServicePortTest, ::testing::ValuesIn(kPorts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlek
