// SPDX-License-Identifier: MIT
// scripts/install-deps run by a user who is not root, with a package missing: it installs nothing,
// says nothing was built, and gives the line to run as root, through sudo only where there is sudo.
// The machine is stood in for by a folder of programs on PATH: `id` says uid 1000, `dpkg-query`
// knows no package, and `sudo` is there or not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "run_program.hpp"

namespace vorlek {
namespace {

// The real program of `name`, wherever this release keeps it.
std::string realProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  return "";
}

class FakeMachine {
 public:
  explicit FakeMachine(bool withSudo) {
    char dir[] = "/tmp/vorlek-install-deps-XXXXXX";
    if (::mkdtemp(dir) != nullptr) dir_ = dir;
    for (const char* tool : {"env", "bash", "awk", "sort", "grep"}) {
      names_.emplace_back(tool);
      ::symlink(realProgram(tool).c_str(), (dir_ + "/" + tool).c_str());
    }
    script("id", "echo 1000");
    script("dpkg-query", "exit 1");
    if (withSudo) script("sudo", "exit 99");
  }
  ~FakeMachine() {
    for (const std::string& name : names_) ::unlink((dir_ + "/" + name).c_str());
    ::rmdir(dir_.c_str());
  }
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  void script(const std::string& name, const std::string& body) {
    names_.push_back(name);
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!" << realProgram("bash") << "\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string dir_;
  std::vector<std::string> names_;
};

TEST(InstallDeps, WithoutRootSaysNothingWasBuiltAndGivesTheRootLine) {
  for (const bool withSudo : {false, true}) {
    SCOPED_TRACE(withSudo ? "with sudo" : "without sudo");
    const FakeMachine machine(withSudo);
    const test::Run run = test::runProgram(realProgram("bash"), {VORLEK_INSTALL_DEPS_PATH, "demo"},
                                           {"PATH=" + machine.dir()});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Nothing was built."), std::string::npos) << run.err;
    const std::string line = "apt-get update && apt-get install --no-install-recommends ";
    const size_t at = run.err.find(line);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" nginx", at), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("sudo") != std::string::npos, withSudo) << run.err;
    if (withSudo) {
      EXPECT_NE(run.err.find("  sudo sh -c '" + line), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace vorlek
