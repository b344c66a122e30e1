// SPDX-License-Identifier: MIT
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "wait.hpp"

namespace vorlek::test {
namespace {

// Plays scripts to clients that connect to a port of 127.0.0.1. The constructors call start(),
// whose thread accepts connections and gives each a script, inline or on a thread of its own. A
// script first takes in what the client sends, then runs its steps until one ends the connection.
// Records and counters are shared with the test's threads under mutex_, and served_ announces a
// finished connection or send step. One byte in the wake pipe ends the waits in readable(), so the
// destructor need not sit out idle clients.
constexpr int kPatienceMs = 10'000;  // bounds every wait on a client that misbehaves

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("loopback server: ") + what);
}

// Waits for `fd` to become readable; false when woken for shutdown or out of patience.
bool readable(int fd, int wakeFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const int ready = ::poll(fds, 2, kPatienceMs);
  // A wake-up wins even when `fd` is ready too. Nobody reads the wake byte, so the pipe stays
  // readable and later calls on any thread return false at once. A hang-up on `fd` counts as
  // readable; the read that follows reports it.
  return ready > 0 && (fds[1].revents & POLLIN) == 0;
}

// Waits until the peer has acknowledged every byte written to `fd`, the connection is gone (bytes
// the peer refused stay unacknowledged), or patience runs out.
void waitDelivered(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  int unacknowledged = 0;
  while (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd gone{fd, 0, 0};
    // With no events requested, poll reports just errors and hang-ups; its 1 ms timeout also paces
    // the loop.
    if (::poll(&gone, 1, 1) > 0 && (gone.revents & (POLLERR | POLLHUP)) != 0) return;
  }
}

}  // namespace

// One accepted connection, plain or inside TLS.
struct LoopbackServer::Link {
  int fd;
  Ssl ssl;

  bool readable(int wakeFd) const {
    // Bytes OpenSSL has already decrypted are no longer in the socket, so poll alone could wait 10
    // s for data that is here.
    return (ssl && SSL_pending(ssl.get()) > 0) || vorlek::test::readable(fd, wakeFd);
  }
  ssize_t receive(char* buffer, std::size_t size) const {
    if (!ssl) return ::recv(fd, buffer, size, 0);
    const int n = SSL_read(ssl.get(), buffer, static_cast<int>(size));
    return n > 0 ? n : -1;
  }
  bool sendAll(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t left = bytes.size() - done;
      // SSL_write takes an int length, hence pieces of at most 1 MiB: 3,000,000 bytes go out as
      // 1,048,576, 1,048,576 and 902,848. MSG_NOSIGNAL makes a plain send to a closed connection
      // fail instead of raising SIGPIPE.
      const ssize_t n = ssl ? SSL_write(ssl.get(), bytes.data() + done,
                                        static_cast<int>(std::min<std::size_t>(left, 1 << 20)))
                            : ::send(fd, bytes.data() + done, left, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

void Latch::open() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Set under the lock, so a waiter that has just found it false can't miss the notification.
  // Nothing sets it back: later waits return true at once.
  open_ = true;
  opened_.notify_all();
}

bool Latch::wait() const {
  std::unique_lock<std::mutex> lock(mutex_);
  return waitFor(opened_, lock, std::chrono::milliseconds(kPatienceMs), [&] { return open_; });
}

LoopbackServer::LoopbackServer(std::vector<Script> scripts, bool keepRequests, Transport transport,
                               Serving serving)
    : scripts_(std::move(scripts)),
      keepRequests_(keepRequests),
      serving_(serving),
      context_(transport == Transport::tls ? selfSigned().context : nullptr) {
  start();
}

LoopbackServer::LoopbackServer(std::vector<Script> scripts, SslContext context)
    : scripts_(std::move(scripts)), keepRequests_(true), context_(std::move(context)) {
  start();
}

void LoopbackServer::start() {
  check(!scripts_.empty(), "no script");
  int wake[2];
  check(::pipe(wake) == 0, "pipe");
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener_ >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  check(::listen(listener_, 16) == 0, "listen");
  socklen_t length = sizeof address;
  check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0, "name");
  port_ = ntohs(address.sin_port);
  // Last, since the thread reads the sockets and the pipe set up above.
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  const char byte = 'x';
  (void)!::write(wakeWrite_, &byte, 1);
  // The descriptors may be closed only after this, as the serving threads poll them until they
  // end.
  thread_.join();
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

std::string LoopbackServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> LoopbackServer::requests() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t LoopbackServer::accepted() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return acceptedCount_;
}

bool LoopbackServer::waitServed(std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return waitFor(served_, lock, std::chrono::milliseconds(kPatienceMs),
                 [&] { return servedCount_ >= count; });
}

bool LoopbackServer::waitWritten(std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return waitFor(served_, lock, std::chrono::milliseconds(kPatienceMs),
                 [&] { return writtenCount_ >= count; });
}

void LoopbackServer::serve() {
  // OpenSSL writes with write(2): a client that hung up must not end the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Threads started from this one for concurrent serving inherit the mask.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::size_t next = 0;
  // Ends on the wake-up, and also when no connection comes for 10 s.
  while (readable(listener_, wakeRead_)) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++acceptedCount_;
    }
    // With two scripts, connections 0, 1, 2 and 3 get scripts 0, 1, 1 and 1. The reference holds
    // on other threads because scripts_ doesn't change after construction.
    const Script& script = scripts_[std::min(next, scripts_.size() - 1)];
    ++next;
    const auto serveAndCount = [this, connection, &script] {
      serveOne(connection, script);
      const std::lock_guard<std::mutex> lock(mutex_);
      // Counted after serveOne() has closed the socket, and for a failed handshake too.
      ++servedCount_;
      served_.notify_all();
    };
    if (serving_ == Serving::concurrent) {
      connections_.emplace_back(serveAndCount);
    } else {
      serveAndCount();
    }
  }
  for (std::thread& each : connections_) each.join();
}

