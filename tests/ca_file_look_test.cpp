// SPDX-License-Identifier: MIT
// A batch looks at its CA file once, and its trust store is parsed from that very version: a file
// changed between the look and the parse is left to libcurl, never cached as the version looked
// at, which would trust a file that has not settled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

#include "batch_trust.hpp"
#include "loopback_tls.hpp"
#include "rows.hpp"
#include "scratch_file.hpp"
#include "trust_files.hpp"
#include "trust_store.hpp"

namespace vorlek {
namespace {

using test::PrintTo;

struct Change {
  const char* name;
  std::function<void(const std::string& path, const std::string& other)> apply;
};

const Change kChanges[] = {
    {.name = "RewrittenInPlace",
     .apply = [](const std::string& path,
                 const std::string& other) { test::writeFile(path, other); }},
    {.name = "ReplacedByRename",
     .apply =
         [](const std::string& path, const std::string& other) {
           const std::string sibling = path + ".new";
           test::writeFile(sibling, other);
           ASSERT_EQ(std::rename(sibling.c_str(), path.c_str()), 0);
         }},
    {.name = "Touched",
     .apply =
         [](const std::string& path, const std::string&) {
           ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
         }},
};

class CaFileLookTest : public ::testing::TestWithParam<Change> {};

TEST_P(CaFileLookTest, AChangeAfterTheLookIsNotCached) {
  const std::string tls = curl_version_info(CURLVERSION_NOW)->ssl_version;
  if (tls.rfind("OpenSSL/", 0) != 0) GTEST_SKIP() << "no cache with " << tls;
  const test::SelfSigned first = test::selfSigned("first");
  const test::SelfSigned second = test::selfSigned("second");
  const test::ScratchFile changed(first.pem);
  const test::ScratchFile unchanged(first.pem);
  ASSERT_TRUE(test::waitSettled(changed.path()));
  ASSERT_TRUE(test::waitSettled(unchanged.path()));

  detail::CaFileLook look(changed.path());
  ASSERT_TRUE(look.look().settled);
  GetParam().apply(changed.path(), second.pem);
  EXPECT_EQ(detail::cachedTrust(nullptr, look), nullptr);
  // The same steps without the change are cached: the look alone does not prevent it.
  detail::CaFileLook control(unchanged.path());
  control.look();
  EXPECT_NE(detail::cachedTrust(nullptr, control), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Trust, CaFileLookTest, ::testing::ValuesIn(kChanges), test::rowName);

}  // namespace
}  // namespace vorlek
