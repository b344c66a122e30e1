// SPDX-License-Identifier: MIT
// Every request of an object, one or many at once, over libcurl's multi interface on the calling
// thread: a queue of requests, a fixed number of lanes that run them, and libcurl's event loop
// doing the waiting.
#include "engine.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ascii.hpp"
#include "batch_outcomes.hpp"
#include "batch_queue.hpp"
#include "no_sigpipe.hpp"
#include "request.hpp"
#include "request_list.hpp"
#include "retry.hpp"
#include "share.hpp"
#include "timing.hpp"
#include "tries.hpp"

namespace vorlek {
namespace {

using detail::Lane;

std::logic_error busyError() {
  return std::logic_error(
      "vorlek::Curl is busy: an operation was called from inside one of its callbacks, or from "
      "another thread while it runs");
}

// The longest libcurl's loop sleeps without looking at its timers again.
constexpr int kPollMs = 1000;
// libcurl's largest receive buffer, for requests over TLS: libcurl 7.88 stalls a multiplexed
// HTTP/2 stream whose header block is larger than the buffer and fails some with "Received
// HTTP/0.9 when not allowed", by hand too. Every header block libcurl takes (300 KiB) fits.
// Cleartext keeps the smaller one, which HTTP/2 upgrades need.
constexpr long kTlsReceiveBuffer = 512L * 1024;

// What a failing multi call leaves the requests it stops.
CURLcode failureOf(CURLMcode code) {
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

#if CURL_AT_LEAST_VERSION(7, 80, 0)
// Called once libcurl has picked the connection, right before it sends the request on it.
int beforeSending(void* lanePointer, char* remoteIp, char* localIp, int remotePort, int localPort) {
  Lane& lane = *static_cast<Lane*>(lanePointer);
  long connects = 1;
  curl_easy_getinfo(lane.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
  if (connects != 0 || !lane.idle->strayOn(localIp, localPort, remoteIp, remotePort)) {
    return CURL_PREREQFUNC_OK;
  }
  // libcurl closes an HTTP/1 connection under a transfer that ends early.
  lane.stray = true;
  return CURL_PREREQFUNC_ABORT;
}
#endif

// The engine's handles, as one run uses them.
struct Handles {
  CURLM* multi;
  CURLSH* share;  // with keepalive
  std::vector<Lane>& lanes;
  detail::IdleWatch& idle;
};

// Called as libcurl opens a connection for the lane's request, before it connects.
int opening(void* lanePointer, curl_socket_t /*socket*/, curlsocktype purpose) {
  Lane& lane = *static_cast<Lane*>(lanePointer);
  if (purpose != CURLSOCKTYPE_IPCXN || lane.queue->opening(lane.index)) return CURL_SOCKOPT_OK;
  lane.held = true;
  return CURL_SOCKOPT_ERROR;
}

// One run of the engine: a `get` or a `getall`.
class Batch {
 public:
  // Requests are set up from `settings`, watched by `watchers`, and run on `handles`; each outcome
  // goes to `outcomes`.
  Batch(const detail::RequestList& requests, const detail::Watchers& watchers,
        detail::Outcomes& outcomes, const detail::Settings& settings, const Handles& handles)
      : requests_(requests),
        watchers_(watchers),
        outcomes_(outcomes),
        settings_(settings),
        handles_(handles),
        multi_(handles.multi),
        lanes_(handles.lanes) {}

  // Runs every request in `order`, in that order of starting, until each has its outcome or a
  // callback has thrown.
  void run(std::vector<std::size_t> order);
  // What the body or head callback threw, if one did.
  const std::exception_ptr& thrown() const { return thrown_; }

 private:
  void loop();
  // Waits for libcurl's sockets or timers, or the end of the first wait of a request to be tried
  // again, whichever comes first.
  CURLMcode wait();
  std::optional<std::size_t> nextRequest();
  // Holds the request while its origin asked to wait, failing it if its time limit ends first.
  bool heldForItsOrigin(std::size_t index);
  enum class Later { no, retried, noneFitted };
  Later tryLater(Lane& lane, CURLcode ended);
  void holdTheOrigin(const Lane& lane);
  // The request's outcome, handed over; `noneFitted`: a retry did not fit in its time limit.
  void complete(Lane& lane, CURLcode ended, const char* why, bool noneFitted);
  void fillLanes();
  CURLcode setUp(Lane& lane, std::size_t index, bool fresh);
  CURLcode setBatchOptions(Lane& lane, std::size_t index);
  void start(Lane& lane, std::size_t index);
  bool holdBack(Lane& lane);
  bool sendAgain(Lane& lane, CURLcode result);
  void release(Lane& lane);
  // `why`, when given, is the reason for a request libcurl itself gave none.
  void finish(Lane& lane, CURLcode ended, const char* why = nullptr);
  void collectFinished();
  void abandon(CURLcode code, const char* why);
  void fail(std::size_t index, CURLcode code, std::string why);

  const detail::RequestList& requests_;
  const detail::Watchers& watchers_;
  detail::Outcomes& outcomes_;
  const detail::Settings& settings_;
  const Handles& handles_;
  CURLM* multi_;
  std::vector<Lane>& lanes_;
  std::optional<detail::StartQueue> queue_;
  std::optional<std::shared_ptr<const detail::TrustStore>> trust_;  // for every HTTPS request
  std::size_t busy_ = 0;
  std::deque<std::size_t> again_;  // to be sent again on a new connection, before the rest
  std::vector<bool> sentAgain_;    // by request index
  std::optional<detail::Tries> tries_;
  // By origin: until when its server asked a batch to wait (429 or 503 with Retry-After).
  std::vector<std::optional<detail::Clock::time_point>> originWaits_;
  std::exception_ptr thrown_;
};

void Batch::run(std::vector<std::size_t> order) {
  queue_.emplace(requests_, std::move(order));
  sentAgain_.assign(requests_.size(), false);
  tries_.emplace(requests_.size(), settings_);
  originWaits_.assign(queue_->origins(), std::nullopt);
  if (multi_ == nullptr) return abandon(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
  if (outcomes_.stopped()) return abandon(detail::kStoppedCode, detail::kStoppedText);
  fillLanes();
  loop();
  // No request may be left without an outcome, whatever ended the loop.
  if (!again_.empty() || !queue_->empty() || tries_->waiting()) {
    abandon(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
  }
}

void Batch::loop() {
  while (busy_ > 0 || tries_->waiting()) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi_, &running);
    if (code == CURLM_OK) {
      collectFinished();
      if (outcomes_.stopped()) return abandon(detail::kStoppedCode, detail::kStoppedText);
      if (busy_ == 0 && !tries_->waiting()) break;
      code = wait();
    }
    if (code != CURLM_OK) return abandon(failureOf(code), curl_multi_strerror(code));
  }
}

CURLMcode Batch::wait() {
  int timeoutMs = kPollMs;
  if (const auto due = tries_->nextDue()) {
    const auto left = std::chrono::duration_cast<detail::Milliseconds>(*due - detail::Clock::now());
    timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, kPollMs));
  }
  if (busy_ > 0) return curl_multi_poll(multi_, nullptr, 0, timeoutMs, nullptr);
  // Nothing in flight: only a wait to sit out.
  std::this_thread::sleep_for(detail::Milliseconds(timeoutMs));
  return CURLM_OK;
}

std::optional<std::size_t> Batch::nextRequest() {
  if (!again_.empty()) {
    const std::size_t index = again_.front();
    again_.pop_front();
    return index;
  }
  if (const auto due = tries_->due(detail::Clock::now())) return due;
  return queue_->next();
}

bool Batch::heldForItsOrigin(std::size_t index) {
  const auto& until = originWaits_[queue_->originOf(index)];
  if (!until || *until <= detail::Clock::now()) return false;
  if (tries_->fits(index, *until)) {
    tries_->delay(index, *until);
    return true;
  }
  queue_->settle(index);
  fail(index, CURLE_OPERATION_TIMEDOUT,
       "the server asked to wait past the request's time limit; nothing was sent");
  return true;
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
    detail::setNoSignal(lane.easy.get());  // for its cleanup, should an option be refused
  }
  lane.response = Response();
  lane.index = index;
  detail::Transfer& transfer =
      lane.transfer.emplace(lane.easy.get(), lane.response.body, lane.response.headers, watchers_);
  transfer.batchTrust = &trust_;
  transfer.retry = tries_->rule(index);
  if (!detail::useHeaderLines(settings_, requests_.lines(index), transfer)) {
    return CURLE_OUT_OF_MEMORY;
  }
  const CURLcode refused = detail::setOptions(lane.easy.get(), requests_.url(index), settings_,
                                              handles_.share, transfer);
  // The reset cleared the batch's own options too.
  return refused == CURLE_OK ? setBatchOptions(lane, index) : refused;
}

// What only a batch sets: where to find the lane, the look at a reused connection before sending,
// a wait for a multiplexed connection, a new connection for a request sent again, and room for
// large header blocks over TLS.
CURLcode Batch::setBatchOptions(Lane& lane, std::size_t index) {
  CURL* const easy = lane.easy.get();
  lane.idle = &handles_.idle;
  lane.queue = &*queue_;
  lane.stray = false;
  lane.held = false;
  CURLcode refused = CURLE_OK;
  const auto set = [&](CURLoption option, const char* name, auto value) {
    if (refused != CURLE_OK) return;
    refused = curl_easy_setopt(easy, option, value);
    if (refused != CURLE_OK) lane.transfer->refusedOption = name;
  };
  set(CURLOPT_PRIVATE, "CURLOPT_PRIVATE", &lane);
  set(CURLOPT_SOCKOPTFUNCTION, "CURLOPT_SOCKOPTFUNCTION", opening);
  set(CURLOPT_SOCKOPTDATA, "CURLOPT_SOCKOPTDATA", &lane);
#if CURL_AT_LEAST_VERSION(7, 80, 0)
  set(CURLOPT_PREREQFUNCTION, "CURLOPT_PREREQFUNCTION", beforeSending);
  set(CURLOPT_PREREQDATA, "CURLOPT_PREREQDATA", &lane);
#endif
  // A request that finds its origin's connection gone waits for the one being set up, where
  // libcurl can; libcurl 7.88 opens one of its own, which `opening` stops.
  if (queue_->waitsForConnection(index)) set(CURLOPT_PIPEWAIT, "CURLOPT_PIPEWAIT", 1L);
  if (sentAgain_[index]) set(CURLOPT_FRESH_CONNECT, "CURLOPT_FRESH_CONNECT", 1L);
  // Tries share the request's time limit.
  if (const auto left = tries_->timeLeftMs(index))
    set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", *left);
  // Named as every request's buffer size is, so that a handle refusing it is replaced.
  if (detail::isHttpsUrl(requests_.url(index))) {
    set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", kTlsReceiveBuffer);
  }
  return refused;
}

// Whether the transfer's connection carries streams of other requests.
detail::StartQueue::Streams streamsOf(CURL* easy) {
  using Streams = detail::StartQueue::Streams;
  long version = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return Streams::none;
  if (version == CURL_HTTP_VERSION_2_0) return Streams::http2;
  return version == CURL_HTTP_VERSION_3 ? Streams::http3 : Streams::none;
}

bool refusedBufferSize(const Lane& lane) {
  return lane.ran && lane.transfer && lane.transfer->refused == CURLOPT_BUFFERSIZE;
}

// A request that fails before it is sent leaves the lane free, with its outcome set.
void Batch::start(Lane& lane, std::size_t index) {
  if (heldForItsOrigin(index)) return;
  tries_->sending(index);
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
  if (refused == CURLE_OK) added = curl_multi_add_handle(multi_, easy);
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
  release(lane);
  return true;
}

// A request stopped before it connected has not started: it waits in the queue again, and its
// time limits count from its next start.
bool Batch::holdBack(Lane& lane) {
  if (!lane.held) return false;
  tries_->unsent(lane.index);
  queue_->putBack(lane.index);
  release(lane);
  return true;
}

// Frees the lane of a request that ends without an outcome.
void Batch::release(Lane& lane) {
  curl_multi_remove_handle(multi_, lane.easy.get());
  lane.ran = true;
  lane.reusable = false;  // a handle stopped part-way is not trusted with another request
  // Nothing of the unfinished answer is handed over.
  lane.response = Response();
  lane.transfer.reset();
  lane.busy = false;
  --busy_;
}

// Whether the request ends here or goes out once more: it was held back before it connected,
// lost with a shared connection, or may be tried again.
void Batch::finish(Lane& lane, CURLcode ended, const char* why) {
  if (why != nullptr) return complete(lane, ended, why, false);
  if (holdBack(lane) || sendAgain(lane, ended)) return;
  holdTheOrigin(lane);
  const Later later = tryLater(lane, ended);
  if (later != Later::retried) complete(lane, ended, nullptr, later == Later::noneFitted);
}

void Batch::holdTheOrigin(const Lane& lane) {
  const std::optional<detail::Milliseconds>& asked = lane.transfer->askedWait;
  if (!asked || *asked > detail::kLongestWait) return;
  auto& until = originWaits_[queue_->originOf(lane.index)];
  const auto now = detail::Clock::now() + *asked;
  if (!until || *until < now) until = now;
}

// A request that ended where a GET may be sent again waits for its next try, when one is left and
// its wait fits in the time limit.
Batch::Later Batch::tryLater(Lane& lane, CURLcode ended) {
  const detail::Transfer& transfer = *lane.transfer;
  std::optional<detail::Milliseconds> pause;
  if (transfer.stop == detail::Stop::toRetry) {
    pause = transfer.retryIn;
  } else if (ended != CURLE_OK && transfer.stop == detail::Stop::none && transfer.retry.enabled &&
             detail::retryableFailure(lane.easy.get(), ended)) {
    pause = transfer.retry.fitting(detail::backoff(transfer.retry.sent));
    if (!pause) return transfer.retry.triesLeft ? Later::noneFitted : Later::no;
  }
  if (!pause) return Later::no;
  tries_->delay(lane.index, detail::Clock::now() + *pause);
  queue_->settle(lane.index, streamsOf(lane.easy.get()));
  release(lane);
  return Later::retried;
}

void Batch::complete(Lane& lane, CURLcode ended, const char* why, bool noneFitted) {
  Response& response = lane.response;
  CURL* const easy = lane.easy.get();
  handles_.idle.noteFinished(easy);
  const CURLcode result = lane.transfer->outcome(ended);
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
  if (noneFitted) response.errorText += " (no retry fitted in the time limit)";
  response.attempts = tries_->sent(lane.index);
  response.timing = detail::timingOf(easy);
  // Asked only of a transfer libcurl has ended; an abandoned batch reuses nothing.
  lane.reusable = why == nullptr &&
                  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, detail::kReceiveBuffer) == CURLE_OK;
  curl_multi_remove_handle(multi_, easy);
  lane.ran = true;
  const std::size_t blockStart = lane.transfer->blockStart;
  if (lane.transfer->thrown) thrown_ = lane.transfer->thrown;
  lane.transfer.reset();
  lane.busy = false;
  --busy_;
  queue_->settle(lane.index, streamsOf(easy));
  detail::releaseUnused(response.body);
  outcomes_.handOver(lane.index, std::move(response), blockStart);
}

