#include <algorithm>
#include <string_view>
#include <utility>
#include <vorlek/curl.hpp>

#include "transfer.hpp"

namespace vorlek {
namespace {

using detail::BodySink;

// The most a declared Content-Length reserves: the header costs a server nothing to send, and a
// larger body still arrives, growing piece by piece past this.
constexpr curl_off_t kMostReserved = curl_off_t{1} << 30;

// Room for the whole body at once saves the copies of repeated growth and the doubled peak. Only
// speed and memory depend on it, so a reservation that fails is left out and the body grows as it
// comes.
void reserveDeclared(BodySink& sink) {
  sink.sized = true;
  curl_off_t declared = -1;
  if (curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK ||
      declared <= 0) {
    return;
  }
  try {
    sink.text.reserve(static_cast<size_t>(std::min(declared, kMostReserved)));
  } catch (...) {
  }
}

// Returning less than the bytes offered makes libcurl end the transfer with CURLE_WRITE_ERROR, the
// only way out of a callback, since nothing may be thrown through libcurl.
size_t bodyCallback(char* data, size_t size, size_t count, void* target) {
  const size_t bytes = size * count;
  BodySink& sink = *static_cast<BodySink*>(target);
  if (!sink.sized) reserveDeclared(sink);
  try {
    sink.text.append(data, bytes);
  } catch (...) {
    return 0;
  }
  return bytes;
}

bool startsStatusLine(std::string_view line) { return line.substr(0, 5) == "HTTP/"; }

size_t headerCallback(char* data, size_t size, size_t count, void* target) {
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  auto& sink = *static_cast<detail::HeaderSink*>(target);
  if (startsStatusLine(line)) sink.last.clear();
  const size_t separator = line.find(": ");
  if (separator == std::string_view::npos) return bytes;
  const std::string_view name = line.substr(0, separator);
  std::string_view value = line.substr(separator + 2);
  if (!value.empty() && value.back() == '\n') {
    value.remove_suffix(1);
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
  }
  try {
    sink.last.emplace_back(name, value);
    sink.all.try_emplace(std::string(name), value);
  } catch (...) {
    return 0;
  }
  return bytes;
}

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

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

// libcurl would send CR or LF verbatim, splitting one line into two, and stops at a zero byte.
bool unsafeInLine(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

namespace detail {

void releaseUnused(std::string& text) {
  constexpr size_t kSlack = size_t{64} * 1024;
  if (text.capacity() - text.size() > std::max(text.size(), kSlack)) text.shrink_to_fit();
}

std::string failureText(CURLcode result, const Transfer& transfer) {
  return transfer.errorBuffer[0] != '\0' ? transfer.errorBuffer : curl_easy_strerror(result);
}

}  // namespace detail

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
  swap(share, other.share);
  swap(handle, other.handle);
  swap(headerList, other.headerList);
  swap(agentText, other.agentText);
  swap(timeoutMs, other.timeoutMs);
  swap(verifyOff, other.verifyOff);
  swap(httpVersion, other.httpVersion);
  swap(caFile, other.caFile);
  swap(keepAlive, other.keepAlive);
  swap(curlStatus, other.curlStatus);
  swap(httpStatus, other.httpStatus);
  swap(responseHeaders, other.responseHeaders);
  swap(errorText, other.errorText);
  swap(lastHeaders, other.lastHeaders);
  swap(body, other.body);
  swap(headerFault, other.headerFault);
}

Curl& Curl::header(const std::string& name, const std::string& value) {
  if (headerFault == CURLE_OK && (unsafeInLine(name) || unsafeInLine(value))) {
    headerFault = CURLE_BAD_FUNCTION_ARGUMENT;
  }
  const std::string line = name + ": " + value;
  curl_slist* const extended = curl_slist_append(headerList.get(), line.c_str());
  if (extended == nullptr) {
    // The old list is intact; the request would go out without this line, so refuse it instead.
    headerFault = CURLE_OUT_OF_MEMORY;
    return *this;
  }
  // Released, not freed: `extended` starts with the same nodes.
  static_cast<void>(headerList.release());
  headerList.reset(extended);
  return *this;
}

Curl& Curl::header(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) header(name, value);
  return *this;
}

Curl& Curl::useragent(const std::string& text) {
  agentText = text;
  return *this;
}

Curl& Curl::timeout(std::int64_t milliseconds) {
  timeoutMs = milliseconds;
  return *this;
}

Curl& Curl::sslverifyoff() {
  verifyOff = true;
  return *this;
}

Curl& Curl::httpv(http_version version) {
  // libcurl would carry on over a kept HTTP/1.1 connection when asked for HTTP/2, and even write
  // an HTTP/2 preface into it: start afresh.
  if (version != httpVersion) {
    handle.reset();  // first: it uses the share
    if (share) share = newShare();
  }
  httpVersion = version;
  return *this;
}

Curl& Curl::cainfo(const std::string& path) {
  caFile = path;
  return *this;
}

Curl& Curl::clearheader() {
  headerList.reset();
  headerFault = CURLE_OK;
  return *this;
}

Curl& Curl::clearuseragent() {
  agentText.clear();
  return *this;
}

Curl& Curl::keepalive() {
  if (!keepAlive) share = newShare();
  keepAlive = true;
  return *this;
}

std::optional<std::string> Curl::lastHeader(std::string_view name) const {
  for (const auto& [lineName, value] : lastHeaders) {
    if (equalIgnoringAsciiCase(lineName, name)) return value;
  }
  return std::nullopt;
}

CURLcode Curl::refusal(const std::string& url) {
  if (headerFault != CURLE_OK) {
    errorText = headerFault == CURLE_OUT_OF_MEMORY ? "a request header line could not be stored"
                                                   : "a request header holds CR, LF or a zero byte";
    return headerFault;
  }
  if (unsafeInLine(agentText)) {
    errorText = "the User-Agent holds CR, LF or a zero byte";
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  if (caFile.find('\0') != std::string::npos) {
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
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  if (share) curl_easy_setopt(easy, CURLOPT_SHARE, share.get());
  if (headerList) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.get());
  if (!agentText.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, agentText.c_str());
  if (timeoutMs > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  if (verifyOff) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    // libcurl would still consult its built-in certificate directory beside the file.
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
#if LIBCURL_VERSION_NUM >= 0x075700
    // A kept handle would otherwise trust what the file held when first read, for a day.
    if (keepAlive) curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
  }
  if (static_cast<std::int32_t>(httpVersion) > 0) {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(httpVersion));
  }
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, bodyCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer.body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer.headers);
  return CURLE_OK;
}

