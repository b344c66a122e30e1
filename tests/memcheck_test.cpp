// SPDX-License-Identifier: MIT
// The demo and a request loop under valgrind's memcheck: any invalid access, or a definite or
// indirect leak, makes valgrind's exit status non-zero.
#include <gtest/gtest.h>

#include "local_api.hpp"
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
  const test::LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const test::Run run = underValgrind(
      {VORLEK_DEMO_PATH, api.tls}, {"VORLEK_TOKEN=" + api.token, "VORLEK_CA_FILE=" + api.caFile});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // 28 when valgrind's slowdown spends the demo's fixed 700 ms limit first, which a loaded machine
  // can do; the memory checks hold for either path.
  const bool fetched = run.out.rfind(std::string(test::kUserJson) + "\nCurl status 0\n", 0) == 0;
  const bool timedOut = run.out.find("\nCurl status 28\n") != std::string::npos;
  EXPECT_TRUE(fetched || timedOut) << run.out;
}

TEST(Memcheck, RequestLoop) {
  const test::LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const test::Run run =
      underValgrind({VORLEK_REQUEST_LOOP_PATH, api.tls, api.caFile, api.token}, {});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
}

}  // namespace
}  // namespace vorlek
