// SPDX-License-Identifier: MIT
#include "run_program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace vorlek::test {
namespace {

// Spawns a program with its standard input on /dev/null, its error output in a temporary file and
// its standard output where the caller chose, waits for it to end and reads the files back. The
// temporary files, the pipe and the changed SIGPIPE disposition belong to local objects, which
// undo them on return and when spawning throws. The file actions are only recorded here; the child
// carries them out in the order they were added.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/vorlek-run-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
    path_ = name;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
};

// The result points into the strings' own buffers, so `texts` must outlive it and stay unchanged.
// The closing null marks the end of the list for exec; no texts give just that null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// A pipe whose reading end is closed already.
struct BrokenPipe {
  int write = -1;
  BrokenPipe() {
    int ends[2];
    // Close-on-exec keeps this descriptor out of the program; the copy that dup2 makes as
    // descriptor 1 does not inherit the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::close(ends[0]);
    write = ends[1];
  }
  ~BrokenPipe() { ::close(write); }
  BrokenPipe(const BrokenPipe&) = delete;
  BrokenPipe& operator=(const BrokenPipe&) = delete;
};

// An ignored signal stays ignored across exec; the old disposition comes back afterwards.
struct SigpipeIgnored {
  struct sigaction old {};
  SigpipeIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
  }
  ~SigpipeIgnored() { ::sigaction(SIGPIPE, &old, nullptr); }
  SigpipeIgnored(const SigpipeIgnored&) = delete;
  SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;
};

}  // namespace

Run runProgram(const std::string& path, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, Output output) {
  const TempFile out;
  const TempFile err;
  const BrokenPipe pipe;
  std::optional<SigpipeIgnored> sigpipe;
  // Must precede the spawn, as the child takes over the disposition. Were SIGPIPE left at its
  // default, the program's first write would kill it instead of failing with EPIPE.
  if (output == Output::brokenPipe) sigpipe.emplace();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  switch (output) {
    case Output::captured:
      posix_spawn_file_actions_addopen(&actions, 1, out.path().c_str(), O_WRONLY | O_TRUNC, 0);
      break;
    case Output::full:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case Output::closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case Output::brokenPipe:
      posix_spawn_file_actions_adddup2(&actions, pipe.write, 1);
      break;
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.path().c_str(), O_WRONLY | O_TRUNC, 0);

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = environment;
  // Taken only once `argv` is complete: a later insert could move the strings and leave these
  // pointers dangling.
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> envpPointers = pointers(envp);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, path.c_str(), &actions, nullptr, argvPointers.data(),
                                     envpPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn " + path);

  int status = 0;
  Run run;
  // wait4 also gives the resource usage of this one child; a signal that interrupts the wait
  // starts it again.
  while (::wait4(pid, &status, 0, &run.usage) < 0 && errno == EINTR) {
  }
  // A program that calls exit(3) gives 3, one killed by a signal gives -1.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = out.read();
  run.err = err.read();
  return run;
}

}  // namespace vorlek::test
