// SPDX-License-Identifier: MIT
#include "nghttpd.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>

namespace vorlek::test {

// Writes the given files to a fresh temporary directory, starts nghttpd on it through ChildServer,
// and removes it all in stop(). The server's verbose output goes to a log beside the directory,
// outside what is served, and connections() reads that log to count clients.
Nghttpd::Nghttpd(const std::map<std::string, std::string>& files) : files_(files) {
  char root[] = "/tmp/vorlek-h2c-XXXXXX";
  if (::mkdtemp(root) == nullptr) throw std::runtime_error("nghttpd: mkdtemp");
  root_ = root;
  log_ = root_ + ".log";
  for (const auto& [name, content] : files_) {
    std::ofstream(root_ + "/" + name, std::ios::binary) << content;
  }
  // Each connection's frames are logged under its own "[id=N]".
  server_ = ChildServer::startOnFreePort(
      [this](int port) {
        return std::vector<std::string>{VORLEK_NGHTTPD_PATH,
                                        "--no-tls",
                                        "--no-content-length",
                                        "--verbose",
                                        "-a",
                                        "127.0.0.1",
                                        "-d",
                                        root_,
                                        std::to_string(port)};
      },
      {.outFile = log_}, port_);
  if (!server_) {
    // The destructor doesn't run when a constructor throws, so the files are removed here.
    stop();
    throw std::runtime_error("nghttpd did not start (" VORLEK_NGHTTPD_PATH ")");
  }
}

Nghttpd::~Nghttpd() { stop(); }

void Nghttpd::stop() {
  // The server goes before the files it serves and logs to; the directory goes after its files, as
  // rmdir removes only an empty one.
  server_.reset();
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
      // Several requests on one connection count once: each line starting "[id=3]" yields the same
      // key "[id=3".
      ids.insert(line.substr(0, line.find(']')));
    }
  }
  return ids.size();
}

std::string Nghttpd::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

}  // namespace vorlek::test
