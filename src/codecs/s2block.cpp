/*
 * Encodes and decodes single S2 blocks: a uvarint of the decoded size, then tagged elements whose
 * low two bits pick a literal run, a one-byte-offset copy (a repeat when its offset is 0), a
 * two-byte-offset copy or a four-byte-offset copy. encodeBlock finds matches through hash tables
 * whose size and depth depend on the mode and hands them to emitMatch, which sends a repeat when
 * the offset equals the previous one; decodeBlock checks each element against the output and the
 * declared size.
 */
#include "codecs/s2block.h"

#include <cstring>

#include "core/cursor.h"

namespace morwend::codecs::s2 {
namespace {

core::Error corrupt() { return core::newError("s2: corrupt input"); }

// Lengths up to 60 fit in the tag; longer ones store n-1 in 1 to 4 little-endian bytes, marked by
// tag values 60 to 63. Example: n = 100 gives tag 60<<2, then byte 99.
void emitLiteral(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
  if (n == 0) return;
  size_t v = n - 1;
  if (v < 60) {
    out.push_back(static_cast<uint8_t>(v << 2));
  } else {
    int bytes = v < (1u << 8) ? 1 : v < (1u << 16) ? 2 : v < (1u << 24) ? 3 : 4;
    out.push_back(static_cast<uint8_t>((59 + bytes) << 2));
    core::putLE(out, v, static_cast<unsigned>(bytes));
  }
  out.insert(out.end(), p, p + n);
}

// A repeat is a one-byte-offset copy with offset 0, and len must be at least 4. Lengths 4..8 sit
// in the tag; 9..263 add a byte of len-8; below 65796 add two bytes of len-260; longer add three
// bytes of len-65540, as decodeBlock reads them.
void emitRepeat(std::vector<uint8_t>& out, size_t len) {
  if (len <= 8) {
    out.push_back(static_cast<uint8_t>(1 | ((len - 4) << 2)));
    out.push_back(0);
  } else if (len < 8 + 256) {
    out.push_back(1 | (5 << 2));
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(len - 8));
  } else if (len < 260 + 65536) {
    out.push_back(1 | (6 << 2));
    out.push_back(0);
    core::putLE(out, len - 260, 2);
  } else {
    out.push_back(1 | (7 << 2));
    out.push_back(0);
    core::putLE(out, len - 65540, 3);
  }
}

// A copy with an explicit offset of up to 64 bytes.
void emitCopyShort(std::vector<uint8_t>& out, size_t off, size_t len) {
  // The one-byte-offset form takes lengths 4..11 and offsets below 2048, with offset bits 8..10 in
  // the tag's top three bits; the other forms hold len-1 in six bits, so len must be 1..64.
  if (len >= 4 && len <= 11 && off < 2048) {
    out.push_back(static_cast<uint8_t>(1 | ((len - 4) << 2) | ((off >> 8) << 5)));
    out.push_back(static_cast<uint8_t>(off));
  } else if (off < 65536) {
    out.push_back(static_cast<uint8_t>(2 | ((len - 1) << 2)));
    core::putLE(out, off, 2);
  } else {
    out.push_back(static_cast<uint8_t>(3 | ((len - 1) << 2)));
    core::putLE(out, off, 4);
  }
}

// Emits a match; gives the offset now to be repeated.
void emitMatch(std::vector<uint8_t>& out, size_t off, size_t len, size_t& lastOff) {
  // Equal offsets go out as a repeat, with no offset bytes.
  if (off == lastOff) {
    emitRepeat(out, len);
    return;
  }
  if (len <= 64) {
    emitCopyShort(out, off, len);
  } else {
    // One explicit copy, then the rest as a repeat of the same offset.
    size_t first = off < 2048 ? 11 : 60;  // leaves at least 4 for the repeat
    emitCopyShort(out, off, first);
    emitRepeat(out, len - first);
  }
  lastOff = off;
}

// Multiplicative hash; the top `bits` bits of the 32-bit product are the table index.
inline uint32_t hash4(uint32_t v, int bits) { return (v * 0x1E35A7BDu) >> (32 - bits); }
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint32_t hash8(uint64_t v, int bits) {
  return static_cast<uint32_t>((v * 0xCF1BBCDCB7A56463ull) >> (64 - bits));
}

// Counts equal bytes from a and b until end, which bounds b; a lies before b. On a little-endian
// host the lowest set bit of the XOR falls in the first differing byte.
size_t matchLen(const uint8_t* a, const uint8_t* b, const uint8_t* end) {
  const uint8_t* s = b;
  while (b + 8 <= end) {
    uint64_t x = load64(a) ^ load64(b);
    if (x) return static_cast<size_t>(b - s) + static_cast<size_t>(__builtin_ctzll(x) >> 3);
    a += 8;
    b += 8;
  }
  while (b < end && *a == *b) {
    a++;
    b++;
  }
  return static_cast<size_t>(b - s);
}

}  // namespace

