// SPDX-License-Identifier: MIT
#include "tries.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>

#include "ascii.hpp"

namespace vorlek::detail {
namespace {

// Bounds of the ceiling backoff() draws under: doubling from 100 ms gives 100, 200, 400, 800,
// 1600, 3200 and 6400 ms after 1 to 7 tries, and the next doubling, 12800, is cut to 10000.
constexpr Milliseconds kFirstBackoff{100};
constexpr Milliseconds kLongestBackoff{10'000};

// Searching from `blockStart` keeps a line of an earlier block from answering for this one. With
// duplicates the first line wins.
std::optional<std::string_view> valueIn(const HeaderLines& lines, std::size_t blockStart,
                                        std::string_view name) {
  for (std::size_t i = blockStart; i < lines.size(); ++i) {
    if (equalIgnoringAsciiCase(lines[i].first, name)) return lines[i].second;
  }
  return std::nullopt;
}

// An exact, case-sensitive match. The empty name left when sscanf never reached the month gives -1
// too, which httpDate() refuses.
int monthOf(std::string_view name) {
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto found = std::find(kMonths.begin(), kMonths.end(), name);
  return found == kMonths.end() ? -1 : static_cast<int>(found - kMonths.begin());
}

// An HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime), as seconds since the
// epoch; month names in English whatever the locale.
std::optional<std::time_t> httpDate(std::string_view text) {
  // sscanf and strchr need a terminated string, which a view does not promise.
  const std::string date(text);
  std::tm parts{};
  char month[4] = {};
  int year = 0;
  const char* const comma = std::strchr(date.c_str(), ',');
  int matched = 0;
  // A hyphen after the comma tells the RFC 850 form from the IMF one; asctime has no comma at all.
  if (comma != nullptr && std::strchr(comma, '-') == nullptr) {  // Sun, 06 Nov 1994 08:49:37 GMT
    // `%3s` writes at most three characters and a terminator, which just fills `month`. The
    // weekday before the comma is skipped unchecked.
    matched = std::sscanf(comma + 1, " %2d %3s %4d %2d:%2d:%2d GMT", &parts.tm_mday, month, &year,
                          &parts.tm_hour, &parts.tm_min, &parts.tm_sec);
  } else if (comma != nullptr) {  // Sunday, 06-Nov-94 08:49:37 GMT
    matched = std::sscanf(comma + 1, " %2d-%3s-%2d %2d:%2d:%2d GMT", &parts.tm_mday, month, &year,
                          &parts.tm_hour, &parts.tm_min, &parts.tm_sec);
    // Two-digit years turn at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
    year += year < 70 ? 2000 : 1900;
  } else if (date.size() > 4) {  // Sun Nov  6 08:49:37 1994
    // The 4 steps over the weekday and its space; a text too short for that leaves `matched` at 0
    // and is refused below.
    matched = std::sscanf(date.c_str() + 4, "%3s %2d %2d:%2d:%2d %4d", month, &parts.tm_mday,
                          &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &year);
  }
  parts.tm_mon = monthOf(month);
  // All six fields must have been read, since those sscanf did not reach still hold zeros that
  // would pass for a time.
  if (matched != 6 || parts.tm_mon < 0 || year < 1970) return std::nullopt;
  parts.tm_year = year - 1900;
  // timegm reads the fields as UTC, where mktime would shift them by the local time zone.
  return timegm(&parts);
}

std::optional<Milliseconds> delaySeconds(std::string_view text) {
  // Nine digits at most, so 999999999 seconds times 1000 still fits in 64 bits. A sign or a space
  // is refused below as not a digit.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t seconds = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    seconds = seconds * 10 + (digit - '0');
  }
  return Milliseconds(seconds * 1000);
}

}  // namespace

bool retryableStatus(std::int64_t status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

bool retryableFailure(CURL* easy, CURLcode result) {
  long headerBytes = -1;
  curl_off_t bodyBytes = -1;
  // A count that cannot be read is treated like an answer that had begun, so the request is not
  // sent again. This comes before the switch because a code such as CURLE_RECV_ERROR can also end
  // a half-received answer.
  if (curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes) != CURLE_OK || headerBytes != 0 ||
      curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes) != CURLE_OK || bodyBytes != 0) {
    return false;
  }
  switch (result) {
    case CURLE_COULDNT_CONNECT:     // refused: nothing reached the server
    case CURLE_SSL_CONNECT_ERROR:   // the handshake failed before the request
    case CURLE_GOT_NOTHING:         // the server closed without a byte
    case CURLE_SEND_ERROR:          // the connection ended as the request went
    case CURLE_RECV_ERROR:          // it ended before the answer began
    case CURLE_QUIC_CONNECT_ERROR:  // a QUIC connection that could not be made or ended
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      // Only while connecting: after that the server may be working on it.
      curl_off_t connected = -1;
      // This time stays 0 until the connection and its TLS handshake are done, so a timeout during
      // the handshake still counts as connecting.
      return curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &connected) == CURLE_OK &&
             connected == 0;
    }
    default:
      return false;
  }
}

