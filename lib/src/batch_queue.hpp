// SPDX-License-Identifier: MIT
// The requests of a batch waiting for a lane, each taken once: linear in the batch's size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "request_list.hpp"

namespace vorlek::detail {

// Request or origin numbers, first in first out, as std::deque without its allocations up front: a
// batch of one makes several.
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t front() const { return items_[head_]; }
  void popFront() {
    if (++head_ == items_.size()) clear();
  }
  void pushBack(std::size_t item) { items_.push_back(item); }
  void pushFront(std::size_t item) {
    if (head_ > 0) {
      items_[--head_] = item;
    } else {
      items_.insert(items_.begin(), item);
    }
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }
  std::vector<std::size_t>::const_iterator begin() const {
    return items_.begin() + static_cast<std::ptrdiff_t>(head_);
  }
  std::vector<std::size_t>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<std::size_t> items_;
  std::size_t head_ = 0;
};

// Requests start in the order given, but the first to an origin goes alone, so that the rest find
// its connection's protocol known, and multiplex on it or open their own at once. Left to libcurl,
// they would each open a connection, or, told to wait for one that may multiplex, wait inside it
// with their time limits already running.
class StartQueue {
 public:
  // `order` holds indices into `urls`, in the order to start them.
  StartQueue(const RequestList& requests, std::vector<std::size_t> order);

  // The next request that may start now, if any.
  std::optional<std::size_t> next();
  // How the connection of an origin's probe carries the others.
  enum class Streams { none, http2, http3 };
  // The request `index` has ended: if it was its origin's probe, the others to its origin may
  // start.
  void settle(std::size_t index, Streams streams = Streams::none);
  // Whether the request `index` may open a connection: not while another request of its origin
  // probes. An HTTP/2 origin's connection has ended when one of its requests opens one (a server
  // closes an HTTP/2 connection after so many requests): that request probes again, as libcurl
  // 7.88 opens a connection for every request told to wait for one still being set up.
  bool opening(std::size_t index);
  // The request `index` was stopped before it was sent: it waits again, before the others.
  void putBack(std::size_t index);
  // The origin's requests share connections as streams (HTTP/2 or HTTP/3).
  bool multiplexes(std::size_t index) const;
  // The origin's requests wait for a connection that can carry them rather than each open their
  // own: over HTTP/2 only, since libcurl 8.14 stalls waiting QUIC streams.
  bool waitsForConnection(std::size_t index) const;
  // The origin of request `index`, numbered from 0, and how many there are.
  std::size_t originOf(std::size_t index) const { return originOfRequest_[index]; }
  std::size_t origins() const { return origins_.size(); }
  // Takes every request that has not started, for a batch that ends early.
  std::vector<std::size_t> takeRest();
  bool empty() const { return next_ == order_.size() && waitingCount_ == 0; }

 private:
  enum class Origin { unknown, probing, settled };

  std::vector<std::size_t> order_;
  std::size_t next_ = 0;                      // into order_
  std::vector<std::size_t> originOfRequest_;  // by request index, into origins_
  std::vector<Origin> origins_;
  std::vector<Streams> streams_;    // by origin
  std::vector<std::size_t> probe_;  // by origin: the request whose end settles it
  // By origin: the requests taken from order_ while it was probing, in order.
  std::vector<Fifo> waiting_;
  std::size_t waitingCount_ = 0;
  // Origins that have settled with requests waiting, each once (`listed_`); one that probes again
  // is dropped when met, and listed again when it settles.
  Fifo ready_;
  std::vector<bool> listed_;  // by origin
};

}  // namespace vorlek::detail
