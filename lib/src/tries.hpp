// SPDX-License-Identifier: MIT
// `retry`: which failures and answers a request is tried again after, how long it waits first,
// and the tries of a batch's requests, all within each request's time limit.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "header_lines.hpp"
#include "settings.hpp"

namespace vorlek::detail {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// No wait is longer, whatever the time limit or the server asks.
constexpr Milliseconds kLongestWait{60'000};

// 408, 429, 500, 502, 503 and 504: the server did not handle the GET and may yet.
bool retryableStatus(std::int64_t status);

// A failure after which a GET may be sent again: nothing of the answer arrived, and the code says
// the request never reached the server or the connection ended before it answered (7, 28 while
// still connecting, 35, 52, 55, 56, 95).
bool retryableFailure(CURL* easy, CURLcode result);

// The wait a Retry-After line of the block asks for (delay-seconds or an HTTP-date), measured
// against the block's Date line when it has one; nothing when there is none, or it is malformed or
// in the past.
std::optional<Milliseconds> retryAfter(const HeaderLines& lines, std::size_t blockStart);

// The wait before the try after `sent` tries: full jitter, uniform up to 100 ms doubled with each
// try, at most 10 s.
Milliseconds backoff(int sent);

// What a transfer needs to decide at its head whether its answer is tried again.
struct RetryRule {
  bool enabled = false;  // `retry` was called with 1 or more
  bool triesLeft = false;
  int sent = 0;                               // tries so far, this one included
  std::optional<Clock::time_point> deadline;  // the end of the request's whole time limit
  // The wait before the next try, when it fits in the time limit and is not too long.
  std::optional<Milliseconds> fitting(Milliseconds wait) const;
};

// The tries of a batch's requests.
class Tries {
 public:
  // For `requests` requests, with the object's `retry` count and time limit.
  Tries(std::size_t requests, const Settings& settings);

  // The request goes out now: counted, and its time limit starts with its first try.
  void sending(std::size_t index);
  // It was stopped before it connected: not a try.
  void unsent(std::size_t index) { --sent_[index]; }
  int sent(std::size_t index) const { return sent_[index]; }
  RetryRule rule(std::size_t index) const;
  // What is left of the request's time limit for its next try, when its tries share one.
  std::optional<long> timeLeftMs(std::size_t index) const;

  // The request waits until `when`, its time limit running from now if it had not started.
  void delay(std::size_t index, Clock::time_point when);
  // Whether `index` may wait until `when` within its time limit.
  bool fits(std::size_t index, Clock::time_point when) const;
  // A request whose wait is over, if any; the earliest end of a wait, if any.
  std::optional<std::size_t> due(Clock::time_point now);
  std::optional<Clock::time_point> nextDue() const;
  bool waiting() const { return !delayed_.empty(); }
  // Every request still waiting, for a batch that ends early.
  std::vector<std::size_t> takeWaiting();

 private:
  const int retries_;
  const std::int64_t timeoutMs_;
  std::vector<int> sent_;
  std::vector<std::optional<Clock::time_point>> started_;
  std::multimap<Clock::time_point, std::size_t> delayed_;
};

}  // namespace vorlek::detail
