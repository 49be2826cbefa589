// The recompressor: turns a file holding deflate data (ZIP and office files, PNG, PDF, gzip,
// tar) into a record stream ("MWR1") in which each deflate stream is replaced by its
// inflated bytes and the settings, or a diff, that rebuild it bit for bit; and back.
//
// Restore (this header's restoring half) is built as its own library, morwend_recomp_restore,
// which needs neither an inflater nor a regular-expression engine; Transform lives in
// morwend_recomp.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "recomp/zdeflate.h"

namespace morwend::recomp {

inline const core::Error errBadSettings = core::sentinel("recomp: bad deflate settings");

// Inputs of Transform outside 16..maxTransformInput bytes are not transformed.
inline constexpr int64_t maxTransformInput = int64_t(256) << 20;
// The longest record stream the container accepts for restoring; Transform gives up on
// files whose stream would grow past it, so that everything it writes can be read back.
inline constexpr int64_t maxRecordStream = 0x44000000;
inline constexpr int maxRestoreDepth = 4;

// Record types of the stream.
enum : uint8_t { recLiteral = 0, recDeflate = 1, recPNG = 2, recJPEG = 3, recDiff = 4, recEnd = 0xFF };
inline constexpr uint8_t flagFiltered = 0x01, flagNested = 0x80;

struct transformed {
  std::vector<uint8_t> stream;
  bool ok = false;
};

// The record stream of data, or ok false: the file is then stored as it is.
transformed Transform(std::span<const uint8_t> data);
// The same with a smaller cap on the record stream (the tests use it).
transformed transformWithin(std::span<const uint8_t> data, int64_t maxStream);
core::Result<std::vector<uint8_t>> Restore(std::span<const uint8_t> stream);
core::Error restore(std::span<const uint8_t> stream, std::vector<uint8_t>& out, int depth);

// Settings as the four bytes of a record, and back (false outside the supported range).
std::array<uint8_t, 4> paramBytes(const zparams& p, uint8_t flags);
bool readParams(std::span<const uint8_t> b, zparams& p);

struct inflated {
  std::vector<uint8_t> data;
  int64_t consumed = 0;
  bool ok = false;
};
// Inflates the raw deflate stream at the start of raw, consuming nothing past the byte that
// holds its last bit.
inflated inflateLen(std::span<const uint8_t> raw);
// The first zlib settings that rebuild raw from data, preferred levels first.
bool findParams(std::span<const uint8_t> data, std::span<const uint8_t> raw, std::span<const int> preferred, int wbits,
                zparams& out);

}  // namespace morwend::recomp
