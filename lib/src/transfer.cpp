// SPDX-License-Identifier: MIT
#include "transfer.hpp"

#include <algorithm>
#include <string_view>

#include "ascii.hpp"

namespace vorlek::detail {
namespace {

// The most a declared Content-Length reserves: the header costs a server nothing to send, and a
// larger body still arrives, growing piece by piece past this.
constexpr curl_off_t kMostReserved = curl_off_t{1} << 30;

// Room for the whole body at once saves the copies of repeated growth and the doubled peak. Only
// speed and memory depend on it, so a reservation that fails is left out and the body grows as it
// comes.
void reserveDeclared(BodySink& sink) {
  sink.sized = true;
  curl_off_t declared = -1;
  if (curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK ||
      declared <= 0) {
    return;
  }
  try {
    sink.text.reserve(static_cast<size_t>(std::min(declared, kMostReserved)));
  } catch (...) {
  }
}

// The caller's exception is kept, to be rethrown once libcurl has let go of the transfer.
size_t handOver(BodySink& sink, const char* data, size_t bytes) {
  if (bytes == 0) return 0;
  try {
    if ((*sink.onBody)(std::string_view(data, bytes))) return bytes;
    sink.stopped = true;
  } catch (...) {
    sink.thrown = std::current_exception();
  }
  return 0;
}

bool startsStatusLine(std::string_view line) { return line.substr(0, 5) == "HTTP/"; }

bool endsBlock(std::string_view line) { return line == "\r\n" || line == "\n"; }

}  // namespace

size_t bodyCallback(char* data, size_t size, size_t count, void* target) {
  const size_t bytes = size * count;
  BodySink& sink = *static_cast<BodySink*>(target);
  if (sink.onBody != nullptr) return handOver(sink, data, bytes);
  if (!sink.sized) reserveDeclared(sink);
  try {
    sink.text.append(data, bytes);
  } catch (...) {
    return 0;
  }
  return bytes;
}

size_t headerCallback(char* data, size_t size, size_t count, void* target) {
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  auto& sink = *static_cast<HeaderSink*>(target);
  // Only a block's first line is a status line: a header line of that shape is just a line.
  if (sink.atBlockStart && startsStatusLine(line)) sink.blockStart = sink.lines.size();
  sink.atBlockStart = endsBlock(line);
  const size_t separator = line.find(": ");
  if (separator == std::string_view::npos) return bytes;
  const std::string_view name = line.substr(0, separator);
  std::string_view value = line.substr(separator + 2);
  if (!value.empty() && value.back() == '\n') {
    value.remove_suffix(1);
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
  }
  try {
    sink.lines.emplace_back(name, value);
  } catch (...) {
    return 0;
  }
  return bytes;
}

void releaseUnused(std::string& text) {
  constexpr size_t kSlack = size_t{64} * 1024;
  if (text.capacity() - text.size() > std::max(text.size(), kSlack)) text.shrink_to_fit();
}

std::string failureText(CURLcode result, const Transfer& transfer) {
  if (transfer.body.thrown) return "the body callback threw";
  if (transfer.body.stopped) return "the body callback stopped the transfer";
  if (transfer.refusedOption != nullptr) {
    return oneLine(std::string("libcurl refused ") + transfer.refusedOption + ": " +
                   curl_easy_strerror(result));
  }
  return oneLine(transfer.errorBuffer[0] != '\0' ? transfer.errorBuffer
                                                 : curl_easy_strerror(result));
}

}  // namespace vorlek::detail
