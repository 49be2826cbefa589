// The bodies of the recompressor's fuzz targets, shared with hostile_test.cpp, which replays
// them under gcc's sanitizers in CI. Each aborts on a wrong answer, never on an error.
#pragma once

#include <cstdlib>
#include <span>
#include <vector>

#include "recomp/diff.h"
#include "recomp/recomp.h"
#include "recomp/zlibref.h"

namespace morwend::recomp::fuzz {

inline void restoreOnce(std::span<const uint8_t> data) { (void)Restore(data); }

// The parser agrees with zlib's inflater on what it accepts.
inline void parseOnce(std::span<const uint8_t> data) {
  dstream s;
  if (!parseDeflate(data, s)) return;
  auto inf = inflateLen(data);
  if (s.raw.size() < static_cast<size_t>(maxInflated) && (!inf.ok || inf.data != s.raw || inf.consumed != s.n))
    std::abort();
  auto back = diffDecode(diffEncode(s), s.raw);
  if (!back || back->size() != static_cast<size_t>(s.n) || !std::equal(back->begin(), back->end(), data.begin()))
    std::abort();
}

// The first bytes split the input into a body and the inflated data.
inline void diffDecodeOnce(std::span<const uint8_t> data) {
  if (data.empty()) return;
  size_t cut = std::min<size_t>(data[0], data.size() - 1);
  (void)diffDecode(data.subspan(1, cut), data.subspan(1 + cut));
}

// The first four bytes choose the settings; the deflater writes what zlib writes.
inline void zdeflateOnce(std::span<const uint8_t> data) {
  if (data.size() < 4) return;
  zparams p{data[0] % 9 + 1, data[1] % 9 + 1, data[2] % 8 + 8, (data[3] & 1) != 0};
  auto in = data.subspan(4);
  auto ours = zdeflate(p, in);
  auto out = testing::zlibDeflate(p, in);
  if (!ours || *ours != out || !zmatches(p, in, out)) std::abort();
}

}  // namespace morwend::recomp::fuzz
