// SPDX-License-Identifier: MIT
// vorlek: a thin, exact HTTP GET client over libcurl: `get` and `getall` run on one engine over
// libcurl's multi interface.
#pragma once

// For the CURLE_* names that `curlStatus` is compared with; no libcurl type appears below.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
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

// Where a request's time went, as libcurl measured its last try: each phase's end, in
// microseconds from the try's start. 0 for a phase that did not happen: name resolution, connect
// and TLS on a reused connection, the queue before libcurl 8.6.
struct Timing {
  std::int64_t queueUs = 0;      // waiting inside libcurl for a connection
  std::int64_t dnsUs = 0;        // the host name resolved
  std::int64_t connectUs = 0;    // TCP (or QUIC) connected
  std::int64_t tlsUs = 0;        // the TLS handshake done
  std::int64_t firstByteUs = 0;  // the first byte of the answer
  std::int64_t totalUs = 0;      // the transfer done
  bool reusedConnection = false;
  http_version version = http_version::none;  // as spoken
  std::string peer;                           // the server's address and port, "[::1]:443"
};

// The outcome of one request of `Curl::getall`; each field means for that request what the
// object's field of the same name means after a `get`.
struct VORLEK_EXPORT Response {
  // All of the body on success, the bytes that arrived on failure; empty after a refusal.
  std::string body;
  // libcurl's result code (CURLcode): 0 on success, or why the request failed or was refused.
  std::int32_t curlStatus = -1;
  // The HTTP status when the transfer succeeded (an HTTP error is not a transfer failure), else 0.
  std::int64_t httpStatus = 0;
  // Why the request failed, in one line; empty after a successful transfer.
  std::string errorText;
  // The final response's header lines in arrival order, as `Curl::lastHeaders` holds them.
  std::vector<std::pair<std::string, std::string>> headers;
  // How many times the request was sent (its tries, and a batch's own sending again); 0 when it
  // was refused.
  std::int32_t attempts = 0;
  // The last try's phases.
  Timing timing;

  // The first value of `name` in `headers`, the name compared without regard to ASCII case, as
  // `Curl::lastHeader` looks it up; nothing when the response had no such line.
  std::optional<std::string> header(std::string_view name) const;
};

// One request of a batch: its URL, and request header lines for it alone, sent after the object's
// own lines. A line `header` would refuse makes this request alone refuse with 43.
struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The final response's status and header block, complete before any of its body.
struct VORLEK_EXPORT Head {
  std::int64_t httpStatus = 0;
  // The block's header lines in arrival order, split as for `Response::headers`.
  std::vector<std::pair<std::string, std::string>> headers;
  // The declared Content-Length (the encoded length with `compressed`); nothing when none was.
  std::optional<std::int64_t> contentLength;

  // The first value of `name` in `headers`, ASCII case ignored; nothing when there is none.
  std::optional<std::string> header(std::string_view name) const;
};

// Takes each piece of a body as it arrives; returns false to stop the transfer.
using BodyCallback = std::function<bool(std::string_view piece)>;

// Takes the final response's head once it is complete; returns false to stop the transfer before
// any of its body.
using HeadCallback = std::function<bool(const Head& head)>;

// Takes the outcome of the request of `urls[index]` once it is complete.
using ResponseCallback = std::function<void(std::size_t index, Response&& response)>;

// One reusable client. Configuration set through the chainable operations applies to every later
// `get` and `getall`; each runs transfers of its own on new connections, unless `keepalive` was
// called. One object serves one call at a time: any operation called on it from inside one of its
// own callbacks, or from another thread while it runs, throws `std::logic_error` ("vorlek::Curl
// is busy") and the running call goes on unharmed. Separate objects may run on separate threads,
// and share only the process's parsed trust stores. Copying is not allowed; moving is. Moving or
// destroying an object from inside its own callback is harmless: the running call finishes and
// then hands its results to the object the engine was moved to, or to none.
class VORLEK_EXPORT Curl {
 public:
  Curl();
  // The target takes everything, configuration, results and kept connections; the moved-from
  // object is left as a new one.
  Curl(Curl&& other) noexcept;
  Curl& operator=(Curl&& other) noexcept;
  ~Curl();

