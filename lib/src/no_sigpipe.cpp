// SPDX-License-Identifier: MIT
#include "no_sigpipe.hpp"

#include "handles.hpp"

namespace vorlek::detail {

#if CURL_AT_LEAST_VERSION(7, 87, 0)

namespace {

// A handle that runs no transfer: added and removed at once, it hands its flag to the cache it
// would use.
Easy flagCarrier() {
  Easy carrier(curl_easy_init());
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
  const Multi multi(curl_multi_init());
  const auto carrier = flagCarrier();
  if (!multi || !carrier) return;
  addAndRemove(multi.get(), carrier.get());
  if (curl_easy_setopt(carrier.get(), CURLOPT_SHARE, share) == CURLE_OK) {
    addAndRemove(multi.get(), carrier.get());
  }
}

#else

void setNoSignal(CURL*) {}
void quietMultiCleanup(CURLM*) {}
void quietShareCleanup(CURLSH*) {}

#endif

}  // namespace vorlek::detail
