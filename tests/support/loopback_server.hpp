// SPDX-License-Identifier: MIT
// A loopback HTTP server that answers each connection with a scripted reply, byte for byte, and
// records the request head it received.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_tls.hpp"

namespace vorlek::test {

// An HTTP/1.1 response with a Content-Length of its body, e.g. reply({.body = "ok"}), or
// sendReply({.body = "ok"}) as a step.
struct Reply {
  std::string status = "200 OK";
  std::string headers = "";  // whole lines, each ending in CRLF
  std::string body = "";
};
inline std::string reply(const Reply& parts) {
  return "HTTP/1.1 " + parts.status + "\r\n" + parts.headers +
         "Content-Length: " + std::to_string(parts.body.size()) + "\r\n\r\n" + parts.body;
}

// An event one connection's script waits for and another's (of any server) makes happen, so that
// scripts take turns in an order the test fixes, without waiting on time.
class Latch {
 public:
  void open();
  // Waits until opened; false if that took over 10 s.
  bool wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;
};

struct Step {
  enum class Kind {
    send,      // write `bytes`
    pause,     // write nothing for `milliseconds`: a server that is slow to answer
    holdOpen,  // write nothing more until the client hangs up (bounded)
    reset,     // abort the connection with a TCP reset
    // Wait until the client's end has taken in every byte written so far (bounded): what was sent
    // is then waiting on the client's socket, whatever the load delays on the way.
    delivered,
    next,  // read the client's next request head on this connection, as for the first one
    // As the first step: take the first bytes the client sends instead of waiting for a request
    // head, which a TLS ClientHello never completes.
    noHead,
    open,   // open `latch`
    await,  // wait until `latch` is open (bounded)
    run,    // call `action`: wait for or cause something outside the server
  };
  Kind kind;
  std::string bytes;
  int milliseconds = 0;
  std::size_t times = 1;  // how often a `send` writes `bytes`
  std::shared_ptr<Latch> latch = nullptr;
  std::function<void()> action = nullptr;
};

inline Step send(std::string bytes) { return {Step::Kind::send, std::move(bytes)}; }
inline Step pause(int milliseconds) { return {Step::Kind::pause, {}, milliseconds}; }
inline Step holdOpen() { return {Step::Kind::holdOpen, {}}; }
inline Step reset() { return {Step::Kind::reset, {}}; }
inline Step delivered() { return {Step::Kind::delivered, {}}; }
inline Step next() { return {Step::Kind::next, {}}; }
inline Step noHead() { return {Step::Kind::noHead, {}}; }
inline Step sendReply(const Reply& parts) { return send(reply(parts)); }
inline Step open(std::shared_ptr<Latch> latch) {
  return {Step::Kind::open, {}, 0, 1, std::move(latch)};
}
inline Step await(std::shared_ptr<Latch> latch) {
  return {Step::Kind::await, {}, 0, 1, std::move(latch)};
}
inline Step run(std::function<void()> action) {
  return {Step::Kind::run, {}, 0, 1, nullptr, std::move(action)};
}
// Streams a body too large to hold as one string.
inline Step sendRepeated(std::string bytes, std::size_t times) {
  return {Step::Kind::send, std::move(bytes), 0, times};
}

// What one connection gets: the steps in order, then an orderly close.
using Script = std::vector<Step>;

// `tls`: every connection starts with a TLS handshake (a self-signed certificate for 127.0.0.1)
// and the scripts run inside it.
enum class Transport { plain, tls };

// `concurrent`: each connection is served on a thread of its own as it comes, as a client with
// several connections at once needs; else one at a time, in the order they come.
enum class Serving { oneAtATime, concurrent };

class LoopbackServer {
 public:
  // Connection i gets scripts[i], or the last script once they run out. Without `keepRequests`
  // the request heads are not kept, so a long run holds no memory for them.
  explicit LoopbackServer(std::vector<Script> scripts, bool keepRequests = true,
                          Transport transport = Transport::plain,
                          Serving serving = Serving::oneAtATime);
  // Over TLS with this context.
  LoopbackServer(std::vector<Script> scripts, SslContext context);
  // A server that sends `reply` on every connection and closes.
  explicit LoopbackServer(const std::string& reply) : LoopbackServer({Script{send(reply)}}) {}
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string hostPort() const;
  std::string url(const std::string& path = "/") const {
    return (context_ ? "https://" : "http://") + hostPort() + path;
  }

  // The request heads received so far (up to and including the blank line), in order: one per
  // connection, and one more per `next` step.
  std::vector<std::string> requests() const;
  // How many connections have been accepted so far.
  std::size_t accepted() const;
  // Waits until `count` connections have been served completely; false if that took over 10 s.
  bool waitServed(std::size_t count) const;
  // Waits until `count` send steps, over all connections, have been written whole; false if that
  // took over 10 s.
  bool waitWritten(std::size_t count) const;

 private:
  void start();
  void serve();
  struct Link;
  void serveOne(int connection, const Script& script);
  void runScript(Link& link, const Script& script);
  bool readHead(Link& link, bool anyBytes, bool keepEmpty);

  std::vector<Script> scripts_;
  bool keepRequests_;
  Serving serving_ = Serving::oneAtATime;
  SslContext context_;  // only for `Transport::tls`
  int listener_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable served_;
  std::vector<std::string> requests_;
  std::size_t servedCount_ = 0;
  std::size_t acceptedCount_ = 0;
  std::size_t writtenCount_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;  // with `Serving::concurrent`
};

}  // namespace vorlek::test
