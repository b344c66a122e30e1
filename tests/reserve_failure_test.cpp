// SPDX-License-Identifier: MIT
// The client reserves room for a declared body length. Here the first large allocation of the
// process is refused, as when memory is short, and the transfer must go on without it. Its own
// executable: it replaces the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vorlek/curl.hpp>

#include "loopback_server.hpp"
#include "rows.hpp"

namespace {

std::atomic<std::size_t> refuseFrom{0};  // 0: refuse nothing
std::atomic<int> refused{0};

void* allocate(std::size_t size) {
  std::size_t limit = refuseFrom.load();
  if (limit != 0 && size >= limit && refuseFrom.compare_exchange_strong(limit, 0)) {
    ++refused;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
// The nothrow forms too (GoogleTest 1.15 uses them): left to the runtime, they would allocate in
// a way the replaced delete does not free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace vorlek {
namespace {

using test::PrintTo;

std::string randomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 random(11);
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

struct Case {
  const char* name;
  std::size_t declared;
  std::size_t sent;
  std::int32_t curlStatus;
};

constexpr std::size_t kMiB = std::size_t{1} << 20;

const Case kCases[] = {
    {.name = "TruthfulLengthStillArrivesWhole",
     .declared = 3 * kMiB + 17,
     .sent = 3 * kMiB + 17,
     .curlStatus = CURLE_OK},
    {.name = "LargerLengthThenCloseKeepsWhatArrived",
     .declared = 512 * kMiB,
     .sent = 300000,
     .curlStatus = CURLE_PARTIAL_FILE},
};

class ReserveFailure : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    refuseFrom = 0;
    refused = 0;
  }
};

TEST_P(ReserveFailure, TransferGoesOn) {
  const Case& row = GetParam();
  const std::string bytes = randomBytes(row.sent);
  test::LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(row.declared) +
                              "\r\n\r\n" + bytes);
  Curl curl;
  refuseFrom = std::min(row.declared, kMiB);
  const std::string body = curl.get(server.url());
  refuseFrom = 0;

  EXPECT_EQ(refused, 1) << "no reservation was attempted";
  EXPECT_EQ(curl.curlStatus, row.curlStatus) << curl.errorText;
  EXPECT_EQ(body.size(), bytes.size());
  EXPECT_TRUE(body == bytes) << "body differs";
}

INSTANTIATE_TEST_SUITE_P(Body, ReserveFailure, ::testing::ValuesIn(kCases), test::rowName);

}  // namespace
}  // namespace vorlek
