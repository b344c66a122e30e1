// SPDX-License-Identifier: MIT
#include "libcurl_variants.hpp"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <string_view>

namespace vorlek::bench {
namespace {

using Headers = std::map<std::string, std::string>;

// libcurl may deliver a body in many pieces, none of them null-terminated, hence the append with a
// length. Returning any other count makes it abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Gets one header line per call. "Server: x\r\n" becomes "Server" and "x"; the status line and the
// closing blank line have no ": " and are skipped.
size_t parseHeader(char* data, size_t size, size_t count, void* target) {
  const std::string_view line(data, size * count);
  const size_t separator = line.find(": ");
  if (separator != std::string_view::npos) {
    std::string_view value = line.substr(separator + 2);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    // emplace keeps the first value of a repeated name, so the map's size counts distinct names.
    static_cast<Headers*>(target)->emplace(line.substr(0, separator), value);
  }
  return size * count;
}

// libcurl doesn't copy this list, so whoever sets it on a handle must keep the pointer for as long
// as the handle makes transfers.
std::shared_ptr<curl_slist> headerList(const Setup& setup) {
  return {curl_slist_append(nullptr, ("API: " + setup.token).c_str()), curl_slist_free_all};
}

// Sets all but the URL and the two data pointers. Callers must point WRITEDATA at a std::string
// and HEADERDATA at a Headers, as the callbacks cast to those types.
void setOptions(CURL* easy, curl_slist* headers, const Setup& setup) {
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (setup.timeoutMs > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, setup.timeoutMs);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
  if (!setup.caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, setup.caFile.c_str());
    // Trust that file alone, as vorlek does.
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, parseHeader);
}

long statusOf(CURL* easy, CURLcode result) {
  long code = 0;
  if (result != CURLE_OK) return -static_cast<long>(result);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

}  // namespace

// The handle holds the connection cache, so cleaning it up after each GET makes the next one
// connect again. Only the header list is shared between calls.
Fetch libcurlNewHandle(const Setup& setup) {
  return [setup, headers = headerList(setup)](const std::string& url) {
    Outcome outcome;
    Headers fields;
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
  // The handle points into this object, so it lives at one address behind a shared_ptr, which also
  // makes the lambda copyable as std::function requires. Copies share the handle and must not run
  // at the same time. Members are destroyed in reverse order, so the handle goes before its header
  // list.
  struct State {
    std::shared_ptr<curl_slist> headers;
    std::unique_ptr<CURL, void (*)(CURL*)> easy{curl_easy_init(), curl_easy_cleanup};
    std::string body;
    Headers fields;
  };
  auto state = std::make_shared<State>();
  state->headers = headerList(setup);
  setOptions(state->easy.get(), state->headers.get(), setup);
  curl_easy_setopt(state->easy.get(), CURLOPT_WRITEDATA, &state->body);
  curl_easy_setopt(state->easy.get(), CURLOPT_HEADERDATA, &state->fields);
  return [state](const std::string& url) {
    Outcome outcome;
    // The callbacks only add, so leftovers of the previous GET would mix into this one.
    state->body.clear();
    state->fields.clear();
    curl_easy_setopt(state->easy.get(), CURLOPT_URL, url.c_str());
    outcome.status = statusOf(state->easy.get(), curl_easy_perform(state->easy.get()));
    // Moving takes the contents but leaves the string object in place, so WRITEDATA stays valid.
    outcome.body = std::move(state->body);
    outcome.headers = state->fields.size();
    return outcome;
  };
}

}  // namespace vorlek::bench
