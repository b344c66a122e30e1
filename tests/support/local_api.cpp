// SPDX-License-Identifier: MIT
#include "local_api.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include "trust_files.hpp"

namespace vorlek::test {

const char* const kUserJson =
    R"({"id":2,"name":"Ada Byron","email":"ada@vorlek.test","role":"tester"})";
const char* const kUnauthorizedJson =
    R"({"error":"unauthorized","detail":"the API header is missing or wrong"})";

LocalApi localApi() {
  std::ifstream in(VORLEK_API_STATE);
  std::map<std::string, std::string> settings;
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  // The library caches no trust store for a CA file changed within its settle time, and libcurl
  // reuses no connection across that change of settings: a test that starts just after the
  // service was would count connections by the clock. Tests that watch a change use files of
  // their own.
  static_cast<void>(waitSettled(settings["VORLEK_API_CA_FILE"]));
  return {settings["VORLEK_API_TLS"],   settings["VORLEK_API_TLS_H1"],
          settings["VORLEK_API_PLAIN"], settings["VORLEK_API_CA_FILE"],
          settings["VORLEK_API_TOKEN"], settings["VORLEK_API_BIG_FILE"],
          settings["VORLEK_API_H3"]};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

Served servedBy(const std::string& body) {
  Served served;
  std::istringstream(body) >> served.connection >> served.requests >> served.protocol;
  return served;
}

bool libcurlOnGnuTls() {
  const char* const tls = curl_version_info(CURLVERSION_NOW)->ssl_version;
  return tls != nullptr && std::string(tls).rfind("GnuTLS/", 0) == 0;
}

CURLcode caFileNotPemCode() {
  return libcurlOnGnuTls() ? CURLE_PEER_FAILED_VERIFICATION : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace vorlek::test
