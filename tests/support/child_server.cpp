// SPDX-License-Identifier: MIT
#include "child_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "ports.hpp"

namespace vorlek::test {
namespace {

// Spawns a child process with its standard descriptors redirected, then alternates between
// checking that it still runs and asking the caller's predicate whether it is ready. The returned
// object owns the pid, and its destructor ends and reaps the process. The free-port variant wraps
// the same start in a few attempts, each on a newly chosen port.
constexpr int kCheckMs = 10;
constexpr int kPortAttempts = 3;
constexpr std::chrono::milliseconds kListenPatience{10'000};

void stopChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::unique_ptr<ChildServer> ChildServer::start(const std::vector<std::string>& argv,
                                                const ChildStdio& stdio, const Ready& ready,
                                                std::chrono::milliseconds patience) {
  // posix_spawn takes an array of mutable char pointers ended by null, so the strings are copied
  // and must stay unchanged until the spawn.
  std::vector<std::string> arguments = argv;
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdio.in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdio.in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (stdio.out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdio.out, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, stdio.outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (stdio.quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* const environment[] = {nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, arguments[0].c_str(), &actions, nullptr, pointers.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return nullptr;
  // Checks come before each sleep: a patience of 10000 ms gives 10000 / 10 = 1000 sleeps at most
  // between the first and last check.
  for (long check = 0; check <= patience.count() / kCheckMs; ++check) {
    // A match also reaps the child, so this path must not signal the pid again.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return nullptr;  // it gave up
    if (ready()) return std::unique_ptr<ChildServer>(new ChildServer(pid));
    ::poll(nullptr, 0, kCheckMs);
  }
  stopChild(pid);
  return nullptr;
}

std::unique_ptr<ChildServer> ChildServer::startOnFreePort(
    const std::function<std::vector<std::string>(int port)>& argvFor, const ChildStdio& stdio,
    int& port) {
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    const int candidate = freeLoopbackPort();
    auto child = start(
        argvFor(candidate), stdio, [candidate] { return acceptsConnections(candidate); },
        kListenPatience);
    if (child) {
      // Written only on success; after three failed attempts the caller's value is untouched.
      port = candidate;
      return child;
    }
  }
  return nullptr;
}

ChildServer::~ChildServer() { stopChild(pid_); }

}  // namespace vorlek::test
