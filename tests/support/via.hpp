// SPDX-License-Identifier: MIT
// A request's outcome through `get` or through a batch, in the one form `getall` reports, so that
// a test compares the two ways field by field.
#pragma once

#include <string>
#include <vector>
#include <vorlek/curl.hpp>

namespace vorlek::test {

// A request through `get`: its httpStatus only when it succeeded, as `getall` reports it.
inline Response viaGet(Curl& curl, const std::string& url) {
  Response response;
  response.body = curl.get(url);
  response.curlStatus = curl.curlStatus;
  response.httpStatus = curl.curlStatus == CURLE_OK ? curl.httpStatus : 0;
  response.errorText = curl.errorText;
  response.headers = curl.lastHeaders;
  response.attempts = curl.attempts;
  return response;
}

// A loop of `get`, one request after another.
inline std::vector<Response> viaGets(Curl& curl, const std::vector<std::string>& urls) {
  std::vector<Response> responses;
  for (const std::string& url : urls) responses.push_back(viaGet(curl, url));
  return responses;
}

// A batch of one.
inline Response viaGetall(Curl& curl, const std::string& url) { return curl.getall({url}).at(0); }

}  // namespace vorlek::test
