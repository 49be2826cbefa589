// The bodies of the recompressor's fuzz targets, shared with hostile_test.cpp, which replays
// them under gcc's sanitizers in CI. Each aborts on a wrong answer, never on an error.
#pragma once

#include <cstdlib>
#include <span>
#include <vector>

#include "recomp/diff.h"
#include "recomp/jpeg.h"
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

inline void jpegParseOnce(std::span<const uint8_t> data) {
  jpegInfo info;
  (void)parseJPEG(data, info, true);
}

// An image whose scan decodes and re-encodes exactly comes back from its record body, unless
// a coefficient lies outside what the model codes (then Transform's own check refuses it).
inline void decodeScanOnce(std::span<const uint8_t> data) {
  jpegInfo info;
  if (!parseJPEG(data, info, true) || !info.decodeScan()) return;
  auto again = info.encodeScan();
  if (!std::equal(again.begin(), again.end(), info.scan.begin(), info.scan.end())) return;
  auto body = encodeJPEG(data);
  if (!body) std::abort();
  auto back = decodeJPEG(*body);
  if (back && back->size() == data.size() && std::equal(back->begin(), back->end(), data.begin())) return;
  for (auto& c : info.comps)
    for (int16_t v : c.plane())
      if (v >= 1024 || v <= -1024) return;
  std::abort();
}

inline void decodeJPEGOnce(std::span<const uint8_t> data) { (void)decodeJPEG(data); }

}  // namespace morwend::recomp::fuzz
