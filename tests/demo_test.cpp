// SPDX-License-Identifier: MIT
// The demo program as a user runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "closed_port.hpp"
#include "loopback_server.hpp"
#include "rows.hpp"
#include "run_program.hpp"
#include "scratch_file.hpp"

namespace vorlek {
namespace {

using test::PrintTo;
using test::runProgram;

// Runs the demo program as a child process and checks its exit status and both output streams: 2
// for settings it refuses, 1 when standard output cannot be written, 0 otherwise, even if the
// transfer failed. Two tables drive the parameterised tests, and the requests go only to a closed
// port or a loopback server. The line counts come from newlines, so text without a final newline
// is not counted.
std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct BadSetting {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string problem;  // part of the one line on standard error
};

const std::string kToken = "VORLEK_TOKEN=0123456789abcdefghijklmnopqrstuv";

// Each row breaks one thing, and its problem text ties the message to that fault.
// HostFromEnvironmentChecked passes no argument, so VORLEK_HOST must go through the same check as
// a host on the command line.
const BadSetting kBadSettings[] = {
    {.name = "NoHost", .arguments = {}, .environment = {kToken}, .problem = "host"},
    {.name = "EmptyHost", .arguments = {""}, .environment = {kToken}, .problem = "host"},
    {.name = "NoToken", .arguments = {"example.org"}, .environment = {}, .problem = "VORLEK_TOKEN"},
    {.name = "EmptyToken",
     .arguments = {"example.org"},
     .environment = {"VORLEK_TOKEN="},
     .problem = "VORLEK_TOKEN"},
    {.name = "HostWithPath",
     .arguments = {"example.org/evil"},
     .environment = {kToken},
     .problem = "/"},
    {.name = "HostWithQuery",
     .arguments = {"example.org?x"},
     .environment = {kToken},
     .problem = "?"},
    {.name = "HostWithFragment",
     .arguments = {"example.org#x"},
     .environment = {kToken},
     .problem = "#"},
    {.name = "HostWithLogin",
     .arguments = {"user@example.org"},
     .environment = {kToken},
     .problem = "@"},
    {.name = "HostWithBackslash",
     .arguments = {"example.org\\x"},
     .environment = {kToken},
     .problem = "\\"},
    {.name = "HostWithSpace",
     .arguments = {"example .org"},
     .environment = {kToken},
     .problem = "white space"},
    {.name = "HostWithTab",
     .arguments = {"example\t.org"},
     .environment = {kToken},
     .problem = "control"},
    {.name = "HostWithNewline",
     .arguments = {"example.org\n"},
     .environment = {kToken},
     .problem = "control"},
    {.name = "HostFromEnvironmentChecked",
     .arguments = {},
     .environment = {kToken, "VORLEK_HOST=a/b"},
     .problem = "/"},
    {.name = "UnknownOption",
     .arguments = {"--verbose"},
     .environment = {kToken},
     .problem = "option"},
    {.name = "TooManyArguments",
     .arguments = {"a.example", "b.example"},
     .environment = {kToken},
     .problem = "arguments"},
};

class DemoBadSetting : public ::testing::TestWithParam<BadSetting> {};

TEST_P(DemoBadSetting, ExitsTwoWithOneLineAndNoOutput) {
  const BadSetting& row = GetParam();
  const test::Run run = runProgram(VORLEK_DEMO_PATH, row.arguments, row.environment);
  EXPECT_EQ(run.exitStatus, 2);
  // Even a failed transfer prints its status lines, so empty output shows the program stopped
  // before reporting any outcome.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(lines(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find(row.problem), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoBadSetting, ::testing::ValuesIn(kBadSettings), test::rowName);

TEST(Demo, HelpPrintsUsage) {
  const test::Run run = runProgram(VORLEK_DEMO_PATH, {"--help"}, {});
  EXPECT_EQ(run.exitStatus, 0);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(run.out.rfind("usage: vorlek-demo", 0), 0u) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(Demo, UnreachableHostPrintsTheOutcomeAndExitsZero) {
  const test::ClosedPort closed;
  const std::string host = closed.hostPort();
  // Must stay the same as the value in kToken, or the search for it below would pass without
  // testing anything.
  const std::string secret = "0123456789abcdefghijklmnopqrstuv";
  // The host comes from the argument, then from VORLEK_HOST, then from both. In the last case
  // VORLEK_HOST holds a slash, which would be refused if it were used, so a normal outcome shows
  // that the argument wins.
  for (const auto& [arguments, environment] :
       {std::pair<std::vector<std::string>, std::vector<std::string>>{{host}, {kToken}},
        {{}, {kToken, "VORLEK_HOST=" + host}},
        {{host}, {kToken, "VORLEK_HOST=elsewhere/ignored"}}}) {
    const test::Run run = runProgram(VORLEK_DEMO_PATH, arguments, environment);
    EXPECT_EQ(run.exitStatus, 0);
    // The first newline ends an empty body. Curl status 7 is CURLE_COULDNT_CONNECT, and without a
    // response the HTTP status stays 0.
    EXPECT_EQ(run.out, "\nCurl status 7\nHTTP status 0\n");
    EXPECT_EQ(lines(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(host.substr(10)), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(secret), std::string::npos);
  }
}

struct LostOutput {
  const char* name;
  test::Output output;
  bool help;  // --help instead of a request to a closed port
};

const LostOutput kLostOutputs[] = {
    {.name = "FullDevice", .output = test::Output::full, .help = false},
    {.name = "ClosedDescriptor", .output = test::Output::closed, .help = false},
    {.name = "BrokenPipeWithSigpipeIgnored", .output = test::Output::brokenPipe, .help = false},
    {.name = "HelpToAFullDevice", .output = test::Output::full, .help = true},
    {.name = "HelpToABrokenPipe", .output = test::Output::brokenPipe, .help = true},
};

class DemoLostOutput : public ::testing::TestWithParam<LostOutput> {};

TEST_P(DemoLostOutput, ExitsOneWithALineOnStandardError) {
  const LostOutput& row = GetParam();
  const test::ClosedPort closed;
  const std::vector<std::string> arguments{row.help ? "--help" : closed.hostPort()};
  const test::Run run = runProgram(VORLEK_DEMO_PATH, arguments, {kToken}, row.output);
  // The same unreachable host gives exit status 0 when the output can be written, so the 1 comes
  // from the lost output alone.
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("vorlek-demo: standard output could not be written: "), std::string::npos)
      << run.err;
  // Help makes no request, so it has only the output error to report.
  EXPECT_EQ(lines(run.err), row.help ? 1u : 2u) << run.err;  // and the transfer's reason
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoLostOutput, ::testing::ValuesIn(kLostOutputs), test::rowName);

// A certificate from a trusted authority can put anything in its name; libcurl quotes it.
TEST(Demo, CertificateNameCannotForgeLines) {
  // The line breaks make the name look like the program's own report of a successful request,
  // which would show up as extra lines if it were printed unchanged.
  test::SelfSigned certificate = test::selfSigned("x\nCurl status 0\nHTTP status 200\n");
  // The certificate serves as its own CA file, so the chain is accepted and verification fails on
  // the name instead, which puts that name into the error text.
  const test::ScratchFile caFile(certificate.pem);
  const test::LoopbackServer server({{test::send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")}},
                                    std::move(certificate.context));
  const test::Run run = runProgram(VORLEK_DEMO_PATH, {server.hostPort()},
                                   {kToken, "VORLEK_CA_FILE=" + caFile.path()});
  EXPECT_EQ(run.exitStatus, 0);
  // The true outcome: had the name been accepted, the server's 200 would appear here.
  EXPECT_EQ(run.out, "\nCurl status 60\nHTTP status 0\n");
  EXPECT_EQ(lines(run.err), 1u) << run.err;
  // The line breaks inside the name must arrive as spaces, which keeps the whole message on one
  // line.
  EXPECT_NE(run.err.find("x Curl status 0 HTTP status 200"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vorlek
