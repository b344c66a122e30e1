// SPDX-License-Identifier: MIT
// A batch's outcomes handed over in every order, with no server: the object ends with the fields a
// loop of `get` over the URLs in order leaves, and a callback that throws stops the deliveries.
#include "batch_outcomes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rows.hpp"

namespace vorlek {
namespace {

using detail::HeaderLines;
using Headers = std::map<std::string, std::string>;
using test::PrintTo;

// No row uses this status for a request, so finding it afterwards proves that the batch left the
// field alone.
constexpr std::int64_t kEarlierStatus = 299;  // what the object held before the batch

// One request's outcome as its transfer hands it over.
struct Ended {
  // The defaults describe a plain success with status 200, so a row names only what differs from
  // that.
  HeaderLines headers = {};    // every line, interim blocks first
  std::size_t blockStart = 0;  // where the final block starts
  std::int32_t curlStatus = CURLE_OK;
  std::int64_t httpStatus = 200;
  std::string errorText = "";
};

struct Batch {
  const char* name;
  // The object's `responseHeaders` before the batch; the fields after `ended` are what the object
  // must hold once it is over.
  Headers before;
  std::vector<Ended> ended;  // by URL index
  Headers responseHeaders;
  std::int32_t curlStatus;
  std::int64_t httpStatus;
  std::string errorText = "";
  HeaderLines lastHeaders = {};
};

// In the first row B comes from URLs 0 and 1 and keeps "0", and C from URLs 1 and 2 keeps "1",
// whichever transfer ends first. Where the last URL fails, the code and the text come from URL 2
// but the status, 201, from URL 1, the last that succeeded. In the last row URL 0 fails after its
// header A arrived, and that "0" still wins over the "1" of URL 1.
const Batch kBatches[] = {
    {.name = "FirstWinsInUrlOrder",
     .before = {},
     .ended = {{.headers = {{"A", "0"}, {"B", "0"}}},
               {.headers = {{"B", "1"}, {"C", "1"}}},
               {.headers = {{"C", "2"}, {"D", "2"}}}},
     .responseHeaders = {{"A", "0"}, {"B", "0"}, {"C", "1"}, {"D", "2"}},
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .lastHeaders = {{"C", "2"}, {"D", "2"}}},
    {.name = "NamesFromBeforeTheBatchKeepTheirValues",
     .before = {{"A", "old"}, {"Z", "old"}},
     .ended = {{.headers = {{"A", "0"}}}, {.headers = {{"B", "1"}, {"Z", "1"}}}},
     .responseHeaders = {{"A", "old"}, {"B", "1"}, {"Z", "old"}},
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .lastHeaders = {{"B", "1"}, {"Z", "1"}}},
    {.name = "FirstValueWithinOneResponse",
     .before = {},
     .ended = {{.headers = {{"A", "0a"}, {"A", "0b"}}}, {.headers = {{"A", "1"}, {"B", "1"}}}},
     .responseHeaders = {{"A", "0a"}, {"B", "1"}},
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .lastHeaders = {{"A", "1"}, {"B", "1"}}},
    // The interim block's names count for the map, as in a loop, but leave the response's lines.
    {.name = "InterimBlocksLeaveTheLines",
     .before = {},
     .ended = {{.headers = {{"A", "0"}}},
               {.headers = {{"Link", "early"}, {"A", "1"}, {"B", "1"}}, .blockStart = 1}},
     .responseHeaders = {{"A", "0"}, {"B", "1"}, {"Link", "early"}},
     .curlStatus = CURLE_OK,
     .httpStatus = 200,
     .lastHeaders = {{"A", "1"}, {"B", "1"}}},
    {.name = "LastUrlFailedLastSuccessGivesTheStatus",
     .before = {},
     .ended = {{.headers = {{"A", "0"}}, .httpStatus = 404},
               {.headers = {{"A", "1"}}, .httpStatus = 201},
               {.headers = {},
                .curlStatus = CURLE_COULDNT_CONNECT,
                .httpStatus = 0,
                .errorText = "refused"}},
     .responseHeaders = {{"A", "0"}},
     .curlStatus = CURLE_COULDNT_CONNECT,
     .httpStatus = 201,
     .errorText = "refused"},
    {.name = "NoSuccessKeepsTheEarlierStatus",
     .before = {},
     .ended = {{.curlStatus = CURLE_OPERATION_TIMEDOUT, .httpStatus = 0, .errorText = "slow"},
               {.curlStatus = CURLE_COULDNT_CONNECT, .httpStatus = 0, .errorText = "refused"}},
     .responseHeaders = {},
     .curlStatus = CURLE_COULDNT_CONNECT,
     .httpStatus = kEarlierStatus,
     .errorText = "refused"},
    {.name = "FailureKeepsTheHeadersItGot",
     .before = {},
     .ended = {{.headers = {{"A", "0"}},
                .curlStatus = CURLE_RECV_ERROR,
                .httpStatus = 0,
                .errorText = "reset"},
               {.headers = {{"A", "1"}}, .httpStatus = 500}},
     .responseHeaders = {{"A", "0"}},
     .curlStatus = CURLE_OK,
     .httpStatus = 500,
     .lastHeaders = {{"A", "1"}}},
};

class OutcomesTest : public ::testing::TestWithParam<Batch> {};

// `headers` takes every line, interim ones included; where the final block starts is passed to
// handOver() separately. The fixed body lets the test see that it reaches the callback unchanged.
Response responseOf(const Ended& ended) {
  Response response;
  response.body = "body";
  response.curlStatus = ended.curlStatus;
  response.httpStatus = ended.httpStatus;
  response.errorText = ended.errorText;
  response.headers = ended.headers;
  return response;
}

// With the lines Link, A, B and a `blockStart` of 1, this gives A and B: what the callback must be
// handed.
HeaderLines finalBlock(const Ended& ended) {
  return {ended.headers.begin() + static_cast<std::ptrdiff_t>(ended.blockStart),
          ended.headers.end()};
}

TEST_P(OutcomesTest, InAnyOrderAsALoop) {
  const Batch& row = GetParam();
  std::vector<std::size_t> order(row.ended.size());
  // next_permutation visits every order only when it starts from the sorted one: three requests
  // give 6 rounds, two give 2.
  std::iota(order.begin(), order.end(), 0);
  do {
    SCOPED_TRACE(::testing::PrintToString(order));
    // A new object for each order, since headers left by the round before would count as names
    // from before the batch and keep their values.
    Curl curl;
    curl.responseHeaders = row.before;
    curl.httpStatus = kEarlierStatus;
    // Empty until delivered, which tells a response that never came from one with empty fields,
    // and lets the callback notice a second delivery.
    std::vector<std::optional<Response>> delivered(row.ended.size());
    const ResponseCallback deliver = [&](std::size_t index, Response&& response) {
      EXPECT_FALSE(delivered[index]) << "delivered twice: " << index;
      // Stored by URL index, so the checks below do not depend on the order of this round.
      delivered[index] = std::move(response);
    };
    Curl* const owner = &curl;
    detail::Outcomes outcomes(owner, row.ended.size(), deliver);
    for (const std::size_t index : order) {
      outcomes.handOver(index, responseOf(row.ended[index]), row.ended[index].blockStart);
    }
    // The object's fields are checked only after every outcome is handed over and this call is
    // made.
    outcomes.conclude();
    EXPECT_FALSE(outcomes.stopped());
    EXPECT_EQ(curl.responseHeaders, row.responseHeaders);
    EXPECT_EQ(curl.curlStatus, row.curlStatus);
    EXPECT_EQ(curl.httpStatus, row.httpStatus);
    EXPECT_EQ(curl.errorText, row.errorText);
    EXPECT_EQ(curl.lastHeaders, row.lastHeaders);
    for (std::size_t i = 0; i < row.ended.size(); ++i) {
      // ASSERT rather than EXPECT, because the lines below dereference the optional.
      ASSERT_TRUE(delivered[i]) << i;
      // Each response keeps its own final lines, even those whose values lost to an earlier URL's
      // in the object's map.
      EXPECT_EQ(delivered[i]->headers, finalBlock(row.ended[i])) << i;
      EXPECT_EQ(delivered[i]->curlStatus, row.ended[i].curlStatus) << i;
      EXPECT_EQ(delivered[i]->httpStatus, row.ended[i].httpStatus) << i;
      EXPECT_EQ(delivered[i]->body, "body") << i;
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

INSTANTIATE_TEST_SUITE_P(Internals, OutcomesTest, ::testing::ValuesIn(kBatches), test::rowName);

// A callback that throws: the requests handed over after it are not delivered, end as stopped and
// add no headers; the one whose callback threw keeps its outcome.
struct Throwing {
  const char* name;
  std::vector<std::size_t> order;  // of handing over, of three requests
  // A position in `order`, not a URL index: with the order 2, 0, 1 and a value of 1, the callback
  // throws for URL 0.
  std::size_t throwsAt;            // the delivery, in that order, whose callback throws
  // Includes the delivery that threw, since the callback notes the index before it throws.
  std::vector<std::size_t> delivered;
  Headers responseHeaders;
  std::int32_t curlStatus;
  std::int64_t httpStatus;
};

// In the second row URL 2 is delivered, URL 0 throws and URL 1 is stopped: the last URL keeps its
// success and 202, and A is "0" from URL 0. In the third, URL 1 throws first, so URLs 2 and 0 are
// stopped: the object gets A and 201 from URL 1, but the aborted code from URL 2, the last URL.
const Throwing kThrowings[] = {
    {"FirstDeliveryThrows", {0, 1, 2}, 0, {0}, {{"A", "0"}}, CURLE_ABORTED_BY_CALLBACK, 200},
    {"LastUrlEndsBeforeTheThrow", {2, 0, 1}, 1, {2, 0}, {{"A", "0"}}, CURLE_OK, 202},
    {"EarlierUrlEndsAfterTheThrow",
     {1, 2, 0},
     0,
     {1},
     {{"A", "1"}},
     CURLE_ABORTED_BY_CALLBACK,
     201},
    {"LastDeliveryThrows", {0, 1, 2}, 2, {0, 1, 2}, {{"A", "0"}}, CURLE_OK, 202},
};

class OutcomesThrowTest : public ::testing::TestWithParam<Throwing> {};

TEST_P(OutcomesThrowTest, StopsFurtherDeliveries) {
  const Throwing& row = GetParam();
  // All three send A with a different value and status, so each expected field shows which URL it
  // came from: "1" and 201 can only be URL 1's.
  const std::vector<Ended> ended = {{.headers = {{"A", "0"}}, .httpStatus = 200},
                                    {.headers = {{"A", "1"}}, .httpStatus = 201},
                                    {.headers = {{"A", "2"}}, .httpStatus = 202}};
  Curl curl;
  curl.httpStatus = kEarlierStatus;
  std::vector<std::size_t> delivered;
  const ResponseCallback deliver = [&](std::size_t index, Response&&) {
    delivered.push_back(index);
    // The size was just raised, so a `throwsAt` of 0 throws at the first delivery. A delivery
    // after that would not throw but would lengthen `delivered` and fail the comparison below.
    if (delivered.size() == row.throwsAt + 1) throw std::runtime_error("from the callback");
  };
  Curl* const owner = &curl;
  detail::Outcomes outcomes(owner, ended.size(), deliver);
  for (const std::size_t index : row.order) {
    // Nothing here catches, so an exception that handOver() let through would end the test before
    // its checks; it has to be kept for thrown(). No row has interim lines, hence no block start.
    outcomes.handOver(index, responseOf(ended[index]));
  }
  outcomes.conclude();
  EXPECT_EQ(delivered, row.delivered);
  // Must hold before the next line, as rethrow_exception may not be given a null pointer.
  ASSERT_TRUE(outcomes.stopped());
  EXPECT_THROW(std::rethrow_exception(outcomes.thrown()), std::runtime_error);
  EXPECT_EQ(curl.responseHeaders, row.responseHeaders);
  EXPECT_EQ(curl.curlStatus, row.curlStatus);
  EXPECT_EQ(curl.httpStatus, row.httpStatus);
  // True only when the last URL was itself stopped. When its own callback threw, as in the last
  // row, its code stays CURLE_OK and the text stays empty.
  const bool lastStopped = row.curlStatus == CURLE_ABORTED_BY_CALLBACK;
  EXPECT_EQ(curl.errorText, lastStopped ? detail::kStoppedText : "");
  // A stopped last URL leaves no lines; otherwise they are those of URL 2, whatever the order of
  // handing over.
  const HeaderLines lastLines = lastStopped ? HeaderLines() : ended[2].headers;
  EXPECT_EQ(curl.lastHeaders, lastLines);
}

INSTANTIATE_TEST_SUITE_P(Internals, OutcomesThrowTest, ::testing::ValuesIn(kThrowings),
                         test::rowName);

}  // namespace
}  // namespace vorlek
