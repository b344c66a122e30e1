// SPDX-License-Identifier: MIT
// Fetches the URL given as the argument; exits 0 only for a completed transfer with status 200.
#include <iostream>
#include <string>
#include <vorlek/curl.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer URL\n";
    return 2;
  }
  vorlek::Curl curl;
  const std::string body = curl.timeout(10'000).get(argv[1]);
  std::cout << "vorlek " << VORLEK_VERSION << ": curl status " << curl.curlStatus
            << ", HTTP status " << curl.httpStatus << ", " << body.size() << " body bytes\n";
  if (curl.curlStatus != 0) std::cerr << "consumer: " << curl.errorText << '\n';
  return curl.curlStatus == 0 && curl.httpStatus == 200 ? 0 : 1;
}
