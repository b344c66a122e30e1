// SPDX-License-Identifier: MIT
// One transfer's callbacks and what they fill while libcurl runs it.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vorlek/curl.hpp>

#include "decoder.hpp"
#include "handles.hpp"
#include "header_lines.hpp"
#include "tries.hpp"

namespace vorlek::detail {

struct TrustStore;
struct BatchTrust;

// Why a transfer was ended by one of our callbacks; nothing may be thrown through libcurl, so the
// callback returns less than it was offered and libcurl fails the transfer with 23. `badEncoding`
// also marks a body that ended before its encoding did, which libcurl took for a whole one.
enum class Stop { none, byBody, byHead, bodyThrew, headThrew, overCap, badEncoding, toRetry };

// What the callbacks are to do beside storing: set once, before the transfer.
struct Watchers {
  const BodyCallback* onBody = nullptr;
  const HeadCallback* onHead = nullptr;
  std::int64_t maxBody = 0;  // no cap at 0 or less
  bool compressed = false;   // a declared length is then the encoded one
};

struct Transfer {
  Transfer(CURL* handle, std::string& text, HeaderLines& received, const Watchers& watch)
      : easy(handle), body(text), lines(received), watchers(watch) {}
  // The transfer's code as the caller sees it: libcurl's, or what our callbacks stopped it for.
  // A body whose encoding had not ended when libcurl ended the transfer is marked here.
  CURLcode outcome(CURLcode result);

  CURL* easy;
  // The body, unless `watchers.onBody` takes each piece instead; its declared length is read at
  // the first piece, when the final response's header block is complete.
  std::string& body;
  std::int64_t bodyBytes = 0;
  bool sized = false;
  // Every header line, interim 1xx blocks included; `blockStart` is where the current response's
  // block starts, moved by the status line that opens each block.
  HeaderLines& lines;
  std::size_t blockStart = 0;
  bool atBlockStart = true;
  std::int64_t blockStatus = 0;  // of the current block's status line
  long blockConnectCode = 0;     // CURLINFO_HTTP_CONNECTCODE at the block's status line
  bool headDone = false;         // the final response's block is complete
  const Watchers watchers;
  // Whether an answer of a status worth another try is tried again, decided at its head; the
  // wait then, and what the server asked for, for a batch to hold the origin.
  RetryRule retry;
  Milliseconds retryIn{0};
  std::optional<Milliseconds> askedWait;
  // With `compressed`, made at the body's first byte: null for a body sent as it is.
  std::unique_ptr<Decoder> decoder;
  bool decoderMade = false;
  Stop stop = Stop::none;
  std::exception_ptr thrown;

  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The option libcurl refused, when it refused one, and its name for the reason.
  std::optional<CURLoption> refused;
  const char* refusedOption = nullptr;
  // The request's header lines: the object's, or with lines of its own a list made for it.
  curl_slist* headerList = nullptr;
  HeaderList ownLines;
  // The cached trust store the transfer's new connections verify against, kept alive until the
  // transfer ends; null when libcurl loads the CA file itself.
  std::shared_ptr<const TrustStore> trust;
  // What the batch's requests share: its one look at the CA file and one look-up of the store.
  BatchTrust* batchTrust = nullptr;
};

// libcurl's CURLOPT_WRITEFUNCTION, with the Transfer as CURLOPT_WRITEDATA: appends to its body or
// hands the piece to its callback. Returning less than the bytes offered makes libcurl end the
// transfer with CURLE_WRITE_ERROR, the only way out of a callback.
size_t bodyCallback(char* data, size_t size, size_t count, void* target);

// libcurl's CURLOPT_HEADERFUNCTION, with the Transfer as CURLOPT_HEADERDATA: stores each line and,
// when the final response's block is complete, checks it against the cap and hands it to the head
// callback; fails the transfer in the same way.
size_t headerCallback(char* data, size_t size, size_t count, void* target);

// libcurl's reason for a refused option or a failed transfer, as one line: the option and the
// code's general text, its error buffer, else the code's general text.
std::string failureText(CURLcode result, const Transfer& transfer);

// Gives back a reservation far above what arrived (a server that declared more than it sent).
void releaseUnused(std::string& text);

}  // namespace vorlek::detail
