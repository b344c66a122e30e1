// SPDX-License-Identifier: MIT
// A loopback HTTP server that answers each connection with a scripted reply, byte for byte, and
// records the request head it received.
#pragma once

#include <condition_variable>
#include <cstdint>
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

struct Step {
  enum class Kind {
    send,      // write `bytes`
    pause,     // write nothing for `milliseconds`: a server that is slow to answer
    holdOpen,  // write nothing more until the client hangs up (bounded)
    reset,     // abort the connection with a TCP reset
    next,      // read the client's next request head on this connection, as for the first one
    // As the first step: take the first bytes the client sends instead of waiting for a request
    // head, which a TLS ClientHello never completes.
    noHead,
  };
  Kind kind;
  std::string bytes;
  int milliseconds = 0;
  std::size_t times = 1;  // how often a `send` writes `bytes`
};

inline Step send(std::string bytes) { return {Step::Kind::send, std::move(bytes)}; }
inline Step pause(int milliseconds) { return {Step::Kind::pause, {}, milliseconds}; }
inline Step holdOpen() { return {Step::Kind::holdOpen, {}}; }
inline Step reset() { return {Step::Kind::reset, {}}; }
inline Step next() { return {Step::Kind::next, {}}; }
inline Step noHead() { return {Step::Kind::noHead, {}}; }
inline Step sendReply(const Reply& parts) { return send(reply(parts)); }
// Streams a body too large to hold as one string.
inline Step sendRepeated(std::string bytes, std::size_t times) {
  return {Step::Kind::send, std::move(bytes), 0, times};
}

// What one connection gets: the steps in order, then an orderly close.
using Script = std::vector<Step>;

// `tls`: every connection starts with a TLS handshake (a self-signed certificate for 127.0.0.1)
// and the scripts run inside it.
enum class Transport { plain, tls };

class LoopbackServer {
 public:
  // Connection i gets scripts[i], or the last script once they run out. Without `keepRequests`
  // the request heads are not kept, so a long run holds no memory for them.
  explicit LoopbackServer(std::vector<Script> scripts, bool keepRequests = true,
                          Transport transport = Transport::plain);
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
};

}  // namespace vorlek::test
