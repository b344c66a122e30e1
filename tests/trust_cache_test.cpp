// SPDX-License-Identifier: MIT
// The process-wide trust store cache on the local API service: each version of a CA file parsed
// once, every request still on a new connection with a full handshake, and every change to the
// file giving what libcurl by hand gives. A build against another TLS library parses every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <vorlek/curl.hpp>

#include "local_api.hpp"
#include "open_counter.hpp"
#include "rows.hpp"
#include "trust_files.hpp"

namespace vorlek {
namespace {

using test::LocalApi;
using test::PrintTo;

const char* const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// How often `requests` requests parse a file whose version stays the same.
int expectedParses(int requests) { return VORLEK_EXPECT_TRUST_CACHE ? 1 : requests; }

TEST(TrustCache, TheBuildUsesTheExpectedTlsLibrary) {
  const std::string tls = curl_version_info(CURLVERSION_NOW)->ssl_version;
  EXPECT_EQ(tls.rfind("OpenSSL/", 0) == 0, VORLEK_EXPECT_TRUST_CACHE != 0) << tls;
}

struct Connection {
  std::string serial;
  int requests = 0;
  std::string protocol;
  char session = 0;
};

Connection connectionOf(const std::string& body) {
  std::istringstream in(body);
  Connection connection;
  in >> connection.serial >> connection.requests >> connection.protocol >> connection.session;
  return connection;
}

// Every request of an object without keepalive, and of new objects, opens its own connection
// with a full handshake while the store is parsed once per version of the file.
TEST(TrustCache, EachVersionParsedOnceEveryRequestAFullHandshake) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const test::ScratchFile ca(test::readFile(api.caFile));
  ASSERT_TRUE(test::waitSettled(ca.path()));
  test::OpenCounter counter(ca.path());
  ASSERT_EQ(counter.opens(), 0);
  const std::string url = "https://" + api.tls + "/connection";

  Curl kept;
  kept.cainfo(ca.path()).httpv(http_version::http1_1);
  std::set<std::string> serials;
  const auto fetch = [&](Curl& curl) {
    const Connection connection = connectionOf(curl.get(url));
    counter.opens();
    EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
    EXPECT_EQ(connection.requests, 1);
    EXPECT_EQ(connection.session, '.');
    EXPECT_TRUE(serials.insert(connection.serial).second) << "connection reused";
  };
  constexpr int kRequests = 4;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    if (i % 2 == 0) {
      fetch(kept);
    } else {
      Curl fresh;
      fresh.cainfo(ca.path());
      fetch(fresh);
    }
  }
  EXPECT_EQ(counter.opens(), expectedParses(kRequests));

  // Rewritten with the same bytes: a new version, read by libcurl until it settles, then parsed
  // once more.
  const int before = counter.opens();
  test::writeFile(ca.path(), test::readFile(api.caFile));
  const int afterWrite = counter.opens();
  fetch(kept);
  EXPECT_EQ(counter.opens(), afterWrite + 1) << "an unsettled file is not read by libcurl";
  ASSERT_TRUE(test::waitSettled(ca.path()));
  const int settled = counter.opens();
  for (int i = 0; i < kRequests; ++i) fetch(kept);
  EXPECT_EQ(counter.opens() - settled, expectedParses(kRequests));
  EXPECT_GT(afterWrite, before);  // the test's own write
}

// libcurl's built-in file, with its built-in directory: the service's authority is in neither.
TEST(TrustCache, DefaultStoreParsedOnceAndStillRejectsTheUnknownAuthority) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const std::string url = "https://" + api.tls + "/api/users/2";
  test::OpenCounter counter(kSystemBundle);
  const test::ByHand expected = test::byHand(url, "");
  ASSERT_EQ(expected.code, CURLE_PEER_FAILED_VERIFICATION) << expected.errorText;
  // libcurl by hand reads the file each time: the counter sees the opens the cache would save.
  ASSERT_EQ(counter.opens(), 1) << "libcurl's opens of " << kSystemBundle << " went unseen";
  const int byHand = counter.opens();
  constexpr int kRequests = 3;
  for (int i = 0; i < kRequests; ++i) {
    Curl curl;
    EXPECT_EQ(curl.get(url), "");
    EXPECT_EQ(curl.curlStatus, expected.code);
    EXPECT_EQ(curl.errorText, expected.errorText);
    counter.opens();
  }
  // At most once: another test in this process may have parsed it already. libcurl before 7.84
  // cannot name its default store, so that is left to libcurl.
  if (VORLEK_EXPECT_TRUST_CACHE && CURL_AT_LEAST_VERSION(7, 84, 0)) {
    EXPECT_LE(counter.opens() - byHand, 1);
  } else {
    EXPECT_EQ(counter.opens() - byHand, kRequests);
  }
}

