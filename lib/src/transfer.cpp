// SPDX-License-Identifier: MIT
#include "transfer.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "ascii.hpp"

namespace vorlek::detail {
namespace {

// The most a declared Content-Length reserves: the header costs a server nothing to send, and a
// larger body still arrives, growing piece by piece past this.
constexpr curl_off_t kMostReserved = curl_off_t{1} << 30;

curl_off_t declaredLength(CURL* easy) {
  curl_off_t declared = -1;
  return curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK
             ? declared
             : -1;
}

// Room for the whole body at once saves the copies of repeated growth and the doubled peak. Only
// speed and memory depend on it, so a reservation that fails is left out and the body grows as it
// comes.
void reserveDeclared(Transfer& transfer) {
  transfer.sized = true;
  curl_off_t most = kMostReserved;
  if (transfer.watchers.maxBody > 0) most = std::min<curl_off_t>(most, transfer.watchers.maxBody);
  const curl_off_t declared = declaredLength(transfer.easy);
  if (declared <= 0) return;
  try {
    transfer.body.reserve(static_cast<size_t>(std::min(declared, most)));
  } catch (...) {
  }
}

// The caller's exception is kept, to be rethrown once libcurl has let go of the transfer.
bool handOver(Transfer& transfer, const char* data, size_t bytes) {
  try {
    if ((*transfer.watchers.onBody)(std::string_view(data, bytes))) return true;
    transfer.stop = Stop::byBody;
  } catch (...) {
    transfer.stop = Stop::bodyThrew;
    transfer.thrown = std::current_exception();
  }
  return false;
}

bool take(Transfer& transfer, const char* data, size_t bytes) {
  if (bytes == 0) return true;
  if (transfer.watchers.onBody != nullptr) return handOver(transfer, data, bytes);
  if (!transfer.sized) reserveDeclared(transfer);
  try {
    transfer.body.append(data, bytes);
  } catch (...) {
    return false;
  }
  return true;
}

bool startsStatusLine(std::string_view line) { return line.substr(0, 5) == "HTTP/"; }

long connectCode(CURL* easy) {
  long code = 0;
  return curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &code) == CURLE_OK ? code : 0;
}

// Whether the block ending now was a proxy's answer to CONNECT: libcurl notes that answer's code
// once it has handed over its status line, so the code changed while the block arrived.
bool answeredConnect(const Transfer& transfer) {
  return connectCode(transfer.easy) != transfer.blockConnectCode;
}

bool endsBlock(std::string_view line) { return line == "\r\n" || line == "\n"; }

// The status code of a status line ("HTTP/1.1 200 OK", libcurl's "HTTP/2 200 "), 0 if none.
std::int64_t statusOf(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  std::int64_t code = 0;
  for (const char digit : line.substr(space + 1, 3)) {
    if (digit < '0' || digit > '9') return 0;
    code = code * 10 + (digit - '0');
  }
  return code;
}

// The Content-Length the block declares, as sent (libcurl reports 0 for a 204 that declared none).
std::optional<std::int64_t> declaredIn(const HeaderLines& lines, std::size_t blockStart) {
  for (std::size_t i = blockStart; i < lines.size(); ++i) {
    const auto& [name, value] = lines[i];
    if (!equalIgnoringAsciiCase(name, "Content-Length")) continue;
    if (value.empty() || value.size() > 18) return std::nullopt;
    std::int64_t length = 0;
    for (const char digit : value) {
      if (digit < '0' || digit > '9') return std::nullopt;
      length = length * 10 + (digit - '0');
    }
    return length;
  }
  return std::nullopt;
}

// The final response's head is complete: checked against the cap, then handed to the callback.
// False when the transfer is to stop.
// An answer of a status worth another try, when there is one to come: stopped before its head
// reaches the callback, to be tried again after the wait.
bool toRetry(Transfer& transfer) {
  if (!transfer.retry.enabled || !retryableStatus(transfer.blockStatus)) return false;
  const std::optional<Milliseconds> asked = retryAfter(transfer.lines, transfer.blockStart);
  if (asked && (transfer.blockStatus == 429 || transfer.blockStatus == 503)) {
    transfer.askedWait = asked;
  }
  const Milliseconds wait = asked.value_or(backoff(transfer.retry.sent));
  const std::optional<Milliseconds> fitting = transfer.retry.fitting(wait);
  if (!fitting) return false;
  transfer.retryIn = *fitting;
  transfer.stop = Stop::toRetry;
  return true;
}

bool headComplete(Transfer& transfer) {
  transfer.headDone = true;
  if (toRetry(transfer)) return false;
  const Watchers& watch = transfer.watchers;
  const std::int64_t status = transfer.blockStatus;
  const std::optional<std::int64_t> declared = declaredIn(transfer.lines, transfer.blockStart);
  // With `compressed` the declared length is the encoded one; 204 and 304 have no body.
  if (watch.maxBody > 0 && !watch.compressed && status != 204 && status != 304 && declared &&
      *declared > watch.maxBody) {
    transfer.stop = Stop::overCap;
    return false;
  }
  if (watch.onHead == nullptr) return true;
  try {
    Head head;
    head.httpStatus = status;
    head.headers.assign(transfer.lines.begin() + static_cast<std::ptrdiff_t>(transfer.blockStart),
                        transfer.lines.end());
    head.contentLength = declared;
    if ((*watch.onHead)(head)) return true;
    transfer.stop = Stop::byHead;
  } catch (...) {
    transfer.stop = Stop::headThrew;
    transfer.thrown = std::current_exception();
  }
  return false;
}

// A header line stored as a name and a value, split at its first ": "; false for lack of memory.
bool store(HeaderLines& lines, std::string_view line) {
  const size_t separator = line.find(": ");
  if (separator == std::string_view::npos) return true;
  const std::string_view name = line.substr(0, separator);
  std::string_view value = line.substr(separator + 2);
  if (!value.empty() && value.back() == '\n') {
    value.remove_suffix(1);
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
  }
  try {
    lines.emplace_back(name, value);
  } catch (...) {
    return false;
  }
  return true;
}

// The body's bytes, as many as the cap leaves room for; false when the transfer is to stop.
bool deliver(Transfer& transfer, const char* data, size_t bytes) {
  const std::int64_t cap = transfer.watchers.maxBody;
  size_t taken = bytes;
  if (cap > 0 && static_cast<std::int64_t>(bytes) > cap - transfer.bodyBytes) {
    taken = static_cast<size_t>(cap - transfer.bodyBytes);
  }
  if (!take(transfer, data, taken)) return false;
  transfer.bodyBytes += static_cast<std::int64_t>(taken);
  if (taken == bytes) return true;
  transfer.stop = Stop::overCap;
  return false;
}

bool deliverPiece(void* target, std::string_view piece) {
  return deliver(*static_cast<Transfer*>(target), piece.data(), piece.size());
}

// libcurl hands over the body as sent; the cap counts its decoded bytes.
bool decodeInto(Transfer& transfer, const char* data, size_t bytes) {
  try {
    if (!transfer.decoderMade) {
      transfer.decoderMade = true;
      transfer.decoder = Decoder::of(transfer.lines, transfer.blockStart);
    }
    if (!transfer.decoder) return deliver(transfer, data, bytes);
    if (transfer.decoder->feed({data, bytes}, PieceSink{deliverPiece, &transfer})) return true;
    if (transfer.decoder->failed()) transfer.stop = Stop::badEncoding;
  } catch (...) {
  }
  return false;
}

}  // namespace

