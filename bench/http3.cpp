// SPDX-License-Identifier: MIT
// vorlek-bench-http3: the same small GET over HTTP/3 and over HTTP/2 on one server, each on a new
// connection per request and on one kept connection, timed in pairs: every round runs both
// versions back to back, in alternating order, so that drift on a shared machine hits both alike.
// Prints raw figures, one line per round and case; see --help.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>
#include <vorlek/curl.hpp>

namespace {

constexpr const char* kUsage =
    "usage: vorlek-bench-http3 URL CA_FILE TOKEN [ROUNDS [REQUESTS]]\n"
    "  URL: https, served over HTTP/3 and HTTP/2 on the same port number (scripts/local-api's\n"
    "  VORLEK_API_H3 with /api/users/2). Each round times REQUESTS GETs (default 20) per case;\n"
    "  ROUNDS defaults to 30. Prints \"case round h2_us h3_us\" per round (microseconds per GET),\n"
    "  then per case the medians and the median of the paired ratios h3/h2.\n";

struct Case {
  const char* name;
  bool kept;
};

// Microseconds per GET for `requests` GETs; exits when one fails, since a figure of failures
// would mean nothing.
double timeGets(const std::string& url, const std::string& ca, const std::string& token,
                vorlek::http_version version, bool kept, int requests) {
  vorlek::Curl keptCurl;
  keptCurl.cainfo(ca).header("API", token).httpv(version).keepalive();
  if (kept) keptCurl.get(url);  // the connection is made outside the timed part
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    vorlek::Curl fresh;
    vorlek::Curl& curl = kept ? keptCurl : fresh.cainfo(ca).header("API", token).httpv(version);
    curl.get(url);
    if (curl.curlStatus != 0 || curl.httpStatus != 200) {
      std::cerr << "vorlek-bench-http3: " << curl.curlStatus << " " << curl.errorText << "\n";
      std::exit(1);
    }
  }
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / requests;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string url = argv[1];
  const std::string ca = argv[2];
  const std::string token = argv[3];
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 30;
  const int requests = argc > 5 ? std::atoi(argv[5]) : 20;
  if (rounds < 1 || requests < 1) {
    std::cerr << kUsage;
    return 2;
  }
  using vorlek::http_version;
  for (const Case& each : {Case{"new-connection", false}, Case{"kept", true}}) {
    // A warm-up pair: the trust store is parsed and the server's workers are awake.
    timeGets(url, ca, token, http_version::http2, each.kept, 2);
    timeGets(url, ca, token, http_version::http3_only, each.kept, 2);
    std::vector<double> h2, h3, ratios;
    for (int round = 0; round < rounds; ++round) {
      const bool h3First = round % 2 == 1;
      double h2Time = 0, h3Time = 0;
      if (h3First) h3Time = timeGets(url, ca, token, http_version::http3_only, each.kept, requests);
      h2Time = timeGets(url, ca, token, http_version::http2, each.kept, requests);
      if (!h3First)
        h3Time = timeGets(url, ca, token, http_version::http3_only, each.kept, requests);
      std::cout << each.name << " " << round << " " << h2Time << " " << h3Time << "\n";
      h2.push_back(h2Time);
      h3.push_back(h3Time);
      ratios.push_back(h3Time / h2Time);
    }
    std::cout << "# " << each.name << ": median h2 " << median(h2) << " us, median h3 "
              << median(h3) << " us, median paired h3/h2 " << median(ratios) << "\n";
  }
  return 0;
}