// The certificate names 127.0.0.1, not the IPv6 form of the same address: host name verification
// stays libcurl's with a cached store.
TEST(TrustCache, WrongHostNameStillRejected) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  ASSERT_TRUE(test::waitSettled(api.caFile));
  const std::string url = "https://[::ffff:127.0.0.1]" + api.tls.substr(api.tls.find(':')) + "/";
  const test::ByHand expected = test::byHand(url, api.caFile);
  if (expected.code == CURLE_COULDNT_CONNECT)
    GTEST_SKIP() << "no IPv6 here: " << expected.errorText;
  ASSERT_EQ(expected.code, CURLE_PEER_FAILED_VERIFICATION) << expected.errorText;
  Curl curl;
  curl.cainfo(api.caFile);
  EXPECT_EQ(curl.get(url), "");
  EXPECT_EQ(curl.curlStatus, expected.code);
  EXPECT_EQ(curl.errorText, expected.errorText);
}

struct Change {
  const char* name;
  std::function<void(const std::string& path)> apply;
  CURLcode curlStatus;
};

void replaceByRename(const std::string& path, const std::string& contents) {
  const std::string sibling = path + ".new";
  test::writeFile(sibling, contents);
  ASSERT_EQ(std::rename(sibling.c_str(), path.c_str()), 0);
}

const Change kChanges[] = {
    {.name = "Deleted",
     .apply = [](const std::string& path) { std::remove(path.c_str()); },
     .curlStatus = CURLE_SSL_CACERT_BADFILE},
    {.name = "ReplacedByAnotherAuthority",
     .apply = [](const std::string& path) { replaceByRename(path, test::readFile(kSystemBundle)); },
     .curlStatus = CURLE_PEER_FAILED_VERIFICATION},
    {.name = "RewrittenInPlaceWithAnotherAuthority",
     .apply = [](const std::string& path) { test::writeFile(path, test::readFile(kSystemBundle)); },
     .curlStatus = CURLE_PEER_FAILED_VERIFICATION},
    {.name = "RewrittenInPlaceSameSizeNotPem",
     .apply =
         [](const std::string& path) {
           test::writeFile(path, std::string(test::readFile(path).size(), 'x'));
         },
     .curlStatus = test::caFileNotPemCode()},
    {.name = "RewrittenInPlaceEmpty",
     .apply = [](const std::string& path) { test::writeFile(path, ""); },
     .curlStatus = test::caFileNotPemCode()},
    {.name = "AnotherAuthorityAppended",
     .apply =
         [](const std::string& path) {
           test::writeFile(path, test::readFile(path) + test::readFile(kSystemBundle));
         },
     .curlStatus = CURLE_OK},
    {.name = "Touched",
     .apply = [](const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); },
     .curlStatus = CURLE_OK},
};

class TrustChangeTest : public ::testing::TestWithParam<Change> {};

// The store cached before the change must not decide a request after it: neither one right
// after the change, nor one after the changed file has settled with no request in between.
TEST_P(TrustChangeTest, LaterRequestsAsLibcurlByHand) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const test::ScratchFile soon(test::readFile(api.caFile));
  const test::ScratchFile later(test::readFile(api.caFile));
  ASSERT_TRUE(test::waitSettled(soon.path()));
  ASSERT_TRUE(test::waitSettled(later.path()));
  const std::string url = "https://" + api.tls + "/api/users/2";
  Curl curl;
  curl.header("API", api.token);
  const auto expectAsByHand = [&](const std::string& path, CURLcode curlStatus) {
    curl.cainfo(path);
    const std::string body = curl.get(url);
    const test::ByHand expected = test::byHand(url, path);
    EXPECT_EQ(curl.curlStatus, curlStatus) << curl.errorText;
    EXPECT_EQ(curl.curlStatus, expected.code);
    if (expected.code != CURLE_OK) {
      EXPECT_EQ(curl.errorText, expected.errorText);
      EXPECT_EQ(body, "");
    } else {
      EXPECT_EQ(body, test::kUserJson);
    }
  };
  for (const auto* file : {&soon, &later}) {
    expectAsByHand(file->path(), CURLE_OK);
    GetParam().apply(file->path());
  }
  {
    SCOPED_TRACE("right after the change");
    expectAsByHand(soon.path(), GetParam().curlStatus);
  }
  if (::access(later.path().c_str(), F_OK) == 0) {
    SCOPED_TRACE("once the change has settled");
    ASSERT_TRUE(test::waitSettled(later.path()));
    expectAsByHand(later.path(), GetParam().curlStatus);
  }
}

INSTANTIATE_TEST_SUITE_P(TrustCache, TrustChangeTest, ::testing::ValuesIn(kChanges), test::rowName);

}  // namespace
}  // namespace vorlek
