// SPDX-License-Identifier: MIT
// Many GETs at once over libcurl's multi interface, on the calling thread: a queue of requests, a
// fixed number of lanes that run them, and libcurl's event loop doing the waiting.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <vorlek/curl.hpp>

#include "ascii.hpp"
#include "idle_check.hpp"
#include "idle_watch.hpp"
#include "no_sigpipe.hpp"
#include "request.hpp"
#include "retry.hpp"
#include "transfer.hpp"

namespace vorlek {
namespace {

// Requests in flight at once. Each is added to libcurl only when a lane is free, so its time limit
// runs from its own start; with at most this many connections, none waits inside libcurl for one.
constexpr std::size_t kLanes = 16;
// The longest libcurl's loop sleeps without looking at its timers again.
constexpr int kPollMs = 1000;
// libcurl's largest receive buffer, for requests over TLS: libcurl 7.88 stalls a multiplexed
// HTTP/2 stream whose header block is larger than the buffer and fails some with "Received
// HTTP/0.9 when not allowed", by hand too. Every header block libcurl takes (300 KiB) fits.
// Cleartext keeps the smaller one, which HTTP/2 upgrades need.
constexpr long kTlsReceiveBuffer = 512L * 1024;

using Headers = std::map<std::string, std::string>;

struct MultiCleanup {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// What a failing multi call leaves the requests it stops.
CURLcode failureOf(CURLMcode code) {
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

// The scheme and authority of a URL, lower-cased: requests with the same one share connections.
// Spelling one origin two ways only costs the sharing, never correctness.
std::string originOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::string origin = url.substr(0, url.find_first_of("/?#", start));
  std::transform(origin.begin(), origin.end(), origin.begin(), detail::asciiLower);
  return origin;
}

// One request in flight: the handle it runs on and what its callbacks fill. Each request gets a new
// handle, as libcurl 7.88 refuses a new receive-buffer size on a handle that has run a transfer of
// the multi interface; connections, DNS answers and TLS sessions live in the multi handle (or the
// object's share), not in it. A lane never moves once a transfer points into it.
struct Lane {
  std::unique_ptr<CURL, detail::EasyCleanup> easy;
  std::optional<detail::Transfer> transfer;
  detail::IdleWatch* idle = nullptr;
  std::size_t index = 0;  // of the request it runs
  bool busy = false;
  bool stray = false;  // stopped before sending: the server had written to its idle connection
};

#if CURL_AT_LEAST_VERSION(7, 80, 0)
// Called once libcurl has picked the connection, right before it sends the request on it.
int beforeSending(void* lanePointer, char* /*remoteIp*/, char* /*localIp*/, int remotePort,
                  int localPort) {
  Lane& lane = *static_cast<Lane*>(lanePointer);
  long connects = 1;
  curl_easy_getinfo(lane.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
  if (connects != 0 || !lane.idle->strayOn(localPort, remotePort)) return CURL_PREREQFUNC_OK;
  // libcurl closes an HTTP/1 connection under a transfer that ends early.
  lane.stray = true;
  return CURL_PREREQFUNC_ABORT;
}
#endif

// Whether requests to an origin may start: the first goes alone, so that the rest find its
// connection's protocol known, and multiplex on it or open their own at once. Left to libcurl,
// they would each open a connection, or, told to wait for one that may multiplex, wait inside it
// with their time limits already running.
enum class Origin { unknown, probing, settled };

class Batch {
 public:
  // Requests are set up from `settings`; with keepalive their connections go to `kept`.
  Batch(const std::vector<std::string>& urls, std::vector<Response>& responses,
        std::vector<Headers>& seen, const detail::Settings& settings, detail::Kept& kept)
      : urls_(urls), responses_(responses), seen_(seen), settings_(settings), kept_(kept) {}

  // Runs every request in `queue`, in that order of starting, until each has its outcome.
  void run(const std::vector<std::size_t>& queue);

 private:
  bool configureMulti();
  void findOrigins();
  std::optional<std::size_t> nextRequest();
  void settle(std::size_t index) { origins_[originOfRequest_[index]] = Origin::settled; }
  void fillLanes();
  void start(Lane& lane, std::size_t index);
  CURLcode setBatchOptions(Lane& lane, std::size_t index);
  bool sendAgain(Lane& lane, CURLcode result);
  // `why`, when given, is the reason for a request libcurl itself gave none.
  void finish(Lane& lane, CURLcode result, const char* why = nullptr);
  void collectFinished();
  void abandon(CURLcode code, const char* why);
  void fail(std::size_t index, CURLcode code, std::string why);

  const std::vector<std::string>& urls_;
  std::vector<Response>& responses_;
  std::vector<Headers>& seen_;
  const detail::Settings& settings_;
  detail::Kept& kept_;
  // Before `lanes_`, so it goes after them: their handles leave it before it closes the
  // connections.
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::vector<Lane> lanes_;
  std::vector<std::size_t> queue_;
  std::size_t next_ = 0;                      // into queue_
  std::vector<std::size_t> deferred_;         // taken from the queue while their origin was probing
  std::vector<std::size_t> originOfRequest_;  // by request index, into origins_
  std::vector<Origin> origins_;
  std::vector<bool> tls_;  // by origin
  std::size_t busy_ = 0;
  detail::IdleWatch idle_;
  std::vector<std::size_t> again_;  // to be sent again on a new connection, before the rest
  std::vector<bool> sentAgain_;     // by request index
};

void Batch::run(const std::vector<std::size_t>& queue) {
  queue_ = queue;
  for (const curl_socket_t socket : kept_.sockets) idle_.note(socket);
  sentAgain_.assign(urls_.size(), false);
  findOrigins();
  multi_.reset(curl_multi_init());
  // Requests that use the share hand their NOSIGNAL to its connection cache, not to this one's.
  if (multi_ && kept_.share) detail::quietMultiCleanup(multi_.get());
  if (!configureMulti()) return abandon(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
  lanes_.resize(std::min(kLanes, queue_.size()));
  fillLanes();
  while (busy_ > 0) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi_.get(), &running);
    if (code == CURLM_OK) {
      collectFinished();
      if (busy_ == 0) break;
      code = curl_multi_poll(multi_.get(), nullptr, 0, kPollMs, nullptr);
    }
    if (code != CURLM_OK) return abandon(failureOf(code), curl_multi_strerror(code));
  }
  // No request may be left without an outcome, whatever ended the loop.
  if (!again_.empty() || !deferred_.empty() || next_ < queue_.size()) {
    abandon(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
  }
}

bool Batch::configureMulti() {
  if (!multi_) return false;
  CURLM* const multi = multi_.get();
  return curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK &&
         curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(kLanes)) ==
             CURLM_OK &&
         curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kLanes)) == CURLM_OK;
}

void Batch::findOrigins() {
  std::map<std::string, std::size_t> numbers;
  originOfRequest_.resize(urls_.size());
  for (const std::size_t index : queue_) {
    const auto [found, added] = numbers.try_emplace(originOf(urls_[index]), numbers.size());
    originOfRequest_[index] = found->second;
    if (added) tls_.push_back(found->first.rfind("https:", 0) == 0);
  }
  origins_.assign(numbers.size(), Origin::unknown);
}

// The first request in URL order that may start now, if any.
std::optional<std::size_t> Batch::nextRequest() {
  if (!again_.empty()) {
    const std::size_t index = again_.front();
    again_.erase(again_.begin());
    return index;
  }
  const auto ready = std::find_if(deferred_.begin(), deferred_.end(), [this](std::size_t index) {
    return origins_[originOfRequest_[index]] == Origin::settled;
  });
  if (ready != deferred_.end()) {
    const std::size_t index = *ready;
    deferred_.erase(ready);
    return index;
  }
  while (next_ < queue_.size()) {
    const std::size_t index = queue_[next_++];
    Origin& origin = origins_[originOfRequest_[index]];
    if (origin == Origin::settled) return index;
    if (origin == Origin::unknown) {
      origin = Origin::probing;
      return index;
    }
    deferred_.push_back(index);
  }
  return std::nullopt;
}

void Batch::fillLanes() {
  for (Lane& lane : lanes_) {
    while (!lane.busy) {
      const std::optional<std::size_t> index = nextRequest();
      if (!index) return;
      start(lane, *index);
    }
  }
}

// A request that fails before it is sent leaves the lane free, with its outcome set.
void Batch::start(Lane& lane, std::size_t index) {
  lane.easy.reset(curl_easy_init());
  if (!lane.easy) {
    settle(index);  // else the origin's other requests would wait for it for ever
    fail(index, CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    return;
  }
  CURL* const easy = lane.easy.get();
  Response& response = responses_[index];
  detail::Transfer& transfer =
      lane.transfer.emplace(easy, response.body, seen_[index], response.headers);
  CURLcode refused = detail::setOptions(easy, urls_[index], settings_, kept_, transfer);
  if (refused == CURLE_OK) refused = setBatchOptions(lane, index);
  CURLMcode added = CURLM_OK;
  if (refused == CURLE_OK) added = curl_multi_add_handle(multi_.get(), easy);
  if (refused != CURLE_OK || added != CURLM_OK) {
    std::string why = refused != CURLE_OK ? detail::failureText(refused, transfer)
                                          : std::string(curl_multi_strerror(added));
    lane.transfer.reset();
    lane.easy.reset();
    settle(index);
    fail(index, refused != CURLE_OK ? refused : failureOf(added), std::move(why));
    return;
  }
  lane.index = index;
  lane.busy = true;
  ++busy_;
}

// What only a batch sets: where to find the lane, the look at a reused connection before sending,
// a new connection for a request sent again, and room for large header blocks over TLS.
CURLcode Batch::setBatchOptions(Lane& lane, std::size_t index) {
  CURL* const easy = lane.easy.get();
  lane.idle = &idle_;
  lane.stray = false;
  CURLcode refused = CURLE_OK;
  const auto set = [&](CURLoption option, const char* name, auto value) {
    if (refused != CURLE_OK) return;
    refused = curl_easy_setopt(easy, option, value);
    if (refused != CURLE_OK) lane.transfer->refusedOption = name;
  };
  set(CURLOPT_PRIVATE, "CURLOPT_PRIVATE", &lane);
#if CURL_AT_LEAST_VERSION(7, 80, 0)
  set(CURLOPT_PREREQFUNCTION, "CURLOPT_PREREQFUNCTION", beforeSending);
  set(CURLOPT_PREREQDATA, "CURLOPT_PREREQDATA", &lane);
#endif
  if (sentAgain_[index]) set(CURLOPT_FRESH_CONNECT, "CURLOPT_FRESH_CONNECT", 1L);
  if (tls_[originOfRequest_[index]])
    set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", kTlsReceiveBuffer);
  return refused;
}

// Once per request, on a new connection: a GET the server did nothing for, stopped because the
// server had written to the idle connection libcurl picked for it, or lost with a shared connection
// before any byte of its answer came.
bool Batch::sendAgain(Lane& lane, CURLcode result) {
  const std::size_t index = lane.index;
  if (sentAgain_[index] ||
      !(lane.stray || detail::lostWithItsConnection(lane.easy.get(), result))) {
    return false;
  }
  sentAgain_[index] = true;
  again_.push_back(index);
  responses_[index].body.clear();
  responses_[index].headers.clear();
  seen_[index].clear();
  curl_multi_remove_handle(multi_.get(), lane.easy.get());
  lane.transfer.reset();
  lane.easy.reset();
  lane.busy = false;
  --busy_;
  return true;
}

void Batch::finish(Lane& lane, CURLcode result, const char* why) {
  if (why == nullptr && sendAgain(lane, result)) return;
  Response& response = responses_[lane.index];
  CURL* const easy = lane.easy.get();
  idle_.noteFinished(easy);
  response.curlStatus = result;
  if (result == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.httpStatus = code;
  } else if (why != nullptr && lane.transfer->errorBuffer[0] == '\0') {
    response.errorText = why;
  } else {
    response.errorText = detail::failureText(result, *lane.transfer);
  }
  if (settings_.keepAlive) detail::noteKept(kept_.sockets, easy);
  curl_multi_remove_handle(multi_.get(), easy);
  lane.transfer.reset();
  lane.easy.reset();
  lane.busy = false;
  --busy_;
  settle(lane.index);
  detail::releaseUnused(response.body);
}

void Batch::collectFinished() {
  int left = 0;
  while (CURLMsg* const message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* lanePointer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &lanePointer);
    Lane& lane = *static_cast<Lane*>(lanePointer);
    // Read before `finish`: removing the handle ends the message.
    const CURLcode result = message->data.result;
    finish(lane, result);
  }
  fillLanes();  // a settled origin may free several requests at once
}

// libcurl's loop itself failed: every request not yet finished ends with `code`.
void Batch::abandon(CURLcode code, const char* why) {
  for (Lane& lane : lanes_) {
    if (lane.busy) finish(lane, code, why);
  }
  for (const std::size_t index : again_) fail(index, code, why);
  again_.clear();
  for (const std::size_t index : deferred_) fail(index, code, why);
  deferred_.clear();
  for (; next_ < queue_.size(); ++next_) fail(queue_[next_], code, why);
}

void Batch::fail(std::size_t index, CURLcode code, std::string why) {
  responses_[index].curlStatus = code;
  responses_[index].errorText = std::move(why);
}

// The indices of the requests that may be sent; each other one gets its refusal as its outcome.
std::vector<std::size_t> sendable(const detail::Settings& settings,
                                  const std::vector<std::string>& urls,
                                  std::vector<Response>& responses) {
  std::vector<std::size_t> queue;
  queue.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const detail::Refusal refused = detail::refusal(settings, urls[i]);
    if (refused.code == CURLE_OK) {
      queue.push_back(i);
    } else {
      responses[i].curlStatus = refused.code;
      responses[i].errorText = refused.reason;
    }
  }
  return queue;
}

// The object's result fields as a loop of `get` over the same URLs would leave them.
void concludeAll(Curl& curl, const std::vector<Response>& responses, std::vector<Headers>& seen) {
  for (const Response& response : responses) {
    curl.curlStatus = response.curlStatus;
    if (response.curlStatus == CURLE_OK) curl.httpStatus = response.httpStatus;
  }
  curl.errorText = responses.back().errorText;
  curl.lastHeaders = responses.back().headers;
  // Moves over the entries of names not there yet; a name already there keeps its value.
  for (Headers& each : seen) curl.responseHeaders.merge(each);
}

}  // namespace

std::vector<Response> Curl::getall(const std::vector<std::string>& urls) {
  if (urls.empty()) return {};
  std::vector<Response> responses(urls.size());
  // Each request's own first-wins map, merged in URL order at the end, as a loop of `get` would.
  std::vector<Headers> seen(urls.size());
  const std::vector<std::size_t> queue = sendable(settings, urls, responses);
  if (!queue.empty()) {
    if (settings.keepAlive) dropKeptIfStray();
    Batch(urls, responses, seen, settings, kept).run(queue);
  }
  concludeAll(*this, responses, seen);
  return responses;
}

}  // namespace vorlek
