// Kept TLS connections on the local API service: reused only under the rules they were made with.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <vorlek/curl.hpp>

#include "local_api.hpp"

namespace vorlek {
namespace {

using test::LocalApi;

const char* const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// One request of a row: what to change before it, and what must come back.
struct Turn {
  std::function<void(Curl&, const LocalApi&)> before;
  std::int32_t curlStatus;
  // Requests made on the connection that served this one, 1 for a new connection; 0 to not check.
  int onConnection;
};

struct KeptTls {
  const char* name;
  std::vector<Turn> turns;
};

void PrintTo(const KeptTls& row, std::ostream* out) { *out << row.name; }

const auto kSame = [](Curl&, const LocalApi&) {};
const auto kKeep = [](Curl& c, const LocalApi& a) { c.keepalive().cainfo(a.caFile); };

const KeptTls kRows[] = {
    {"Http2ConnectionServesEveryRequest", {{kKeep, 0, 1}, {kSame, 0, 2}, {kSame, 0, 3}}},
    {"WithoutKeepaliveEveryRequestConnects",
     {{[](Curl& c, const LocalApi& a) { c.cainfo(a.caFile); }, 0, 1}, {kSame, 0, 1}}},
    {"VerificationOffDoesNotRideOnAVerifiedConnection",
     {{kKeep, 0, 1}, {[](Curl& c, const LocalApi&) { c.sslverifyoff(); }, 0, 1}, {kSame, 0, 2}}},
    {"AnotherAuthorityIsNotBypassedByAKeptConnection",
     {{kKeep, 0, 1},
      {[](Curl& c, const LocalApi&) { c.cainfo(kSystemBundle); }, CURLE_PEER_FAILED_VERIFICATION,
       0},
      {[](Curl& c, const LocalApi& a) { c.cainfo(a.caFile); }, 0, 0}}},
};

class KeptTlsTest : public ::testing::TestWithParam<KeptTls> {};

TEST_P(KeptTlsTest, ReusedOnlyUnderTheSameRules) {
  const LocalApi api = test::localApi();
  ASSERT_FALSE(api.tls.empty()) << "the local API service is not running: " VORLEK_API_STATE;
  const std::string url = "https://" + api.tls + "/connection";
  Curl curl;
  curl.httpv(http_version::http2);
  std::string previous;
  for (std::size_t i = 0; i < GetParam().turns.size(); ++i) {
    const Turn& turn = GetParam().turns[i];
    turn.before(curl, api);
    // nginx answers "<connection serial number> <requests made on it>".
    std::istringstream body(curl.get(url));
    std::string connection;
    int requests = 0;
    body >> connection >> requests;
    EXPECT_EQ(curl.curlStatus, turn.curlStatus) << "request " << i << ": " << curl.errorText;
    if (turn.onConnection != 0) {
      EXPECT_EQ(requests, turn.onConnection) << "request " << i;
      if (turn.onConnection > 1) {
        EXPECT_EQ(connection, previous) << "request " << i;
      }
    }
    if (!connection.empty()) previous = connection;
  }
}

INSTANTIATE_TEST_SUITE_P(Keepalive, KeptTlsTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlek
