// SPDX-License-Identifier: MIT
// The body's Content-Encoding, undone by vorlek itself: libcurl's own decoding takes a body that
// ends before its encoding does for a whole one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "header_lines.hpp"

namespace vorlek::detail {

// The most one decoding step writes before handing the piece on, so that a small body that
// decodes to a huge one is stopped at the cap without ever being held whole.
constexpr std::size_t kDecodedPiece = std::size_t{64} * 1024;

// What compressed() asks for as Accept-Encoding: the encodings this build decodes that this
// libcurl names among its features too; empty when there are none.
const std::string& acceptedEncodings();

// Where decoded pieces go; false stops the decoding.
struct PieceSink {
  bool (*take)(void* context, std::string_view piece);
  void* context;
};

// One encoding's decoder; the chain of a response's encodings is made of these.
class Stage {
 public:
  enum class Status { ok, stopped, failed };
  explicit Stage(const char* encoding) : name(encoding) {}
  virtual ~Stage() = default;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  // Decodes `input`, handing each piece of at most kDecodedPiece bytes to `sink`.
  virtual Status decode(std::string_view input, const PieceSink& sink) = 0;
  // Whether the input so far is a whole encoded stream.
  virtual bool ended() const = 0;
  const char* const name;
  std::string why;  // the reason of a failure
};

class Decoder {
 public:
  // The decoder for the Content-Encoding lines in `lines` from `from` on, or null for a body that
  // is not encoded; a decoder that failed at once for an encoding it does not know.
  static std::unique_ptr<Decoder> of(const HeaderLines& lines, std::size_t from);

  // False when the sink stopped it or the body does not decode (`failed`).
  bool feed(std::string_view input, const PieceSink& sink);
  bool failed() const { return !why_.empty(); }
  bool ended() const;
  // Why it failed, or why a body that stopped here is incomplete.
  std::string why() const;

 private:
  struct Next {
    Decoder* decoder;
    std::size_t stage;
    const PieceSink* sink;
  };
  bool feedFrom(std::size_t stage, std::string_view input, const PieceSink& sink);
  static bool forward(void* context, std::string_view piece);

  std::vector<std::unique_ptr<Stage>> stages_;  // in the order of decoding: the last applied first
  std::string why_;
};

}  // namespace vorlek::detail
