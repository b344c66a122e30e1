// SPDX-License-Identifier: MIT
// Fetches `argv[1]` once, then again with the address space capped at what is in use plus
// `argv[2]` MiB, then once more; prints "curlStatus bodySize" per request.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vorlek/curl.hpp>

namespace {

std::size_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void fetch(vorlek::Curl& curl, const std::string& url) {
  const std::string body = curl.get(url);
  std::printf("%d %zu\n", curl.curlStatus, body.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  vorlek::Curl curl;
  fetch(curl, argv[1]);  // loads and initialises everything before the cap
  const rlim_t cap = addressSpaceInUse() + std::stoul(argv[2]) * 1024 * 1024;
  const rlimit limit{cap, cap};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  fetch(curl, argv[1]);
  fetch(curl, argv[1]);
  return 0;
}
