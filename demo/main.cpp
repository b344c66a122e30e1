// SPDX-License-Identifier: MIT
// Fetches /api/users/2 from a web service with an access token and prints the whole outcome.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vorlek/curl.hpp>

namespace {

constexpr const char* kUsage =
    "usage: vorlek-demo [HOST]\n"
    "Fetches https://HOST/api/users/2 with the access token in the header \"API\" and prints the\n"
    "body, libcurl's result code, the HTTP status and the response headers.\n"
    "  HOST            host name, optionally with :port (default: $VORLEK_HOST)\n"
    "  VORLEK_TOKEN    environment variable holding the access token (required)\n"
    "  VORLEK_CA_FILE  environment variable naming a PEM file of certificate authorities to\n"
    "                  trust instead of the system's (optional)\n";

// The host goes into a URL: anything that could turn it into a path, query, login or second
// argument is refused rather than sent somewhere else.
const char* hostProblem(const std::string& host) {
  if (host.empty()) return "no host given: pass HOST or set VORLEK_HOST";
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "the host holds a control character";
    if (c == ' ') return "the host holds white space";
    if (std::strchr("/?#@\\", c) != nullptr) return "the host holds one of / ? # @ \\";
  }
  if (host.front() == '-') return "unknown option (try --help)";
  return nullptr;
}

int refuse(const char* problem) {
  std::cerr << "vorlek-demo: " << problem << '\n';
  return 2;
}

// Output that did not arrive (a full disk, a closed descriptor, a reader gone) is a failure of
// the run, not a success with nothing to show; `status` otherwise.
int flushed(int status) {
  errno = 0;
  std::cout.flush();
  if (std::cout.good()) return status;
  const int error = errno;
  std::cerr << "vorlek-demo: standard output could not be written: "
            << (error != 0 ? std::strerror(error) : "write error") << std::endl;
  return 1;
}

struct Outcome {
  std::string body;
  std::int32_t curlStatus;
  std::int64_t httpStatus;
  std::map<std::string, std::string> headers;
  std::string errorText;
};

// Read off the object, which then goes: the file descriptors it holds while it lives could take
// the place of a closed standard output, where writing must fail.
Outcome fetch(const std::string& host, const char* token) {
  vorlek::Curl curl;
  curl.header("API", token).timeout(700).httpv(vorlek::http_version::http2);
  if (const char* const caFile = std::getenv("VORLEK_CA_FILE")) curl.cainfo(caFile);
  std::string body = curl.get("https://" + host + "/api/users/2");
  return {std::move(body), curl.curlStatus, curl.httpStatus, std::move(curl.responseHeaders),
          std::move(curl.errorText)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::cout << kUsage;
    return flushed(0);
  }
  if (argc > 2) return refuse("too many arguments (try --help)");

  const char* const hostSetting = argc > 1 ? argv[1] : std::getenv("VORLEK_HOST");
  const std::string host = hostSetting != nullptr ? hostSetting : "";
  if (const char* problem = hostProblem(host)) return refuse(problem);
  const char* const token = std::getenv("VORLEK_TOKEN");
  if (token == nullptr || *token == '\0') return refuse("no access token: set VORLEK_TOKEN");

  const Outcome outcome = fetch(host, token);
  std::cout << outcome.body << '\n';
  std::cout << "Curl status " << outcome.curlStatus << '\n';
  std::cout << "HTTP status " << outcome.httpStatus << '\n';
  for (const auto& [name, value] : outcome.headers) std::cout << name << ' ' << value << '\n';
  const int status = flushed(0);
  if (outcome.curlStatus != 0) std::cerr << "vorlek-demo: " << outcome.errorText << std::endl;
  return status;
}
