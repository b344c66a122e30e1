// SPDX-License-Identifier: MIT
// How to reach the local API service (scripts/local-api) that the test run started.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vorlek::test {

struct LocalApi {
  std::string tls;    // host:port, HTTP/2 and HTTP/1.1 over TLS
  std::string tlsH1;  // host:port, HTTP/1.1 only over TLS, with mixed-case header names
  std::string plain;  // host:port, plain HTTP
  std::string caFile;
  std::string token;
  std::string bigFile;  // served as /big.bin
  // host:port, HTTP/3 on UDP and HTTP/2 over TLS on TCP; empty where nginx has no HTTP/3
  std::string h3;
};

// Reads the state file the service wrote; empty fields when it is not running.
LocalApi localApi();

// The JSON documents the service answers /api/users/2 with.
extern const char* const kUserJson;
extern const char* const kUnauthorizedJson;

std::string readFile(const std::string& path);

// What the service's /connection answers.
struct Served {
  std::string connection;  // nginx's serial number of the connection
  int requests = 0;        // made on that connection so far, this one included; 1: a new one
  std::string protocol;
};
Served servedBy(const std::string& body);

// Where libcurl's TLS libraries differ. libcurl's GnuTLS flavour takes a CA file without a
// certificate for an empty store (60 then, not 77), and resumes TLS 1.3 sessions only in newer
// versions.
bool libcurlOnGnuTls();
CURLcode caFileNotPemCode();

}  // namespace vorlek::test

// In a test that needs the service: stops it with a message naming the state file.
#define ASSERT_SERVICE_RUNNING(api) \
  ASSERT_FALSE((api).tls.empty()) << "the local API service is not running: " VORLEK_API_STATE
