// SPDX-License-Identifier: MIT
// The object's engine: each call's requests checked, run as a batch on its handles, and what it
// keeps between calls.
#include "engine.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch.hpp"
#include "batch_outcomes.hpp"
#include "batch_trust.hpp"
#include "no_sigpipe.hpp"
#include "request.hpp"
#include "request_list.hpp"
#include "share.hpp"

namespace vorlek {
namespace {

std::logic_error busyError() {
  return std::logic_error(
      "vorlek::Curl is busy: an operation was called from inside one of its callbacks, or from "
      "another thread while it runs");
}

// The indices of the requests that may be sent, in URL order; each other one is handed over at
// once with its refusal as its outcome.
std::vector<std::size_t> sendable(const detail::Settings& settings, std::int64_t parallel,
                                  const detail::RequestList& requests, detail::CaFileLook& caFile,
                                  detail::Outcomes& outcomes) {
  std::vector<std::size_t> queue;
  queue.reserve(requests.size());
  detail::RefusalCheck check(settings, parallel, caFile);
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
  detail::BatchTrust trust(settings.caFile);
  std::vector<std::size_t> order = sendable(settings, parallel, requests, trust.caFile, outcomes);
  std::exception_ptr thrown;
  if (!order.empty()) {
    if (settings.keepAlive && idle_.strayWaiting()) dropKept();
    // Requests in flight at once; `sendable` has refused every request of a batch below 1.
    const std::size_t lanes = std::min(static_cast<std::size_t>(parallel), order.size());
    lanes_.resize(lanes);
    const detail::Handles handles{readyMulti(lanes) ? multi_.get() : nullptr, share_.get(), lanes_,
                                  idle_};
    detail::Batch batch(requests, watchers, outcomes, settings, trust, handles);
    batch.run(std::move(order));
    thrown = batch.thrown();
  }
  afterRun(detail::leavesNothing(settings, requests));
  outcomes.conclude();
  return outcomes.thrown() ? outcomes.thrown() : thrown;
}

Curl::Impl::Entry Curl::Impl::configure() {
  if (busy_.exchange(true, std::memory_order_acquire)) throw busyError();
  ++settings.version;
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

void Curl::Impl::afterRun(bool leftNothing) {
  if (settings.keepAlive) return;
  // Without keepalive no connection outlives the call. The multi handle costs a `get` more than
  // the rest of its setup; it stays where its request left nothing in it.
  lanes_.clear();
  if (!leftNothing) multi_.reset();
  idle_.forgetAll();
}

void Curl::Impl::keepalive() {
  if (settings.keepAlive) return;
  share_ = detail::newShare();
  multi_.reset();  // made again for the share
  settings.keepAlive = true;
}

void Curl::Impl::dropKept() {
  lanes_.clear();  // first: their handles use the share
  multi_.reset();
  if (share_) share_ = detail::newShare();
  idle_.forgetAll();
}

}  // namespace vorlek
