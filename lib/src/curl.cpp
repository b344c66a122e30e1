// SPDX-License-Identifier: MIT
#include <algorithm>
#include <string_view>
#include <utility>
#include <vorlek/curl.hpp>

#include "ascii.hpp"
#include "idle_check.hpp"
#include "no_sigpipe.hpp"
#include "proxy.hpp"
#include "request.hpp"
#include "transfer.hpp"

namespace vorlek {
namespace {

using detail::isToken;
using detail::unsafeInLine;

// libcurl's caches of connections, TLS sessions and DNS answers in one place; without one (for lack
// of memory) each handle keeps its own.
std::unique_ptr<CURLSH, detail::ShareCleanup> newShare() {
  std::unique_ptr<CURLSH, detail::ShareCleanup> made(curl_share_init());
  if (made) {
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
      curl_share_setopt(made.get(), CURLSHOPT_SHARE, data);
    }
    detail::quietShareCleanup(made.get());
  }
  return made;
}

}  // namespace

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
  swap(settings, other.settings);
  swap(kept, other.kept);
  swap(curlStatus, other.curlStatus);
  swap(httpStatus, other.httpStatus);
  swap(responseHeaders, other.responseHeaders);
  swap(errorText, other.errorText);
  swap(lastHeaders, other.lastHeaders);
}

Curl& Curl::header(const std::string& name, const std::string& value) {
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
  settings.agentText = text;
  return *this;
}

Curl& Curl::timeout(std::int64_t milliseconds) {
  settings.timeoutMs = milliseconds;
  return *this;
}

Curl& Curl::sslverifyoff() {
  settings.verifyOff = true;
  return *this;
}

Curl& Curl::httpv(http_version version) {
  // libcurl would carry on over a kept HTTP/1.1 connection when asked for HTTP/2, and even write
  // an HTTP/2 preface into it: start afresh.
  if (version != settings.httpVersion) dropKept();
  settings.httpVersion = version;
  return *this;
}

Curl& Curl::cainfo(const std::string& path) {
  // A cached store leaves libcurl no CA file to tell kept connections and TLS sessions made
  // under another one apart by: start afresh.
  if (path != settings.caFile) dropKept();
  settings.caFile = path;
  return *this;
}

Curl& Curl::clearheader() {
  settings.headerList.reset();
  settings.headerFault = CURLE_OK;
  return *this;
}

Curl& Curl::clearuseragent() {
  settings.agentText.clear();
  return *this;
}

Curl& Curl::parallel(std::int64_t requests) {
  settings.parallel = requests;
  return *this;
}

Curl& Curl::keepalive() {
  if (!settings.keepAlive) kept.share = newShare();
  settings.keepAlive = true;
  return *this;
}

Curl& Curl::connecttimeout(std::int64_t milliseconds) {
  settings.connectTimeoutMs = milliseconds;
  return *this;
}

// The pair libcurl takes, in its order; the names say which is which.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
Curl& Curl::lowspeed(std::int64_t bytesPerSecond, std::int64_t seconds) {
  settings.lowSpeedBytes = bytesPerSecond;
  settings.lowSpeedSeconds = seconds;
  return *this;
}

Curl& Curl::compressed() {
  settings.compressedBody = true;
  return *this;
}

Curl& Curl::proxy(const std::string& url) {
  settings.proxyChoice = detail::parseProxy(url);
  return *this;
}

Curl& Curl::noproxy(const std::string& hosts) {
  settings.noProxyHosts = hosts;
  return *this;
}

void Curl::dropKept() {
  kept.handle.reset();  // first: it uses the share
  if (kept.share) kept.share = newShare();
  kept.sockets.clear();
}

void Curl::dropKeptIfStray() {
  if (detail::strayBytesWaiting(kept.sockets)) dropKept();
}

std::optional<std::string> Curl::lastHeader(std::string_view name) const {
  return detail::firstValue(lastHeaders, name);
}

// The fields and the handle as `get` leaves them; an exception from the body callback goes to
// `thrown`, to be rethrown once nothing of libcurl's is in use.
void Curl::perform(const std::string& url, std::string& body, const BodyCallback* onBody,
                   std::exception_ptr& thrown) {
  lastHeaders.clear();
  if (const detail::Refusal refused = detail::refusal(settings, url); refused.code != CURLE_OK) {
    curlStatus = refused.code;
    errorText = refused.reason;
    return;
  }

  if (settings.keepAlive) dropKeptIfStray();
  if (!kept.handle) {
    kept.handle.reset(curl_easy_init());
    if (kept.handle && kept.share) detail::quietPerformCleanup(kept.handle.get());
  }
  if (!kept.handle) {
    curlStatus = CURLE_FAILED_INIT;
    errorText = curl_easy_strerror(CURLE_FAILED_INIT);
    return;
  }
  CURL* const easy = kept.handle.get();
  detail::Transfer transfer(easy, body, lastHeaders);
  transfer.headers.all = &responseHeaders;
  transfer.body.onBody = onBody;
  const CURLcode refused = detail::setOptions(easy, url, settings, kept, transfer);
  const CURLcode result = refused != CURLE_OK ? refused : curl_easy_perform(easy);
  curlStatus = result;
  long code = 0;
  if (result == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // Done before anything below can throw: without keepalive no handle outlives this call; with
  // it, the handle keeps its connections and caches but no option, pointer or callback of ours.
  if (settings.keepAlive) {
    if (refused == CURLE_OK) detail::noteKept(kept.sockets, easy);
    curl_easy_reset(easy);
    detail::setNoSignal(easy);  // for its cleanup, whenever that comes
  } else {
    kept.handle.reset();
  }
  detail::dropInterimBlocks(lastHeaders, transfer.headers.blockStart);
  if (result == CURLE_OK) {
    httpStatus = code;
    errorText.clear();
  } else {
    errorText = detail::failureText(result, transfer);
  }
  thrown = transfer.body.thrown;
}

std::string Curl::get(const std::string& url) {
  std::string body;
  std::exception_ptr none;  // nothing throws without a callback
  perform(url, body, nullptr, none);
  detail::releaseUnused(body);
  return body;
}

void Curl::get(const std::string& url, const BodyCallback& onBody) {
  std::string unused;
  std::exception_ptr thrown;
  perform(url, unused, &onBody, thrown);
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace vorlek
