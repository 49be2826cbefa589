// Shared plumbing for the codec readers and writers: an input buffer over a
// source, the level mapping, and a closer that does nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/io.h"

namespace morwend::codecs {

// Buffers compressed input for a decoder that takes whole spans.
class InputBuffer {
 public:
  explicit InputBuffer(core::Reader& src, size_t size = 64 * 1024) : src_(src), buf_(size) {}
  // Reads more when the buffer is empty. Gives read errors other than end of data;
  // at the end of data eof() becomes true.
  core::Error fill();
  std::span<const uint8_t> avail() const { return {buf_.data() + pos_, len_ - pos_}; }
  size_t size() const { return len_ - pos_; }
  void consume(size_t n) { pos_ += n; }
  bool eof() const { return eof_ && pos_ == len_; }
  // The source has reported its end: what is buffered is all that is left.
  bool allRead() const { return eof_; }
  // Tries to have at least n bytes buffered (fewer only at the end of data).
  core::Error want(size_t n);

 private:
  core::Reader& src_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// A negative level gives def; others are clamped to lo..hi.
inline int level(int64_t l, int def, int lo, int hi) {
  if (l < 0) return def;
  if (l < lo) return lo;
  if (l > hi) return hi;
  return static_cast<int>(l);
}

// An encoder writes compressed output through this: it owns no sink.
struct Sink {
  core::Writer& w;
  core::Error put(std::span<const uint8_t> b) { return b.empty() ? core::Error() : w.write(b).err; }
};

// A writer that hands its bytes to an encoder and finishes the stream once on close.
class EncoderWriter : public core::WriteCloser {
 public:
  core::IoResult write(std::span<const uint8_t> b) final {
    if (closed_) return {0, core::newError("write after close")};
    if (core::Error e = feed(b, false)) return {0, e};
    return {static_cast<int64_t>(b.size()), {}};
  }
  core::Error close() final {
    if (closed_) return {};
    closed_ = true;
    return feed({}, true);
  }

 protected:
  // Encodes b; with finish set, b is empty and the stream's end is written.
  virtual core::Error feed(std::span<const uint8_t> b, bool finish) = 0;

 private:
  bool closed_ = false;
};

}  // namespace morwend::codecs