CURLcode Transfer::outcome(CURLcode result) {
  if (result == CURLE_OK && decoder && !decoder->ended()) stop = Stop::badEncoding;
  if (stop == Stop::badEncoding) return CURLE_BAD_CONTENT_ENCODING;
  return stop == Stop::overCap ? CURLE_FILESIZE_EXCEEDED : result;
}

size_t bodyCallback(char* data, size_t size, size_t count, void* target) {
  const size_t bytes = size * count;
  Transfer& transfer = *static_cast<Transfer*>(target);
  // Whatever libcurl did with the head, its callback comes before the first body byte.
  if (!transfer.headDone && !headComplete(transfer)) return 0;
  if (transfer.watchers.compressed && bytes > 0)
    return decodeInto(transfer, data, bytes) ? bytes : 0;
  return deliver(transfer, data, bytes) ? bytes : 0;
}

size_t headerCallback(char* data, size_t size, size_t count, void* target) {
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  Transfer& transfer = *static_cast<Transfer*>(target);
  // Only a block's first line is a status line: a header line of that shape is just a line.
  if (transfer.atBlockStart && startsStatusLine(line)) {
    transfer.blockStart = transfer.lines.size();
    transfer.blockStatus = statusOf(line);
    transfer.blockConnectCode = connectCode(transfer.easy);
  }
  transfer.atBlockStart = endsBlock(line);
  if (!store(transfer.lines, line)) return 0;
  // Trailers end with an empty line too, after the head was complete.
  if (!transfer.atBlockStart || transfer.headDone) return bytes;
  const bool interim = transfer.blockStatus >= 100 && transfer.blockStatus < 200;
  if (interim || answeredConnect(transfer)) return bytes;
  return headComplete(transfer) ? bytes : 0;
}

void releaseUnused(std::string& text) {
  constexpr size_t kSlack = size_t{64} * 1024;
  if (text.capacity() - text.size() > std::max(text.size(), kSlack)) text.shrink_to_fit();
}

std::string failureText(CURLcode result, const Transfer& transfer) {
  switch (transfer.stop) {
    case Stop::byBody:
      return "the body callback stopped the transfer";
    case Stop::bodyThrew:
      return "the body callback threw";
    case Stop::byHead:
      return "the head callback stopped the transfer";
    case Stop::headThrew:
      return "the head callback threw";
    case Stop::overCap:
      return "the body is longer than maxbody allows (" +
             std::to_string(transfer.watchers.maxBody) + " bytes)";
    case Stop::badEncoding:
      return oneLine(transfer.decoder ? transfer.decoder->why() : "the body does not decode");
    case Stop::none:
    case Stop::toRetry:
      break;
  }
  if (transfer.refusedOption != nullptr) {
    return oneLine(std::string("libcurl refused ") + transfer.refusedOption + ": " +
                   curl_easy_strerror(result));
  }
  return oneLine(transfer.errorBuffer[0] != '\0' ? transfer.errorBuffer
                                                 : curl_easy_strerror(result));
}

}  // namespace vorlek::detail