  // Appends the request header line "name: value". Lines are sent in the order added, duplicates
  // included. A name that is not an HTTP token (letters, digits and !#$%&'*+-.^_`|~; not empty)
  // or a value holding CR, LF or a zero byte makes every later `get` refuse with 43, a line that
  // could not be stored for lack of memory with 27, until `clearheader`.
  Curl& header(const std::string& name, const std::string& value);
  // Appends one line per entry, in the map's ascending key order, after the lines already added.
  Curl& header(const std::map<std::string, std::string>& headers);
  // Sets the User-Agent text; empty means none is sent.
  Curl& useragent(const std::string& text);
  // Time limit for a whole request in milliseconds, its tries included (see `retry`); 0 or less
  // means no limit of ours, as until it is called: a server that stops sending holds the request.
  Curl& timeout(std::int64_t milliseconds);
  // Switches TLS peer and host verification off for every later request. There is no way back.
  Curl& sslverifyoff();
  // Asks for an HTTP version; `http_version::none` (or any value of 0 or less) leaves it to
  // libcurl.
  Curl& httpv(http_version version);
  // Trusts the certificate authorities in the PEM file at `path`, and no others, for every later
  // request; verification stays on unless `sslverifyoff` was called. Empty means libcurl's own
  // store again. A file that cannot be read fails each request with 77; a path naming something
  // other than a regular file (a FIFO, a device, a socket) makes each https request refuse with 77,
  // and a path holding a zero byte each request with 43. Another path drops what `keepalive` kept.
  Curl& cainfo(const std::string& path);
  // Drops every request header line added so far.
  Curl& clearheader();
  // Drops the User-Agent text.
  Curl& clearuseragent();
  // From the next `get` or `getall` on, keeps connections, TLS sessions and DNS answers between
  // this object's requests, for much cheaper repeated requests to one server; every request still
  // goes out with the configuration as it is then. There is no way back. `get` keeps one
  // connection, the last one used, `getall` those of its batch; a kept connection serves only a
  // request with the TLS settings it was made under; `httpv` with another version drops everything
  // kept, and so does a server writing to an idle kept HTTP/1 connection.
  Curl& keepalive();
  // The most requests a batch runs at once, and the most connections it opens (default 16). With 1
  // the requests run one after another in URL order, reusing the batch's connections. A value
  // below 1 makes every request of each later `getall` refuse with 43, until a value of 1 or more.
  Curl& parallel(std::int64_t requests);

  // Connect and stall limits, compressed bodies and proxies; each applies to `get` and to every
  // request of `getall`, and works alongside `timeout`.
  //
  // Time limit in milliseconds for making each connection alone (TCP and, for https, the TLS
  // handshake); 0 or less means none of ours (libcurl's own 300 s stay). Fails the request with 28.
  Curl& connecttimeout(std::int64_t milliseconds);
  // A transfer slower than `bytesPerSecond` for `seconds` fails with 28 and a one-line reason;
  // either 0 or less switches the check off.
  Curl& lowspeed(std::int64_t bytesPerSecond, std::int64_t seconds);
  // Asks for every content encoding this libcurl can decode (gzip, deflate, and brotli and zstd
  // where built in) and hands back the decoded body; `lastHeaders` still show the Content-Encoding
  // the server sent, and a Content-Length of the encoded size. A body that does not decode fails
  // with 61. There is no way back.
  Curl& compressed();
  // The proxy for every later request: an http, https, socks4, socks4a, socks5 or socks5h URL, as
  // libcurl takes them (no scheme means http). Empty means no proxy, even where the environment
  // names one; without a call libcurl's proxy environment variables apply, as without this
  // operation. Credentials in the URL are handed to libcurl apart from it, so no reason in
  // `errorText` shows them. A URL holding CR, LF or a zero byte (or a user name or password that
  // decodes to one), or of another scheme, makes each request refuse with 43. Request header lines
  // go inside an https URL's tunnel only, never to the proxy. An https proxy is verified by
  // libcurl's own CA settings, not by `cainfo`, which is for the servers.
  Curl& proxy(const std::string& url);
  // libcurl's no-proxy list: comma-separated host names, domains and addresses reached directly,
  // or "*" for all. Replaces the environment's no_proxy, which applies to `proxy` too until this
  // is called; empty means none. Text holding CR, LF or a zero byte makes each request refuse
  // with 43.
  Curl& noproxy(const std::string& hosts);
  // The longest body a request takes, in bytes after decoding: a longer one fails with 63
  // (CURLE_FILESIZE_EXCEEDED) once the cap is passed, keeping or handing over at most `bytes` of
  // it; a declared Content-Length over the cap fails before any body byte (not with `compressed`,
  // where it is the encoded length, nor for a 204 or 304). Each request of a batch on its own. 0
  // or less: no cap (the default).
  Curl& maxbody(std::int64_t bytes);
  // Up to `attempts` further tries of a request (0, the default: none) that failed where a GET may
  // be sent again: nothing of its answer arrived and libcurl's code is 7 (refused), 28 while still
  // connecting, 35 (TLS handshake), 52 (nothing), 55 or 56 (the connection ended), 95 (QUIC); or
  // its answer's status is 408, 429, 500, 502, 503 or 504 (decided at its head, before `onHead`,
  // so a retried answer's head and body reach no callback). Each try waits first: the
  // `Retry-After` of the answer (seconds or an HTTP-date), else a full-jitter back-off from 100 ms,
  // doubling, at most 10 s. A wait over 60 s, or one that would end past the request's `timeout`
  // (counted from its first try, its tries included), is not taken: the last try's outcome stands,
  // a failure's errorText ending " (no retry fitted in the time limit)". In a batch, a 429 or 503
  // with Retry-After holds every request to that origin not yet started until then (failing with
  // 28 one whose time limit would end first).
  Curl& retry(int attempts);

