// SPDX-License-Identifier: MIT
// One request's setup, the same for `get` and `getall`: whether it may be sent at all, and every
// option libcurl runs it with.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "batch_trust.hpp"
#include "header_lines.hpp"
#include "settings.hpp"
#include "transfer.hpp"

namespace vorlek::detail {

// Why a request must not be sent, in one line; CURLE_OK and no reason when it may be.
struct Refusal {
  CURLcode code = CURLE_OK;
  const char* reason = "";
};

// Checks what libcurl would send differently from what was asked: a header line, User-Agent or CA
// path it would cut or split, a URL it would cut short. One check serves a whole batch: what does
// not depend on the URL is decided once, and the CA file is judged by `caFile`, the batch's one
// look at it, which its trust look-up shares.
class RefusalCheck {
 public:
  // `parallel`: the requests run at once, refused below 1.
  RefusalCheck(const Settings& settings, std::int64_t parallel, CaFileLook& caFile);
  // `lines`: the request's own header lines, if any.
  Refusal of(const std::string& url, const HeaderLines* lines);

 private:
  const Settings& settings_;
  Refusal ofSettings_;
  std::size_t settingsHeadBytes_ = 0;  // what the configuration adds to every request's head
  CaFileLook& caFile_;
};

// Sets one option after another until libcurl refuses one, then nothing more: the request is not
// sent, and `transfer` names the option refused.
class Options {
 public:
  Options(CURL* easy, Transfer& transfer) : easy_(easy), transfer_(transfer) {}

  template <typename Value>
  void set(CURLoption option, const char* name, Value value) {
    if (refused_ != CURLE_OK) return;
    refused_ = curl_easy_setopt(easy_, option, value);
    if (refused_ != CURLE_OK) {
      transfer_.refused = option;
      transfer_.refusedOption = name;
    }
  }
  CURLcode refused() const { return refused_; }

 private:
  CURL* easy_;
  Transfer& transfer_;
  CURLcode refused_ = CURLE_OK;
};

// The longest request head the running libcurl builds: it fails a longer one with 27, "Out of
// memory", whatever memory is free.
std::size_t requestHeadLimit();
// libcurl's default of 16 KiB stalls some cleartext HTTP/2 bodies without a length after their
// headers; 32 KiB never did in thousands of runs, and much more breaks some HTTP/2 upgrades.
constexpr long kReceiveBuffer = 32L * 1024;

// Sets every option of one request of `url` on `easy` from `settings`, with the object's `share`
// when it keeps connections, its callbacks filling `transfer`; what libcurl refused, or CURLE_OK.
// After a refusal nothing more is set and the request must not be sent; `transfer` names the
// option. libcurl 7.88 refuses the receive-buffer size, even unchanged, on some handles that have
// run a transfer, reset or not: `transfer.refused` tells.
CURLcode setOptions(CURL* easy, const std::string& url, const Settings& settings, CURLSH* share,
                    Transfer& transfer);

// Sets only what names the request and its transfer (the URL, the header list, the callbacks'
// targets) on a handle whose other options are those of `setOptions` for the same settings.
CURLcode setRequestOptions(CURL* easy, const std::string& url, Transfer& transfer);

// The parsed trust store an https request of `settings` verifies against, or none; a batch's
// requests share the look-up of its first one (`transfer.batchTrust`).
std::shared_ptr<const TrustStore> trustFor(CURL* easy, const Settings& settings,
                                           const Transfer& transfer);

// Gives `transfer` its header list: the object's lines, followed by `lines` when the request has
// lines of its own (a list made for it); false for lack of memory.
bool useHeaderLines(const Settings& settings, const HeaderLines* lines, Transfer& transfer);

}  // namespace vorlek::detail
