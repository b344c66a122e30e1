// SPDX-License-Identifier: MIT
// The object's operations: each configuration goes to the engine's settings, each request to the
// engine.
#include <string_view>
#include <utility>
#include <vorlek/curl.hpp>

#include "ascii.hpp"
#include "engine.hpp"
#include "header_lines.hpp"
#include "proxy.hpp"
#include "transfer.hpp"

namespace vorlek {

using detail::isToken;
using detail::unsafeInLine;

Curl::Curl() = default;
Curl::~Curl() = default;

// Moving swaps with a new object, so the moved-from one is new again rather than keeping copies of
// the plain settings without the texts that went with them.
Curl::Curl(Curl&& other) noexcept { swapAll(other); }

Curl& Curl::operator=(Curl&& other) noexcept {
  Curl taken;
  taken.swapAll(other);
  swapAll(taken);  // what this held goes with `taken`
  return *this;
}

void Curl::swapAll(Curl& other) noexcept {
  using std::swap;
  swap(impl_, other.impl_);
  swap(curlStatus, other.curlStatus);
  swap(httpStatus, other.httpStatus);
  swap(responseHeaders, other.responseHeaders);
  swap(errorText, other.errorText);
  swap(lastHeaders, other.lastHeaders);
}

Curl::Impl& Curl::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}

Curl& Curl::header(const std::string& name, const std::string& value) {
  detail::Settings& settings = impl().settings;
  if (settings.headerFault == CURLE_OK && (!isToken(name) || unsafeInLine(value))) {
    settings.headerFault = CURLE_BAD_FUNCTION_ARGUMENT;
  }
  const std::string line = name + ": " + value;
  curl_slist* const extended = curl_slist_append(settings.headerList.get(), line.c_str());
  if (extended == nullptr) {
    // The old list is intact; the request would go out without this line, so refuse it instead.
    settings.headerFault = CURLE_OUT_OF_MEMORY;
    return *this;
  }
  // Released, not freed: `extended` starts with the same nodes.
  static_cast<void>(settings.headerList.release());
  settings.headerList.reset(extended);
  return *this;
}

Curl& Curl::header(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) header(name, value);
  return *this;
}

Curl& Curl::useragent(const std::string& text) {
  impl().settings.agentText = text;
  return *this;
}

Curl& Curl::timeout(std::int64_t milliseconds) {
  impl().settings.timeoutMs = milliseconds;
  return *this;
}

Curl& Curl::sslverifyoff() {
  impl().settings.verifyOff = true;
  return *this;
}

Curl& Curl::httpv(http_version version) {
  Impl& engine = impl();
  // libcurl would carry on over a kept HTTP/1.1 connection when asked for HTTP/2, and even write
  // an HTTP/2 preface into it: start afresh.
  if (version != engine.settings.httpVersion) engine.dropKept();
  engine.settings.httpVersion = version;
  return *this;
}

Curl& Curl::cainfo(const std::string& path) {
  Impl& engine = impl();
  // A cached store leaves libcurl no CA file to tell kept connections and TLS sessions made
  // under another one apart by: start afresh.
  if (path != engine.settings.caFile) engine.dropKept();
  engine.settings.caFile = path;
  return *this;
}

Curl& Curl::clearheader() {
  detail::Settings& settings = impl().settings;
  settings.headerList.reset();
  settings.headerFault = CURLE_OK;
  return *this;
}

Curl& Curl::clearuseragent() {
  impl().settings.agentText.clear();
  return *this;
}

Curl& Curl::parallel(std::int64_t requests) {
  impl().settings.parallel = requests;
  return *this;
}

Curl& Curl::keepalive() {
  impl().keepalive();
  return *this;
}

Curl& Curl::connecttimeout(std::int64_t milliseconds) {
  impl().settings.connectTimeoutMs = milliseconds;
  return *this;
}

// The pair libcurl takes, in its order; the names say which is which.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
Curl& Curl::lowspeed(std::int64_t bytesPerSecond, std::int64_t seconds) {
  detail::Settings& settings = impl().settings;
  settings.lowSpeedBytes = bytesPerSecond;
  settings.lowSpeedSeconds = seconds;
  return *this;
}

Curl& Curl::compressed() {
  impl().settings.compressedBody = true;
  return *this;
}

Curl& Curl::proxy(const std::string& url) {
  impl().settings.proxyChoice = detail::parseProxy(url);
  return *this;
}

Curl& Curl::noproxy(const std::string& hosts) {
  impl().settings.noProxyHosts = hosts;
  return *this;
}

std::optional<std::string> Curl::lastHeader(std::string_view name) const {
  return detail::firstValue(lastHeaders, name);
}

std::string Curl::get(const std::string& url) {
  std::string body;
  impl().run(*this, {url}, 1, nullptr,
             [&body](std::size_t, Response&& response) { body = std::move(response.body); });
  return body;
}

void Curl::get(const std::string& url, const BodyCallback& onBody) {
  impl().run(*this, {url}, 1, &onBody, [](std::size_t, Response&&) {});
}

std::vector<Response> Curl::getall(const std::vector<std::string>& urls) {
  std::vector<Response> responses(urls.size());
  Impl& engine = impl();
  engine.run(*this, urls, engine.settings.parallel, nullptr,
             [&responses](std::size_t index, Response&& response) {
               responses[index] = std::move(response);
             });
  return responses;
}

void Curl::getall(const std::vector<std::string>& urls, const ResponseCallback& onResponse) {
  Impl& engine = impl();
  engine.run(*this, urls, engine.settings.parallel, nullptr, onResponse);
}

}  // namespace vorlek
