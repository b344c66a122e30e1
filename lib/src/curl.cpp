// SPDX-License-Identifier: MIT
#include <algorithm>
#include <string_view>
#include <utility>
#include <vorlek/curl.hpp>

#include "ascii.hpp"
#include "idle_check.hpp"
#include "transfer.hpp"
#include "trust_store.hpp"

namespace vorlek {
namespace {

using detail::asciiLower;
using detail::equalIgnoringAsciiCase;
using detail::isToken;
using detail::unsafeInLine;

// libcurl's default of 16 KiB stalls some cleartext HTTP/2 bodies without a length after their
// headers; 32 KiB never did in thousands of runs, and much more breaks some HTTP/2 upgrades.
constexpr long kReceiveBuffer = 32L * 1024;

// libcurl's caches of connections, TLS sessions and DNS answers in one place; without one (for lack
// of memory) each handle keeps its own.
std::unique_ptr<CURLSH, detail::ShareCleanup> newShare() {
  std::unique_ptr<CURLSH, detail::ShareCleanup> made(curl_share_init());
  if (made) {
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
      curl_share_setopt(made.get(), CURLSHOPT_SHARE, data);
    }
  }
  return made;
}

// Only an https URL verifies a server; any other leaves libcurl's CA settings as they are.
bool isHttps(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char wanted, char given) { return wanted == asciiLower(given); });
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

Curl& Curl::keepalive() {
  if (!settings.keepAlive) kept.share = newShare();
  settings.keepAlive = true;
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
  for (const auto& [lineName, value] : lastHeaders) {
    if (equalIgnoringAsciiCase(lineName, name)) return value;
  }
  return std::nullopt;
}

CURLcode Curl::refusal(const std::string& url) {
  if (settings.headerFault != CURLE_OK) {
    errorText = settings.headerFault == CURLE_OUT_OF_MEMORY
                    ? "a request header line could not be stored"
                    : "a request header name is not an HTTP token, or a value holds CR, LF or a "
                      "zero byte";
    return settings.headerFault;
  }
  if (unsafeInLine(settings.agentText)) {
    errorText = "the User-Agent holds CR, LF or a zero byte";
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  if (settings.caFile.find('\0') != std::string::npos) {
    // Cut short at that byte, the path would name another file to trust.
    errorText = "the CA file path holds a zero byte";
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  if (url.find('\0') != std::string::npos) {
    errorText = "the URL holds a zero byte";
    return CURLE_URL_MALFORMAT;
  }
  return CURLE_OK;
}

CURLcode Curl::prepare(CURL* easy, const std::string& url, detail::Transfer& transfer) const {
  CURLcode refused = CURLE_OK;
  // After the first refusal nothing more is set: the request is not sent.
  const auto set = [&](CURLoption option, const char* name, auto value) {
    if (refused != CURLE_OK) return;
    refused = curl_easy_setopt(easy, option, value);
    if (refused != CURLE_OK) transfer.refusedOption = name;
  };
  set(CURLOPT_URL, "CURLOPT_URL", url.c_str());
  if (kept.share) set(CURLOPT_SHARE, "CURLOPT_SHARE", kept.share.get());
  if (settings.headerList) set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", settings.headerList.get());
  if (!settings.agentText.empty())
    set(CURLOPT_USERAGENT, "CURLOPT_USERAGENT", settings.agentText.c_str());
  if (settings.timeoutMs > 0)
    set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", static_cast<long>(settings.timeoutMs));
  if (settings.verifyOff) {
    set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 0L);
    set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 0L);
  }
  if (!settings.verifyOff && isHttps(url))
    transfer.trust = detail::cachedTrust(easy, settings.caFile);
  if (transfer.trust) {
    // libcurl loads nothing; every new connection verifies against the parsed store instead.
    set(CURLOPT_CAINFO, "CURLOPT_CAINFO", static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, "CURLOPT_CAPATH", static_cast<char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, "CURLOPT_SSL_CTX_FUNCTION", detail::useTrust);
    set(CURLOPT_SSL_CTX_DATA, "CURLOPT_SSL_CTX_DATA", transfer.trust.get());
  } else if (!settings.caFile.empty()) {
    set(CURLOPT_CAINFO, "CURLOPT_CAINFO", settings.caFile.c_str());
    // libcurl would still consult its built-in certificate directory beside the file.
    set(CURLOPT_CAPATH, "CURLOPT_CAPATH", static_cast<char*>(nullptr));
#if CURL_AT_LEAST_VERSION(7, 87, 0)
    // A kept handle would otherwise trust what the file held when first read, for a day.
    if (settings.keepAlive) set(CURLOPT_CA_CACHE_TIMEOUT, "CURLOPT_CA_CACHE_TIMEOUT", 0L);
#endif
  }
  if (static_cast<std::int32_t>(settings.httpVersion) > 0) {
    set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", static_cast<long>(settings.httpVersion));
  }
  // Only the last connection used stays open between requests: a long-lived object holds no
  // connections to servers it no longer asks.
  if (settings.keepAlive) set(CURLOPT_MAXCONNECTS, "CURLOPT_MAXCONNECTS", 1L);
  set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", kReceiveBuffer);
#if CURL_AT_LEAST_VERSION(7, 85, 0)
  set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
#else
  set(CURLOPT_PROTOCOLS, "CURLOPT_PROTOCOLS", static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
#if CURL_AT_LEAST_VERSION(7, 87, 0)
  // libcurl would otherwise swap the process's SIGPIPE disposition around every transfer, which
  // threads undo for each other. Older libcurl has OpenSSL write to the socket without
  // MSG_NOSIGNAL, so there its SIGPIPE guard stays.
  set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
#endif
  set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", transfer.errorBuffer);
  set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", detail::bodyCallback);
  set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &transfer.body);
  set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", detail::headerCallback);
  set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &transfer.headers);
  return refused;
}

std::string Curl::get(const std::string& url) {
  lastHeaders.clear();
  if (const CURLcode refused = refusal(url); refused != CURLE_OK) {
    curlStatus = refused;
    return {};
  }

  if (settings.keepAlive) dropKeptIfStray();
  if (!kept.handle) kept.handle.reset(curl_easy_init());
  if (!kept.handle) {
    curlStatus = CURLE_FAILED_INIT;
    errorText = curl_easy_strerror(CURLE_FAILED_INIT);
    return {};
  }
  CURL* const easy = kept.handle.get();
  std::string body;
  detail::Transfer transfer(easy, body, responseHeaders, lastHeaders);
  const CURLcode refused = prepare(easy, url, transfer);
  const CURLcode result = refused != CURLE_OK ? refused : curl_easy_perform(easy);
  curlStatus = result;
  long code = 0;
  if (result == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // Done before anything below can throw: without keepalive no handle outlives this call; with
  // it, the handle keeps its connections and caches but no option, pointer or callback of ours.
  if (settings.keepAlive) {
    if (refused == CURLE_OK) detail::noteKept(kept.sockets, easy);
    curl_easy_reset(easy);
  } else {
    kept.handle.reset();
  }
  if (result == CURLE_OK) {
    httpStatus = code;
    errorText.clear();
  } else {
    errorText = detail::failureText(result, transfer);
  }
  detail::releaseUnused(body);
  return body;
}

}  // namespace vorlek
