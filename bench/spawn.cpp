// SPDX-License-Identifier: MIT
#include "spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

// Starts a child with both output streams on pipes, drains the two together until each reports its
// end, then reaps the child for its exit status and resource usage. The order matters: the parent
// must close its copies of the write ends before reading, or the end would not come, and must read
// before waiting, as a child blocked on a full pipe cannot exit.
extern char** environ;

namespace vorlek::bench {

Finished runProgram(const std::vector<std::string>& arguments) {
  int out[2];
  int err[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the duplicates made on 1 and 2
  // carry no such flag and survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);

  Finished finished;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&finished.out, &finished.err};
  int open = started == 0 ? 2 : 0;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        // poll ignores an entry with a negative descriptor, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (started != 0) throw std::runtime_error("cannot start " + arguments[0]);
  int status = 0;
  ::wait4(pid, &status, 0, &finished.usage);
  if (WIFEXITED(status)) finished.exitStatus = WEXITSTATUS(status);
  return finished;
}

}  // namespace vorlek::bench
