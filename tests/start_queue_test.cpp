// SPDX-License-Identifier: MIT
// The order in which a batch starts its requests, with no server: each origin's first request goes
// alone and the others follow once it settles; a batch that ends early takes the rest back once.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "batch_queue.hpp"
#include "rows.hpp"

namespace vorlek {
namespace {

using detail::StartQueue;
using Streams = StartQueue::Streams;
using test::PrintTo;

// Settles a request (or none), then starts every request that may start.
struct Step {
  // Left out in a first step, where no request has started that could settle.
  std::optional<std::size_t> settle = std::nullopt;
  // Compared in order, so it states the sequence of starts and not only the set.
  std::vector<std::size_t> starts;
};

struct Queue {
  const char* name;
  std::vector<std::string> urls;
  std::vector<std::size_t> order = {};  // URL order when empty
  std::vector<Step> steps;
  // Left empty, it still checks something: that the steps have started every request and
  // `takeRest` finds none.
  std::vector<std::size_t> rest = {};  // what takeRest hands back at the end, in any order
};

// In OriginsProbeAtOnce, 0 and 1 are the first of their origins and start together, while 2 and 3
// are held. Settling 1 releases only 3, the other request to b; 2 has to wait until 0 settles.
const Queue kQueues[] = {
    {.name = "OneRequest", .urls = {"http://a/1"}, .steps = {{.starts = {0}}}},
    {.name = "FirstOfAnOriginGoesAlone",
     .urls = {"http://a/1", "http://a/2", "http://a/3"},
     .steps = {{.starts = {0}}, {.settle = 0, .starts = {1, 2}}}},
    {.name = "OriginsProbeAtOnce",
     .urls = {"http://a/1", "http://b/1", "http://a/2", "http://b/2"},
     .steps = {{.starts = {0, 1}}, {.settle = 1, .starts = {3}}, {.settle = 0, .starts = {2}}}},
    {.name = "OriginIgnoresAsciiCase",
     .urls = {"http://Proxy.Example:80/1", "HTTP://proxy.example:80/2"},
     .steps = {{.starts = {0}}, {.settle = 0, .starts = {1}}}},
    {.name = "PathQueryAndFragmentAreNotTheOrigin",
     .urls = {"http://a/x", "http://a?q", "http://a#f", "http://a"},
     .steps = {{.starts = {0}}, {.settle = 0, .starts = {1, 2, 3}}}},
    {.name = "PortSchemeAndUserMakeOtherOrigins",
     .urls = {"http://a/", "http://a:81/", "https://a/", "http://u@a/"},
     .steps = {{.starts = {0, 1, 2, 3}}}},
    {.name = "CaseOfThePathCounts",
     .urls = {"http://a/X", "http://a/x"},
     .steps = {{.starts = {0}}, {.settle = 0, .starts = {1}}}},
    {.name = "GivenOrderFollowed",
     .urls = {"http://a/1", "http://a/2", "http://b/1"},
     .order = {2, 1, 0},
     .steps = {{.starts = {2, 1}}, {.settle = 1, .starts = {0}}}},
    {.name = "SettleOfAnotherRequestReleasesNothing",
     .urls = {"http://a/1", "http://a/2", "http://b/1", "http://a/3"},
     .steps = {{.starts = {0, 2}}, {.settle = 2, .starts = {}}, {.settle = 0, .starts = {1, 3}}}},
    {.name = "SettlingTwiceReleasesOnce",
     .urls = {"http://a/1", "http://a/2"},
     .steps = {{.starts = {0}}, {.settle = 0, .starts = {1}}, {.settle = 0, .starts = {}}}},
    {.name = "RestBeforeAnySettles",
     .urls = {"http://a/1", "http://a/2", "http://b/1", "http://b/2"},
     .steps = {{.starts = {0, 2}}},
     .rest = {1, 3}},
    {.name = "RestOfOneOriginAfterTheOtherSettled",
     .urls = {"http://a/1", "http://a/2", "http://b/1", "http://b/2", "http://b/3"},
     .steps = {{.starts = {0, 2}}, {.settle = 0, .starts = {1}}},
     .rest = {3, 4}},
};

class StartQueueTest : public ::testing::TestWithParam<Queue> {};

// Stops at the first nullopt, which means that nothing may start now. Requests may still be held
// for a probe, so it does not mean that the queue is empty.
std::vector<std::size_t> startAll(StartQueue& queue) {
  std::vector<std::size_t> started;
  while (const std::optional<std::size_t> index = queue.next()) started.push_back(*index);
  return started;
}

TEST_P(StartQueueTest, StartsInTurnAndHandsTheRestBackOnce) {
  const Queue& row = GetParam();
  // A copy, because it is filled in for rows without an order and sorted at the end.
  std::vector<std::size_t> order = row.order;
  if (order.empty()) {
    for (std::size_t i = 0; i < row.urls.size(); ++i) order.push_back(i);
  }
  StartQueue queue(detail::RequestList(row.urls), order);
  std::vector<std::size_t> seen;
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = row.steps[i];
    // Tests whether the step names a request, not the index itself, so settling request 0 counts.
    if (step.settle) queue.settle(*step.settle);
    const std::vector<std::size_t> started = startAll(queue);
    EXPECT_EQ(started, step.starts);
    seen.insert(seen.end(), started.begin(), started.end());
    // Empty means that every request was handed out, not that they settled: OneRequest is empty
    // after its only step, which settles nothing.
    EXPECT_EQ(queue.empty(), seen.size() == row.urls.size());
  }
  std::vector<std::size_t> rest = queue.takeRest();
  // The order of the rest is not promised, so it is sorted before the comparison with the row.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, row.rest);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.next(), std::nullopt);
  EXPECT_TRUE(queue.takeRest().empty());
  // Each request either started or came back, once.
  seen.insert(seen.end(), rest.begin(), rest.end());
  // Sorting both sides keeps duplicates, so a request handed out twice fails the comparison just
  // as a lost one does.
  std::sort(seen.begin(), seen.end());
  std::sort(order.begin(), order.end());
  EXPECT_EQ(seen, order);
}

INSTANTIATE_TEST_SUITE_P(Internals, StartQueueTest, ::testing::ValuesIn(kQueues), test::rowName);

// How an origin's probe settled decides how its other requests share connections.
struct Sharing {
  const char* name;
  Streams streams;
  // Whether requests to the origin may run side by side on one connection.
  bool multiplexes;
  // Whether a request should wait for a connection it can share instead of opening its own. It
  // differs from `multiplexes` only for HTTP/3, hence two fields.
  bool waitsForConnection;
};

const Sharing kSharings[] = {
    {"Http1", Streams::none, false, false},
    {"Http2", Streams::http2, true, true},
    // libcurl 8.14 stalls QUIC streams told to wait for a connection.
    {"Http3", Streams::http3, true, false},
};

class StartQueueSharingTest : public ::testing::TestWithParam<Sharing> {};

TEST_P(StartQueueSharingTest, AsTheProbeSettled) {
  const Sharing& row = GetParam();
  // Two requests to a and one to b, whose probe is left unsettled to show that a's result stays
  // with a.
  const std::vector<std::string> urls = {"https://a/1", "https://a/2", "https://b/1"};
  StartQueue queue(detail::RequestList(urls), {0, 1, 2});
  EXPECT_EQ(startAll(queue), (std::vector<std::size_t>{0, 2}));
  // Request 1 is still held here, and until the probe settles the queue has to answer no for its
  // origin.
  EXPECT_FALSE(queue.multiplexes(1)) << "before the probe settled";
  EXPECT_FALSE(queue.waitsForConnection(1)) << "before the probe settled";
  queue.settle(0, row.streams);
  EXPECT_EQ(startAll(queue), (std::vector<std::size_t>{1}));
  // The probe itself is asked too: the answer belongs to the origin, so 0 and 1 must agree.
  for (const std::size_t index : {0, 1}) {
    EXPECT_EQ(queue.multiplexes(index), row.multiplexes) << index;
    EXPECT_EQ(queue.waitsForConnection(index), row.waitsForConnection) << index;
  }
  EXPECT_FALSE(queue.multiplexes(2)) << "another origin";
  EXPECT_FALSE(queue.waitsForConnection(2)) << "another origin";
}

INSTANTIATE_TEST_SUITE_P(Internals, StartQueueSharingTest, ::testing::ValuesIn(kSharings),
                         test::rowName);

}  // namespace
}  // namespace vorlek
