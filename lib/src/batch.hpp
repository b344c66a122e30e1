// SPDX-License-Identifier: MIT
// One run of the engine, a `get` or a `getall`: its requests on the engine's lanes, each set up,
// started, sent again, tried again or held, until each has its outcome.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <vorlek/curl.hpp>

#include "batch_outcomes.hpp"
#include "batch_queue.hpp"
#include "batch_trust.hpp"
#include "engine.hpp"
#include "idle_watch.hpp"
#include "request_list.hpp"
#include "settings.hpp"
#include "transfer.hpp"
#include "tries.hpp"

namespace vorlek::detail {

// The engine's handles, as one run uses them.
struct Handles {
  CURLM* multi;
  CURLSH* share;  // with keepalive
  std::vector<Lane>& lanes;
  detail::IdleWatch& idle;
};

// A lone request of an object without keepalive leaves nothing in the multi handle for a next one
// (its connection closed, no TLS session or DNS answer kept), so the engine keeps that handle.
inline bool leavesNothing(const Settings& settings, const RequestList& requests) {
  return !settings.keepAlive && requests.size() == 1;
}

// One run of the engine: a `get` or a `getall`.
class Batch {
 public:
  // Requests are set up from `settings` and `trust`, watched by `watchers`, and run on `handles`;
  // each outcome goes to `outcomes`.
  Batch(const detail::RequestList& requests, const detail::Watchers& watchers,
        detail::Outcomes& outcomes, const detail::Settings& settings, detail::BatchTrust& trust,
        const Handles& handles)
      : requests_(requests),
        watchers_(watchers),
        outcomes_(outcomes),
        settings_(settings),
        handles_(handles),
        multi_(handles.multi),
        lanes_(handles.lanes),
        trust_(trust) {}

  // Runs every request in `order`, in that order of starting, until each has its outcome or a
  // callback has thrown.
  void run(std::vector<std::size_t> order);
  // What the body or head callback threw, if one did.
  const std::exception_ptr& thrown() const { return thrown_; }

 private:
  void loop();
  // Waits for libcurl's sockets or timers, or the end of the first wait of a request to be tried
  // again, whichever comes first.
  CURLMcode wait();
  std::optional<std::size_t> nextRequest();
  // Holds the request while its origin asked to wait, failing it if its time limit ends first.
  bool heldForItsOrigin(std::size_t index);
  enum class Later { no, retried, noneFitted };
  Later tryLater(Lane& lane, CURLcode ended);
  void holdTheOrigin(const Lane& lane);
  // The request's outcome, handed over; `noneFitted`: a retry did not fit in its time limit.
  void complete(Lane& lane, CURLcode ended, const char* why, bool noneFitted);
  void fillLanes();
  CURLcode setUp(Lane& lane, std::size_t index, bool fresh);
  OptionsKey keyOf(Lane& lane, std::size_t index);
  CURLcode setAgain(Lane& lane);
  CURLcode setBatchOptions(Lane& lane);
  void start(Lane& lane, std::size_t index);
  bool holdBack(Lane& lane);
  bool sendAgain(Lane& lane, CURLcode result);
  void release(Lane& lane);
  // `why`, when given, is the reason for a request libcurl itself gave none.
  void finish(Lane& lane, CURLcode ended, const char* why = nullptr);
  void collectFinished();
  void abandon(CURLcode code, const char* why);
  void fail(std::size_t index, CURLcode code, std::string why);

  const detail::RequestList& requests_;
  const detail::Watchers& watchers_;
  detail::Outcomes& outcomes_;
  const detail::Settings& settings_;
  const Handles& handles_;
  CURLM* multi_;
  std::vector<Lane>& lanes_;
  std::optional<detail::StartQueue> queue_;
  detail::BatchTrust& trust_;  // for every HTTPS request
  std::size_t busy_ = 0;
  detail::Fifo again_;           // to be sent again on a new connection, before the rest
  std::vector<bool> sentAgain_;  // by request index
  std::optional<detail::Tries> tries_;
  // By origin: until when its server asked a batch to wait (429 or 503 with Retry-After).
  std::vector<std::optional<detail::Clock::time_point>> originWaits_;
  std::exception_ptr thrown_;
};

}  // namespace vorlek::detail
