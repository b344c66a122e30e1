// SPDX-License-Identifier: MIT
// Debian's cleartext HTTP/2 server (nghttpd --no-tls) on a free port of 127.0.0.1, serving files
// made for the test without a Content-Length, stopped again by its process id.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "child_server.hpp"

namespace vorlek::test {

class Nghttpd {
 public:
  // `files`: name to content, served as /name. Throws when the server does not come up.
  explicit Nghttpd(const std::map<std::string, std::string>& files);
  ~Nghttpd();
  Nghttpd(const Nghttpd&) = delete;
  Nghttpd& operator=(const Nghttpd&) = delete;

  std::string url(const std::string& name) const;
  // The connections that sent the server a request so far, from its log.
  std::size_t connections() const;

 private:
  void stop();

  std::string root_;
  std::string log_;  // beside root_
  std::map<std::string, std::string> files_;
  std::unique_ptr<ChildServer> server_;
  int port_ = 0;
};

}  // namespace vorlek::test
