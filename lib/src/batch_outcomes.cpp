// SPDX-License-Identifier: MIT
#include "batch_outcomes.hpp"

#include <utility>

namespace vorlek::detail {

void Outcomes::handOver(std::size_t index, Response&& response, std::size_t blockStart) {
  if (stopped()) {
    Response stoppedOne;
    stoppedOne.curlStatus = kStoppedCode;
    stoppedOne.errorText = kStoppedText;
    note(index, stoppedOne);
    return;
  }
  try {
    mergeHeaders(index, response.headers);
  } catch (...) {
    // The map would miss a name the transfer delivered: the request fails instead.
    response.curlStatus = CURLE_OUT_OF_MEMORY;
    response.httpStatus = 0;
    response.errorText = "a response header could not be stored";
  }
  dropInterimBlocks(response.headers, blockStart);
  note(index, response);
  if (bodyOnly_ != nullptr) {
    *bodyOnly_ = std::move(response.body);
    return;
  }
  try {
    deliver_(index, std::move(response));
  } catch (...) {
    thrown_ = std::current_exception();
  }
}

void Outcomes::mergeHeaders(std::size_t index, const HeaderLines& lines) {
  if (owner_ == nullptr) return;
  // Moved with the engine, the map holds what this batch merged into it so far.
  std::map<std::string, std::string>& all = owner_->responseHeaders;
  for (const auto& [name, value] : lines) {
    const auto [entry, added] = all.try_emplace(name, value);
    if (added) {
      owners_.emplace(entry->first, index);
      continue;
    }
    const auto owner = owners_.find(entry->first);
    // Absent: the name was there before the batch and keeps its value.
    if (owner != owners_.end() && owner->second > index) {
      entry->second = value;
      owner->second = index;
    }
  }
}

void Outcomes::note(std::size_t index, Response& response) {
  if (response.curlStatus == CURLE_OK && (!lastSuccess_ || index > *lastSuccess_)) {
    lastSuccess_ = index;
    lastSuccessStatus_ = response.httpStatus;
  }
  if (index != last_) return;
  lastResponse_.curlStatus = response.curlStatus;
  lastResponse_.attempts = response.attempts;
  lastResponse_.timing = response.timing;
  lastResponse_.errorText = response.errorText;
  // Taken rather than copied when nothing but the body is handed on.
  if (bodyOnly_ != nullptr) {
    lastResponse_.headers = std::move(response.headers);
  } else {
    lastResponse_.headers = response.headers;
  }
}

void Outcomes::conclude() {
  if (owner_ == nullptr) return;
  Curl& curl = *owner_;
  curl.curlStatus = lastResponse_.curlStatus;
  if (lastSuccess_) curl.httpStatus = lastSuccessStatus_;
  curl.errorText = std::move(lastResponse_.errorText);
  curl.attempts = lastResponse_.attempts;
  curl.lastTiming = std::move(lastResponse_.timing);
  curl.lastHeaders = std::move(lastResponse_.headers);
}

}  // namespace vorlek::detail
