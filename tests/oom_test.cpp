// SPDX-License-Identifier: MIT
// A body larger than the memory the process may have must end the transfer with
// CURLE_WRITE_ERROR through the body callback, not with a crash, and leave the object usable.
#include <gtest/gtest.h>

#include <sstream>

#include "loopback_server.hpp"
#include "run_program.hpp"

namespace vorlek {
namespace {

TEST(OutOfMemory, OversizedBodyEndsWithWriteError) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space cap";
#endif
  const std::size_t chunk = std::size_t{1} << 20;
  const std::size_t chunks = 1024;  // far beyond the cap below
  const test::Script small{test::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")};
  test::LoopbackServer server({
      small,
      {test::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(chunk * chunks) +
                  "\r\n\r\n"),
       test::sendRepeated(std::string(chunk, 'm'), chunks)},
      small,
  });
  const test::Run run = test::runProgram(VORLEK_OOM_CHILD_PATH, {server.url(), "96"}, {});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  std::istringstream out(run.out);
  int status[3] = {};
  std::size_t size[3] = {};
  for (int i = 0; i < 3; ++i) out >> status[i] >> size[i];
  ASSERT_TRUE(out) << run.out;
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(size[0], 2u);
  EXPECT_EQ(status[1], 23) << run.out;
  EXPECT_GT(size[1], 0u);
  EXPECT_LT(size[1], 96 * chunk);
  EXPECT_EQ(status[2], 0);
  EXPECT_EQ(size[2], 2u);
}

}  // namespace
}  // namespace vorlek
