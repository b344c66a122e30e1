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

Curl::Curl() : impl_(std::make_unique<Impl>(this)) {}

Curl::~Curl() {
  // Destroyed from inside its own callback: the running call frees the engine when it ends.
  if (impl_ && impl_->orphan()) static_cast<void>(impl_.release());
}

// Moving swaps with an object without an engine, so the moved-from one is new again rather than
// keeping copies of the plain settings without the texts that went with them.
Curl::Curl(Curl&& other) noexcept { swapAll(other); }

Curl& Curl::operator=(Curl&& other) noexcept {
  Curl taken(std::move(other));
  swapAll(taken);  // what this held goes with `taken`
  return *this;
}

void Curl::swapAll(Curl& other) noexcept {
  using std::swap;
  swap(impl_, other.impl_);
  // A run on the stack leaves its results with the object that holds its engine when it ends.
  if (impl_) impl_->setOwner(this);
  if (other.impl_) other.impl_->setOwner(&other);
  swap(curlStatus, other.curlStatus);
  swap(httpStatus, other.httpStatus);
  swap(responseHeaders, other.responseHeaders);
  swap(errorText, other.errorText);
  swap(lastHeaders, other.lastHeaders);
  swap(attempts, other.attempts);
  swap(lastTiming, other.lastTiming);
}

Curl::Impl& Curl::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>(this);
  return *impl_;
}

// Every operation enters the engine first: a second one meanwhile, from a callback or another
// thread, is refused before it touches anything.
Curl& Curl::header(const std::string& name, const std::string& value) {
  const Impl::Entry entered = impl().configure();
  detail::Settings& settings = impl_->settings;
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
  const Impl::Entry entered = impl().configure();
  impl_->settings.agentText = text;
  return *this;
}

Curl& Curl::timeout(std::int64_t milliseconds) {
  const Impl::Entry entered = impl().configure();
  impl_->settings.timeoutMs = milliseconds;
  return *this;
}

Curl& Curl::sslverifyoff() {
  const Impl::Entry entered = impl().configure();
  impl_->settings.verifyOff = true;
  return *this;
}

Curl& Curl::httpv(http_version version) {
  const Impl::Entry entered = impl().configure();
  // libcurl would carry on over a kept HTTP/1.1 connection when asked for HTTP/2, and even write
  // an HTTP/2 preface into it: start afresh.
  if (version != impl_->settings.httpVersion) impl_->dropKept();
  impl_->settings.httpVersion = version;
  return *this;
}

Curl& Curl::cainfo(const std::string& path) {
  const Impl::Entry entered = impl().configure();
  // A cached store leaves libcurl no CA file to tell kept connections and TLS sessions made
  // under another one apart by: start afresh.
  if (path != impl_->settings.caFile) impl_->dropKept();
  impl_->settings.caFile = path;
  return *this;
}

Curl& Curl::clearheader() {
  const Impl::Entry entered = impl().configure();
  impl_->settings.headerList.reset();
  impl_->settings.headerFault = CURLE_OK;
  return *this;
}

Curl& Curl::clearuseragent() {
  const Impl::Entry entered = impl().configure();
  impl_->settings.agentText.clear();
  return *this;
}

Curl& Curl::parallel(std::int64_t requests) {
  const Impl::Entry entered = impl().configure();
  impl_->settings.parallel = requests;
  return *this;
}

Curl& Curl::keepalive() {
  const Impl::Entry entered = impl().configure();
  impl_->keepalive();
  return *this;
}

Curl& Curl::connecttimeout(std::int64_t milliseconds) {
  const Impl::Entry entered = impl().configure();
  impl_->settings.connectTimeoutMs = milliseconds;
  return *this;
}

// The pair libcurl takes, in its order; the names say which is which.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
Curl& Curl::lowspeed(std::int64_t bytesPerSecond, std::int64_t seconds) {
  const Impl::Entry entered = impl().configure();
  impl_->settings.lowSpeedBytes = bytesPerSecond;
  impl_->settings.lowSpeedSeconds = seconds;
  return *this;
}

