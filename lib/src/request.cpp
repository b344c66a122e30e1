// SPDX-License-Identifier: MIT
#include "request.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "ascii.hpp"
#include "decoder.hpp"
#include "proxy.hpp"
#include "trust_store.hpp"

namespace vorlek::detail {
namespace {

// Room in a request head for what libcurl adds: the method and version, Host, Accept and the like.
constexpr std::size_t kHeadOverhead = 512;

// libcurl 7.87 to 7.88 fails every request but the first on a cleartext HTTP/2 connection made with
// prior knowledge, reused or multiplexed alike, with 16 "Error in the HTTP2 framing layer"; 7.74
// and 8.x reuse it soundly.
bool priorKnowledgeReuseFails(const Settings& settings, const std::string& url) {
  static const bool faulty = [] {
    const unsigned number = curl_version_info(CURLVERSION_NOW)->version_num;
    return number >= CURL_VERSION_BITS(7, 87, 0) && number < CURL_VERSION_BITS(8, 0, 0);
  }();
  return faulty && settings.httpVersion == http_version::http2_prior_knowledge && !isHttpsUrl(url);
}

// The parsed store for an https request, or none. libcurl hands an HTTPS proxy's context to the
// same callback before it loads the proxy's CA settings, and the proxy must be verified as those
// say: no cached store then.
std::shared_ptr<const TrustStore> storeFor(CURL* easy, const Settings& settings,
                                           CaFileLook& caFile) {
  if (mayUseHttpsProxy(settings.proxyChoice)) return nullptr;
  return cachedTrust(easy, caFile);
}

}  // namespace

std::shared_ptr<const TrustStore> trustFor(CURL* easy, const Settings& settings,
                                           const Transfer& transfer) {
  BatchTrust& shared = *transfer.batchTrust;
  if (!shared.store) shared.store = storeFor(easy, settings, shared.caFile);
  return *shared.store;
}

namespace {

// What a TLS peer is checked against: nothing, the process's parsed store, or the CA file.
void setVerification(Options& options, CURL* easy, const std::string& url, const Settings& settings,
                     Transfer& transfer) {
  if (settings.verifyOff) {
    options.set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 0L);
    options.set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 0L);
  }
  if (!settings.verifyOff && isHttpsUrl(url)) transfer.trust = trustFor(easy, settings, transfer);
  if (transfer.trust) {
    // libcurl loads nothing; every new connection verifies against the parsed store instead.
    options.set(CURLOPT_CAINFO, "CURLOPT_CAINFO", static_cast<char*>(nullptr));
    options.set(CURLOPT_CAPATH, "CURLOPT_CAPATH", static_cast<char*>(nullptr));
    options.set(CURLOPT_SSL_CTX_FUNCTION, "CURLOPT_SSL_CTX_FUNCTION", useTrust);
    options.set(CURLOPT_SSL_CTX_DATA, "CURLOPT_SSL_CTX_DATA", transfer.trust.get());
  } else if (!settings.caFile.empty()) {
    options.set(CURLOPT_CAINFO, "CURLOPT_CAINFO", settings.caFile.c_str());
    // libcurl would still consult its built-in certificate directory beside the file.
    options.set(CURLOPT_CAPATH, "CURLOPT_CAPATH", static_cast<char*>(nullptr));
#if CURL_AT_LEAST_VERSION(7, 87, 0)
    // A kept handle would otherwise trust what the file held when first read, for a day.
    if (settings.keepAlive) options.set(CURLOPT_CA_CACHE_TIMEOUT, "CURLOPT_CA_CACHE_TIMEOUT", 0L);
#endif
  }
}

// The limits beside `timeout`: on making the connection, and on a stalled transfer.
void setLimits(Options& options, const Settings& settings) {
  if (settings.connectTimeoutMs > 0) {
    options.set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS",
                static_cast<long>(settings.connectTimeoutMs));
  }
  if (settings.lowSpeedBytes > 0 && settings.lowSpeedSeconds > 0) {
    options.set(CURLOPT_LOW_SPEED_LIMIT, "CURLOPT_LOW_SPEED_LIMIT",
                static_cast<long>(settings.lowSpeedBytes));
    options.set(CURLOPT_LOW_SPEED_TIME, "CURLOPT_LOW_SPEED_TIME",
                static_cast<long>(settings.lowSpeedSeconds));
  }
}

