// SPDX-License-Identifier: MIT
// The demo program end to end against the local API service the test run started.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "local_api.hpp"
#include "localhost.hpp"
#include "rows.hpp"
#include "run_program.hpp"

namespace vorlek {
namespace {

using test::LocalApi;
using test::PrintTo;

// Runs the demo program once for each row of kRuns and compares its exit status and output with
// what the row expects. A row picks the port, the host name, the token and whether a CA file is
// passed; the test turns these into an argument and environment variables. The Date value changes
// from run to run, so it is replaced with a placeholder before the comparison.
struct DemoRun {
  const char* name;
  bool http1Only = false;  // the port that offers HTTP/1.1 alone
  bool rightToken = true;
  bool caFile = true;
  std::string host = "127.0.0.1";
  std::string out = "";  // "{date}" stands for the Date header's value
  bool errLine = false;  // one line on standard error
};

const std::string kUser = test::kUserJson;
const std::string kUnauthorized = test::kUnauthorizedJson;
// Names are in lower case, as HTTP/2 requires, and sorted; content-length would come first but
// depends on the body, so rows add it themselves.
const std::string kHttp2Headers =
    "content-type application/json\n"
    "date {date}\n"
    "server nginx\n";

// A 401 or a failed verification is still an outcome to print, so the exit status is 0 in these
// rows too. Curl status 60 is CURLE_PEER_FAILED_VERIFICATION, and the HTTP status stays 0 as no
// response arrived.
const DemoRun kRuns[] = {
    {.name = "Http2",
     .out = kUser + "\nCurl status 0\nHTTP status 200\ncontent-length " +
            std::to_string(kUser.size()) + "\n" + kHttp2Headers},
    {.name = "ByHostName",
     .host = "localhost",
     .out = kUser + "\nCurl status 0\nHTTP status 200\ncontent-length " +
            std::to_string(kUser.size()) + "\n" + kHttp2Headers},
    {.name = "Http11OnlyPortUpperCaseFirst",
     .http1Only = true,
     .out = kUser + "\nCurl status 0\nHTTP status 200\nConnection keep-alive\nContent-Length " +
            std::to_string(kUser.size()) +
            "\nContent-Type application/json\nDate {date}\nServer nginx\nX-Vorlek-Case Upper\n"
            "a-vorlek-lower after every upper-case name\nx-vorlek-case lower\n"},
    {.name = "WrongToken",
     .rightToken = false,
     .out = kUnauthorized + "\nCurl status 0\nHTTP status 401\ncontent-length " +
            std::to_string(kUnauthorized.size()) + "\n" + kHttp2Headers},
    {.name = "DefaultVerificationWithoutCaFile",
     .caFile = false,
     .out = "\nCurl status 60\nHTTP status 0\n",
     .errLine = true},
};

class DemoServiceTest : public ::testing::TestWithParam<DemoRun> {};

TEST_P(DemoServiceTest, PrintsTheOutcomeAndExitsZero) {
  const DemoRun& row = GetParam();
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  if (row.host == "localhost") SKIP_UNLESS_LOCALHOST_RESOLVES();
  const std::string& hostPort = row.http1Only ? api.tlsH1 : api.tls;
  const std::string host = row.host + hostPort.substr(hostPort.find(':'));
  std::string token = api.token;
  // Changes one character and keeps the length; the choice between 'a' and 'b' ensures the token
  // really differs.
  if (!row.rightToken) token[0] = token[0] == 'a' ? 'b' : 'a';
  std::vector<std::string> environment{"VORLEK_TOKEN=" + token};
  if (row.caFile) environment.push_back("VORLEK_CA_FILE=" + api.caFile);

  const test::Run run = test::runProgram(VORLEK_DEMO_PATH, {host}, environment);
  EXPECT_EQ(run.exitStatus, 0);
  // Accepts both spellings, since the HTTP/1.1 row prints "Date" and the HTTP/2 rows "date"; $1
  // keeps the one that was found.
  EXPECT_EQ(std::regex_replace(run.out, std::regex("\n([Dd]ate) [^\n]*"), "\n$1 {date}"), row.out);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), row.errLine ? 1 : 0) << run.err;
  EXPECT_EQ(run.err.find(api.token), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoServiceTest, ::testing::ValuesIn(kRuns), test::rowName);

}  // namespace
}  // namespace vorlek
