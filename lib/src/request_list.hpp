// SPDX-License-Identifier: MIT
// The requests of one run of the engine: the URL of a `get`, the URLs of `getall`, or `Request`s
// with header lines of their own, read in place.
#pragma once

#include <cstddef>
#include <string>
#include <vector>
#include <vorlek/curl.hpp>

#include "header_lines.hpp"

namespace vorlek::detail {

class RequestList {
 public:
  RequestList(const std::string* urls, std::size_t count) : urls_(urls), count_(count) {}
  explicit RequestList(const std::vector<std::string>& urls)
      : RequestList(urls.data(), urls.size()) {}
  explicit RequestList(const std::vector<Request>& requests)
      : requests_(requests.data()), count_(requests.size()) {}

  std::size_t size() const { return count_; }
  const std::string& url(std::size_t index) const {
    return requests_ != nullptr ? requests_[index].url : urls_[index];
  }
  // The request's own header lines, or none.
  const HeaderLines* lines(std::size_t index) const {
    return requests_ != nullptr && !requests_[index].headers.empty() ? &requests_[index].headers
                                                                     : nullptr;
  }

 private:
  const std::string* urls_ = nullptr;
  const Request* requests_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace vorlek::detail