// The proxy chosen, if any; the URL's credentials apart from it, so that no reason quotes them.
// libcurl takes a body that ends before its encoding does for a whole one, so it only asks: the
// transfer decodes the body itself, for exactly the encodings asked for.
void setDecoding(Options& options) {
  options.set(CURLOPT_HTTP_CONTENT_DECODING, "CURLOPT_HTTP_CONTENT_DECODING", 0L);
  const std::string& encodings = acceptedEncodings();
  if (!encodings.empty()) {
    options.set(CURLOPT_ACCEPT_ENCODING, "CURLOPT_ACCEPT_ENCODING", encodings.c_str());
  }
}

void setProxy(Options& options, const Settings& settings) {
  if (const auto& choice = settings.proxyChoice) {
    options.set(CURLOPT_PROXY, "CURLOPT_PROXY", choice->url.c_str());
    if (choice->login) {
      options.set(CURLOPT_PROXYUSERNAME, "CURLOPT_PROXYUSERNAME", choice->user.c_str());
      options.set(CURLOPT_PROXYPASSWORD, "CURLOPT_PROXYPASSWORD", choice->password.c_str());
    }
  }
  if (settings.noProxyHosts) {
    options.set(CURLOPT_NOPROXY, "CURLOPT_NOPROXY", settings.noProxyHosts->c_str());
  }
}

// What every transfer of ours is, whatever the configuration.
void setFixed(Options& options) {
  // The token and the other request header lines go to the server alone, never in a CONNECT to a
  // proxy (libcurl's default since 7.42, set here whatever a libcurl defaults to).
  options.set(CURLOPT_HEADEROPT, "CURLOPT_HEADEROPT", static_cast<long>(CURLHEADER_SEPARATE));
  options.set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", kReceiveBuffer);
#if CURL_AT_LEAST_VERSION(7, 85, 0)
  options.set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
#else
  options.set(CURLOPT_PROTOCOLS, "CURLOPT_PROTOCOLS",
              static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
#if CURL_AT_LEAST_VERSION(7, 87, 0)
  // libcurl would otherwise swap the process's SIGPIPE disposition around every transfer, which
  // threads undo for each other. Older libcurl has OpenSSL write to the socket without
  // MSG_NOSIGNAL, so there its SIGPIPE guard stays.
  options.set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
#endif
}

// What names the request and its transfer: set for every request, a handle's other options only
// where they changed.
void setRequest(Options& options, const std::string& url, Transfer& transfer) {
  options.set(CURLOPT_URL, "CURLOPT_URL", url.c_str());
  options.set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", transfer.headerList);
  options.set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", transfer.errorBuffer);
  options.set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", bodyCallback);
  options.set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &transfer);
  options.set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", headerCallback);
  options.set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &transfer);
}

// What the configuration alone makes every request refuse.
Refusal settingsRefusal(const Settings& settings, std::int64_t parallel) {
  if (settings.headerFault != CURLE_OK) {
    return {settings.headerFault,
            settings.headerFault == CURLE_OUT_OF_MEMORY
                ? "a request header line could not be stored"
                : "a request header name is not an HTTP token, or a value holds CR, LF or a "
                  "zero byte"};
  }
  if (unsafeInLine(settings.agentText)) {
    return {CURLE_BAD_FUNCTION_ARGUMENT, "the User-Agent holds CR, LF or a zero byte"};
  }
  if (settings.caFile.find('\0') != std::string::npos) {
    // Cut short at that byte, the path would name another file to trust.
    return {CURLE_BAD_FUNCTION_ARGUMENT, "the CA file path holds a zero byte"};
  }
  if (settings.proxyChoice && settings.proxyChoice->unsafe) {
    return {CURLE_BAD_FUNCTION_ARGUMENT, "the proxy URL holds CR, LF or a zero byte"};
  }
  if (settings.proxyChoice && !settings.proxyChoice->usableScheme) {
    // libcurl would take it and fail every request with 7.
    return {CURLE_BAD_FUNCTION_ARGUMENT,
            "the proxy URL's scheme is not http, https, socks4, socks4a, socks5 or socks5h"};
  }
  if (settings.noProxyHosts && unsafeInLine(*settings.noProxyHosts)) {
    return {CURLE_BAD_FUNCTION_ARGUMENT, "the no-proxy list holds CR, LF or a zero byte"};
  }
  if (parallel < 1) return {CURLE_BAD_FUNCTION_ARGUMENT, "parallel is below 1"};
  return {};
}

}  // namespace

std::size_t requestHeadLimit() {
  static const std::size_t limit =
      curl_version_info(CURLVERSION_NOW)->version_num >= CURL_VERSION_BITS(7, 76, 0)
          ? std::size_t{1024} * 1024
          : std::size_t{128} * 1024;
  return limit;
}