void encodeBlock(std::span<const uint8_t> src, Mode mode, std::vector<uint8_t>& out) {
  // The decoded size leads the block; inputs under 16 bytes go out as one literal.
  core::putUvarint(out, src.size());
  const uint8_t* base = src.data();
  const size_t n = src.size();
  if (n < 16) {
    emitLiteral(out, base, n);
    return;
  }
  // Default uses 2^14 head slots and one candidate; Better adds an 8-byte-hash table with 2^16
  // slots; Best uses 2^17 slots and chains every position to try up to 16 candidates.
  const int bits = mode == Mode::Default ? 14 : mode == Mode::Better ? 16 : 17;
  const int depth = mode == Mode::Best ? 16 : 1;
  std::vector<int32_t> head(size_t(1) << bits, -1);
  std::vector<int32_t> chain(mode == Mode::Best ? n : 0, -1);
  std::vector<int32_t> longTable(mode != Mode::Default ? size_t(1) << bits : 0, -1);
  const uint8_t* end = base + n;
  // n is at least 16 here, so limit is positive and every 4- and 8-byte load at a position below
  // it stays inside src.
  const size_t limit = n - 8;  // leave room for 8-byte loads
  // lit is the first byte not yet emitted, pos the position being tried; lastOff 0 means no offset
  // to repeat yet.
  size_t lit = 0, pos = 1, lastOff = 0;
  // Records p as the newest position for its 4-byte hash (linking the previous holder in Best) and
  // for its 8-byte hash when that table exists.
  auto insert = [&](size_t p) {
    uint32_t h = hash4(load32(base + p), bits);
    if (!chain.empty()) chain[p] = head[h];
    head[h] = static_cast<int32_t>(p);
    if (!longTable.empty()) longTable[hash8(load64(base + p), bits)] = static_cast<int32_t>(p);
  };
  insert(0);
  while (pos < limit) {
    size_t bestLen = 0, bestOff = 0;
    // The last offset is cheapest of all: try it first.
    if (lastOff && pos >= lastOff && load32(base + pos) == load32(base + pos - lastOff)) {
      bestLen = matchLen(base + pos - lastOff, base + pos, end);
      bestOff = lastOff;
    }
    if (!longTable.empty()) {
      int32_t c = longTable[hash8(load64(base + pos), bits)];
      if (c >= 0 && load64(base + c) == load64(base + pos)) {
        size_t l = matchLen(base + c, base + pos, end);
        // An 8-byte-hash candidate must beat the current best by at least 2 bytes.
        if (l > bestLen + 1) bestLen = l, bestOff = pos - static_cast<size_t>(c);
      }
    }
    int32_t c = head[hash4(load32(base + pos), bits)];
    for (int d = 0; d < depth && c >= 0; d++) {
      size_t off = pos - static_cast<size_t>(c);
      if (off > 0 && load32(base + c) == load32(base + pos)) {
        size_t l = matchLen(base + c, base + pos, end);
        // Offsets above 65535 need the four-byte form, so they must win by 2 bytes.
        if (l > bestLen + (off > 65535 ? 1 : 0)) bestLen = l, bestOff = off;
      }
      c = chain.empty() ? -1 : chain[static_cast<size_t>(c)];
    }
    if (bestLen < 4) {
      insert(pos);
      // The step grows with the unmatched run: in Default it is 1 + (pos-lit)/32, so after 64
      // unmatched bytes it is 3; the other modes divide by 128.
      pos += 1 + ((pos - lit) >> (mode == Mode::Default ? 5 : 7));  // skip faster through incompressible data
      continue;
    }
    emitLiteral(out, base + lit, pos - lit);
    emitMatch(out, bestOff, bestLen, lastOff);
    size_t next = pos + bestLen;
    // Positions inside the match are hashed, every fourth in Default, stopping at limit where
    // loads would run past the end.
    for (size_t p = pos; p < next && p < limit; p += (mode == Mode::Default ? 4 : 1)) insert(p);
    pos = lit = next;
  }
  // What follows the last match, the final 8 bytes at least, is one literal.
  emitLiteral(out, base + lit, n - lit);
}