void Batch::collectFinished() {
  int left = 0;
  while (CURLMsg* const message = curl_multi_info_read(multi_, &left)) {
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
  for (const std::size_t index : tries_->takeWaiting()) fail(index, code, why);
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
std::vector<std::size_t> sendable(const detail::Settings& settings, std::int64_t parallel,
                                  const detail::RequestList& requests, detail::Outcomes& outcomes) {
  std::vector<std::size_t> queue;
  queue.reserve(requests.size());
  detail::RefusalCheck check(settings, parallel);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const detail::Refusal refused = check.of(requests.url(i), requests.lines(i));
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

void Curl::Impl::run(const detail::RequestList& requests, std::int64_t parallel,
                     const detail::Watchers& watchers, const ResponseCallback& deliver,
                     std::string* bodyOnly) {
  if (busy_.exchange(true, std::memory_order_acquire)) throw busyError();
  running_ = true;
  std::exception_ptr thrown;
  try {
    thrown = runEntered(requests, parallel, watchers, deliver, bodyOnly);
  } catch (...) {
    thrown = std::current_exception();  // out of memory outside libcurl
  }
  running_ = false;
  busy_.store(false, std::memory_order_release);
  // The object went in a callback and left the engine to this run; nothing of it is used after.
  if (orphaned_) delete this;
  if (thrown) std::rethrow_exception(thrown);
}

// The run itself; what a callback threw, to be rethrown once nothing of libcurl's is in use.
std::exception_ptr Curl::Impl::runEntered(const detail::RequestList& requests,
                                          std::int64_t parallel, const detail::Watchers& watchers,
                                          const ResponseCallback& deliver, std::string* bodyOnly) {
  if (requests.size() == 0) return nullptr;
  detail::Outcomes outcomes(owner_, requests.size(), deliver, bodyOnly);
  std::vector<std::size_t> order = sendable(settings, parallel, requests, outcomes);
  std::exception_ptr thrown;
  if (!order.empty()) {
    if (settings.keepAlive && idle_.strayWaiting()) dropKept();
    // Requests in flight at once; `sendable` has refused every request of a batch below 1.
    const std::size_t lanes = std::min(static_cast<std::size_t>(parallel), order.size());
    lanes_.resize(lanes);
    const Handles handles{readyMulti(lanes) ? multi_.get() : nullptr, share_.get(), lanes_, idle_};
    Batch batch(requests, watchers, outcomes, settings, handles);
    batch.run(std::move(order));
    thrown = batch.thrown();
  }
  afterRun();
  outcomes.conclude();
  return outcomes.thrown() ? outcomes.thrown() : thrown;
}

Curl::Impl::Entry Curl::Impl::enter() {
  if (busy_.exchange(true, std::memory_order_acquire)) throw busyError();
  return Entry(busy_);
}

bool Curl::Impl::orphan() {
  if (!running_) return false;
  owner_ = nullptr;
  orphaned_ = true;
  return true;
}

bool Curl::Impl::readyMulti(std::size_t lanes) {
  if (!multi_) {
    multi_.reset(curl_multi_init());
    if (!multi_) return false;
    // Requests that use the share hand their NOSIGNAL to its connection cache, not to this one's.
    if (share_) detail::quietMultiCleanup(multi_.get());
  }
  CURLM* const multi = multi_.get();
  // With at most one connection per lane, no request waits inside libcurl for one; `get` keeps
  // only the last connection it used, so a long-lived object holds none to servers it no longer
  // asks.
  const long connections = static_cast<long>(std::min<std::size_t>(lanes, LONG_MAX));
  return curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK &&
         curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections) == CURLM_OK &&
         curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections) == CURLM_OK;
}

void Curl::Impl::afterRun() {
  if (settings.keepAlive) return;
  // Without keepalive no connection outlives the call.
  lanes_.clear();
  multi_.reset();
  idle_.forgetAll();
}

void Curl::Impl::keepalive() {
  if (!settings.keepAlive) share_ = detail::newShare();
  settings.keepAlive = true;
}

void Curl::Impl::dropKept() {
  lanes_.clear();  // first: their handles use the share
  multi_.reset();
  if (share_) share_ = detail::newShare();
  idle_.forgetAll();
}

}  // namespace vorlek
