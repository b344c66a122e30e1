// SPDX-License-Identifier: MIT
// The one engine of a `Curl`: its configuration and the libcurl handles that run every `get` and
// `getall` over libcurl's multi interface, a `get` being a batch of one.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>
#include <vorlek/curl.hpp>

#include "batch_queue.hpp"
#include "handles.hpp"
#include "idle_watch.hpp"
#include "request_list.hpp"
#include "settings.hpp"
#include "transfer.hpp"

namespace vorlek {
namespace detail {

// What a request's options depend on beside what names the request (`setRequestOptions`).
struct OptionsKey {
  std::uint64_t settings = 0;  // their version
  bool https = false;
  const void* trust = nullptr;  // the parsed store
  bool pipeWait = false;
  bool fresh = false;                      // sent again on a new connection
  std::optional<std::int64_t> timeLeftMs;  // a further try's
  bool operator==(const OptionsKey& other) const {
    return settings == other.settings && https == other.https && trust == other.trust &&
           pipeWait == other.pipeWait && fresh == other.fresh && timeLeftMs == other.timeLeftMs;
  }
};

// One request in flight: the handle it runs on, its outcome and what its callbacks fill. A lane's
// handle keeps its options for a next request of the same `OptionsKey`; else it is reset, every
// option set again. The reset also clears libcurl's count of retries on dead connections, which
// libcurl 7.88 keeps over a handle's life and fails a request at: a handle whose last transfer
// connected or was sent more than once is reset whatever its key. libcurl 7.88 refuses the
// receive-buffer size on a handle that still holds a buffer, reset or not (about half of them
// after a small GET): such a handle is not reused. A lane never moves while a transfer points
// into it.
struct Lane {
  Easy easy;
  bool ran = false;       // `easy` has run a transfer
  bool reusable = false;  // libcurl takes the receive-buffer size on `easy` again
  OptionsKey key;         // of the options on `easy`
  int sends = 0;          // of its transfer, seen before sending: more than one is libcurl's retry
  bool quiet = false;     // its last transfer neither connected nor was sent again by libcurl
  Response response;
  std::optional<Transfer> transfer;
  IdleWatch* idle = nullptr;
  StartQueue* queue = nullptr;
  std::size_t index = 0;  // of the request it runs
  bool busy = false;
  bool stray = false;  // stopped before sending: the server had written to its idle connection
  bool held = false;   // stopped before connecting: another request of its origin probes
};

}  // namespace detail

class Curl::Impl {
 public:
  explicit Impl(Curl* owner) : owner_(owner) {}

  // What an operation holds while it runs: another operation of the object meanwhile, from one
  // of its callbacks or from another thread, is refused.
  class Entry {
   public:
    explicit Entry(std::atomic<bool>& busy) : busy_(busy) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { busy_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool>& busy_;
  };
  // Entered by each configuration call, which changes `settings`; throws std::logic_error when the
  // object is busy.
  Entry configure();

  // Runs a GET of every request, at most `parallel` at once (every request refused below 1), and
  // hands each outcome to `deliver`, or only its body to `bodyOnly`; leaves the owner's result
  // fields as a loop of `get` would. Rethrows what a callback threw, once nothing of libcurl's is
  // in use.
  void run(const detail::RequestList& requests, std::int64_t parallel,
           const detail::Watchers& watchers, const ResponseCallback& deliver,
           std::string* bodyOnly = nullptr);
  // From the next request on, keeps connections, TLS sessions and DNS answers between calls.
  void keepalive();
  // Drops every kept connection, TLS session and DNS answer.
  void dropKept();

  // The object whose fields the runs set; moves change it.
  void setOwner(Curl* owner) { owner_ = owner; }
  // The owner goes while a run is on the stack (destroyed from a callback): true when that run
  // takes the engine over and frees it when it ends.
  bool orphan();

  detail::Settings settings;

 private:
  std::exception_ptr runEntered(const detail::RequestList& requests, std::int64_t parallel,
                                const detail::Watchers& watchers, const ResponseCallback& deliver,
                                std::string* bodyOnly);
  // Readies the multi handle for a run of `lanes` lanes; false without one.
  bool readyMulti(std::size_t lanes);
  // What a run leaves: with keepalive, its handles and connections; without, no connection, and
  // the multi handle only where `leftNothing` (the run's requests left nothing in it).
  void afterRun(bool leftNothing);

  std::atomic<bool> busy_{false};
  std::atomic<bool> running_{false};
  bool orphaned_ = false;
  Curl* owner_;
  // Declared in the order they are made, so that each goes before what it uses: the lanes' handles
  // leave the multi handle before it closes its connections, and everything goes before the share.
  detail::Share share_;
  detail::Multi multi_;
  std::vector<detail::Lane> lanes_;
  // The HTTP/1 connections the engine holds, looked at before a request goes out on one.
  detail::IdleWatch idle_;
};

}  // namespace vorlek
