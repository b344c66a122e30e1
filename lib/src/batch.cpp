// SPDX-License-Identifier: MIT
// Many GETs at once over libcurl's multi interface, on the calling thread: a queue of requests, a
// fixed number of lanes that run them, and libcurl's event loop doing the waiting.
#include "batch.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string_view>
#include <thread>
#include <utility>

#include "ascii.hpp"
#include "no_sigpipe.hpp"
#include "request.hpp"
#include "retry.hpp"
#include "timing.hpp"

namespace vorlek::detail {
namespace {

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
  ++lane.sends;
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

// Called as libcurl opens a connection for the lane's request, before it connects.
int opening(void* lanePointer, curl_socket_t /*socket*/, curlsocktype purpose) {
  Lane& lane = *static_cast<Lane*>(lanePointer);
  if (purpose != CURLSOCKTYPE_IPCXN || lane.queue->opening(lane.index)) return CURL_SOCKOPT_OK;
  lane.held = true;
  return CURL_SOCKOPT_ERROR;
}

// Whether the transfer's connection carries streams of other requests.
StartQueue::Streams streamsOf(CURL* easy) {
  using Streams = StartQueue::Streams;
  long version = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return Streams::none;
  if (version == CURL_HTTP_VERSION_2_0) return Streams::http2;
  return version == CURL_HTTP_VERSION_3 ? Streams::http3 : Streams::none;
}

// Where the callbacks find the lane, which may have moved since the handle's last request.
void setLane(Options& options, Lane& lane) {
  options.set(CURLOPT_PRIVATE, "CURLOPT_PRIVATE", &lane);
  options.set(CURLOPT_SOCKOPTFUNCTION, "CURLOPT_SOCKOPTFUNCTION", opening);
  options.set(CURLOPT_SOCKOPTDATA, "CURLOPT_SOCKOPTDATA", &lane);
#if CURL_AT_LEAST_VERSION(7, 80, 0)
  options.set(CURLOPT_PREREQFUNCTION, "CURLOPT_PREREQFUNCTION", beforeSending);
  options.set(CURLOPT_PREREQDATA, "CURLOPT_PREREQDATA", &lane);
#endif
}

bool refusedBufferSize(const Lane& lane) {
  return lane.ran && lane.transfer && lane.transfer->refused == CURLOPT_BUFFERSIZE;
}

}  // namespace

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
    again_.popFront();
    return index;
  }
  if (const auto due = tries_->due(detail::Clock::now())) return due;
  return queue_->next();
}

// A request already sent is not held again: its own wait was what its answer asked for.
bool Batch::heldForItsOrigin(std::size_t index) {
  const auto& until = originWaits_[queue_->originOf(index)];
  if (tries_->sent(index) > 0 || !until || *until <= detail::Clock::now()) return false;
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
// `fresh` or when libcurl would not take the buffer size on it; else kept with its options when
// they are this request's, or reset. What the setup refused, or CURLE_FAILED_INIT without a handle.
CURLcode Batch::setUp(Lane& lane, std::size_t index, bool fresh) {
  if (fresh || (lane.ran && !lane.reusable)) lane.easy.reset();
  const bool kept = lane.easy && lane.ran;
  if (!lane.easy) {
    lane.easy.reset(curl_easy_init());
    lane.ran = false;
    if (!lane.easy) return CURLE_FAILED_INIT;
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
  lane.idle = &handles_.idle;
  lane.queue = &*queue_;
  lane.stray = false;
  lane.held = false;
  lane.sends = 0;
  const OptionsKey key = keyOf(lane, index);
  if (kept && lane.quiet && key == lane.key) return setAgain(lane);
  if (kept) {
    curl_easy_reset(lane.easy.get());
    detail::setNoSignal(lane.easy.get());  // for its cleanup, should an option be refused
  }
  lane.key = key;
  lane.quiet = false;  // until a transfer with these options has run
  const CURLcode refused = detail::setOptions(lane.easy.get(), requests_.url(index), settings_,
                                              handles_.share, transfer);
  // The reset cleared the batch's own options too.
  return refused == CURLE_OK ? setBatchOptions(lane) : refused;
}

// What request `index`'s options depend on; the trust store looked up for it.
OptionsKey Batch::keyOf(Lane& lane, std::size_t index) {
  const std::string& url = requests_.url(index);
  OptionsKey key;
  key.settings = settings_.version;
  key.https = detail::isHttpsUrl(url);
  detail::Transfer& transfer = *lane.transfer;
  if (key.https && !settings_.verifyOff) {
    transfer.trust = detail::trustFor(lane.easy.get(), settings_, transfer);
  }
  key.trust = transfer.trust.get();
  key.pipeWait = queue_->waitsForConnection(index);
  key.fresh = sentAgain_[index];
  key.timeLeftMs = tries_->timeLeftMs(index);
  return key;
}

// A kept handle whose options are this request's but for what names it, and the receive buffer
// `complete` asked libcurl to take again at the cleartext size.
CURLcode Batch::setAgain(Lane& lane) {
  const CURLcode refused =
      detail::setRequestOptions(lane.easy.get(), requests_.url(lane.index), *lane.transfer);
  if (refused != CURLE_OK) return refused;
  Options options(lane.easy.get(), *lane.transfer);
  setLane(options, lane);
  if (lane.key.https) options.set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", kTlsReceiveBuffer);
  return options.refused();
}

// What only a batch sets: where to find the lane, the look at a reused connection before sending,
// a wait for a multiplexed connection, a new connection for a request sent again, nothing left
// behind by a lone request, and room for large header blocks over TLS.
CURLcode Batch::setBatchOptions(Lane& lane) {
  Options options(lane.easy.get(), *lane.transfer);
  setLane(options, lane);
  // A request that finds its origin's connection gone waits for the one being set up, where
  // libcurl can; libcurl 7.88 opens one of its own, which `opening` stops.
  if (lane.key.pipeWait) options.set(CURLOPT_PIPEWAIT, "CURLOPT_PIPEWAIT", 1L);
  if (lane.key.fresh) options.set(CURLOPT_FRESH_CONNECT, "CURLOPT_FRESH_CONNECT", 1L);
  if (detail::leavesNothing(settings_, requests_)) {
    options.set(CURLOPT_FORBID_REUSE, "CURLOPT_FORBID_REUSE", 1L);
    options.set(CURLOPT_DNS_CACHE_TIMEOUT, "CURLOPT_DNS_CACHE_TIMEOUT", 0L);
    options.set(CURLOPT_SSL_SESSIONID_CACHE, "CURLOPT_SSL_SESSIONID_CACHE", 0L);
#if CURL_AT_LEAST_VERSION(7, 87, 0)
    // Where libcurl loads the CA file itself, it would keep the parsed file in the multi handle.
    options.set(CURLOPT_CA_CACHE_TIMEOUT, "CURLOPT_CA_CACHE_TIMEOUT", 0L);
#endif
  }
  // Tries share the request's time limit.
  if (const auto left = lane.key.timeLeftMs) {
    options.set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", *left);
  }
  // Named as every request's buffer size is, so that a handle refusing it is replaced.
  if (lane.key.https) options.set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", kTlsReceiveBuffer);
  return options.refused();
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
  again_.pushBack(index);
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
  long connects = 1;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  lane.quiet = lane.reusable && connects == 0 && lane.sends == 1;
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

}  // namespace vorlek::detail
