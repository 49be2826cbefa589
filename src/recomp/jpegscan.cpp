/*
 * Parses a baseline sequential JPEG whose one scan covers all components, decodes that scan's
 * Huffman-coded data into quantized coefficients per component, and writes them back as scan
 * bytes. parseJPEG splits the file into header, scan and trailer, builds the Huffman tables and
 * calls layout to size each component's block grid. decodeScan fills the blocks through
 * jbitReader, which undoes 0xFF stuffing, checks restart markers and notes whether padding bits
 * were ones or zeros. encodeScan reverses this through jbitWriter, using the padOnes value set by
 * decodeScan so that uniform padding comes out the same.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "recomp/jpeg.h"

namespace morwend::recomp {

namespace {

int be16(std::span<const uint8_t> d, size_t at) { return d[at] << 8 | d[at + 1]; }

// Bit length of a magnitude: 0 for 0.
int category(uint32_t m) { return static_cast<int>(std::bit_width(m)); }

class jbitReader {
 public:
  explicit jbitReader(std::span<const uint8_t> d) : d_(d) {}

  // Loads whole bytes into acc_ from the top down until more than 24 bits are held. 0xFF 0x00
  // yields one 0xFF data byte and consumes both; 0xFF followed by anything else, or as the last
  // byte, is a marker and is left unread.
  bool fill() {
    while (held_ <= 24 && pos_ < d_.size()) {
      uint8_t b = d_[pos_];
      if (b == 0xFF) {
        if (pos_ + 1 >= d_.size() || d_[pos_ + 1] != 0) {
          marker_ = true;
          break;
        }
        pos_ += 2;
      } else {
        pos_++;
      }
      acc_ |= uint32_t(b) << (24 - held_);
      held_ += 8;
    }
    return held_ > 0;
  }

  // Returns the next n bits, most significant first, refilling only when short, and returns false
  // once the data runs out; n = 0 yields 0 without reading, as category 0 needs.
  bool bits(int n, uint32_t& v) {
    if (n == 0) {
      v = 0;
      return true;
    }
    if (held_ < n) {
      fill();
      if (held_ < n) return false;
    }
    v = acc_ >> (32 - n);
    acc_ <<= n;
    held_ -= n;
    return true;
  }

  // Canonical Huffman lookup: the code grows one bit at a time, and at length l a code no greater
  // than maxcode[l] indexes vals through valptr and mincode. Lengths with no codes have maxcode -1
  // and never match.
  bool decode(const jhuff& t, int& sym) {
    int32_t code = 0;
    for (int l = 1; l <= 16; l++) {
      uint32_t b;
      if (!bits(1, b)) return false;
      code = 2 * code + static_cast<int32_t>(b);
      if (code <= t.maxcode[l]) {
        int32_t i = t.valptr[l] + code - t.mincode[l];
        if (i < 0 || static_cast<size_t>(i) >= t.vals.size()) return false;
        sym = t.vals[static_cast<size_t>(i)];
        return true;
      }
    }
    return false;
  }

  // Bytes load whole, so held_ % 8 is the number of unread bits left in the current byte; these
  // are padding, and their values are noted.
  void align() {
    for (int n = held_ % 8; n > 0; n--) {
      uint32_t b = 0;
      bits(1, b);
      (b ? sawOne : sawZero) = true;
    }
  }

  // Past restart marker n; the bits before it must have been used up.
  bool restart(int n) {
    // After alignment no buffered byte may remain, since fill stops at the marker; the next two
    // bytes must then be exactly the expected restart marker.
    align();
    if (held_ != 0 || d_.size() - pos_ < 2 || d_[pos_] != 0xFF || d_[pos_ + 1] != 0xD0 + n) return false;
    pos_ += 2;
    acc_ = 0;
    held_ = 0;
    marker_ = false;
    return true;
  }

  // The scan must end on a byte boundary with every byte used.
  bool finish() {
    align();
    return held_ == 0 && pos_ == d_.size();
  }

  bool sawOne = false, sawZero = false;

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
  uint32_t acc_ = 0;
  int held_ = 0;
  bool marker_ = false;
};

class jbitWriter {
 public:
  jbitWriter(bool padOnes, size_t capacity) : padOnes_(padOnes) { out.reserve(capacity); }

  // n is at most 16, so the bits held never pass 23 before the bytes leave.
  void put(uint32_t v, int n) {
    if (n == 0) return;
    // Appends the low n bits of v, emits each complete byte with a 0x00 stuffed after any 0xFF,
    // and keeps only the bits not yet emitted.
    acc_ = (acc_ << n) | (v & ((uint32_t(1) << n) - 1));
    held_ += n;
    while (held_ >= 8) {
      held_ -= 8;
      auto b = static_cast<uint8_t>(acc_ >> held_);
      out.push_back(b);
      if (b == 0xFF) out.push_back(0);
    }
    acc_ &= (uint32_t(1) << held_) - 1;
  }

  void align() {
    // Fills the partial byte with ones or zeros; with 3 bits held, 5 bits of 0xFF are put.
    if (int n = held_ % 8; n != 0) put(padOnes_ ? 0xFF : 0, 8 - n);
  }

  std::vector<uint8_t> out;

 private:
  bool padOnes_;
  uint32_t acc_ = 0;
  int held_ = 0;
};

}  // namespace

// Assigns canonical codes: consecutive within a length, then doubled for the next length. With
// counts 0, 2, 1 the codes are 00 and 01 at length 2 and 100 at length 3.
bool newJHuff(std::span<const uint8_t, 16> counts, std::span<const uint8_t> values, jhuff& t) {
  t = {};
  int32_t code = 0;
  size_t used = 0;
  for (int l = 1; l <= 16; l++) {
    t.valptr[l] = static_cast<int32_t>(used);
    t.mincode[l] = code;
    for (int i = 0; i < counts[l - 1]; i++) {
      if (used >= values.size()) return false;
      uint8_t s = values[used++];
      t.code[s] = static_cast<uint16_t>(code);
      t.size[s] = static_cast<uint8_t>(l);
      code++;
    }
    t.maxcode[l] = counts[l - 1] ? code - 1 : -1;
    // More codes than a length allows means the table is oversubscribed.
    if (code > (int32_t(1) << l)) return false;
    code *= 2;
  }
  t.maxcode[17] = 0x7FFFFFFF;
  if (used != values.size()) return false;
  t.vals.assign(values.begin(), values.end());
  return true;
}

bool jpegInfo::layout(int64_t maxBlocks) {
  int64_t total = 0;
  // A lone component is coded one block per unit, so its sampling becomes 1x1 and its grid just
  // covers the image.
  if (comps.size() == 1) {
    auto& c = comps[0];
    c.h = c.v = 1;
    c.bw = (width + 7) / 8;
    c.bh = (height + 7) / 8;
    mcusX = c.bw;
    mcusY = c.bh;
    total = c.bw * c.bh;
  } else {
    // Otherwise units span 8*hmax by 8*vmax pixels and each component gets h by v blocks per unit,
    // rounded up to whole units: width 100 with hmax 2 gives 7 units across, so 14 blocks for h =
    // 2 and 7 for h = 1.
    mcusX = (width + 8 * hmax - 1) / (8 * hmax);
    mcusY = (height + 8 * vmax - 1) / (8 * vmax);
    for (auto& c : comps) {
      c.bw = mcusX * c.h;
      c.bh = mcusY * c.v;
      total += c.bw * c.bh;
    }
  }
  if (total > maxBlocks) return false;
  // The storage is left uninitialized; both block walkers clear each block before filling it.
  for (auto& c : comps) c.coef = std::make_unique_for_overwrite<int16_t[]>(static_cast<size_t>(64 * c.bw * c.bh));
  return true;
}

bool parseJPEG(std::span<const uint8_t> d, jpegInfo& out, bool boundByScan) {
  out = {};
  if (d.size() < 2 || d[0] != 0xFF || d[1] != 0xD8) return false;
  bool frame = false;
  // The tables as their segments give them; each is built once the scan names its tables.
  std::array<std::optional<std::pair<std::span<const uint8_t>, std::span<const uint8_t>>>, 8> raw;
  size_t pos = 2;
  for (;;) {
    while (pos + 1 < d.size() && d[pos] == 0xFF && d[pos + 1] == 0xFF) pos++;
    // Each segment needs a marker and a length that counts its own two bytes and fits the data; p
    // is its payload.
    if (d.size() - pos < 4 || d[pos] != 0xFF) return false;
    uint8_t m = d[pos + 1];
    size_t l = static_cast<size_t>(be16(d, pos + 2));
    if (l < 2 || d.size() - pos - 2 < l) return false;
    auto p = d.subspan(pos + 4, l - 2);
    size_t next = pos + 2 + l;
    switch (m) {
      case 0xC0:
      case 0xC1: {
        // Only one frame is allowed, with 8-bit precision, a nonzero size, and 1 to 4 components
        // with sampling 1 to 4.
        if (frame || l < 8 || p[0] != 8) return false;
        out.height = be16(p, 1);
        out.width = be16(p, 3);
        size_t n = p[5];
        if (out.height == 0 || out.width == 0 || n < 1 || n > 4 || p.size() < 6 + 3 * n) return false;
        for (size_t i = 0; i < n; i++) {
          jcomp c;
          c.id = p[6 + 3 * i];
          c.h = p[7 + 3 * i] >> 4;
          c.v = p[7 + 3 * i] & 15;
          c.tq = p[8 + 3 * i];
          if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return false;
          out.hmax = std::max<int>(out.hmax, c.h);
          out.vmax = std::max<int>(out.vmax, c.v);
          out.comps.push_back(std::move(c));
        }
        frame = true;
        break;
      }
      case 0xC4: {
        size_t at = 0;
        while (at < p.size()) {
          uint8_t tc = p[at];
          // One segment may hold several tables; tc carries the class (0 DC, 1 AC) in its high
          // nibble and the id 0..3 in its low nibble, and a later table replaces an earlier one in
          // the same slot.
          if (tc >= 32 || (tc & 15) > 3 || p.size() - at < 17) return false;
          auto counts = p.subspan(at + 1, 16);
          size_t sum = 0;
          for (uint8_t c : counts) sum += c;
          if (p.size() - at - 17 < sum) return false;
          raw[(tc >> 4) * 4 + (tc & 15)] = std::pair{counts, p.subspan(at + 17, sum)};
          at += 17 + sum;
        }
        break;
      }
      case 0xDD:
        if (l < 4) return false;
        out.ri = be16(p, 0);
        break;
      case 0xDA: {
        // The scan must list every frame component in frame order with defined tables and cover
        // all 64 coefficients in a single pass.
        if (!frame || l == 2) return false;
        size_t ns = p[0];
        if (ns != out.comps.size() || p.size() < 2 * ns + 4) return false;
        for (size_t i = 0; i < ns; i++) {
          auto& c = out.comps[i];
          uint8_t t = p[2 + 2 * i];
          c.td = t >> 4;
          c.ta = t & 15;
          if (p[1 + 2 * i] != c.id || c.td > 3 || c.ta > 3 || !raw[c.td] || !raw[4 + c.ta]) return false;
        }
        if (p[1 + 2 * ns] != 0 || p[2 + 2 * ns] != 63 || p[3 + 2 * ns] != 0) return false;
        // Every table present is built at this point, not only those this scan uses.
        for (int i = 0; i < 8; i++) {
          if (!raw[i]) continue;
          auto& slot = i < 4 ? out.dc[i] : out.ac[i - 4];
          slot.emplace();
          if (!newJHuff(std::span<const uint8_t, 16>(raw[i]->first.data(), 16), raw[i]->second, *slot)) return false;
        }
        out.header = d.first(next);
        size_t e = next;
        // The scan ends at the first 0xFF not followed by a stuffed 0x00 or a restart marker; that
        // marker must be EOI, and the trailer starts there.
        for (;;) {
          auto f = static_cast<const uint8_t*>(std::memchr(d.data() + e, 0xFF, d.size() - e));
          if (!f) return false;
          e = static_cast<size_t>(f - d.data());
          if (e + 1 >= d.size()) return false;
          uint8_t b = d[e + 1];
          if (b != 0 && (b < 0xD0 || b > 0xD7)) break;
          e += 2;
        }
        if (d[e + 1] != 0xD9) return false;
        out.scan = d.subspan(next, e - next);
        out.trailer = d.subspan(e);
        int64_t limit = maxJPEGBlocks;
        // With boundByScan, at most four blocks per scan byte are allowed, so a small file cannot
        // claim a huge image.
        if (boundByScan) limit = std::min<int64_t>(limit, 4 * static_cast<int64_t>(out.scan.size()));
        return out.layout(limit);
      }
      case 0xC2:
      case 0xC3:
      case 0xC5:
      case 0xC6:
      case 0xC7:
      case 0xC9:
      case 0xCA:
      case 0xCB:
      case 0xCD:
      case 0xCE:
      case 0xCF:
      case 0xD8:
      // Other frame types, and SOI or EOI before a scan, are refused; all other segments are
      // skipped and stay in the header bytes.
      case 0xD9: return false;
      default: break;
    }
    pos = next;
  }
}

bool jpegInfo::decodeScan() {
  jbitReader r(scan);
  std::array<int16_t, 4> pred{};
  bool ok = each(
      [&](jcomp& c, size_t ci, int64_t bx, int64_t by) {
        int16_t* b = c.block(bx, by);
        std::fill_n(b, 64, int16_t(0));
        int s;
        uint32_t v;
        if (!r.decode(*dc[c.td], s) || s > 11 || !r.bits(s, v)) return false;
        // Sign extension of an s-bit value: a value below 2^(s-1) is negative, v - 2^s + 1. With s
        // = 3, v = 2 gives -5 and v = 5 gives 5.
        int diff = s == 0 ? 0 : v < (uint32_t(1) << (s - 1)) ? static_cast<int>(v) - (1 << s) + 1 : static_cast<int>(v);
        pred[ci] = static_cast<int16_t>(pred[ci] + diff);
        b[0] = pred[ci];
        const jhuff& t = *ac[c.ta];
        for (int k = 1; k <= 63;) {
          int rs;
          if (!r.decode(t, rs)) return false;
          int run = rs >> 4, sz = rs & 15;
          // Size 0 ends the block, or with run 15 skips 16 zeros.
          if (sz == 0) {
            if (run != 15) break;
            k += 16;
            continue;
          }
          k += run;
          if (k > 63 || !r.bits(sz, v)) return false;
          b[zigzag[static_cast<size_t>(k)]] = static_cast<int16_t>(
              v < (uint32_t(1) << (sz - 1)) ? static_cast<int>(v) - (1 << sz) + 1 : static_cast<int>(v));
          k++;
        }
        return true;
      },
      [&](int n) {
        // Restart markers reset the DC predictors.
        pred = {};
        return r.restart(n);
      });
  // Mixed padding cannot be reproduced by the writer's single choice, so it is rejected; padOnes
  // is also true when no padding appeared.
  if (!ok || !r.finish() || (r.sawOne && r.sawZero)) return false;
  padOnes = !r.sawZero;
  return true;
}

std::vector<uint8_t> jpegInfo::encodeScan() {
  jbitWriter w(padOnes, scan.size() + 1024);
  std::array<int, 4> pred{};
  // Inverse of the sign extension: -5 in 3 bits becomes -5 + 8 - 1 = 2.
  auto value = [&](int v, int s) { w.put(static_cast<uint32_t>(v >= 0 ? v : v + (1 << s) - 1), s); };
  auto sym = [&](const jhuff& t, int s) {
    if (s >= 0 && s < 256) w.put(t.code[static_cast<size_t>(s)], t.size[static_cast<size_t>(s)]);
  };
  each(
      [&](jcomp& c, size_t ci, int64_t bx, int64_t by) {
        const int16_t* b = c.block(bx, by);
        int diff = b[0] - pred[ci];
        pred[ci] = b[0];
        int s = category(static_cast<uint32_t>(std::abs(diff)));
        sym(*dc[c.td], s);
        value(diff, s);
        const jhuff& t = *ac[c.ta];
        int run = 0;
        for (int k = 1; k <= 63; k++) {
          int v = b[zigzag[static_cast<size_t>(k)]];
          if (v == 0) {
            run++;
            continue;
          }
          // A run over 15 zeros first emits 0xF0 for each 16.
          for (; run > 15; run -= 16) sym(t, 0xF0);
          int sz = category(static_cast<uint32_t>(std::abs(v)));
          sym(t, run * 16 + sz);
          value(v, sz);
          run = 0;
        }
        // End of block is written only when trailing zeros remain.
        if (run > 0) sym(t, 0);
        return true;
      },
      [&](int n) {
        // A restart pads with the chosen bits, writes the marker unstuffed and resets the
        // predictors.
        w.align();
        w.out.push_back(0xFF);
        w.out.push_back(static_cast<uint8_t>(0xD0 + n));
        pred = {};
        return true;
      });
  w.align();
  return std::move(w.out);
}

}  // namespace morwend::recomp
