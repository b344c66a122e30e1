// SPDX-License-Identifier: MIT
// A batch's outcomes as they are handed over, in any order, and the object's result fields they
// leave: those a loop of `get` over the URLs in order would leave, without holding every response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vorlek/curl.hpp>

#include "transfer.hpp"

namespace vorlek::detail {

// What every request not handed over ends with once a callback has thrown.
constexpr CURLcode kStoppedCode = CURLE_ABORTED_BY_CALLBACK;
constexpr const char* kStoppedText = "the batch was stopped: a response callback threw";

class Outcomes {
 public:
  // `owner` is the object whose fields the batch leaves, read at each use: a callback may move
  // the engine to another object, or destroy the object (null then). `count` is the batch's size.
  // Each outcome goes to `deliver`, or with `bodyOnly` (a `get`) only its body, there, so that
  // nothing else of it is copied.
  Outcomes(Curl* const& owner, std::size_t count, const ResponseCallback& deliver,
           std::string* bodyOnly = nullptr)
      : owner_(owner), last_(count - 1), deliver_(deliver), bodyOnly_(bodyOnly) {}

  // Notes the request's outcome and hands it to the callback, unless a callback threw before.
  // `response.headers` holds all of its lines, interim blocks before `blockStart`; they leave it.
  void handOver(std::size_t index, Response&& response, std::size_t blockStart = 0);
  bool stopped() const { return static_cast<bool>(thrown_); }
  const std::exception_ptr& thrown() const { return thrown_; }

  // The object's fields other than the header map, which is filled as the outcomes come.
  void conclude();

 private:
  void mergeHeaders(std::size_t index, const HeaderLines& lines);
  void note(std::size_t index, Response& response);

  Curl* const& owner_;
  // The names this batch added to the owner's `responseHeaders`, each with the request whose value
  // it holds: a request earlier in URL order that ends later takes the name over.
  std::map<std::string_view, std::size_t> owners_;
  const std::size_t last_;
  const ResponseCallback& deliver_;
  std::string* const bodyOnly_;
  std::exception_ptr thrown_;
  std::optional<std::size_t> lastSuccess_;
  std::int64_t lastSuccessStatus_ = 0;
  Response lastResponse_;  // of the last URL, without its body
};

}  // namespace vorlek::detail
