// The demo and a request loop under valgrind's memcheck: any invalid access, or a definite or
// indirect leak, makes valgrind's exit status non-zero.
#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "run_program.hpp"

namespace vorlek {
namespace {

constexpr int kValgrindError = 99;

test::Run underValgrind(const std::vector<std::string>& command,
                        const std::vector<std::string>& environment) {
  std::vector<std::string> arguments{"--error-exitcode=" + std::to_string(kValgrindError),
                                     "--leak-check=full", "--show-leak-kinds=definite,indirect",
                                     "--errors-for-leak-kinds=definite,indirect",
                                     "--track-origins=yes"};
  arguments.insert(arguments.end(), command.begin(), command.end());
  return test::runProgram(VORLEK_VALGRIND_PATH, arguments, environment);
}

TEST(Memcheck, DemoRun) {
  // Plain text where the demo expects TLS: the handshake fails after OpenSSL has set itself up.
  test::LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const test::Run run = underValgrind({VORLEK_DEMO_PATH, server.hostPort()},
                                      {"VORLEK_TOKEN=0123456789abcdefghijklmnopqrstuv"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // 35 when the handshake fails; 28 when valgrind's slowdown spends the demo's fixed 700 ms limit
  // first, which a loaded machine can do. Either way the same set-up and teardown ran.
  EXPECT_TRUE(run.out == "\nCurl status 35\nHTTP status 0\n" ||
              run.out == "\nCurl status 28\nHTTP status 0\n")
      << run.out;
}

TEST(Memcheck, RequestLoop) {
  const test::Run run = underValgrind({VORLEK_REQUEST_LOOP_PATH}, {});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
}

}  // namespace
}  // namespace vorlek
