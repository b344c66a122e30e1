// SPDX-License-Identifier: MIT
#include "nghttpd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <vector>

#include "ports.hpp"

namespace vorlek::test {
namespace {

constexpr int kAttempts = 3;       // another process may take the free port first
constexpr int kReadyChecks = 500;  // of 10 ms each: up to 5 s for the server to listen
constexpr int kReadyCheckMs = 10;

}  // namespace

Nghttpd::Nghttpd(const std::map<std::string, std::string>& files) : files_(files) {
  char root[] = "/tmp/vorlek-h2c-XXXXXX";
  if (::mkdtemp(root) == nullptr) throw std::runtime_error("nghttpd: mkdtemp");
  root_ = root;
  log_ = root_ + ".log";
  for (const auto& [name, content] : files_) {
    std::ofstream(root_ + "/" + name, std::ios::binary) << content;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (start(freeLoopbackPort())) return;
  }
  stop();
  throw std::runtime_error("nghttpd did not start (" VORLEK_NGHTTPD_PATH ")");
}

bool Nghttpd::start(int port) {
  std::vector<std::string> arguments{VORLEK_NGHTTPD_PATH,
                                     "--no-tls",
                                     "--no-content-length",
                                     "--verbose",
                                     "-a",
                                     "127.0.0.1",
                                     "-d",
                                     root_,
                                     std::to_string(port)};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Each connection's frames are logged under its own "[id=N]".
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* const environment[] = {nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, VORLEK_NGHTTPD_PATH, &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  for (int check = 0; check < kReadyChecks; ++check) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // it gave up, the port taken
    if (acceptsConnections(port)) {
      pid_ = pid;
      port_ = port;
      return true;
    }
    ::poll(nullptr, 0, kReadyCheckMs);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return false;
}

Nghttpd::~Nghttpd() { stop(); }

void Nghttpd::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  for (const auto& entry : files_) std::remove((root_ + "/" + entry.first).c_str());
  files_.clear();
  if (!root_.empty()) ::rmdir(root_.c_str());
  if (!log_.empty()) std::remove(log_.c_str());
  root_.clear();
}

std::size_t Nghttpd::connections() const {
  std::ifstream log(log_);
  std::set<std::string> ids;
  for (std::string line; std::getline(log, line);) {
    // A connection that sent a request: the check that the server listens sends none.
    if (line.rfind("[id=", 0) == 0 && line.find("recv HEADERS frame") != std::string::npos) {
      ids.insert(line.substr(0, line.find(']')));
    }
  }
  return ids.size();
}

std::string Nghttpd::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

}  // namespace vorlek::test
