// SPDX-License-Identifier: MIT
// Many GETs at once over libcurl's multi interface, on the calling thread: a queue of requests, a
// fixed number of lanes that run them, and libcurl's event loop doing the waiting.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <vorlek/curl.hpp>

#include "ascii.hpp"
#include "batch_outcomes.hpp"
#include "batch_queue.hpp"
#include "idle_check.hpp"
#include "idle_watch.hpp"
#include "no_sigpipe.hpp"
#include "request.hpp"
#include "retry.hpp"
#include "transfer.hpp"

namespace vorlek {
namespace {

// The longest libcurl's loop sleeps without looking at its timers again.
constexpr int kPollMs = 1000;
// libcurl's largest receive buffer, for requests over TLS: libcurl 7.88 stalls a multiplexed
// HTTP/2 stream whose header block is larger than the buffer and fails some with "Received
// HTTP/0.9 when not allowed", by hand too. Every header block libcurl takes (300 KiB) fits.
// Cleartext keeps the smaller one, which HTTP/2 upgrades need.
constexpr long kTlsReceiveBuffer = 512L * 1024;

struct MultiCleanup {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// What a failing multi call leaves the requests it stops.
CURLcode failureOf(CURLMcode code) {
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

// One request in flight: the handle it runs on, its outcome and what its callbacks fill. A lane's
// handle is reset for its next request, every option set again: the reset also clears libcurl's
// count of retries on dead connections, which libcurl 7.88 keeps over a handle's life and fails a
// request at. But libcurl 7.88 refuses the receive-buffer size on a handle that still holds a
// buffer, reset or not (about half of them after a small GET): such a handle is not reused.
// Connections, DNS answers and TLS sessions live in the multi handle (or the object's share). A
// lane never moves once a transfer points into it.
struct Lane {
  std::unique_ptr<CURL, detail::EasyCleanup> easy;
  bool ran = false;       // `easy` has run a transfer
  bool reusable = false;  // libcurl takes the receive-buffer size on `easy` again
  Response response;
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

class Batch {
 public:
  // Requests are set up from `settings`; with keepalive their connections go to `kept`. Each
  // outcome goes to `outcomes`.
  Batch(const std::vector<std::string>& urls, detail::Outcomes& outcomes,
        const detail::Settings& settings, detail::Kept& kept)
      : urls_(urls), outcomes_(outcomes), settings_(settings), kept_(kept) {}

  // Runs every request in `order`, in that order of starting, until each has its outcome or a
  // callback has thrown.
  void run(std::vector<std::size_t> order);

 private:
  // Requests in flight at once; `sendable` has refused every request of a batch below 1.
  std::size_t lanes() const { return static_cast<std::size_t>(settings_.parallel); }
  bool configureMulti();
  std::optional<std::size_t> nextRequest();
  void fillLanes();
  CURLcode setUp(Lane& lane, std::size_t index, bool fresh);
  CURLcode setBatchOptions(Lane& lane, std::size_t index);
  void start(Lane& lane, std::size_t index);
  bool sendAgain(Lane& lane, CURLcode result);
  // `why`, when given, is the reason for a request libcurl itself gave none.
  void finish(Lane& lane, CURLcode result, const char* why = nullptr);
  void collectFinished();
  void abandon(CURLcode code, const char* why);
  void fail(std::size_t index, CURLcode code, std::string why);

  const std::vector<std::string>& urls_;
  detail::Outcomes& outcomes_;
  const detail::Settings& settings_;
  detail::Kept& kept_;
  // Before `lanes_`, so it goes after them: their handles leave it before it closes the
  // connections.
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::vector<Lane> lanes_;
  std::optional<detail::StartQueue> queue_;
  std::optional<std::shared_ptr<const detail::TrustStore>> trust_;  // for every HTTPS request
  std::size_t busy_ = 0;
  detail::IdleWatch idle_;
  std::deque<std::size_t> again_;  // to be sent again on a new connection, before the rest
  std::vector<bool> sentAgain_;    // by request index
};

void Batch::run(std::vector<std::size_t> order) {
  lanes_.resize(std::min(lanes(), order.size()));
  queue_.emplace(urls_, std::move(order));
  for (const curl_socket_t socket : kept_.sockets) idle_.note(socket);
  sentAgain_.assign(urls_.size(), false);
  if (outcomes_.stopped()) return abandon(detail::kStoppedCode, detail::kStoppedText);
  multi_.reset(curl_multi_init());
  // Requests that use the share hand their NOSIGNAL to its connection cache, not to this one's.
  if (multi_ && kept_.share) detail::quietMultiCleanup(multi_.get());
  if (!configureMulti()) return abandon(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
  fillLanes();
  while (busy_ > 0) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi_.get(), &running);
    if (code == CURLM_OK) {
      collectFinished();
      if (outcomes_.stopped()) return abandon(detail::kStoppedCode, detail::kStoppedText);
      if (busy_ == 0) break;
      code = curl_multi_poll(multi_.get(), nullptr, 0, kPollMs, nullptr);
    }
    if (code != CURLM_OK) return abandon(failureOf(code), curl_multi_strerror(code));
  }
  // No request may be left without an outcome, whatever ended the loop.
  if (!again_.empty() || !queue_->empty()) {
    abandon(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
  }
}

bool Batch::configureMulti() {
  if (!multi_) return false;
  CURLM* const multi = multi_.get();
  // With at most one connection per lane, no request waits inside libcurl for one.
  const long connections = static_cast<long>(std::min<std::size_t>(lanes(), LONG_MAX));
  return curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK &&
         curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections) == CURLM_OK &&
         curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections) == CURLM_OK;
}

std::optional<std::size_t> Batch::nextRequest() {
  if (again_.empty()) return queue_->next();
  const std::size_t index = again_.front();
  again_.pop_front();
  return index;
}

void Batch::fillLanes() {
  for (Lane& lane : lanes_) {
    while (!lane.busy && !outcomes_.stopped()) {
      const std::optional<std::size_t> index = nextRequest();
      if (!index) return;
      start(lane, *index);
    }
  }
}

// Readies the lane's handle for request `index`: made anew at the lane's first request, when
// `fresh` or when libcurl would not take the buffer size on it, else reset. What the setup refused,
// or CURLE_FAILED_INIT without a handle.
CURLcode Batch::setUp(Lane& lane, std::size_t index, bool fresh) {
  if (fresh || (lane.ran && !lane.reusable)) lane.easy.reset();
  if (!lane.easy) {
    lane.easy.reset(curl_easy_init());
    lane.ran = false;
    if (!lane.easy) return CURLE_FAILED_INIT;
  } else if (lane.ran) {
    curl_easy_reset(lane.easy.get());
  }
  lane.response = Response();
  lane.index = index;
  detail::Transfer& transfer =
      lane.transfer.emplace(lane.easy.get(), lane.response.body, lane.response.headers);
  transfer.batchTrust = &trust_;
  const CURLcode refused =
      detail::setOptions(lane.easy.get(), urls_[index], settings_, kept_, transfer);
  // The reset cleared the batch's own options too.
  return refused == CURLE_OK ? setBatchOptions(lane, index) : refused;
}

// What only a batch sets: where to find the lane, the look at a reused connection before sending,
// a wait for a multiplexed connection, a new connection for a request sent again, and room for
// large header blocks over TLS.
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
  // When the origin's connection ends (a server closes an HTTP/2 connection after so many
  // requests), the requests that start before a new one is up would each open a connection of
  // their own: told to wait, they take the first that can carry them all.
  if (queue_->multiplexes(index)) set(CURLOPT_PIPEWAIT, "CURLOPT_PIPEWAIT", 1L);
  if (sentAgain_[index]) set(CURLOPT_FRESH_CONNECT, "CURLOPT_FRESH_CONNECT", 1L);
  // Named as every request's buffer size is, so that a handle refusing it is replaced.
  if (detail::isHttpsUrl(urls_[index]))
    set(CURLOPT_BUFFERSIZE, detail::kBufferSizeOption, kTlsReceiveBuffer);
  return refused;
}

bool spokeHttp2(CURL* easy) {
  long version = 0;
  return curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
         version == CURL_HTTP_VERSION_2_0;
}

bool refusedBufferSize(const Lane& lane) {
  return lane.ran && lane.transfer && lane.transfer->refusedOption != nullptr &&
         std::string_view(lane.transfer->refusedOption) == detail::kBufferSizeOption;
}

// A request that fails before it is sent leaves the lane free, with its outcome set.
void Batch::start(Lane& lane, std::size_t index) {
  CURLcode refused = setUp(lane, index, false);
  if (refused != CURLE_OK && refusedBufferSize(lane)) refused = setUp(lane, index, true);
  if (!lane.easy) {
    lane.transfer.reset();
    queue_->settle(index);  // else the origin's other requests would wait for it for ever
    fail(index, CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    return;
  }
  CURL* const easy = lane.easy.get();
  CURLMcode added = CURLM_OK;
  if (refused == CURLE_OK) added = curl_multi_add_handle(multi_.get(), easy);
  if (refused != CURLE_OK || added != CURLM_OK) {
    std::string why = refused != CURLE_OK ? detail::failureText(refused, *lane.transfer)
                                          : std::string(curl_multi_strerror(added));
    lane.transfer.reset();
    queue_->settle(index);
    fail(index, refused != CURLE_OK ? refused : failureOf(added), std::move(why));
    return;
  }
  lane.busy = true;
  ++busy_;
}

// Once per request, on a new connection: a GET the server did nothing for, stopped because the
// server had written to the idle connection libcurl picked for it, or lost with a shared connection
// before any byte of its answer came.
bool Batch::sendAgain(Lane& lane, CURLcode result) {
  const std::size_t index = lane.index;
  if (sentAgain_[index] ||
      !(lane.stray ||
        detail::lostWithItsConnection(lane.easy.get(), result, queue_->multiplexes(index)))) {
    return false;
  }
  sentAgain_[index] = true;
  again_.push_back(index);
  curl_multi_remove_handle(multi_.get(), lane.easy.get());
  lane.ran = true;
  lane.reusable = false;  // a handle stopped part-way is not trusted with another request
  // Nothing of the lost answer is handed over: the outcome is the second sending's.
  lane.response = Response();
  lane.transfer.reset();
  lane.busy = false;
  --busy_;
  return true;
}

void Batch::finish(Lane& lane, CURLcode result, const char* why) {
  if (why == nullptr && sendAgain(lane, result)) return;
  Response& response = lane.response;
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
  // Asked only of a transfer libcurl has ended; an abandoned batch reuses nothing.
  lane.reusable = why == nullptr &&
                  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, detail::kReceiveBuffer) == CURLE_OK;
  curl_multi_remove_handle(multi_.get(), easy);
  lane.ran = true;
  const std::size_t blockStart = lane.transfer->headers.blockStart;
  lane.transfer.reset();
  lane.busy = false;
  --busy_;
  queue_->settle(lane.index, spokeHttp2(easy));
  detail::releaseUnused(response.body);
  outcomes_.handOver(lane.index, std::move(response), blockStart);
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

// libcurl's loop itself failed, or a callback threw: every request not yet finished ends with
// `code`.
void Batch::abandon(CURLcode code, const char* why) {
  for (Lane& lane : lanes_) {
    if (lane.busy) finish(lane, code, why);
  }
  for (const std::size_t index : again_) fail(index, code, why);
  again_.clear();
  for (const std::size_t index : queue_->takeRest()) fail(index, code, why);
}

void Batch::fail(std::size_t index, CURLcode code, std::string why) {
  Response response;
  response.curlStatus = code;
  response.errorText = std::move(why);
  outcomes_.handOver(index, std::move(response));
}

// The indices of the requests that may be sent, in URL order; each other one is handed over at
// once with its refusal as its outcome.
std::vector<std::size_t> sendable(const detail::Settings& settings,
                                  const std::vector<std::string>& urls,
                                  detail::Outcomes& outcomes) {
  std::vector<std::size_t> queue;
  queue.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const detail::Refusal refused =
        settings.parallel < 1 ? detail::Refusal{CURLE_BAD_FUNCTION_ARGUMENT, "parallel is below 1"}
                              : detail::refusal(settings, urls[i]);
    if (refused.code == CURLE_OK) {
      queue.push_back(i);
      continue;
    }
    Response response;
    response.curlStatus = refused.code;
    response.errorText = refused.reason;
    outcomes.handOver(i, std::move(response));
  }
  return queue;
}

}  // namespace

void Curl::runBatch(const std::vector<std::string>& urls, const ResponseCallback& deliver,
                    std::exception_ptr& thrown) {
  if (urls.empty()) return;
  detail::Outcomes outcomes(responseHeaders, urls.size(), deliver);
  std::vector<std::size_t> queue = sendable(settings, urls, outcomes);
  if (!queue.empty()) {
    if (settings.keepAlive) dropKeptIfStray();
    Batch(urls, outcomes, settings, kept).run(std::move(queue));
  }
  outcomes.conclude(*this);
  thrown = outcomes.thrown();
}

std::vector<Response> Curl::getall(const std::vector<std::string>& urls) {
  std::vector<Response> responses(urls.size());
  std::exception_ptr none;  // nothing throws without a callback
  runBatch(
      urls,
      [&responses](std::size_t index, Response&& response) {
        responses[index] = std::move(response);
      },
      none);
  return responses;
}

void Curl::getall(const std::vector<std::string>& urls, const ResponseCallback& onResponse) {
  std::exception_ptr thrown;
  runBatch(urls, onResponse, thrown);
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace vorlek
