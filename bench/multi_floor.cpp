// SPDX-License-Identifier: MIT
#include "multi_floor.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

namespace vorlek::bench {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// What one transfer has received so far. Both callbacks write through a pointer to it, so it must
// not move while the transfer runs.
struct Request {
  std::string body;
  Lines headers;
};

// Called once per chunk, hence the append. Returning anything but the full byte count would make
// libcurl abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<Request*>(target)->body.append(data, size * count);
  return size * count;
}

// Gets one header line per call, not zero-terminated. "Age: 5\r\n" is kept as "Age" and "5"; the
// status line and the closing blank line have no ": " and are passed over, though still reported
// as consumed.
size_t keepHeader(char* data, size_t size, size_t count, void* target) {
  const std::string_view line(data, size * count);
  const size_t separator = line.find(": ");
  if (separator != std::string_view::npos) {
    std::string_view value = line.substr(separator + 2);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    static_cast<Request*>(target)->headers.emplace_back(line.substr(0, separator), value);
  }
  return size * count;
}

// Only counts the bytes, so memory does not grow with the body.
size_t discard(char* /*data*/, size_t size, size_t count, void* target) {
  *static_cast<std::size_t*>(target) += size * count;
  return size * count;
}

// libcurl keeps the pointer to `headers` without copying the list, so the list must outlive the
// transfer.
void setCommon(CURL* easy, curl_slist* headers, const FloorSetup& setup) {
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (setup.timeoutMs > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, setup.timeoutMs);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
  if (!setup.caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, setup.caFile.c_str());
    // Switches off the default CA directory, which would otherwise be consulted besides the given
    // file.
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
}

// One place among the requests in flight, reused for one URL after another; `url` is an index into
// the list. libcurl holds pointers to the slot and its request.
struct Slot {
  CURL* easy = nullptr;
  Request request;
  std::size_t url = 0;
  int resends = 0;
};

// As a careful loop does against a server that ends a connection after so many requests (nginx's
// GOAWAY after 1,000): a request lost with its connection before any byte of its answer is sent
// once more, a few times at most.
bool lostUnanswered(CURL* easy, CURLcode result, const Slot& slot) {
  long headerBytes = 0;
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
  // `resends` starts at 0, so one URL is sent six times at most.
  return result != CURLE_OK && headerBytes == 0 && slot.resends < 5;
}

// Drives all URLs through one multi handle on the calling thread. `run` fills the slots, then
// `collect` takes finished transfers and refills their slots through `start` until no URL is left.
// `urls` and `setup` are held by reference and must outlive the object.
class Floor {
 public:
  Floor(const std::vector<std::string>& urls, const FloorSetup& setup, std::size_t inFlight)
      : urls_(urls),
        setup_(setup),
        headers_(curl_slist_append(nullptr, ("API: " + setup.token).c_str()), curl_slist_free_all),
        multi_(curl_multi_init(), curl_multi_cleanup),
        slots_(inFlight) {
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  }

  std::size_t run() {
    for (Slot& slot : slots_) {
      // With fewer URLs than slots the remaining slots stay idle.
      if (next_ < urls_.size()) start(slot, next_++, 0);
    }
    while (active_ > 0) {
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      collect();
      // `collect` may have finished the last transfer, so the count is checked again; otherwise
      // the loop could sit out the one-second wait for nothing.
      if (active_ > 0) curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
    }
    return ok_;
  }

 private:
  void start(Slot& slot, std::size_t url, int resends) {
    slot.easy = curl_easy_init();
    // Drops the previous answer, so a reused slot or a resend does not append to old data.
    slot.request = Request();
    slot.url = url;
    slot.resends = resends;
    curl_easy_setopt(slot.easy, CURLOPT_URL, urls_[url].c_str());
    setCommon(slot.easy, headers_.get(), setup_);
    curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, &slot.request);
    curl_easy_setopt(slot.easy, CURLOPT_HEADERFUNCTION, keepHeader);
    curl_easy_setopt(slot.easy, CURLOPT_HEADERDATA, &slot.request);
    // Lets `collect` get from a finished easy handle back to its slot.
    curl_easy_setopt(slot.easy, CURLOPT_PRIVATE, &slot);
    // As a careful loop does: else the first requests each open a connection of their own.
    curl_easy_setopt(slot.easy, CURLOPT_PIPEWAIT, 1L);
    curl_multi_add_handle(multi_.get(), slot.easy);
    ++active_;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* const message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* pointer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &pointer);
      Slot& slot = *static_cast<Slot*>(pointer);
      // Copied now, because removing the handle below invalidates `message`.
      const CURLcode result = message->data.result;
      const bool resend = lostUnanswered(slot.easy, result, slot);
      long code = 0;
      // After a failed transfer the code stays 0, so an answer cut off after a 200 status is not
      // counted as a success.
      if (result == CURLE_OK) curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &code);
      if (!resend && code == 200) ++ok_;
      // A request about to be resent counts as neither success nor failure. Only the first failure
      // is printed; later ones are just counted.
      if (!resend && code != 200 && failed_++ == 0) {
        std::fprintf(stderr, "floor: a request ended with %d, HTTP %ld\n", static_cast<int>(result),
                     code);
      }
      // The handle must leave the multi handle before it is cleaned up. The connection stays in
      // the multi handle's pool for the next request.
      curl_multi_remove_handle(multi_.get(), slot.easy);
      curl_easy_cleanup(slot.easy);
      slot.easy = nullptr;
      --active_;
      if (resend) {
        // A resend keeps its slot and URL and goes before new work; `start` raises `active_`
        // again, so the loop in `run` goes on.
        start(slot, slot.url, slot.resends + 1);
      } else if (next_ < urls_.size()) {
        start(slot, next_++, 0);
      }
    }
  }

  const std::vector<std::string>& urls_;
  const FloorSetup& setup_;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_;
  // Members are destroyed in reverse order, so the multi handle goes before the header list
  // declared above it.
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;
  std::size_t ok_ = 0;
  std::size_t failed_ = 0;
  std::size_t active_ = 0;
};

}  // namespace

// Returns how many URLs ended with HTTP 200.
std::size_t multiFloor(const std::vector<std::string>& urls, const FloorSetup& setup,
                       std::size_t inFlight) {
  return Floor(urls, setup, inFlight).run();
}

// One GET on an easy handle of its own, which is declared after the header list and so is cleaned
// up first. A failed transfer returns 0, not the bytes that had arrived.
std::size_t discardingGet(const std::string& url, const FloorSetup& setup) {
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(nullptr, ("API: " + setup.token).c_str()), curl_slist_free_all);
  const std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  std::size_t received = 0;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  setCommon(easy.get(), headers.get(), setup);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &received);
  return curl_easy_perform(easy.get()) == CURLE_OK ? received : 0;
}

}  // namespace vorlek::bench
