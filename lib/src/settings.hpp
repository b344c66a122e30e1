// SPDX-License-Identifier: MIT
// What the chainable operations set: the configuration of every later request.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vorlek/curl.hpp>

#include "handles.hpp"
#include "proxy.hpp"

namespace vorlek::detail {

struct Settings {
  // Changed by every configuration call: a handle's options set for one version are those of any
  // other request of it, but for what names the request itself.
  std::uint64_t version = 0;
  HeaderList headerList;
  // Non-zero when a header line was refused or lost; requests then send nothing.
  CURLcode headerFault = CURLE_OK;
  std::string agentText;
  std::int64_t timeoutMs = 0;
  bool verifyOff = false;
  http_version httpVersion = http_version::none;
  std::string caFile;
  bool keepAlive = false;
  // Connect and stall limits, compressed bodies, proxies.
  std::int64_t connectTimeoutMs = 0;
  std::int64_t lowSpeedBytes = 0;
  std::int64_t lowSpeedSeconds = 0;
  bool compressedBody = false;
  std::optional<ProxyChoice> proxyChoice;
  std::optional<std::string> noProxyHosts;
  std::int64_t parallel = 16;  // requests a batch runs at once
  std::int64_t maxBody = 0;    // the longest body taken; no cap at 0 or less
  int retries = 0;             // further tries of a request that may be sent again
};

}  // namespace vorlek::detail
