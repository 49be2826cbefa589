// Reading record streams back in tests, and small files of the scanned formats.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/cursor.h"
#include "recomp/recomp.h"
#include "recomp/testutil.h"

namespace morwend::recomp::testing {

// How many records of each kind a stream holds, nested streams included.
struct recordCount {
  int literal = 0, deflate = 0, png = 0, pngDiff = 0, diff = 0, nested = 0;
};

inline void countRecords(std::span<const uint8_t> s, recordCount& c) {
  core::Cursor r(s);
  r.skip(4);
  for (;;) {
    uint8_t t = r.u8();
    if (t == recEnd) return;
    if (t == recLiteral) {
      c.literal++;
      r.skip(r.uvarint());
    } else if (t == recDeflate || t == recDiff) {
      bool nested;
      if (t == recDeflate) {
        c.deflate++;
        nested = r.bytes(4)[3] & flagNested;
      } else {
        c.diff++;
        nested = r.u8() & flagNested;
        r.skip(r.uvarint());
      }
      auto p = r.bytes(r.uvarint());
      if (nested) {
        c.nested++;
        countRecords(p, c);
      }
    } else if (t == recPNG) {
      c.png++;
      if (r.bytes(4)[0] == 0) {
        c.pngDiff++;
        r.skip(r.uvarint());
      }
      r.skip(2);
      for (uint64_t k = r.uvarint(); k > 0; k--) r.uvarint();
      r.skip(r.uvarint());
    } else {
      r.skip(r.uvarint());
    }
  }
}

inline void putBE32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 3; i >= 0; i--) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void pngChunk(std::vector<uint8_t>& o, const char* type, std::span<const uint8_t> d) {
  putBE32(o, static_cast<uint32_t>(d.size()));
  size_t at = o.size();
  o.insert(o.end(), type, type + 4);
  o.insert(o.end(), d.begin(), d.end());
  putBE32(o, static_cast<uint32_t>(crc32(0, o.data() + at, static_cast<uInt>(4 + d.size()))));
}

// A grey PNG of w x h whose zlib data (zlib at level) is cut into IDAT chunks of split bytes;
// a tEXt chunk goes after the first IDAT when textInside.
inline std::vector<uint8_t> makePng(int w, int h, int level, size_t split, bool textInside = false) {
  std::vector<uint8_t> raw;
  auto n = core::testing::noise(static_cast<size_t>(w * h), 77);
  for (int y = 0; y < h; y++) {
    raw.push_back(1);
    for (int x = 0; x < w; x++) raw.push_back(static_cast<uint8_t>((x * y) / 7 + (n[size_t(y * w + x)] & 3)));
  }
  std::vector<uint8_t> z(compressBound(raw.size()));
  uLongf zn = z.size();
  compress2(z.data(), &zn, raw.data(), raw.size(), level);
  z.resize(zn);
  std::vector<uint8_t> o = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  putBE32(ihdr, static_cast<uint32_t>(w));
  putBE32(ihdr, static_cast<uint32_t>(h));
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  pngChunk(o, "IHDR", ihdr);
  for (size_t at = 0; at < z.size(); at += split) {
    pngChunk(o, "IDAT", std::span(z).subspan(at, std::min(split, z.size() - at)));
    if (textInside && at == 0) pngChunk(o, "tEXt", std::vector<uint8_t>{'a', 0, 'b'});
  }
  pngChunk(o, "IEND", {});
  return o;
}

}  // namespace morwend::recomp::testing
