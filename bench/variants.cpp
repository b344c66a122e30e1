// SPDX-License-Identifier: MIT
#include "variants.hpp"

#include <vorlek/curl.hpp>

#include "libcurl_variants.hpp"
#include "peer_variants.hpp"

namespace vorlek::bench {
namespace {

// As the demo program configures it: one header line, the time limit, HTTP/2; `keep` adds
// keepalive().
Fetch vorlekClient(const Setup& setup, bool keep) {
  auto curl = std::make_shared<Curl>();
  curl->header("API", setup.token).timeout(setup.timeoutMs).httpv(http_version::http2);
  if (!setup.caFile.empty()) curl->cainfo(setup.caFile);
  if (keep) curl->keepalive();
  return [curl](const std::string& url) {
    Outcome outcome;
    outcome.body = curl->get(url);
    outcome.status =
        curl->curlStatus == 0 ? static_cast<long>(curl->httpStatus) : -curl->curlStatus;
    outcome.headers = curl->responseHeaders.size();
    return outcome;
  };
}

Fetch vorlekDemo(const Setup& setup) { return vorlekClient(setup, false); }
Fetch vorlekKeepalive(const Setup& setup) { return vorlekClient(setup, true); }

}  // namespace

const std::vector<Variant>& variants() {
  static const std::vector<Variant> table = {
      {"vorlek", "vorlek::Curl::get, configured as the demo program; one object for all requests",
       vorlekDemo},
      {"libcurl", "libcurl easy interface by hand: a new handle per request, the same options",
       libcurlNewHandle},
      {"libcurl reused", "the same libcurl code keeping one easy handle, so its connection, alive",
       libcurlReusedHandle, true, false},
      {"vorlek keepalive", "the vorlek object with keepalive(), which keeps its easy handle",
       vorlekKeepalive, true, false},
      {"curlpp", "curlpp::Easy per request, body through WriteStream into std::ostringstream",
       curlppEasy},
      {"cpp-httplib", "httplib::Client per request, Get(path, headers)", httplibClient, false},
      {"cpp-httplib kept", "one httplib::Client with set_keep_alive(true) for all requests",
       httplibKeptClient, false, false},
  };
  return table;
}

const Variant* findVariant(const std::string& name) {
  for (const Variant& variant : variants()) {
    if (name == variant.name) return &variant;
  }
  return nullptr;
}

}  // namespace vorlek::bench
