// SPDX-License-Identifier: MIT
#include "counting_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "wait.hpp"

namespace vorlek::test {
namespace {

// One thread accepts connections and starts a further thread for each, which loops over reading a
// request head, waiting in hold() and echoing the path as the body. The counters that hold()
// compares are shared by all these threads and guarded by the mutex. Shutdown reaches threads in
// two places: a byte in the wake pipe ends those blocked in poll, and a changed released count
// ends those blocked in hold().
constexpr int kPatienceMs = 10'000;  // bounds every wait on a client that misbehaves
// A client that sends fewer at once than expected is answered after this, and shows in
// mostAtOnce.
constexpr auto kHoldAtMost = std::chrono::seconds(2);

// False on a timeout, a poll error or a wake-up. The wake byte is only polled for and never read,
// so a single one ends the waits of every thread.
bool readable(int fd, int wakeFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  return ::poll(fds, 2, kPatienceMs) > 0 && (fds[1].revents & POLLIN) == 0;
}

// One request head from `connection`, or nothing when the client hung up.
std::string readHead(int connection, int wakeFd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && readable(connection, wakeFd)) {
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head.find("\r\n\r\n") == std::string::npos ? std::string() : head;
}

}  // namespace

CountingServer::CountingServer(std::size_t total, std::size_t expected)
    : total_(total), expected_(expected) {
  int wake[2];
  if (::pipe(wake) != 0) throw std::runtime_error("counting server: pipe");
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("counting server: listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptAll(); });
}

CountingServer::~CountingServer() {
  const char byte = 'x';
  (void)!::write(wakeWrite_, &byte, 1);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Larger than any request's index, so held requests stop waiting; hold() also takes this value
    // as the sign to end the connection.
    released_ = SIZE_MAX;
  }
  changed_.notify_all();
  // The acceptor goes first: once it has ended, no thread is added to the list that the next loop
  // walks. The descriptors are closed last because the threads poll them.
  acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

std::string CountingServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::size_t CountingServer::accepted() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

std::size_t CountingServer::mostAtOnce() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return most_;
}

std::vector<std::string> CountingServer::paths() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return paths_;
}

void CountingServer::acceptAll() {
  while (readable(listener_, wakeRead_)) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const std::lock_guard<std::mutex> lock(mutex_);
    ++accepted_;
    connections_.emplace_back([this, connection] { serve(connection); });
  }
}

// Waits until as many requests wait as the client should have sent by now: one for the first,
// then the expected number, or all that are left.
bool CountingServer::hold() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The request's index in order of arrival, from 0; it may be answered once released_ exceeds it.
  const std::size_t mine = received_++;
  ++waiting_;
  most_ = std::max(most_, waiting_);
  // With total 4 and expected 2, request 0 has target 1 and goes at once. Request 1 then sees 3
  // left and target 2, so it waits until request 2 makes two waiting and sets released_ to 3.
  // Request 3 sees 1 left, so its target is 1 and it does not wait for a partner.
  const std::size_t left = total_ > answering_ ? total_ - answering_ : 0;
  const std::size_t target = mine == 0 ? 1 : std::min(expected_, left);
  if (waiting_ >= target) released_ = received_;
  changed_.notify_all();
  waitFor(changed_, lock, kHoldAtMost, [&] { return mine < released_; });
  --waiting_;
  ++answering_;
  return released_ != SIZE_MAX;
}

void CountingServer::serve(int connection) {
  for (;;) {
    const std::string head = readHead(connection, wakeRead_);
    if (head.empty()) break;
    // For "GET /a HTTP/1.1" start is 4 and the next space is at 6, which gives "/a".
    const std::size_t start = head.find(' ') + 1;
    const std::string path = head.substr(start, head.find(' ', start) - start);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      paths_.push_back(path);
    }
    if (!hold()) break;
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
    if (::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(reply.size())) {
      break;
    }
  }
  ::close(connection);
}

}  // namespace vorlek::test