std::string Curl::get(const std::string& url) {
  body.clear();
  lastHeaders.clear();
  if (const CURLcode refused = refusal(url); refused != CURLE_OK) {
    curlStatus = refused;
    return {};
  }

  if (!handle) handle.reset(curl_easy_init());
  if (!handle) {
    curlStatus = CURLE_FAILED_INIT;
    errorText = curl_easy_strerror(CURLE_FAILED_INIT);
    return {};
  }
  CURL* const easy = handle.get();
  detail::Transfer transfer(easy, body, responseHeaders, lastHeaders);
  static_cast<void>(prepare(easy, url, transfer));

  const CURLcode result = curl_easy_perform(easy);
  curlStatus = result;
  long code = 0;
  if (result == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // Done before anything below can throw: without keepalive no handle outlives this call; with
  // it, the handle keeps its connections and caches but no option, pointer or callback of ours.
  if (keepAlive) {
    curl_easy_reset(easy);
  } else {
    handle.reset();
  }
  if (result == CURLE_OK) {
    httpStatus = code;
    errorText.clear();
  } else {
    errorText = detail::failureText(result, transfer);
  }
  detail::releaseUnused(body);
  // Moved, not copied: after the body has used up memory a copy would throw out of `get`, and no
  // one reads `body` again before the next `get` clears it.
  return std::move(body);
}

}  // namespace vorlek
