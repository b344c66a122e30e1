// SPDX-License-Identifier: MIT
#include "h2_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "loopback_tls.hpp"

namespace vorlek::test {
namespace {

constexpr int kStartMs = 10'000;  // bounds the wait for the port line

// The next line the server prints; empty when it ended or took too long.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, kStartMs) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return c == '\n' ? line : std::string();
}

}  // namespace

H2Server::H2Server(const std::vector<std::string>& behaviour) {
  const SelfSigned made = selfSigned();
  certificate_ = std::make_unique<ScratchFile>(made.pem);
  key_ = std::make_unique<ScratchFile>(made.keyPem);
  std::vector<std::string> arguments{VORLEK_PYTHON_PATH, VORLEK_H2_SERVER_PATH,
                                     certificate_->path(), key_->path()};
  arguments.insert(arguments.end(), behaviour.begin(), behaviour.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("h2 server: pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("h2 server: pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* const environment[] = {nullptr};
  const int spawned =
      ::posix_spawn(&pid_, VORLEK_PYTHON_PATH, &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  if (spawned != 0) pid_ = -1;
  output_ = out[0];
  port_ = spawned == 0 ? readLine(output_) : std::string();
  if (port_.empty()) {
    stop();
    throw std::runtime_error("h2 server did not start (" VORLEK_H2_SERVER_PATH ")");
  }
}

H2Server::~H2Server() { stop(); }

bool H2Server::waitHeld(int count) {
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
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::string H2Server::url(const std::string& path) const {
  return "https://127.0.0.1:" + port_ + path;
}

}  // namespace vorlek::test