// Takes in one request head, or with `anyBytes` whatever comes first, and records it unless
// nothing came and `keepEmpty` is false. False when nothing came.
bool LoopbackServer::readHead(Link& link, bool anyBytes, bool keepEmpty) {
  std::string head;
  char buffer[4096];
  // A read takes whatever has arrived: body bytes that come along with the head are recorded with
  // it and are gone for later reads. A head cut short by a hang-up or timeout is still recorded.
  while ((anyBytes ? head.empty() : head.find("\r\n\r\n") == std::string::npos) &&
         link.readable(wakeRead_)) {
    const ssize_t n = link.receive(buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  if (head.empty() && !keepEmpty) return false;
  if (keepRequests_) {
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(head);
  }
  return true;
}

void LoopbackServer::serveOne(int connection, const Script& script) {
  Link link{connection, nullptr};
  if (context_) {
    // Bounds a handshake the client never finishes.
    const timeval patience{kPatienceMs / 1000, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    link.ssl.reset(SSL_new(context_.get()));
    if (!link.ssl || SSL_set_fd(link.ssl.get(), connection) != 1 ||
        SSL_accept(link.ssl.get()) != 1) {
      // The error queue belongs to the thread, which may serve further connections, so nothing is
      // left in it for them.
      ERR_clear_error();
      ::close(connection);
      return;
    }
  }
  runScript(link, script);
  ::close(connection);
}

void LoopbackServer::runScript(Link& link, const Script& script) {
  char buffer[4096];
  const bool headless = !script.empty() && script.front().kind == Step::Kind::noHead;
  // Recorded even when empty, so a client that sent nothing still has its entry in requests().
  readHead(link, headless, true);
  bool open = true;
  for (const Step& step : script) {
    if (!open) break;
    switch (step.kind) {
      case Step::Kind::send: {
        for (std::size_t i = 0; open && i < step.times; ++i) open = link.sendAll(step.bytes);
        const std::lock_guard<std::mutex> lock(mutex_);
        // One per step, whatever `times` is.
        ++writtenCount_;
        served_.notify_all();
        break;
      }
      case Step::Kind::noHead:
        break;
      case Step::Kind::open:
        step.latch->open();
        break;
      case Step::Kind::await:
        open = step.latch->wait();
        break;
      case Step::Kind::run:
        step.action();
        break;
      case Step::Kind::pause:
        ::poll(nullptr, 0, step.milliseconds);
        break;
      case Step::Kind::holdOpen:
        while (link.readable(wakeRead_) && link.receive(buffer, sizeof buffer) > 0) {
        }
        open = false;
        break;
      case Step::Kind::next:
        open = readHead(link, false, false);  // false: the client hung up instead
        break;
      case Step::Kind::delivered:
        waitDelivered(link.fd);
        break;
      case Step::Kind::reset: {
        // Linger with a zero timeout makes the close() in serveOne() send the reset; clearing
        // `open` skips the shutdown below, which would send a FIN first.
        const linger abort{1, 0};
        ::setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        open = false;
        break;
      }
    }
  }
  if (open) {
    if (link.ssl) SSL_shutdown(link.ssl.get());  // close_notify, as a TLS server closes
    // Close in order: unread request bytes at close() would turn our FIN into a reset.
    ::shutdown(link.fd, SHUT_WR);
    // Reads the raw socket under TLS as well, since the bytes are thrown away.
    while (readable(link.fd, wakeRead_) && ::recv(link.fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
}

}  // namespace vorlek::test
