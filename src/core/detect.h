// Finding what a piece of data is: network addresses, format and codec magics,
// self-extractor payloads and archives hidden inside executables.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/io.h"
#include "core/model.h"

namespace morwend::core {

// The text begins with a supported network scheme and "://" (case ignored).
bool IsURL(std::string_view text);

// The first format by priority that can read and whose magic accepts the bytes.
const Format* DetectFormat(std::span<const uint8_t> head);
// The first codec by priority that can decode and whose magic accepts the bytes.
const Codec* DetectCodec(std::span<const uint8_t> head);

inline constexpr char kSFXMagic[] = "ZURORUZA";
inline constexpr int64_t kSFXTrailerSize = 16;

struct SFXPayloadResult {
  int64_t Start = 0;
  int64_t End = 0;
  bool OK = false;
};
// The archive that a self-extractor carries: the data ends in the 16-byte trailer
// (the archive's offset, then "ZURORUZA") and the archive runs up to the trailer.
SFXPayloadResult SFXPayload(ReaderAt& r, int64_t size);

struct EmbeddedArchive {
  const core::Format* Format = nullptr;
  int64_t Offset = 0;
};
// An archive inside an executable (a 7z at a checked signature, or a RAR or ZIP that
// its reader finds itself from offset 0); Format is null when nothing is found.
// head is the data's leading bytes, as already read for detection.
EmbeddedArchive detectSFX(ReaderAt& data, int64_t size, std::span<const uint8_t> head);

}  // namespace morwend::core