RefusalCheck::RefusalCheck(const Settings& settings, std::int64_t parallel, CaFileLook& caFile)
    : settings_(settings), ofSettings_(settingsRefusal(settings, parallel)), caFile_(caFile) {
  settingsHeadBytes_ = kHeadOverhead + settings.agentText.size() + sizeof "User-Agent: \r\n";
  for (const curl_slist* line = settings.headerList.get(); line != nullptr; line = line->next) {
    settingsHeadBytes_ += std::strlen(line->data) + 2;
  }
}

Refusal RefusalCheck::of(const std::string& url, const HeaderLines* lines) {
  if (ofSettings_.code != CURLE_OK) return ofSettings_;
  if (url.find('\0') != std::string::npos) {
    return {CURLE_URL_MALFORMAT, "the URL holds a zero byte"};
  }
  // The URL goes into the request line and, its host, into the Host line.
  std::size_t headBytes = settingsHeadBytes_ + 2 * url.size();
  for (const auto& [name, value] : lines != nullptr ? *lines : HeaderLines()) {
    if (!isToken(name) || unsafeInLine(value)) {
      return {CURLE_BAD_FUNCTION_ARGUMENT,
              "a request header name of this request is not an HTTP token, or a value holds CR, "
              "LF or a zero byte"};
    }
    headBytes += name.size() + value.size() + 4;
  }
  if (headBytes >= requestHeadLimit()) {
    return {CURLE_BAD_FUNCTION_ARGUMENT, requestHeadLimit() > std::size_t{128} * 1024
                                             ? "the request head would exceed libcurl's limit "
                                               "of 1 MiB (a header line, User-Agent or URL)"
                                             : "the request head would exceed libcurl's limit "
                                               "of 128 KiB (a header line, User-Agent or URL)"};
  }
  // Even without verification libcurl opens the file.
  if (settings_.caFile.empty() || !isHttpsUrl(url)) return {};
  // Reading a FIFO waits for a writer past any time limit, and a device, a socket or a directory
  // holds no store. A path that names nothing is left to libcurl, which fails with its own text.
  const PathLook& look = caFile_.look();
  if (look.exists && !look.regular) {
    return {CURLE_SSL_CACERT_BADFILE, "the CA file is not a regular file"};
  }
  return {};
}

bool useHeaderLines(const Settings& settings, const HeaderLines* lines, Transfer& transfer) {
  transfer.headerList = settings.headerList.get();
  if (lines == nullptr) return true;
  HeaderList own;
  const auto append = [&own](const char* line) {
    curl_slist* const extended = curl_slist_append(own.get(), line);
    if (extended == nullptr) return false;
    static_cast<void>(own.release());  // `extended` starts with the same nodes
    own.reset(extended);
    return true;
  };
  for (const curl_slist* line = settings.headerList.get(); line != nullptr; line = line->next) {
    if (!append(line->data)) return false;
  }
  try {
    for (const auto& [name, value] : *lines) {
      std::string line = name;
      line.append(": ").append(value);
      if (!append(line.c_str())) return false;
    }
  } catch (...) {
    return false;
  }
  transfer.ownLines = std::move(own);
  transfer.headerList = transfer.ownLines.get();
  return true;
}

CURLcode setOptions(CURL* easy, const std::string& url, const Settings& settings, CURLSH* share,
                    Transfer& transfer) {
  Options options(easy, transfer);
  setRequest(options, url, transfer);
  if (share != nullptr) options.set(CURLOPT_SHARE, "CURLOPT_SHARE", share);
  if (!settings.agentText.empty()) {
    options.set(CURLOPT_USERAGENT, "CURLOPT_USERAGENT", settings.agentText.c_str());
  }
  if (settings.timeoutMs > 0) {
    options.set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", static_cast<long>(settings.timeoutMs));
  }
  setLimits(options, settings);
  setProxy(options, settings);
  if (settings.compressedBody) setDecoding(options);
  setVerification(options, easy, url, settings, transfer);
  if (static_cast<std::int32_t>(settings.httpVersion) > 0) {
    options.set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION",
                static_cast<long>(settings.httpVersion));
  }
  if (priorKnowledgeReuseFails(settings, url)) {
    // A connection of its own, closed after it: what a request without `keepalive` gets.
    options.set(CURLOPT_FRESH_CONNECT, "CURLOPT_FRESH_CONNECT", 1L);
    options.set(CURLOPT_FORBID_REUSE, "CURLOPT_FORBID_REUSE", 1L);
  }
  setFixed(options);
  return options.refused();
}

CURLcode setRequestOptions(CURL* easy, const std::string& url, Transfer& transfer) {
  Options options(easy, transfer);
  setRequest(options, url, transfer);
  return options.refused();
}

}  // namespace vorlek::detail
