// SPDX-License-Identifier: MIT
// Runs a program with the URL of a loopback server that answers 200 as its last argument, and
// passes on its output and exit status; fails too when the server saw no GET of that URL.
#include <iostream>

#include "loopback_server.hpp"
#include "run_program.hpp"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: vorlek_with_loopback PROGRAM [ARGUMENT...]\n";
    return 2;
  }
  vorlek::test::LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  std::vector<std::string> arguments(argv + 2, argv + argc);
  arguments.push_back(server.url("/consumer"));
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);

  const vorlek::test::Run run = vorlek::test::runProgram(argv[1], arguments, environment);
  std::cout << run.out << std::flush;
  std::cerr << run.err << std::flush;
  if (run.exitStatus != 0) return run.exitStatus > 0 ? run.exitStatus : 1;
  const std::vector<std::string> requests = server.requests();
  if (requests.empty() || requests[0].rfind("GET /consumer HTTP/", 0) != 0) {
    std::cerr << "vorlek_with_loopback: " << argv[1] << " did not fetch the server's URL\n";
    return 1;
  }
  return 0;
}
