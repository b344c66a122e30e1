// SPDX-License-Identifier: MIT
// The clients vorlek is compared with: libcurl by hand (the floor), curlpp and cpp-httplib.
#include <curl/curl.h>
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

#include "bench.hpp"

namespace vorlek::bench {
namespace {

// Builds the comparison clients as Fetch callables over libcurl, curlpp and cpp-httplib. The two
// libcurl variants share their options, callbacks and status rule, and differ in whether the
// handle, and with it the connection, survives a call. The curlpp variant passes header lines to
// the same keepHeader, and the httplib pair differs in keeping or rebuilding its client. Each call
// reports an HTTP status, or a negated library error when no response came.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The list is shared because callables can be copied; the last owner frees it. Libcurl copies the
// string, so the temporary is enough.
std::shared_ptr<curl_slist> headerList(const Setup& setup) {
  return {curl_slist_append(nullptr, ("API: " + setup.token).c_str()), curl_slist_free_all};
}

// Sets the callbacks but not their targets: the caller must also set WRITEDATA to a std::string
// and HEADERDATA to a Headers before performing.
void setOptions(CURL* easy, curl_slist* headers, const Setup& setup) {
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (setup.timeoutMs > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, setup.timeoutMs);
  // Libcurl reads this variadic argument as a long, hence the cast from the enum.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
  if (!setup.caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, setup.caFile.c_str());
    // Trust that file alone, as vorlek does.
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, keepHeader);
}

// Keeps both outcomes in one number: 200 or 404 from the server, -7 when libcurl could not connect
// (code 7).
long statusOf(CURL* easy, CURLcode result) {
  long code = 0;
  if (result != CURLE_OK) return -static_cast<long>(result);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::unique_ptr<httplib::Client> httplibFor(const std::string& base, const Setup& setup) {
  auto client = std::make_unique<httplib::Client>(base);
  if (!setup.caFile.empty()) client->set_ca_cert_path(setup.caFile);
  return client;
}

Outcome httplibGet(httplib::Client& client, const std::string& path, const Setup& setup) {
  Outcome outcome;
  // False only when no response arrived; the error code is then negated, matching statusOf.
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

// `fields` must point to a Headers, which the void pointer leaves unchecked. Lines without ": ",
// such as the status line, are skipped but still reported as consumed, or libcurl would abort.
// "API: x" is stored as "API" and "x", without the line ending.
size_t keepHeader(char* data, size_t size, size_t count, void* fields) {
  const std::string_view line(data, size * count);
  const size_t separator = line.find(": ");
  if (separator != std::string_view::npos) {
    std::string_view value = line.substr(separator + 2);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    static_cast<Headers*>(fields)->emplace(line.substr(0, separator), value);
  }
  return size * count;
}

Fetch libcurlNewHandle(const Setup& setup) {
  // The callable owns the header list, because each handle only borrows it.
  return [setup, headers = headerList(setup)](const std::string& url) {
    Outcome outcome;
    Headers fields;
    // A connection belongs to its handle's cache, so cleaning up after each GET makes the next one
    // connect again.
    CURL* const easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    setOptions(easy, headers.get(), setup);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &outcome.body);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &fields);
    outcome.status = statusOf(easy, curl_easy_perform(easy));
    curl_easy_cleanup(easy);
    outcome.headers = fields.size();
    return outcome;
  };
}

Fetch libcurlReusedHandle(const Setup& setup) {
  // `easy` follows `headers` and is therefore destroyed first, while the list it points to still
  // exists.
  struct State {
    std::shared_ptr<curl_slist> headers;
    std::unique_ptr<CURL, void (*)(CURL*)> easy{curl_easy_init(), curl_easy_cleanup};
    std::string body;
    Headers fields;
  };
  // On the heap so that the addresses of `body` and `fields` given to libcurl stay fixed when the
  // callable is copied or moved. Copies share one handle, so they must not run at the same time on
  // different threads.
  auto state = std::make_shared<State>();
  state->headers = headerList(setup);
  setOptions(state->easy.get(), state->headers.get(), setup);
  curl_easy_setopt(state->easy.get(), CURLOPT_WRITEDATA, &state->body);
  curl_easy_setopt(state->easy.get(), CURLOPT_HEADERDATA, &state->fields);
  return [state](const std::string& url) {
    Outcome outcome;
    // The last call moved the body out, leaving its content unspecified; clearing makes the
    // appends start from empty.
    state->body.clear();
    state->fields.clear();
    // Only the URL changes: options persist on the handle between transfers, and so does its open
    // connection.
    curl_easy_setopt(state->easy.get(), CURLOPT_URL, url.c_str());
    outcome.status = statusOf(state->easy.get(), curl_easy_perform(state->easy.get()));
    outcome.body = std::move(state->body);
    outcome.headers = state->fields.size();
    return outcome;
  };
}

Fetch curlppEasy(const Setup& setup) {
  auto cleanup = std::make_shared<curlpp::Cleanup>();
  return [setup, cleanup](const std::string& url) {
    using TimeoutMs = curlpp::OptionTrait<long, CURLOPT_TIMEOUT_MS>;
    Outcome outcome;
    // Reaches keepHeader as a void pointer and is cast to Headers there, so this type has to be
    // the same as Headers.
    std::map<std::string, std::string> fields;
    std::ostringstream stream;
    curlpp::Easy request;
    request.setOpt(new curlpp::options::Url(url));
    request.setOpt(new curlpp::options::HttpHeader({"API: " + setup.token}));
    if (setup.timeoutMs > 0) request.setOpt(new TimeoutMs(setup.timeoutMs));
    request.setOpt(new curlpp::options::HttpVersion(CURL_HTTP_VERSION_2_0));
    if (!setup.caFile.empty()) request.setOpt(new curlpp::options::CaInfo(setup.caFile));
    request.setOpt(new curlpp::options::WriteStream(&stream));
    request.setOpt(
        new curlpp::options::HeaderFunction([&fields](char* data, size_t size, size_t count) {
          return keepHeader(data, size, count, &fields);
        }));
    try {
      request.perform();
      outcome.status = curlpp::infos::ResponseCode::get(request);
    } catch (const curlpp::LibcurlRuntimeError& error) {
      outcome.status = -static_cast<long>(error.whatCode());
    }
    // Also runs after a caught error, so a broken transfer returns whatever part of the body had
    // arrived.
    outcome.body = stream.str();
    outcome.headers = fields.size();
    return outcome;
  };
}

Fetch httplibClient(const Setup& setup) {
  return [setup](const std::string& url) {
    const auto [base, path] = splitUrl(url);
    // The client is destroyed at the end of the statement, so no connection carries over to the
    // next GET.
    return httplibGet(*httplibFor(base, setup), path, setup);
  };
}

Fetch httplibKeptClient(const Setup& setup) {
  auto kept = std::make_shared<std::unique_ptr<httplib::Client>>();
  auto keptBase = std::make_shared<std::string>();
  return [setup, kept, keptBase](const std::string& url) {
    const auto [base, path] = splitUrl(url);
    // Alternating between two servers rebuilds the client on each call, since only the latest base
    // is remembered.
    if (!*kept || *keptBase != base) {
      *kept = httplibFor(base, setup);
      (*kept)->set_keep_alive(true);
      *keptBase = base;
    }
    return httplibGet(**kept, path, setup);
  };
}

}  // namespace vorlek::bench