core::Result<std::vector<uint8_t>> decodeBlock(std::span<const uint8_t> src, size_t maxSize) {
  try {
    core::Cursor c(src);
    // maxSize bounds the allocation before any element is read.
    uint64_t size = c.uvarint();
    if (size > maxSize) return core::fail(corrupt());
    std::vector<uint8_t> out(static_cast<size_t>(size));
    size_t d = 0, lastOff = 0;
    // Any core::Fault thrown while reading is caught below and reported as corrupt input.
    while (!c.empty()) {
      uint8_t tag = c.u8();
      size_t len, off;
      switch (tag & 3) {
        case 0: {
          len = tag >> 2;
          // Tag values 60..63 mean 1..4 little-endian bytes hold the length minus one.
          if (len >= 60) len = static_cast<size_t>(c.le(static_cast<unsigned>(len - 59)));
          len += 1;
          if (len > out.size() - d) return core::fail(corrupt());
          auto lit = c.bytes(len);
          std::memcpy(out.data() + d, lit.data(), len);
          d += len;
          continue;
        }
        case 1:
          len = 4 + ((tag >> 2) & 7);
          off = (static_cast<size_t>(tag & 0xE0) << 3) | c.u8();
          // Offset 0 repeats lastOff: codes 0..4 keep lengths 4..8, codes 5..7 read an extended
          // length.
          if (off == 0) {
            switch ((tag >> 2) & 7) {
              case 5: len = 8 + c.u8(); break;
              case 6: len = 260 + c.u16le(); break;
              case 7: len = 65540 + static_cast<size_t>(c.le(3)); break;
              default: break;
            }
            off = lastOff;
          }
          break;
        case 2:
          len = (tag >> 2) + 1;
          off = c.u16le();
          break;
        default:
          len = (tag >> 2) + 1;
          off = c.u32le();
          break;
      }
      // A repeat before any copy has lastOff 0 and fails here, as do offsets reaching before the
      // output's start and lengths past its end.
      if (off == 0 || off > d || len > out.size() - d) return core::fail(corrupt());
      lastOff = off;
      uint8_t* p = out.data() + d;
      // Overlapping copies go byte by byte so each byte sees those just written: off 1, len 5
      // repeats one byte five times.
      if (off >= len) {
        std::memcpy(p, p - off, len);
      } else {
        for (size_t i = 0; i < len; i++) p[i] = p[i - off];
      }
      d += len;
    }
    // The elements must fill exactly the declared size.
    if (d != out.size()) return core::fail(corrupt());
    return out;
  } catch (const core::Fault&) {
    return core::fail(corrupt());
  }
}

}  // namespace morwend::codecs::s2
