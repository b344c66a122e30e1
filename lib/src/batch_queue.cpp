// SPDX-License-Identifier: MIT
#include "batch_queue.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "ascii.hpp"

namespace vorlek::detail {
namespace {

// The scheme and authority of a URL, lower-cased: requests with the same one share connections.
// Spelling one origin two ways only costs the sharing, never correctness.
std::string originOfUrl(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::string origin = url.substr(0, url.find_first_of("/?#", start));
  std::transform(origin.begin(), origin.end(), origin.begin(), asciiLower);
  return origin;
}

}  // namespace

StartQueue::StartQueue(const RequestList& requests, std::vector<std::size_t> order)
    : order_(std::move(order)), originOfRequest_(requests.size()) {
  std::size_t count = order_.size();  // a lone request's is origin 0
  if (order_.size() > 1) {
    std::map<std::string, std::size_t> numbers;
    for (const std::size_t index : order_) {
      const auto found =
          numbers.try_emplace(originOfUrl(requests.url(index)), numbers.size()).first;
      originOfRequest_[index] = found->second;
    }
    count = numbers.size();
  }
  origins_.assign(count, Origin::unknown);
  streams_.assign(count, Streams::none);
  probe_.assign(count, 0);
  waiting_.resize(count);
  listed_.assign(count, false);
}

std::optional<std::size_t> StartQueue::next() {
  while (!ready_.empty()) {
    const std::size_t origin = ready_.front();
    if (origins_[origin] != Origin::settled || waiting_[origin].empty()) {
      ready_.popFront();
      listed_[origin] = false;
      continue;
    }
    const std::size_t index = waiting_[origin].front();
    waiting_[origin].popFront();
    --waitingCount_;
    return index;
  }
  while (next_ < order_.size()) {
    const std::size_t index = order_[next_++];
    const std::size_t origin = originOfRequest_[index];
    if (origins_[origin] == Origin::settled && waiting_[origin].empty()) return index;
    if (origins_[origin] == Origin::unknown) {
      origins_[origin] = Origin::probing;
      probe_[origin] = index;
      return index;
    }
    waiting_[origin].pushBack(index);
    ++waitingCount_;
  }
  return std::nullopt;
}

bool StartQueue::multiplexes(std::size_t index) const {
  return streams_[originOfRequest_[index]] != Streams::none;
}

bool StartQueue::waitsForConnection(std::size_t index) const {
  return streams_[originOfRequest_[index]] == Streams::http2;
}

void StartQueue::settle(std::size_t index, Streams streams) {
  const std::size_t origin = originOfRequest_[index];
  if (origins_[origin] == Origin::settled || probe_[origin] != index) return;
  origins_[origin] = Origin::settled;
  streams_[origin] = streams;
  if (!waiting_[origin].empty() && !listed_[origin]) {
    listed_[origin] = true;
    ready_.pushBack(origin);
  }
}

bool StartQueue::opening(std::size_t index) {
  const std::size_t origin = originOfRequest_[index];
  if (origins_[origin] == Origin::probing) return probe_[origin] == index;
  if (streams_[origin] == Streams::http2) {
    origins_[origin] = Origin::probing;
    probe_[origin] = index;
  }
  return true;
}

void StartQueue::putBack(std::size_t index) {
  const std::size_t origin = originOfRequest_[index];
  waiting_[origin].pushFront(index);
  ++waitingCount_;
  if (origins_[origin] == Origin::settled && !listed_[origin]) {
    listed_[origin] = true;
    ready_.pushBack(origin);
  }
}

std::vector<std::size_t> StartQueue::takeRest() {
  std::vector<std::size_t> rest;
  rest.reserve(waitingCount_ + (order_.size() - next_));
  for (Fifo& waiting : waiting_) {
    rest.insert(rest.end(), waiting.begin(), waiting.end());
    waiting.clear();
  }
  waitingCount_ = 0;
  ready_.clear();
  listed_.assign(listed_.size(), false);
  rest.insert(rest.end(), order_.begin() + static_cast<std::ptrdiff_t>(next_), order_.end());
  next_ = order_.size();
  return rest;
}

}  // namespace vorlek::detail
