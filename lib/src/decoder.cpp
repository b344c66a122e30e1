// SPDX-License-Identifier: MIT
#include "decoder.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "ascii.hpp"

#if VORLEK_HAVE_ZLIB
#include <zlib.h>
#endif
#if VORLEK_HAVE_BROTLI
#include <brotli/decode.h>
#endif
#if VORLEK_HAVE_ZSTD
#include <zstd.h>
#endif

#ifndef CURL_VERSION_ZSTD
#define CURL_VERSION_ZSTD 0  // older than libcurl 7.72: never built in
#endif

namespace vorlek::detail {
namespace {

using Status = Stage::Status;

// Where each step writes, handed on piece by piece.
class Output {
 public:
  // Left uninitialised: only the bytes a step has written are handed on. Each stage has its own
  // buffer, because a later stage writes its output while an earlier one's piece is still being
  // read.
  Output() : bytes_(new char[kDecodedPiece]) {}
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes_.get()); }
  // A step that wrote nothing counts as taken, without a call to the sink. The view is into the
  // buffer that the next step overwrites, so a sink must use or copy it before returning.
  bool handOn(std::size_t size, const PieceSink& sink) {
    return size == 0 || sink.take(sink.context, std::string_view(bytes_.get(), size));
  }

 private:
  std::unique_ptr<char[]> bytes_;
};

// The reason stays in the stage; `feedFrom` copies it to the decoder, which is failed from then
// on.
Status fail(Stage& stage, const std::string& reason) {
  stage.why = std::string("the ") + stage.name + " body does not decode (" + reason + ")";
  return Status::failed;
}

Status goesOn(Stage& stage) {
  stage.why = std::string("the ") + stage.name + " body goes on after its encoding ended";
  return Status::failed;
}

#if VORLEK_HAVE_ZLIB
// gzip, and HTTP's deflate: the zlib format, or raw deflate as some servers send it.
class ZlibStage final : public Stage {
 public:
  explicit ZlibStage(bool gzip) : Stage(gzip ? "gzip" : "deflate"), gzip_(gzip) {}
  ~ZlibStage() override {
    // `started_` is set only after inflateInit2 succeeded, so a stream that was never set up is
    // not ended.
    if (started_) inflateEnd(&stream_);
  }
  ZlibStage(const ZlibStage&) = delete;
  ZlibStage& operator=(const ZlibStage&) = delete;

  Status decode(std::string_view input, const PieceSink& sink) override {
    if (started_) return inflateAll(input, sink);
    // gzip needs no look ahead, and a deflate piece of two bytes or more is decoded in place. Only
    // a shorter first piece is gathered in `start_`.
    if (gzip_ || (start_.empty() && input.size() >= 2)) return begin(input, sink);
    // A zlib stream is told from raw deflate by its first two bytes.
    start_.append(input);
    // A body that stops here has not ended, so `ended` reports it as incomplete.
    if (start_.size() < 2) return Status::ok;
    const Status status = begin(start_, sink);
    std::string().swap(start_);
    return status;
  }
  bool ended() const override { return ended_; }

 private:
  Status begin(std::string_view first, const PieceSink& sink) {
    if (inflateInit2(&stream_, windowBits(first)) != Z_OK) return fail(*this, "out of memory");
    started_ = true;
    return inflateAll(first, sink);
  }

  // For deflate, `first` must hold at least two bytes, which `decode` sees to.
  int windowBits(std::string_view first) const {
    if (gzip_) return MAX_WBITS + 32;  // gzip or zlib, told by the header, as libcurl does
    const auto cmf = static_cast<unsigned char>(first[0]);
    const auto flg = static_cast<unsigned char>(first[1]);
    // For example 0x78 0x9C: the low four bits of 0x78 are 8, Z_DEFLATED, and 120 * 256 + 156 =
    // 30876 = 31 * 996, so it is zlib. A first byte of 0x4B fails the first test and means raw
    // deflate.
    const bool zlib = (cmf & 0x0f) == Z_DEFLATED && (cmf * 256 + flg) % 31 == 0;
    // Negative window bits tell zlib to expect neither header nor checksum.
    return zlib ? MAX_WBITS : -MAX_WBITS;
  }

  Status inflateAll(std::string_view input, const PieceSink& sink) {
    // The cast only satisfies zlib's non-const field; inflate does not write to its input.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      // Tested before inflating, so that it catches bytes left in this piece as well as those of a
      // later call. inflateReset keeps next_in and avail_in, so the next member is read from where
      // the last one stopped.
      if (ended_ && stream_.avail_in > 0) {
        // Concatenated gzip members are one gzip body.
        if (!gzip_ || inflateReset(&stream_) != Z_OK) return goesOn(*this);
        ended_ = false;
      }
      if (ended_) return Status::ok;
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uInt>(kDecodedPiece);
      const int code = inflate(&stream_, Z_NO_FLUSH);
      // Handed on before the code is looked at: what was decoded ahead of an error still reaches
      // the sink.
      if (!out_.handOn(kDecodedPiece - stream_.avail_out, sink)) return Status::stopped;
      if (code == Z_STREAM_END) {
        ended_ = true;
      } else if (code != Z_OK && code != Z_BUF_ERROR) {
        // zlib leaves `msg` null for some codes, such as Z_NEED_DICT.
        return fail(*this, stream_.msg != nullptr ? stream_.msg : "zlib error");
      } else if (stream_.avail_in == 0 && stream_.avail_out != 0) {
        // Spent input is not enough: a full buffer may mean that zlib holds more output. A piece
        // decoding to 130 KiB takes steps of 64, 64 and 2 KiB, and the last one returns here. If
        // nothing was left after all, the extra step gives Z_BUF_ERROR, which is harmless.
        return Status::ok;
      }
    }
  }

  const bool gzip_;
  z_stream stream_{};
  bool started_ = false;
  bool ended_ = false;
  std::string start_;
  Output out_;
};
#endif

#if VORLEK_HAVE_BROTLI
class BrotliStage final : public Stage {
 public:
  BrotliStage() : Stage("br"), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!state_) throw std::bad_alloc();
  }

  Status decode(std::string_view input, const PieceSink& sink) override {
    // Unlike gzip, a brotli body is a single stream: any byte after its end is a failure, here for
    // a later piece and below for the same one.
    if (ended_) return input.empty() ? Status::ok : goesOn(*this);
    auto next = reinterpret_cast<const std::uint8_t*>(input.data());
    std::size_t left = input.size();
    for (;;) {
      std::uint8_t* write = out_.data();
      std::size_t room = kDecodedPiece;
      const BrotliDecoderResult result =
          BrotliDecoderDecompressStream(state_.get(), &left, &next, &room, &write, nullptr);
      if (!out_.handOn(kDecodedPiece - room, sink)) return Status::stopped;
      switch (result) {
        case BROTLI_DECODER_RESULT_ERROR:
          return fail(*this, BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_.get())));
        case BROTLI_DECODER_RESULT_SUCCESS:
          ended_ = true;
          return left == 0 ? Status::ok : goesOn(*this);
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          return Status::ok;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          // Leaves the switch only; the loop goes on with the buffer empty again.
          break;
      }
    }
  }
  bool ended() const override { return ended_; }

 private:
  struct Free {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
  };
  std::unique_ptr<BrotliDecoderState, Free> state_;
  bool ended_ = false;
  Output out_;
};
#endif

#if VORLEK_HAVE_ZSTD
class ZstdStage final : public Stage {
 public:
  ZstdStage() : Stage("zstd"), stream_(ZSTD_createDStream()) {
    if (!stream_) throw std::bad_alloc();
    // HTTP's zstd keeps its window to 8 MiB, so a server cannot make each transfer hold more.
    ZSTD_DCtx_setParameter(stream_.get(), ZSTD_d_windowLogMax, 23);
  }

  Status decode(std::string_view input, const PieceSink& sink) override {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), kDecodedPiece, 0};
      // The result is an error code, 0, or a hint at how much input to give next; only the first
      // two matter here.
      const std::size_t hint = ZSTD_decompressStream(stream_.get(), &out, &in);
      if (ZSTD_isError(hint) != 0) return fail(*this, ZSTD_getErrorName(hint));
      if (!out_.handOn(out.pos, sink)) return Status::stopped;
      // 0: a frame is complete and flushed; more input starts another one.
      ended_ = hint == 0;
      // A full buffer may leave decoded bytes inside zstd, so the loop goes on even when the input
      // is used up.
      if (in.pos == in.size && out.pos < out.size) return Status::ok;
    }
  }
  bool ended() const override { return ended_; }

 private:
  struct Free {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
  };
  std::unique_ptr<ZSTD_DStream, Free> stream_;
  bool ended_ = false;
  Output out_;
};
#endif

