// SPDX-License-Identifier: MIT
// HTTP/2 with prior knowledge over plain http, against Debian's nghttpd: kept connections and
// batches give what a loop of `get` on new connections gives. libcurl 7.87 to 7.88 fails every
// request but the first on such a connection with 16, so there each request opens its own; a
// sound libcurl reuses it as usual.
#include <gtest/gtest.h>

#include <functional>
#include <vorlek/curl.hpp>

#include "nghttpd.hpp"
#include "via.hpp"

namespace vorlek {
namespace {

bool reuseBroken() {
  const unsigned number = curl_version_info(CURLVERSION_NOW)->version_num;
  return number >= CURL_VERSION_BITS(7, 87, 0) && number < CURL_VERSION_BITS(8, 0, 0);
}

struct Outcome {
  std::int32_t curlStatus;
  std::int64_t httpStatus;
  std::string body;
  bool operator==(const Outcome& other) const {
    return curlStatus == other.curlStatus && httpStatus == other.httpStatus && body == other.body;
  }
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << outcome.curlStatus << "/" << outcome.httpStatus << " " << outcome.body.size() << " bytes";
}

struct Reuse {
  const char* name;
  // The outcome of each of `urls` on `curl`, configured for prior knowledge.
  std::function<std::vector<Outcome>(Curl& curl, const std::vector<std::string>& urls)> run;
  std::size_t requests;
  std::size_t soundConnections;  // when libcurl reuses as usual
};

void PrintTo(const Reuse& row, std::ostream* out) { *out << row.name; }

std::vector<Outcome> outcomes(const std::vector<Response>& responses) {
  std::vector<Outcome> outcomes;
  for (const Response& response : responses) {
    outcomes.push_back({response.curlStatus, response.httpStatus, response.body});
  }
  return outcomes;
}

std::vector<Outcome> viaGets(Curl& curl, const std::vector<std::string>& urls) {
  return outcomes(test::viaGets(curl, urls));
}

std::vector<Outcome> viaGetall(Curl& curl, const std::vector<std::string>& urls) {
  return outcomes(curl.getall(urls));
}

const Reuse kReuses[] = {
    {"KeptGets", [](Curl& curl, const auto& urls) { return viaGets(curl.keepalive(), urls); }, 3,
     1},
    {"Batch", viaGetall, 50, 1},
    {"KeptBatchThenKeptGets",
     [](Curl& curl, const auto& urls) {
       curl.keepalive();
       std::vector<Outcome> outcomes = viaGetall(curl, {urls.begin(), urls.end() - 2});
       for (Outcome& outcome : viaGets(curl, {urls.end() - 2, urls.end()})) {
         outcomes.push_back(std::move(outcome));
       }
       return outcomes;
     },
     20, 1},
    // Each request's connection ends with it, the request a client without keepalive makes.
    {"LoopOfGets", viaGets, 3, 3},
};

class PriorKnowledgeTest : public ::testing::TestWithParam<Reuse> {};

TEST_P(PriorKnowledgeTest, AsALoopOfGetOnNewConnections) {
  const Reuse& row = GetParam();
  std::map<std::string, std::string> files;
  for (std::size_t i = 0; i < row.requests; ++i) {
    files["f" + std::to_string(i)] = "body " + std::to_string(i);
  }
  const test::Nghttpd server(files);
  std::vector<std::string> urls;
  std::vector<Outcome> expected;
  for (const auto& [name, content] : files) {
    urls.push_back(server.url(name));
    expected.push_back({CURLE_OK, 200, content});
  }
  Curl curl;
  curl.httpv(http_version::http2_prior_knowledge).timeout(10'000);
  EXPECT_EQ(row.run(curl, urls), expected);
  EXPECT_EQ(server.connections(), reuseBroken() ? row.requests : row.soundConnections)
      << curl_version();
}

INSTANTIATE_TEST_SUITE_P(CleartextHttp2, PriorKnowledgeTest, ::testing::ValuesIn(kReuses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlek
