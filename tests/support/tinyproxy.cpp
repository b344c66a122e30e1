// SPDX-License-Identifier: MIT
#include "tinyproxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "ports.hpp"

namespace vorlek::test {
namespace {

constexpr int kAttempts = 3;       // another process may take the free port first
constexpr int kReadyChecks = 500;  // of 10 ms each: up to 5 s for the proxy to listen
constexpr int kReadyCheckMs = 10;

}  // namespace

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password)
    : user_(user), password_(password) {
  char dir[] = "/tmp/vorlek-proxy-XXXXXX";
  if (::mkdtemp(dir) == nullptr) throw std::runtime_error("tinyproxy: mkdtemp");
  dir_ = dir;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (start(freeLoopbackPort())) return;
  }
  stop();
  throw std::runtime_error("tinyproxy did not start (" VORLEK_TINYPROXY_PATH ")");
}

bool Tinyproxy::start(int port) {
  const std::string config = dir_ + "/tinyproxy.conf";
  {
    std::ofstream out(config);
    out << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << dir_
        << "/tinyproxy.log\"\nLogLevel Connect\nMaxClients 50\nAllow 127.0.0.1\n"
        << "DisableViaHeader Yes\n"
        // tinyproxy 1.10 (Debian 11) serves from processes made ahead and starts none without
        // these; 1.11 serves from threads and only warns about them.
        << "StartServers 4\nMinSpareServers 2\nMaxSpareServers 8\n";
    if (!user_.empty()) out << "BasicAuth " << user_ << ' ' << password_ << '\n';
  }
  std::vector<std::string> arguments{VORLEK_TINYPROXY_PATH, "-d", "-c", config};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* const environment[] = {nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, VORLEK_TINYPROXY_PATH, &actions, nullptr, argv.data(), environment);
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

std::string Tinyproxy::log() const {
  std::ifstream in(dir_ + "/tinyproxy.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Tinyproxy::~Tinyproxy() { stop(); }

void Tinyproxy::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  for (const char* name : {"/tinyproxy.conf", "/tinyproxy.log"}) {
    std::remove((dir_ + name).c_str());
  }
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  dir_.clear();
}

}  // namespace vorlek::test
