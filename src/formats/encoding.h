// Legacy text encodings for member names: decoders to UTF-8 and encoders back,
// backed by the C library's iconv.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morwend::formats {

// Turns one encoding's bytes into UTF-8. A byte that begins no valid sequence gives
// U+FFFD and decoding resumes at the next byte, so undefined bytes never fail; an
// error means the conversion itself is unavailable. One task at a time.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual core::Result<std::string> decode(std::string_view bytes) = 0;
};

// Turns UTF-8 into one encoding's bytes; fails when a character has no form there.
// One task at a time.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual core::Result<std::string> encode(std::string_view text) = 0;
};

// An encoding hands out fresh decoders and encoders; it may be shared by any tasks.
class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual std::unique_ptr<Decoder> newDecoder() const = 0;
  virtual std::unique_ptr<Encoder> newEncoder() const = 0;
};

// A single-byte code page. Its 256-entry table is read from iconv once, byte by byte,
// so the converter's composing of combining marks (as for Windows-1255) never merges
// characters: every byte yields exactly one character.
std::unique_ptr<Encoding> singleByteEncoding(std::string iconvName);

// A multi-byte encoding converted by iconv on every call.
std::unique_ptr<Encoding> iconvEncoding(std::string iconvName);

}  // namespace morwend::formats
