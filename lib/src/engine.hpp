// SPDX-License-Identifier: MIT
// The one engine of a `Curl`: its configuration and the libcurl handles that run every `get` and
// `getall` over libcurl's multi interface, a `get` being a batch of one.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <vorlek/curl.hpp>

#include "batch_queue.hpp"
#include "handles.hpp"
#include "idle_watch.hpp"
#include "settings.hpp"
#include "transfer.hpp"

namespace vorlek {
namespace detail {

// One request in flight: the handle it runs on, its outcome and what its callbacks fill. A lane's
// handle is reset for its next request, every option set again: the reset also clears libcurl's
// count of retries on dead connections, which libcurl 7.88 keeps over a handle's life and fails a
// request at. But libcurl 7.88 refuses the receive-buffer size on a handle that still holds a
// buffer, reset or not (about half of them after a small GET): such a handle is not reused. A lane
// never moves while a transfer points into it.
struct Lane {
  Easy easy;
  bool ran = false;       // `easy` has run a transfer
  bool reusable = false;  // libcurl takes the receive-buffer size on `easy` again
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
  // Runs a GET of every URL, at most `parallel` at once (every request refused below 1), and
  // hands each outcome to `deliver`; leaves `curl`'s result fields as a loop of `get` over the
  // URLs would. With `onBody` each piece of a body goes there and none is kept. Rethrows what a
  // callback threw, once nothing of libcurl's is in use.
  void run(Curl& curl, const std::vector<std::string>& urls, std::int64_t parallel,
           const BodyCallback* onBody, const ResponseCallback& deliver);
  // From the next request on, keeps connections, TLS sessions and DNS answers between calls.
  void keepalive();
  // Drops every kept connection, TLS session and DNS answer.
  void dropKept();

  detail::Settings settings;

 private:
  // Readies the multi handle for a run of `lanes` lanes; false without one.
  bool readyMulti(std::size_t lanes);
  // What a run leaves: with keepalive, its handles and connections; without, nothing.
  void afterRun();

  // Declared in the order they are made, so that each goes before what it uses: the lanes' handles
  // leave the multi handle before it closes its connections, and everything goes before the share.
  detail::Share share_;
  detail::Multi multi_;
  std::vector<detail::Lane> lanes_;
  // The HTTP/1 connections the engine holds, looked at before a request goes out on one.
  detail::IdleWatch idle_;
};

}  // namespace vorlek
