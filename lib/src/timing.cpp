// SPDX-License-Identifier: MIT
#include "timing.hpp"

#include <string>

namespace vorlek::detail {
namespace {

// A time libcurl cannot report comes back as 0, so a zero does not prove that a phase took no
// time.
std::int64_t microseconds(CURL* easy, CURLINFO info) {
  curl_off_t value = 0;
  return curl_easy_getinfo(easy, info, &value) == CURLE_OK ? static_cast<std::int64_t>(value) : 0;
}

http_version versionOf(CURL* easy) {
  long version = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) {
    return http_version::none;
  }
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return http_version::http1_0;
    case CURL_HTTP_VERSION_1_1:
      return http_version::http1_1;
    case CURL_HTTP_VERSION_2_0:
      return http_version::http2;
    case CURL_HTTP_VERSION_3:
      return http_version::http3;
    default:
      return http_version::none;
  }
}

std::string peerOf(CURL* easy) {
  char* ip = nullptr;
  long port = 0;
  // The address pointer stays libcurl's, so the text is copied below; without an address or port
  // the peer is empty.
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || ip == nullptr ||
      *ip == '\0' || curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK) {
    return {};
  }
  const std::string address(ip);
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

Timing timingOf(CURL* easy) {
  Timing timing;
#if CURL_AT_LEAST_VERSION(8, 6, 0)
  timing.queueUs = microseconds(easy, CURLINFO_QUEUE_TIME_T);
#endif
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  timing.reusedConnection = connects == 0;
  // libcurl 7.74 reports times for these on a reused connection too.
  if (!timing.reusedConnection) {
    // libcurl counts each of these from the transfer's start, not from the phase before: 5000 for
    // DNS and 12000 for connect mean that connecting took 7000. On a reused connection all three
    // keep their defaults.
    timing.dnsUs = microseconds(easy, CURLINFO_NAMELOOKUP_TIME_T);
    timing.connectUs = microseconds(easy, CURLINFO_CONNECT_TIME_T);
    timing.tlsUs = microseconds(easy, CURLINFO_APPCONNECT_TIME_T);
  }
  timing.firstByteUs = microseconds(easy, CURLINFO_STARTTRANSFER_TIME_T);
  timing.totalUs = microseconds(easy, CURLINFO_TOTAL_TIME_T);
  timing.version = versionOf(easy);
  timing.peer = peerOf(easy);
  return timing;
}

}  // namespace vorlek::detail
