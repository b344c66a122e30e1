// SPDX-License-Identifier: MIT
// Kept TLS connections on the local API service: reused only under the rules they were made with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <vorlek/curl.hpp>

#include "local_api.hpp"
#include "localhost.hpp"
#include "rows.hpp"

namespace vorlek {
namespace {

using test::LocalApi;
using test::PrintTo;

const char* const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// One request of a row: what to change before it, and what must come back. Zero or empty
// expectations are not checked.
struct Turn {
  std::function<void(Curl&, const LocalApi&)> before;
  std::int32_t curlStatus;
  int onConnection;  // requests made on the connection that served this one; 1: a new one
  std::string protocol = "";
  char session = 0;  // 'r': the TLS session was resumed, '.': a full handshake
};

struct KeptTls {
  const char* name;
  std::vector<Turn> turns;
  const char* path = "/connection";
};

const auto kSame = [](Curl&, const LocalApi&) {};
const auto kKeep = [](Curl& c, const LocalApi& a) { c.keepalive().cainfo(a.caFile); };
const auto kKeepHttp11 = [](Curl& c, const LocalApi& a) {
  c.keepalive().cainfo(a.caFile).httpv(http_version::http1_1);
};

const KeptTls kRows[] = {
    {"Http2ConnectionServesEveryRequest",
     {{kKeep, 0, 1, "HTTP/2.0"}, {kSame, 0, 2, "HTTP/2.0"}, {kSame, 0, 3, "HTTP/2.0"}}},
    {"WithoutKeepaliveNothingSurvives",
     {{[](Curl& c, const LocalApi& a) { c.cainfo(a.caFile); }, 0, 1, "", '.'},
      {kSame, 0, 1, "", '.'}}},
    {"NewConnectionResumesTheKeptTlsSession",
     {{kKeepHttp11, 0, 1, "HTTP/1.1", '.'}, {kSame, 0, 1, "HTTP/1.1", 'r'}},
     "/connection-close"},
    {"OtherHttpVersionGetsItsOwnConnection",
     {{kKeepHttp11, 0, 1, "HTTP/1.1"},
      {[](Curl& c, const LocalApi&) { c.httpv(http_version::http2); }, 0, 1, "HTTP/2.0"},
      {kSame, 0, 2, "HTTP/2.0"}}},
    {"VerificationOffDoesNotRideOnAVerifiedConnection",
     {{kKeep, 0, 1}, {[](Curl& c, const LocalApi&) { c.sslverifyoff(); }, 0, 1}, {kSame, 0, 2}}},
    {"AnotherAuthorityIsNotBypassedByKeptState",
     {{kKeep, 0, 1},
      {[](Curl& c, const LocalApi&) { c.cainfo(kSystemBundle); }, CURLE_PEER_FAILED_VERIFICATION,
       0},
      {[](Curl& c, const LocalApi& a) { c.cainfo(a.caFile); }, 0, 0}}},
};

class KeptTlsTest : public ::testing::TestWithParam<KeptTls> {};

TEST_P(KeptTlsTest, ReusedOnlyUnderTheSameRules) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  const std::string url = "https://" + api.tls + GetParam().path;
  Curl curl;
  curl.httpv(http_version::http2);
  std::string previous;
  for (std::size_t i = 0; i < GetParam().turns.size(); ++i) {
    const Turn& turn = GetParam().turns[i];
    turn.before(curl, api);
    std::istringstream body(curl.get(url));
    std::string connection, protocol;
    int requests = 0;
    char session = 0;
    body >> connection >> requests >> protocol >> session;
    SCOPED_TRACE("request " + std::to_string(i) + ": " + body.str());
    EXPECT_EQ(curl.curlStatus, turn.curlStatus) << curl.errorText;
    if (turn.onConnection != 0) {
      EXPECT_EQ(requests, turn.onConnection);
      if (turn.onConnection > 1) {
        EXPECT_EQ(connection, previous);
      }
    }
    if (!turn.protocol.empty()) {
      EXPECT_EQ(protocol, turn.protocol);
    }
    if (turn.session == 'r' && test::libcurlOnGnuTls()) {
      // Debian 12's GnuTLS flavour resumes no TLS 1.3 session, Debian 13's does.
      EXPECT_TRUE(session == 'r' || session == '.') << session;
    } else if (turn.session != 0) {
      EXPECT_EQ(session, turn.session);
    }
    if (!connection.empty()) previous = connection;
  }
}

INSTANTIATE_TEST_SUITE_P(Keepalive, KeptTlsTest, ::testing::ValuesIn(kRows), test::rowName);

// A trust the user withdrew between two requests must not hold for a new connection: libcurl would
// keep the file's certificates in the kept handle.
TEST(KeepaliveTls, CaFileIsReadAgainForANewConnection) {
  const LocalApi api = test::localApi();
  ASSERT_SERVICE_RUNNING(api);
  SKIP_UNLESS_LOCALHOST_RESOLVES();
  const std::string port = api.tls.substr(api.tls.find(':'));
  struct Change {
    const char* what;
    std::function<void(const std::string&)> apply;
    std::int32_t curlStatus;
  };
  const Change changes[] = {
      {"file removed", [](const std::string& path) { std::remove(path.c_str()); },
       CURLE_SSL_CACERT_BADFILE},
      {"file replaced by another authority",
       [](const std::string& path) {
         std::ofstream(path, std::ios::trunc) << test::readFile(kSystemBundle);
       },
       CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    char path[] = "/tmp/vorlek-ca-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path, std::ios::trunc) << test::readFile(api.caFile);
    Curl curl;
    curl.keepalive().cainfo(path);
    curl.get("https://localhost" + port + "/connection");
    EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
    change.apply(path);
    // Another host name: a new connection and TLS session, so the file must be read again.
    curl.get("https://127.0.0.1" + port + "/connection");
    EXPECT_EQ(curl.curlStatus, change.curlStatus) << curl.errorText;
    std::remove(path);
  }
}

}  // namespace
}  // namespace vorlek
