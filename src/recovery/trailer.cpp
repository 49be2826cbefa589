#include "recovery/trailer.h"

#include <cstring>

#include "core/cursor.h"

namespace morwend::recovery {

std::optional<trailer> readTrailer(core::ReaderAt& r, int64_t size) {
  // Shorter files cannot hold a record's header, its copy and this trailer.
  if (size < 76) return std::nullopt;
  uint8_t b[kTrailerSize];
  if (core::readFullAt(r, b, size - kTrailerSize).n != kTrailerSize) return std::nullopt;
  if (std::memcmp(b, kTrailerMagic, 8) != 0) return std::nullopt;
  trailer t;
  t.n = static_cast<int64_t>(core::load64le(b + 8));
  t.hdr1 = static_cast<int64_t>(core::load64le(b + 16));
  t.hdr2 = static_cast<int64_t>(core::load64le(b + 24));
  t.hdrLen = core::load32le(b + 32);
  // The checksum at 36 covers the header; whoever reads the header checks it.
  if (t.n < 0 || t.n > size || t.hdr1 != t.n || t.hdr2 <= t.hdr1) return std::nullopt;
  // hdr2 is positive here, so the sum fits in 64 unsigned bits.
  if (static_cast<uint64_t>(t.hdr2) + t.hdrLen + kTrailerSize != static_cast<uint64_t>(size)) return std::nullopt;
  return t;
}

DataLengthResult DataLength(core::ReaderAt& r, int64_t size) {
  if (auto t = readTrailer(r, size)) return {t->n, true};
  return {};
}

}  // namespace morwend::recovery
