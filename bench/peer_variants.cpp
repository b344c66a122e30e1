// SPDX-License-Identifier: MIT
#include "peer_variants.hpp"

#include <httplib.h>

#include <curlpp/Easy.hpp>
#include <curlpp/Exception.hpp>
#include <curlpp/Infos.hpp>
#include <curlpp/Options.hpp>
#include <curlpp/cURLpp.hpp>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>

namespace vorlek::bench {

// Wraps curlpp and cpp-httplib as Fetch callables that take a URL and return an Outcome. Status is
// the HTTP code when a response arrived and the library's error code negated when none did, so
// callers can test one number. The curlpp and plain httplib variants build a new client inside
// each call, while the kept one holds its client in shared state and replaces it when the server
// changes.
Fetch curlppEasy(const Setup& setup) {
  // Keeps curlpp's global set-up alive as long as any copy of the returned callable exists.
  auto cleanup = std::make_shared<curlpp::Cleanup>();
  return [setup, cleanup](const std::string& url) {
    using TimeoutMs = curlpp::OptionTrait<long, CURLOPT_TIMEOUT_MS>;
    Outcome outcome;
    std::map<std::string, std::string> fields;
    std::ostringstream stream;
    curlpp::Easy request;
    // curlpp takes ownership of each option passed to setOpt, so none is deleted here.
    request.setOpt(new curlpp::options::Url(url));
    request.setOpt(new curlpp::options::HttpHeader({"API: " + setup.token}));
    if (setup.timeoutMs > 0) request.setOpt(new TimeoutMs(setup.timeoutMs));
    request.setOpt(new curlpp::options::HttpVersion(CURL_HTTP_VERSION_2_0));
    if (!setup.caFile.empty()) request.setOpt(new curlpp::options::CaInfo(setup.caFile));
    request.setOpt(new curlpp::options::WriteStream(&stream));
    request.setOpt(
        new curlpp::options::HeaderFunction([&fields](char* data, size_t size, size_t count) {
          const std::string_view line(data, size * count);
          const size_t separator = line.find(": ");
          if (separator != std::string_view::npos) {
            std::string_view value = line.substr(separator + 2);
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
              value.remove_suffix(1);
            }
            // emplace keeps the first value of a repeated name, so the header count below is one
            // of distinct names.
            fields.emplace(line.substr(0, separator), value);
          }
          return size * count;
        }));
    try {
      request.perform();
      outcome.status = curlpp::infos::ResponseCode::get(request);
    } catch (const curlpp::LibcurlRuntimeError& error) {
      // A timeout, libcurl code 28, becomes -28. Other exception types pass through to the caller.
      outcome.status = -static_cast<long>(error.whatCode());
    }
    outcome.body = stream.str();
    outcome.headers = fields.size();
    return outcome;
  };
}

namespace {

// "scheme://host:port" and the path after it.
std::pair<std::string, std::string> splitUrl(const std::string& url) {
  const size_t pathStart = url.find('/', url.find("//") + 2);
  return {url.substr(0, pathStart), url.substr(pathStart)};
}

std::unique_ptr<httplib::Client> httplibFor(const std::string& base, const Setup& setup) {
  auto client = std::make_unique<httplib::Client>(base);
  if (!setup.caFile.empty()) client->set_ca_cert_path(setup.caFile);
  return client;
}

Outcome httplibGet(httplib::Client& client, const std::string& path, const Setup& setup) {
  Outcome outcome;
  // The result tests false when no response came; an HTTP error such as 404 is still a response
  // and keeps its status.
  if (auto result = client.Get(path, {{"API", setup.token}})) {
    outcome.status = result->status;
    outcome.body = std::move(result->body);
    outcome.headers = result->headers.size();
  } else {
    outcome.status = -static_cast<long>(result.error());
  }
  return outcome;
}

}  // namespace

Fetch httplibClient(const Setup& setup) {
  return [setup](const std::string& url) {
    const auto [base, path] = splitUrl(url);
    // The temporary client lives until the end of this statement, so each GET pays for a new
    // connection.
    return httplibGet(*httplibFor(base, setup), path, setup);
  };
}

Fetch httplibKeptClient(const Setup& setup) {
  // A shared pointer to the client pointer lets all copies of the callable see a replacement. They
  // share one client and one remembered base.
  auto kept = std::make_shared<std::unique_ptr<httplib::Client>>();
  auto keptBase = std::make_shared<std::string>();
  return [setup, kept, keptBase](const std::string& url) {
    const auto [base, path] = splitUrl(url);
    // True on the first call and whenever scheme, host or port changes, since a client is bound to
    // one base.
    if (!*kept || *keptBase != base) {
      *kept = httplibFor(base, setup);
      (*kept)->set_keep_alive(true);
      *keptBase = base;
    }
    return httplibGet(**kept, path, setup);
  };
}

}  // namespace vorlek::bench
