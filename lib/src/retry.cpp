// SPDX-License-Identifier: MIT
#include "retry.hpp"

namespace vorlek::detail {
namespace {

// How libcurl reports a connection that ended under a transfer: a time limit, a refused option or
// a fault of ours is not among them.
bool endedConnection(CURLcode result) {
  switch (result) {
    case CURLE_HTTP2:         // the connection ended (GOAWAY) under a stream libcurl sent on it
    case CURLE_HTTP2_STREAM:  // the stream was reset (REFUSED_STREAM)
    case CURLE_PARTIAL_FILE:  // libcurl 7.88: a multiplexed stream whose connection closed
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:          // also libcurl 8.14: "QUIC connection has been shut down"
    case CURLE_QUIC_CONNECT_ERROR:  // a QUIC connection that ended under a stream
      return true;
    default:
      return false;
  }
}

}  // namespace

bool lostWithItsConnection(CURL* easy, CURLcode result, bool multiplexed) {
  if (!endedConnection(result)) return false;
  long connects = -1;
  long headerBytes = -1;
  curl_off_t bodyBytes = -1;
  return (multiplexed || (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK &&
                          connects == 0)) &&
         curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes) == CURLE_OK &&
         headerBytes == 0 &&
         curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes) == CURLE_OK &&
         bodyBytes == 0;
}

}  // namespace vorlek::detail
