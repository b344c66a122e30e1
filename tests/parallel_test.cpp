// SPDX-License-Identifier: MIT
// `parallel(n)`: a batch never runs more than n requests at once nor opens more than n
// connections, counted at an HTTP/1.1 server that holds each request until as many as n wait.
#include <gtest/gtest.h>

#include <vorlek/curl.hpp>

#include "counting_server.hpp"
#include "rows.hpp"

namespace vorlek {
namespace {

struct Limit {
  const char* name;
  std::optional<std::int64_t> parallel;  // nothing: the default
  std::size_t expected;
  std::size_t requests;
};

using test::PrintTo;

const Limit kLimits[] = {
    {.name = "OneAtATime", .parallel = 1, .expected = 1, .requests = 8},
    {.name = "Three", .parallel = 3, .expected = 3, .requests = 14},
    {.name = "DefaultSixteen", .parallel = std::nullopt, .expected = 16, .requests = 40},
    {.name = "MoreThanTheRequests", .parallel = 100, .expected = 5, .requests = 6},
};

class ParallelTest : public ::testing::TestWithParam<Limit> {};

TEST_P(ParallelTest, NeverMoreAtOnce) {
  const Limit& row = GetParam();
  test::CountingServer server(row.requests, row.expected);
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < row.requests; ++i)
    urls.push_back(server.url("/" + std::to_string(i)));
  Curl curl;
  curl.timeout(20'000);
  if (row.parallel) curl.parallel(*row.parallel);
  const std::vector<Response> responses = curl.getall(urls);
  for (std::size_t i = 0; i < row.requests; ++i) {
    EXPECT_EQ(responses[i].curlStatus, CURLE_OK) << i << ": " << responses[i].errorText;
    EXPECT_EQ(responses[i].body, "/" + std::to_string(i));
  }
  // The first request goes alone; then as many as allowed at once, on connections kept open.
  EXPECT_EQ(server.mostAtOnce(), row.expected);
  EXPECT_LE(server.accepted(), row.expected);
  if (row.expected == 1) {
    EXPECT_EQ(server.accepted(), 1u);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < row.requests; ++i) paths.push_back("/" + std::to_string(i));
    EXPECT_EQ(server.paths(), paths) << "one after another in URL order";
  }
}

INSTANTIATE_TEST_SUITE_P(Parallel, ParallelTest, ::testing::ValuesIn(kLimits), test::rowName);

// Below 1 every request of a batch is refused and nothing is sent, until a valid value; `get`
// does not depend on it.
TEST(Parallel, BelowOneRefusesEveryRequest) {
  test::CountingServer server(3, 1);
  Curl curl;
  curl.timeout(20'000);
  for (const std::int64_t below : {0, -1}) {
    curl.parallel(below);
    const std::vector<Response> responses = curl.getall({server.url("/a"), server.url("/b")});
    for (const Response& response : responses) {
      EXPECT_EQ(response.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
      EXPECT_EQ(response.errorText, "parallel is below 1");
    }
    EXPECT_EQ(curl.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
  }
  bool handed = false;
  curl.getall({server.url("/c")}, [&](std::size_t, Response&& response) {
    handed = true;
    EXPECT_EQ(response.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
  });
  EXPECT_TRUE(handed);
  EXPECT_EQ(server.accepted(), 0u);
  EXPECT_EQ(curl.get(server.url("/get")), "/get");
  curl.parallel(1);
  EXPECT_EQ(curl.getall({server.url("/d")}).at(0).body, "/d");
  EXPECT_EQ(curl.curlStatus, CURLE_OK);
}

}  // namespace
}  // namespace vorlek
