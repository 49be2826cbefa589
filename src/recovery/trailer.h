// The 40-byte trailer that ends a file carrying a recovery record: how long the
// protected data is and where the record's header and its copy lie.
#pragma once

#include <cstdint>
#include <optional>

#include "core/errors.h"
#include "core/io.h"

namespace morwend::recovery {

// The same value as the core's, so identity tests agree whichever name is used.
using core::ErrNoRecovery;

inline constexpr char kTrailerMagic[] = "MWRTAIL1";
inline constexpr int64_t kTrailerSize = 40;

struct trailer {
  int64_t n = 0;        // length of the protected data
  int64_t hdr1 = 0;     // offset of the record's header (always n)
  int64_t hdr2 = 0;     // offset of the header's copy
  uint32_t hdrLen = 0;  // header length
};

// The trailer when the reader of `size` bytes ends in a valid one.
std::optional<trailer> readTrailer(core::ReaderAt& r, int64_t size);

struct DataLengthResult {
  int64_t n = 0;
  bool found = false;
};
// The protected data's length when the reader ends in a valid trailer.
DataLengthResult DataLength(core::ReaderAt& r, int64_t size);

}  // namespace morwend::recovery
