// SPDX-License-Identifier: MIT
// One transfer's callbacks and what they fill while libcurl runs it.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "header_lines.hpp"

namespace vorlek::detail {

struct TrustStore;

// The body, and the transfer whose declared length it reads at the first piece: by then the final
// response's header block is complete, and 1xx interim responses have no body.
// With `onBody` set, each piece goes there instead and `text` stays empty; `stopped` or `thrown`
// then tell why the transfer ended early, since nothing may be thrown through libcurl.
struct BodySink {
  std::string& text;
  CURL* easy;
  const std::function<bool(std::string_view)>* onBody = nullptr;
  bool sized = false;
  bool stopped = false;
  std::exception_ptr thrown = nullptr;
};

// Every header line of the transfer goes to `lines`, interim 1xx blocks included; `blockStart` is
// where the current response's block starts, moved by the status line that opens each block.
struct HeaderSink {
  HeaderLines& lines;
  std::size_t blockStart = 0;
  bool atBlockStart = true;
};

struct Transfer {
  Transfer(CURL* easy, std::string& body, HeaderLines& lines)
      : body{body, easy, nullptr}, headers{lines} {}
  BodySink body;
  HeaderSink headers;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The option libcurl refused, when it refused one, and its name for the reason.
  std::optional<CURLoption> refused;
  const char* refusedOption = nullptr;
  // The cached trust store the transfer's new connections verify against, kept alive until the
  // transfer ends; null when libcurl loads the CA file itself.
  std::shared_ptr<const TrustStore> trust;
  // The batch's one look-up of the trust store, made by its first HTTPS request.
  std::optional<std::shared_ptr<const TrustStore>>* batchTrust = nullptr;
};

// libcurl's CURLOPT_WRITEFUNCTION, appending to the BodySink given as CURLOPT_WRITEDATA or handing
// the piece to its callback. Returning less than the bytes offered makes libcurl end the transfer
// with CURLE_WRITE_ERROR, the only way out of a callback, since nothing may be thrown through
// libcurl.
size_t bodyCallback(char* data, size_t size, size_t count, void* target);

// libcurl's CURLOPT_HEADERFUNCTION, filling the HeaderSink given as CURLOPT_HEADERDATA; fails the
// transfer in the same way.
size_t headerCallback(char* data, size_t size, size_t count, void* target);

// libcurl's reason for a refused option or a failed transfer, as one line: the option and the
// code's general text, its error buffer, else the code's general text.
std::string failureText(CURLcode result, const Transfer& transfer);

// Gives back a reservation far above what arrived (a server that declared more than it sent).
void releaseUnused(std::string& text);

}  // namespace vorlek::detail