Curl& Curl::compressed() {
  const Impl::Entry entered = impl().configure();
  impl_->settings.compressedBody = true;
  return *this;
}

Curl& Curl::proxy(const std::string& url) {
  const Impl::Entry entered = impl().configure();
  impl_->settings.proxyChoice = detail::parseProxy(url);
  return *this;
}

Curl& Curl::noproxy(const std::string& hosts) {
  const Impl::Entry entered = impl().configure();
  impl_->settings.noProxyHosts = hosts;
  return *this;
}

Curl& Curl::retry(int attempts) {
  const Impl::Entry entered = impl().configure();
  impl_->settings.retries = attempts;
  return *this;
}

Curl& Curl::maxbody(std::int64_t bytes) {
  const Impl::Entry entered = impl().configure();
  impl_->settings.maxBody = bytes;
  return *this;
}

std::optional<std::string> Curl::lastHeader(std::string_view name) const {
  return detail::firstValue(lastHeaders, name);
}

namespace {

// What a run's callbacks watch for, from the object's settings and the call's callbacks.
detail::Watchers watchersOf(const detail::Settings& settings, const BodyCallback* onBody,
                            const HeadCallback* onHead) {
  return {onBody, onHead, settings.maxBody, settings.compressedBody};
}

}  // namespace

// A run may end with the object gone (destroyed from a callback): nothing of `this` is used after.
std::string Curl::get(const std::string& url) {
  std::string body;
  Impl& engine = impl();
  const ResponseCallback none;  // only the body is handed on
  engine.run(detail::RequestList(&url, 1), 1, watchersOf(engine.settings, nullptr, nullptr), none,
             &body);
  return body;
}

void Curl::get(const std::string& url, const BodyCallback& onBody) {
  std::string unused;  // the pieces went to `onBody`
  Impl& engine = impl();
  const ResponseCallback none;
  engine.run(detail::RequestList(&url, 1), 1, watchersOf(engine.settings, &onBody, nullptr), none,
             &unused);
}

void Curl::get(const std::string& url, const HeadCallback& onHead, const BodyCallback& onBody) {
  std::string unused;
  Impl& engine = impl();
  const ResponseCallback none;
  engine.run(detail::RequestList(&url, 1), 1, watchersOf(engine.settings, &onBody, &onHead), none,
             &unused);
}

std::vector<Response> Curl::getall(const std::vector<std::string>& urls) {
  std::vector<Response> responses(urls.size());
  Impl& engine = impl();
  engine.run(detail::RequestList(urls), engine.settings.parallel,
             watchersOf(engine.settings, nullptr, nullptr),
             [&responses](std::size_t index, Response&& response) {
               responses[index] = std::move(response);
             });
  return responses;
}

void Curl::getall(const std::vector<std::string>& urls, const ResponseCallback& onResponse) {
  Impl& engine = impl();
  engine.run(detail::RequestList(urls), engine.settings.parallel,
             watchersOf(engine.settings, nullptr, nullptr), onResponse);
}

std::vector<Response> Curl::getall(const std::vector<Request>& requests) {
  std::vector<Response> responses(requests.size());
  Impl& engine = impl();
  engine.run(detail::RequestList(requests), engine.settings.parallel,
             watchersOf(engine.settings, nullptr, nullptr),
             [&responses](std::size_t index, Response&& response) {
               responses[index] = std::move(response);
             });
  return responses;
}

void Curl::getall(const std::vector<Request>& requests, const ResponseCallback& onResponse) {
  Impl& engine = impl();
  engine.run(detail::RequestList(requests), engine.settings.parallel,
             watchersOf(engine.settings, nullptr, nullptr), onResponse);
}

std::vector<Response> Curl::getall(std::initializer_list<std::string> urls) {
  return getall(std::vector<std::string>(urls));
}

void Curl::getall(std::initializer_list<std::string> urls, const ResponseCallback& onResponse) {
  getall(std::vector<std::string>(urls), onResponse);
}

}  // namespace vorlek