std::optional<Milliseconds> retryAfter(const HeaderLines& lines, std::size_t blockStart) {
  const std::optional<std::string_view> value = valueIn(lines, blockStart, "Retry-After");
  if (!value) return std::nullopt;
  if (const auto seconds = delaySeconds(*value)) return seconds;
  const std::optional<std::time_t> until = httpDate(*value);
  if (!until) return std::nullopt;
  // The server's own clock, where it tells it, so that a skewed clock of ours waits right.
  std::optional<std::time_t> now;
  if (const auto date = valueIn(lines, blockStart, "Date")) now = httpDate(*date);
  if (!now) now = std::time(nullptr);
  // With Date at 08:49:37 and a Retry-After of 08:50:07 the wait is 30000 ms; equal times give
  // nothing, while a plain "0" gives a wait of zero.
  if (*until <= *now) return std::nullopt;
  return Milliseconds((*until - *now) * 1000);
}

Milliseconds backoff(int sent) {
  // One generator per thread, seeded at its first use there, needs no lock.
  thread_local std::minstd_rand random(std::random_device{}());
  Milliseconds ceiling = kFirstBackoff;
  // Three tries sent means two doublings and a wait from 0 to 400 ms. Stopping at the longest
  // backoff also keeps a large `sent` from overflowing the ceiling.
  for (int i = 1; i < sent && ceiling < kLongestBackoff; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, kLongestBackoff);
  std::uniform_int_distribution<std::int64_t> pick(0, ceiling.count());
  return Milliseconds(pick(random));
}

std::optional<Milliseconds> RetryRule::fitting(Milliseconds wait) const {
  if (!triesLeft || wait > kLongestWait) return std::nullopt;
  // A wait that ends exactly at the deadline does not fit: the next try would have no time left.
  if (deadline && Clock::now() + wait >= *deadline) return std::nullopt;
  return wait;
}

Tries::Tries(std::size_t requests, const Settings& settings)
    : retries_(settings.retries),
      timeoutMs_(settings.timeoutMs),
      sent_(requests, 0),
      started_(requests) {}

void Tries::sending(std::size_t index) {
  ++sent_[index];
  // Set once, so that later tries share the first one's limit; delay() may have set it before any
  // try.
  if (!started_[index]) started_[index] = Clock::now();
}

RetryRule Tries::rule(std::size_t index) const {
  RetryRule rule;
  rule.enabled = retries_ > 0;
  rule.sent = sent_[index];
  // `sent_` counts the first try too: with 2 retries this holds after tries 1 and 2 and fails
  // after the third.
  rule.triesLeft = sent_[index] <= retries_;
  if (timeoutMs_ > 0 && started_[index]) {
    rule.deadline = *started_[index] + Milliseconds(timeoutMs_);
  }
  return rule;
}

std::optional<long> Tries::timeLeftMs(std::size_t index) const {
  if (retries_ <= 0 || timeoutMs_ <= 0 || !started_[index]) return std::nullopt;
  const auto used =
      std::chrono::duration_cast<Milliseconds>(Clock::now() - *started_[index]).count();
  // Never below 1, because libcurl takes a timeout of 0 for no limit: 5200 ms used of 5000 gives
  // 1.
  return static_cast<long>(std::max<std::int64_t>(1, timeoutMs_ - used));
}

bool Tries::fits(std::size_t index, Clock::time_point when) const {
  if (when - Clock::now() > kLongestWait) return false;
  if (timeoutMs_ <= 0) return true;
  // A request not yet started is measured from now, just as delay() would start it.
  const Clock::time_point start = started_[index].value_or(Clock::now());
  return when < start + Milliseconds(timeoutMs_);
}

void Tries::delay(std::size_t index, Clock::time_point when) {
  if (!started_[index]) started_[index] = Clock::now();
  // A multimap keeps requests whose waits end at the same moment, and its order puts the earliest
  // first for due() and nextDue().
  delayed_.emplace(when, index);
}

std::optional<std::size_t> Tries::due(Clock::time_point now) {
  // Hands out one request per call, so a caller repeats the call until it gets nothing.
  if (delayed_.empty() || delayed_.begin()->first > now) return std::nullopt;
  const std::size_t index = delayed_.begin()->second;
  delayed_.erase(delayed_.begin());
  return index;
}

std::optional<Clock::time_point> Tries::nextDue() const {
  if (delayed_.empty()) return std::nullopt;
  return delayed_.begin()->first;
}

std::vector<std::size_t> Tries::takeWaiting() {
  std::vector<std::size_t> rest;
  for (const auto& [when, index] : delayed_) rest.push_back(index);
  delayed_.clear();
  return rest;
}

}  // namespace vorlek::detail
