// SPDX-License-Identifier: MIT
#include "h2_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include "loopback_tls.hpp"

namespace vorlek::test {
namespace {

// Starts a Python server through ChildServer and talks to it over two pipes: its output brings
// first the port and later the "held" lines, and its input carries the release newline. The
// constructor returns only after the port line is complete, so url() has its port from then on.
constexpr int kPatienceMs = 10'000;  // bounds the wait for the server's port and each later line

// The next line the server prints; empty when it ended or took too long.
std::string readLine(int fd) {
  // The last character read tells a finished line from one cut short by a timeout or end of file;
  // the latter is dropped.
  std::string line;
  char c = 0;
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, kPatienceMs) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return c == '\n' ? line : std::string();
}

}  // namespace

H2Server::H2Server(const std::vector<std::string>& behaviour) {
  const SelfSigned made = selfSigned();
  certificate_ = std::make_unique<ScratchFile>(made.pem);
  key_ = std::make_unique<ScratchFile>(made.keyPem);
  std::vector<std::string> argv{VORLEK_PYTHON_PATH, VORLEK_H2_SERVER_PATH, certificate_->path(),
                                key_->path()};
  argv.insert(argv.end(), behaviour.begin(), behaviour.end());
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("h2 server: pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("h2 server: pipe");
  input_ = in[1];
  output_ = out[0];
  server_ = ChildServer::start(
      argv, {.in = in[0], .out = out[1], .quiet = false}, [this] { return printedPort(); },
      std::chrono::milliseconds(kPatienceMs));
  ::close(in[0]);
  ::close(out[1]);
  if (!server_) {
    // The destructor does not run when a constructor throws, so the pipe ends are closed here.
    stop();
    throw std::runtime_error("h2 server did not start (" VORLEK_H2_SERVER_PATH ")");
  }
}

bool H2Server::printedPort() {
  pollfd ready{output_, POLLIN, 0};
  char c = 0;
  // Digits gathered by one call stay in port_ for the next. Reading byte by byte stops right after
  // the newline, leaving later output for readLine.
  while (::poll(&ready, 1, 0) > 0 && ::read(output_, &c, 1) == 1) {
    if (c == '\n') return true;
    port_ += c;
  }
  return false;
}

H2Server::~H2Server() { stop(); }

bool H2Server::waitHeld(int count) {
  // held_ keeps the last number reported, so a count already reached returns without reading.
  while (held_ < count) {
    const std::string line = readLine(output_);
    if (line.rfind("held ", 0) != 0) return false;
    held_ = std::stoi(line.substr(5));
  }
  return true;
}

void H2Server::release() { (void)!::write(input_, "\n", 1); }

void H2Server::stop() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  if (output_ >= 0) ::close(output_);
  output_ = -1;
  server_.reset();
}

std::string H2Server::url(const std::string& path) const {
  return "https://127.0.0.1:" + port_ + path;
}

}  // namespace vorlek::test
