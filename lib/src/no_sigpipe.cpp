// SPDX-License-Identifier: MIT
#include "no_sigpipe.hpp"

#include <memory>
#include <mutex>
#include <vorlek/curl.hpp>

namespace vorlek::detail {

#if CURL_AT_LEAST_VERSION(7, 87, 0)

namespace {

struct MultiFree {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// A handle that runs no transfer: added and removed at once, it hands its flag to the cache it
// would use.
std::unique_ptr<CURL, EasyCleanup> flagCarrier() {
  std::unique_ptr<CURL, EasyCleanup> carrier(curl_easy_init());
  if (carrier) setNoSignal(carrier.get());
  return carrier;
}

void addAndRemove(CURLM* multi, CURL* easy) {
  if (curl_multi_add_handle(multi, easy) == CURLM_OK) curl_multi_remove_handle(multi, easy);
}

}  // namespace

void setNoSignal(CURL* easy) { curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L); }

void quietMultiCleanup(CURLM* multi) {
  if (const auto carrier = flagCarrier()) addAndRemove(multi, carrier.get());
}

void quietShareCleanup(CURLSH* share) {
  // Declared first, so cleaned up last, once it has the flag too.
  const std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  const auto carrier = flagCarrier();
  if (!multi || !carrier) return;
  addAndRemove(multi.get(), carrier.get());
  if (curl_easy_setopt(carrier.get(), CURLOPT_SHARE, share) == CURLE_OK) {
    addAndRemove(multi.get(), carrier.get());
  }
}

void quietPerformCleanup(CURL* easy) {
  // Fails at once for want of a URL (before any buffer or connection is made), after
  // curl_easy_perform has made its multi handle and added the handle, without a share yet.
  setNoSignal(easy);
  curl_easy_perform(easy);
  curl_easy_reset(easy);
  setNoSignal(easy);
}

#else

void setNoSignal(CURL*) {}
void quietMultiCleanup(CURLM*) {}
void quietShareCleanup(CURLSH*) {}
void quietPerformCleanup(CURL*) {}

#endif

}  // namespace vorlek::detail

namespace vorlek {

// libcurl 8 closes a share's connections under an inner handle of the share that no flag reaches.
// One clean-up at a time, each restores the disposition it saved, never another's "ignore".
void Curl::releaseShare(CURLSH* share) noexcept {
  static std::mutex oneAtATime;
  const std::lock_guard<std::mutex> guard(oneAtATime);
  curl_share_cleanup(share);
}

}  // namespace vorlek