// Null for an encoding that is unknown or not built in. `Decoder::of` makes a failure of that, and
// `append` leaves the name out of what is asked for.
std::unique_ptr<Stage> stageFor(std::string_view encoding) {
#if VORLEK_HAVE_ZLIB
  if (equalIgnoringAsciiCase(encoding, "gzip") || equalIgnoringAsciiCase(encoding, "x-gzip")) {
    return std::make_unique<ZlibStage>(true);
  }
  if (equalIgnoringAsciiCase(encoding, "deflate")) return std::make_unique<ZlibStage>(false);
#endif
#if VORLEK_HAVE_BROTLI
  if (equalIgnoringAsciiCase(encoding, "br")) return std::make_unique<BrotliStage>();
#endif
#if VORLEK_HAVE_ZSTD
  if (equalIgnoringAsciiCase(encoding, "zstd")) return std::make_unique<ZstdStage>();
#endif
  return nullptr;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The encodings in the order they were applied, every Content-Encoding line's in turn.
std::vector<std::string_view> encodingsOf(const HeaderLines& lines, std::size_t from) {
  // The views point into the values of `lines`, which must outlive them.
  std::vector<std::string_view> applied;
  for (std::size_t i = from; i < lines.size(); ++i) {
    const auto& [name, value] = lines[i];
    if (!equalIgnoringAsciiCase(name, "Content-Encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view one = trimmed(rest.substr(0, comma));
      // Empty items and "identity" change nothing: "gzip, , identity, br" gives gzip and br.
      if (!one.empty() && !equalIgnoringAsciiCase(one, "identity")) applied.push_back(one);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return applied;
}

// libcurl's own limit on a chain: more is no honest server's.
constexpr std::size_t kMostStages = 5;

void append(std::string& list, long features, long feature, const char* encoding) {
  // A stage is made and dropped just to learn whether this build has one. A feature defined as 0
  // never passes the first test.
  if ((features & feature) == 0 || !stageFor(encoding)) return;
  if (!list.empty()) list += ", ";
  list += encoding;
}

}  // namespace

const std::string& acceptedEncodings() {
  // Built once, at the first call; with everything available it is "gzip, deflate, br, zstd".
  static const std::string list = [] {
    std::string names;
    const long features = curl_version_info(CURLVERSION_NOW)->features;
    append(names, features, CURL_VERSION_LIBZ, "gzip");
    append(names, features, CURL_VERSION_LIBZ, "deflate");
    append(names, features, CURL_VERSION_BROTLI, "br");
    append(names, features, CURL_VERSION_ZSTD, "zstd");
    return names;
  }();
  return list;
}

std::unique_ptr<Decoder> Decoder::of(const HeaderLines& lines, std::size_t from) {
  const std::vector<std::string_view> applied = encodingsOf(lines, from);
  if (applied.empty()) return nullptr;
  auto decoder = std::make_unique<Decoder>();
  // Refused before a stage is made; the reason alone marks the decoder as failed, so `feed` takes
  // nothing.
  if (applied.size() > kMostStages) {
    decoder->why_ = "the body has more than " + std::to_string(kMostStages) + " encodings";
    return decoder;
  }
  // Undone from the last applied: "gzip, br" gives the stages br, then gzip.
  for (auto encoding = applied.rbegin(); encoding != applied.rend(); ++encoding) {
    std::unique_ptr<Stage> stage = stageFor(*encoding);
    if (!stage) {
      decoder->why_ =
          "the body's encoding \"" + std::string(*encoding) + "\" is not one vorlek " + "decodes";
      // The stages made so far stay unused, since `feed` refuses once `why_` is set.
      break;
    }
    decoder->stages_.push_back(std::move(stage));
  }
  return decoder;
}

bool Decoder::feed(std::string_view input, const PieceSink& sink) {
  return !failed() && feedFrom(0, input, sink);
}

bool Decoder::feedFrom(std::size_t stage, std::string_view input, const PieceSink& sink) {
  if (stage == stages_.size()) return sink.take(sink.context, input);
  // It may live on the stack because a stage calls its sink only during `decode`.
  Next next{this, stage + 1, &sink};
  const Status status = stages_[stage]->decode(input, PieceSink{forward, &next});
  // When a later stage fails, the earlier one merely sees its sink refuse and returns `stopped`.
  // So with br then gzip, a gzip failure keeps its own reason while both calls return false.
  if (status == Status::failed && why_.empty()) why_ = stages_[stage]->why;
  return status == Status::ok;
}

bool Decoder::forward(void* context, std::string_view piece) {
  const Next& next = *static_cast<Next*>(context);
  return next.decoder->feedFrom(next.stage, piece, *next.sink);
}

bool Decoder::ended() const {
  // Every layer must be whole: br may have ended while the gzip stream inside it has not.
  return !failed() && std::all_of(stages_.begin(), stages_.end(),
                                  [](const auto& stage) { return stage->ended(); });
}

std::string Decoder::why() const {
  if (failed()) return why_;
  // The first open stage in decoding order is named; with none open the text is empty.
  const auto open = std::find_if(stages_.begin(), stages_.end(),
                                 [](const auto& stage) { return !stage->ended(); });
  if (open == stages_.end()) return {};
  return std::string("the ") + (*open)->name + " body ended before its encoding did";
}

}  // namespace vorlek::detail
