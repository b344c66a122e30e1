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

const auto kSame = [](Curl&, const LocalApi&) {};
const auto kKeep = [](Curl& c, const LocalApi& a) { c.keepalive().cainfo(a.caFile); };
const auto kKeepHttp11 = [](Curl& c, const LocalApi& a) {
  c.keepalive().cainfo(a.caFile).httpv(http_version::http1_1);
};

// One request of a row: what to change before it, and what must come back. Zero or empty
// expectations but the code are not checked.
struct Turn {
  std::function<void(Curl&, const LocalApi&)> before = kSame;
  std::int32_t curlStatus = CURLE_OK;
  int onConnection = 0;  // requests made on the connection that served this one; 1: a new one
  std::string protocol = "";
  char session = 0;  // 'r': the TLS session was resumed, '.': a full handshake
};

struct KeptTls {
  const char* name;
  std::vector<Turn> turns;
  const char* path = "/connection";
};

const KeptTls kRows[] = {
    {.name = "Http2ConnectionServesEveryRequest",
     .turns = {{.before = kKeep, .onConnection = 1, .protocol = "HTTP/2.0"},
               {.onConnection = 2, .protocol = "HTTP/2.0"},
               {.onConnection = 3, .protocol = "HTTP/2.0"}}},
    {.name = "WithoutKeepaliveNothingSurvives",
     .turns = {{.before = [](Curl& c, const LocalApi& a) { c.cainfo(a.caFile); },
                .onConnection = 1,
                .session = '.'},
               {.onConnection = 1, .session = '.'}}},
    {.name = "NewConnectionResumesTheKeptTlsSession",
     .turns = {{.before = kKeepHttp11, .onConnection = 1, .protocol = "HTTP/1.1", .session = '.'},
               {.onConnection = 1, .protocol = "HTTP/1.1", .session = 'r'}},
     .path = "/connection-close"},
    {.name = "OtherHttpVersionGetsItsOwnConnection",
     .turns = {{.before = kKeepHttp11, .onConnection = 1, .protocol = "HTTP/1.1"},
               {.before = [](Curl& c, const LocalApi&) { c.httpv(http_version::http2); },
                .onConnection = 1,
                .protocol = "HTTP/2.0"},
               {.onConnection = 2, .protocol = "HTTP/2.0"}}},
    {.name = "VerificationOffDoesNotRideOnAVerifiedConnection",
     .turns = {{.before = kKeep, .onConnection = 1},
               {.before = [](Curl& c, const LocalApi&) { c.sslverifyoff(); }, .onConnection = 1},
               {.onConnection = 2}}},
    {.name = "AnotherAuthorityIsNotBypassedByKeptState",
     .turns = {{.before = kKeep, .onConnection = 1},
               {.before = [](Curl& c, const LocalApi&) { c.cainfo(kSystemBundle); },
                .curlStatus = CURLE_PEER_FAILED_VERIFICATION},
               {.before = [](Curl& c, const LocalApi& a) { c.cainfo(a.caFile); }}}},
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
      {.what = "file removed",
       .apply = [](const std::string& path) { std::remove(path.c_str()); },
       .curlStatus = CURLE_SSL_CACERT_BADFILE},
      {.what = "file replaced by another authority",
       .apply =
           [](const std::string& path) {
             std::ofstream(path, std::ios::trunc) << test::readFile(kSystemBundle);
           },
       .curlStatus = CURLE_PEER_FAILED_VERIFICATION},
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
