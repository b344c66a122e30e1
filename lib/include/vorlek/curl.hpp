// SPDX-License-Identifier: MIT
// vorlek: a thin, exact HTTP GET client over libcurl's easy interface.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <vorlek/export.hpp>
#include <vorlek/version.hpp>

namespace vorlek {

// HTTP version to ask libcurl for; each value is libcurl's own CURL_HTTP_VERSION_* number.
// `none` (and any value of 0 or less) leaves the choice to libcurl.
enum class http_version : std::int32_t {
  none = 0,
  http1_0 = 1,                // HTTP/1.0
  http1_1 = 2,                // HTTP/1.1
  http2 = 3,                  // HTTP/2, falling back to HTTP/1.1
  http2_tls = 4,              // HTTP/2 over TLS only, HTTP/1.1 for plain http
  http2_prior_knowledge = 5,  // HTTP/2 without an upgrade round
  http3 = 30,                 // HTTP/3, falling back
  http3_only = 31,            // HTTP/3 only (libcurl 7.88 and later)
};

namespace detail {
struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct EasyCleanup {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct Transfer;
}  // namespace detail

// One reusable client. Configuration set through the chainable operations applies to every later
// `get`; each `get` runs a transfer of its own on a new connection, unless `keepalive` was called.
// Not thread-safe: one object serves one request at a time; objects on separate threads share
// only the process's parsed trust stores. Copying is not allowed; moving is.
class VORLEK_EXPORT Curl {
 public:
  Curl() = default;
  // The target takes everything, configuration, results and kept connections; the moved-from
  // object is left as a new one.
  Curl(Curl&& other) noexcept;
  Curl& operator=(Curl&& other) noexcept;
  ~Curl() = default;

  // Appends the request header line "name: value". Lines are sent in the order added, duplicates
  // included. A name that is not an HTTP token (letters, digits and !#$%&'*+-.^_`|~; not empty)
  // or a value holding CR, LF or a zero byte makes every later `get` refuse with 43, a line that
  // could not be stored for lack of memory with 27, until `clearheader`.
  Curl& header(const std::string& name, const std::string& value);
  // Appends one line per entry, in the map's ascending key order, after the lines already added.
  Curl& header(const std::map<std::string, std::string>& headers);
  // Sets the User-Agent text; empty means none is sent.
  Curl& useragent(const std::string& text);
  // Time limit for a whole request in milliseconds; 0 or less means no limit of ours.
  Curl& timeout(std::int64_t milliseconds);
  // Switches TLS peer and host verification off for every later request. There is no way back.
  Curl& sslverifyoff();
  // Asks for an HTTP version; `http_version::none` (or any value of 0 or less) leaves it to
  // libcurl.
  Curl& httpv(http_version version);
  // Trusts the certificate authorities in the PEM file at `path`, and no others, for every later
  // request; verification stays on unless `sslverifyoff` was called. Empty means libcurl's own
  // store again. A file that cannot be read fails each request with 77; a path holding a zero byte
  // makes each request refuse with 43. Another path drops what `keepalive` kept.
  Curl& cainfo(const std::string& path);
  // Drops every request header line added so far.
  Curl& clearheader();
  // Drops the User-Agent text.
  Curl& clearuseragent();
  // From the next `get` on, keeps connections, TLS sessions and DNS answers between this object's
  // requests, for much cheaper repeated requests to one server; every request still sets all of
  // its options afresh. There is no way back. One connection is kept, the last one used, and only
  // for a request with the TLS settings it was made under; `httpv` with another version drops
  // everything kept, and so does a server writing to the idle connection.
  Curl& keepalive();

  // Performs one GET of `url` (http or https only; redirects are not followed) and returns the
  // body: all of it on success, the bytes that arrived on failure. The outcome is in the result
  // fields below. An option libcurl refuses makes it send nothing and return its code.
  std::string get(const std::string& url);

 private:
  // Set only while `get` runs, unless `keepalive` keeps it, and with it its caches, between them.
  std::unique_ptr<CURL, detail::EasyCleanup> handle;
  curl_socket_t keptSocket = CURL_SOCKET_BAD;  // of the connection `handle` keeps, if any
  std::unique_ptr<curl_slist, detail::SlistFree> headerList;
  std::string agentText;
  std::int64_t timeoutMs = 0;
  bool verifyOff = false;
  http_version httpVersion = http_version::none;
  std::string caFile;
  bool keepAlive = false;

 public:
  // libcurl's result code (CURLcode) of the last `get`: 0 on success, -1 before the first `get`.
  std::int32_t curlStatus = -1;
  // HTTP status of the last `get` whose transfer succeeded (an HTTP error is not a transfer
  // failure); 0 until then. A failed transfer leaves it unchanged.
  std::int64_t httpStatus = 0;
  // Every response header captured by this object, name to value without the line terminator.
  // Never cleared: a name keeps the first value it was seen with, across requests too.
  std::map<std::string, std::string> responseHeaders;
  // Why the last `get` failed, in one line (control characters become spaces); empty after a
  // successful transfer.
  std::string errorText;
  // The header lines of the last `get`'s final response (no interim 1xx block; its trailers
  // included), name and value split as for `responseHeaders`, in arrival order, duplicates kept.
  // What arrived of it after a failed transfer; empty after a refusal.
  std::vector<std::pair<std::string, std::string>> lastHeaders;

  // The first value of `name` in `lastHeaders`, the name compared without regard to ASCII case;
  // nothing when the last response had no such line.
  std::optional<std::string> lastHeader(std::string_view name) const;

 private:
  std::string body;
  // Non-zero when a header line was refused or lost; `get` then sends nothing.
  CURLcode headerFault = CURLE_OK;

  VORLEK_NO_EXPORT void swapAll(Curl& other) noexcept;  // every field above
  // Why a request must not be sent (and errorText says so), or CURLE_OK.
  VORLEK_NO_EXPORT CURLcode refusal(const std::string& url);
  // Sets every option of one request of `url` on `easy`, its callbacks filling `transfer`; what
  // libcurl refused, or CURLE_OK.
  VORLEK_NO_EXPORT CURLcode prepare(CURL* easy, const std::string& url,
                                    detail::Transfer& transfer) const;
};

}  // namespace vorlek
