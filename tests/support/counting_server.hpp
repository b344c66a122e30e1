// SPDX-License-Identifier: MIT
// A loopback HTTP/1.1 server that serves many connections at once, keeps them open between
// requests and counts them: how many it accepted, and the most requests it held at once. It holds
// each request until as many are waiting as a client running `expected` at a time should have
// sent, so that a client running more, or fewer, shows it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlek::test {

class CountingServer {
 public:
  // `total`: the requests the client will make; `expected`: how many it should run at once. The
  // first request is answered at once, as a batch sends it alone.
  CountingServer(std::size_t total, std::size_t expected);
  ~CountingServer();
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;

  std::string url(const std::string& path) const;
  std::size_t accepted() const;
  std::size_t mostAtOnce() const;
  // The request paths in the order they arrived.
  std::vector<std::string> paths() const;

 private:
  void acceptAll();
  void serve(int connection);
  bool hold();  // false when the client hung up or the server stops

  const std::size_t total_;
  const std::size_t expected_;
  int listener_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t accepted_ = 0;
  std::size_t received_ = 0;   // requests read so far
  std::size_t released_ = 0;   // the first this many may be answered
  std::size_t answering_ = 0;  // requests whose answer has begun
  std::size_t waiting_ = 0;    // read, answer not begun
  std::size_t most_ = 0;
  std::vector<std::string> paths_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace vorlek::test
