// SPDX-License-Identifier: MIT
#include "tinyproxy.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorlek::test {

// Runs a proxy from a fresh temporary folder: the constructor writes the configuration for a port,
// starts the server and throws if none comes up. The destructor and that failure path share
// `stop`, which takes down server, files and folder.
Tinyproxy::Tinyproxy(const std::string& user, const std::string& password)
    : user_(user), password_(password) {
  char dir[] = "/tmp/vorlek-proxy-XXXXXX";
  if (::mkdtemp(dir) == nullptr) throw std::runtime_error("tinyproxy: mkdtemp");
  dir_ = dir;
  server_ = ChildServer::startOnFreePort(
      [this](int port) {
        const std::string config = dir_ + "/tinyproxy.conf";
        // Opening truncates, so a call with another port replaces the earlier configuration. The
        // stream closes as the lambda returns, before the command can be used.
        std::ofstream out(config);
        out << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << dir_
            << "/tinyproxy.log\"\nLogLevel Connect\nMaxClients 50\nAllow 127.0.0.1\n"
            << "DisableViaHeader Yes\n"
            // tinyproxy 1.10 (Debian 11) serves from processes made ahead and starts none without
            // these; 1.11 serves from threads and only warns about them.
            << "StartServers 4\nMinSpareServers 2\nMaxSpareServers 8\n";
        if (!user_.empty()) out << "BasicAuth " << user_ << ' ' << password_ << '\n';
        return std::vector<std::string>{VORLEK_TINYPROXY_PATH, "-d", "-c", config};
      },
      {}, port_);
  if (!server_) {
    // A constructor that throws gets no destructor call, so the folder is cleared here.
    stop();
    throw std::runtime_error("tinyproxy did not start (" VORLEK_TINYPROXY_PATH ")");
  }
}

std::string Tinyproxy::log() const {
  std::ifstream in(dir_ + "/tinyproxy.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Tinyproxy::~Tinyproxy() { stop(); }

void Tinyproxy::stop() {
  // The server goes before its files, and the files before the folder, as rmdir takes only an
  // empty one.
  server_.reset();
  for (const char* name : {"/tinyproxy.conf", "/tinyproxy.log"}) {
    std::remove((dir_ + name).c_str());
  }
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  dir_.clear();
}

}  // namespace vorlek::test