  // Performs one GET of `url` (http or https only; redirects are not followed) and returns the
  // body: all of it on success, the bytes that arrived on failure. The outcome is in the result
  // fields below. An option libcurl refuses makes it send nothing and return its code.
  std::string get(const std::string& url);

  // The same GET as `get(url)`, but each piece of the body goes to `onBody` as it arrives and none
  // of it is kept. The result fields end as after `get(url)`. When `onBody` returns false the
  // transfer stops and fails with 23, errorText "the body callback stopped the transfer". When it
  // throws, the transfer stops and fails the same way (errorText "the body callback threw"), and
  // once everything is cleaned up and the fields set, `get` rethrows the exception.
  void get(const std::string& url, const BodyCallback& onBody);

  // The same GET as `get(url, onBody)`, with `onHead` called once before the body: when the final
  // response's header block is complete (after any 1xx; also for an empty body). When it returns
  // false the transfer stops before any body byte reaches `onBody` and fails with 23, errorText
  // "the head callback stopped the transfer", the header fields as received; an exception from it
  // behaves as one from `onBody` ("the head callback threw").
  void get(const std::string& url, const HeadCallback& onHead, const BodyCallback& onBody);

  // Performs a GET of every URL at once, with the configuration `get` would use, and returns one
  // `Response` per URL in the order given. HTTP/2 requests to one origin (the URL's scheme and
  // authority, ASCII case aside) share one connection; at most `parallel` requests (16) run at a
  // time, each timed from its own start. The object's result fields end as if `get` had been called
  // on each URL in turn. An empty list returns an empty list.
  std::vector<Response> getall(const std::vector<std::string>& urls);

  // The same batch as `getall(urls)`, but each request's `Response` goes to `onResponse(index,
  // response)` as soon as it is complete, in order of completion (refusals first), and is not
  // kept: memory grows with the requests in flight, not with the batch. The object's fields end as
  // after `getall(urls)`. When `onResponse` throws, no request starts and none is handed over any
  // more; the requests in flight are stopped, and once everything is cleaned up `getall` rethrows
  // the exception. The fields then end as if every request not handed over had failed with 42,
  // errorText "the batch was stopped: a response callback threw".
  void getall(const std::vector<std::string>& urls, const ResponseCallback& onResponse);

  // The same batches, each request with header lines of its own (see `Request`); the responses,
  // their order and the object's fields as for the URL forms.
  std::vector<Response> getall(const std::vector<Request>& requests);
  void getall(const std::vector<Request>& requests, const ResponseCallback& onResponse);
  // The URL forms for a braced list of URLs, which would otherwise fit both forms above.
  std::vector<Response> getall(std::initializer_list<std::string> urls);
  void getall(std::initializer_list<std::string> urls, const ResponseCallback& onResponse);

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
  // How many times the last `get` was sent (1 without retries); 0 after a refusal.
  std::int32_t attempts = 0;
  // The phases of the last `get`'s last try; all 0 after a refusal.
  Timing lastTiming;

  // The first value of `name` in `lastHeaders`, the name compared without regard to ASCII case;
  // nothing when the last response had no such line.
  std::optional<std::string> lastHeader(std::string_view name) const;

 private:
  // The configuration and the one engine that runs every request, created at first use: a
  // moved-from object holds none and is new again.
  class Impl;
  std::unique_ptr<Impl> impl_;
  VORLEK_NO_EXPORT Impl& impl();
  // Swaps the engine and every result field above.
  VORLEK_NO_EXPORT void swapAll(Curl& other) noexcept;
};

}  // namespace vorlek
