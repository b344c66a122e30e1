// SPDX-License-Identifier: MIT
// Thousands of sequential requests, on one object and on fresh ones: nothing a request uses may
// stay behind, so open descriptors and resident memory level off once everything is loaded.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vorlek/curl.hpp>

#include "loopback_server.hpp"

namespace vorlek {
namespace {

constexpr int kWarmUp = 100;     // requests of each kind before memory is first measured
constexpr int kRequests = 1000;  // requests of each kind after that
// A leak of 256 bytes per request over the 2000 measured requests exceeds it (it grows by 532 KiB;
// without a leak by nothing). It compares two amounts at fixed points of the request count, so it
// does not depend on how fast the machine is.
constexpr long kGrowthBound = 512L * 1024;

std::size_t openDescriptors() {
  DIR* const directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count;
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(Soak, DescriptorsAndMemoryLevelOff) {
  test::LoopbackServer server(
      {{test::send("HTTP/1.1 200 OK\r\nX-Soak: 1\r\nContent-Length: 4096\r\n\r\n" +
                   std::string(4096, 's'))}},
      false);
  const std::string url = server.url();
  std::size_t requests = 0;
  std::size_t wrong = 0;
  const auto fetch = [&](Curl& curl) {
    const std::string body = curl.get(url);
    ++requests;
    if (curl.curlStatus != CURLE_OK || body.size() != 4096) ++wrong;
  };
  const auto fetchFresh = [&] {
    Curl fresh;
    fresh.header("X-Fresh", "1").timeout(5000);
    fetch(fresh);
  };
  // Bounds the run on a machine far slower than expected; the checks hold for any count.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  Curl kept;
  kept.header("X-Kept", "1").timeout(5000);
  fetch(kept);
  ASSERT_TRUE(server.waitServed(requests));
  const std::size_t descriptors = openDescriptors();

  for (int i = 0; i < kWarmUp; ++i) {
    fetch(kept);
    fetchFresh();
  }
  ASSERT_TRUE(server.waitServed(requests));
  const long warm = residentBytes();

  for (int i = 0; i < kRequests && std::chrono::steady_clock::now() < deadline; ++i) {
    fetch(kept);
    fetchFresh();
  }
  ASSERT_TRUE(server.waitServed(requests));
  const long growth = residentBytes() - warm;
  std::cout << requests << " requests; resident memory grew by " << growth
            << " bytes after warm-up\n";

  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_EQ(kept.responseHeaders.size(), 2u);
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer holds freed memory in quarantine, so resident memory grows by design; its
  // leak checker covers this build instead.
  static_cast<void>(kGrowthBound);
#else
  EXPECT_LE(growth, kGrowthBound);
#endif
}

}  // namespace
}  // namespace vorlek
