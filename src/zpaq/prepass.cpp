/*
 * Applies the forward transforms that run before modelling (the x86 address transform, LZ77
 * tokenising in a bit-packed and a byte-aligned form, block sorting) and builds the ZPAQL
 * post-processor source text that inverts each of them. lzEncode optionally runs e8e9 in place,
 * then finds matches with either a suffix array or a hashed table of earlier positions and hands
 * literals and matches to lzWriter, which appends tokens to the output vector. The program
 * builders are independent of each other: lzpreProgram reads the byte-aligned tokens, lazy2Program
 * the bit-packed ones, and bwtrleProgram the sorted form; with e8 set, each one buffers its output
 * and ends with restoreLoop.
 */
#include "zpaq/prepass.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bitcode/suffixarray.h"
#include "core/bigbuf.h"
#include "zpaq/error.h"
#include "zpaq/zpaql.h"

namespace morwend::zpaq {

int lg(uint32_t x) { return std::bit_width(x); }
int nbits(uint32_t x) { return std::popcount(x); }

void e8e9(std::vector<uint8_t>& buf) {
  // Backwards, so that the reader's forward restoring pass sees every operand exactly as
  // it was written, overlapping patterns included.
  for (int64_t i = static_cast<int64_t>(buf.size()) - 5; i >= 0; i--) {
    const auto k = static_cast<size_t>(i);
    // (x & 254) == 0xE8 accepts E8 and E9, and ((y + 1) & 254) == 0 accepts exactly FF (0x100) and
    // 00 (0x01). The fourth byte is never rewritten, so the reader's test on it gives the same
    // answer.
    if ((buf[k] & 254) == 0xE8 && ((buf[k + 4] + 1) & 254) == 0) {
      uint32_t x = buf[k + 1] | buf[k + 2] << 8 | buf[k + 3] << 16;
      // Only the low three bytes are stored back, so the sum wraps modulo 2^24; for example, an
      // operand of 0xFFFFFF at position 2 becomes 0x000001.
      x += static_cast<uint32_t>(i);
      buf[k + 1] = static_cast<uint8_t>(x);
      buf[k + 2] = static_cast<uint8_t>(x >> 8);
      buf[k + 3] = static_cast<uint8_t>(x >> 16);
    }
  }
}

// ---- post-processor programs ----

namespace {

// Undoes e8e9 over M[B..D) and outputs every byte; B ends at D.
constexpr const char* restoreLoop =
    "(undo the x86 address transform from b up to d and output every byte)\n"
    "a=b a<d if do\n"
    "  a+= 4 a<d if\n"
    "    a=*b a&= 254 a== 232 if\n"
    "      c=b c++ c++ c++ c++ a=*c a++ a&= 254 a== 0 if\n"
    "        (the operand follows, least significant byte first)\n"
    "        c-- a=*c a<<= 8 c-- a+=*c a<<= 8 c-- a+=*c a-=b\n"
    "        *c=a a>>= 8 c++ *c=a a>>= 8 c++ *c=a\n"
    "      endif\n"
    "    endif\n"
    "  endif\n"
    "  a=*b out b++ a=b a<d\n"
    "while endif\n";

std::string its(int64_t v) { return std::to_string(v); }

}  // namespace

// Keeps the last four input bytes in b, newest in the top byte, and counts them in c. The byte
// shifted out of b is parked at *b and output. When that byte is E8/E9 and the newest byte is
// 00/FF, the three operand bytes in b have the position subtracted. At end of input, the one to
// four bytes still held are output from the low end.
std::string e8e9Program() {
  return "pcomp e8e9 d ;\n"
         "a> 255 ifnot\n"
         "  *b=b a<<= 24 d=a a=b a>>= 8 a+=d b=a c++\n"
         "  a=c a> 4 if\n"
         "    a=*b out a&= 254 a== 232 if\n"
         "      a=b a>>= 24 a++ a&= 254 a== 0 if\n"
         "        a=b a-=c a+= 5 a<<= 8 a>>= 8 d=a\n"
         "        a=b a>>= 24 a<<= 24 a+=d b=a\n"
         "      endif\n"
         "    endif\n"
         "  endif\n"
         "else\n"
         "  a=c a> 4 if\n"
         "    c= 4\n"
         "  else\n"
         "    a= 4 a-=c a<<= 3 d=a a=b a>>=d b=a\n"
         "  endif\n"
         "  do a=c a> 0 if a=b out a>>= 8 b=a c-- endif while\n"
         "endif\n"
         "halt\n"
         "end\n";
}

// Reads byte tokens. A byte c below 64 is followed by c+1 literals (r1 counts them). Otherwise the
// match length is (c&63)+$3 and (c>>6)+1 big-endian offset bytes follow; they collect in r2 while
// d falls to 2, and then r1 bytes are copied from b-(offset+1).
std::string lzpreProgram(bool e8) {
  const std::string out = e8 ? "" : " out";
  std::string s = "pcomp lzpre c ;\n";
  s += "a> 255 ifl\n";
  // With e8, decoded bytes stay in M instead of being output, and at end of input restoreLoop
  // transforms and outputs M[0..b).
  if (e8) s += std::string("a=b d=a b=0\n") + restoreLoop;
  s += "  a=0 b=a c=a d=a r=a 1 r=a 2\n"
       "elsel\n"
       "  c=a a=d a== 0 if\n"
       "    a=c a> 63 if\n"
       "      a&= 63 a+= $3 r=a 1 a=c a>>= 6 a++ a++ d=a\n"
       "    else\n"
       "      a++ r=a 1 d=0 d++\n"
       "    endif\n"
       "    a=0 r=a 2\n"
       "  else a== 1 if\n"
       "    a=c *b=a b++" +
       out +
       "\n"
       "    a=r 1 a-- r=a 1 a== 0 if d=0 endif\n"
       "  else a> 2 if\n"
       "    a=r 2 a<<= 8 a+=c r=a 2 d--\n"
       "  else\n"
       "    a=r 2 a<<= 8 a+=c a++ c=a a=b a-=c c=a a=r 1 d=a\n"
       "    do a=*c *b=a c++ b++" +
       out +
       " d-- a=d a> 0 while\n"
       "  endif endif endif\n"
       "endif\n"
       "halt\n"
       "end\n";
  return s;
}

// The bits are LSB-first: each new byte is placed above the d bits still held in c. r1 is the
// state: 0 reads the 2-bit token type, 1 the match length, 5 the rb low offset bits, 2 the r3 high
// offset bits and the copy, 3 the literal count, and 4 the literals themselves. r4 is the output
// position.
std::string lazy2Program(int rb, bool e8) {
  const std::string out = e8 ? "" : " out";
  // Numbers above 255 are refused by the compiler, which is where an overlong rb ends.
  const std::string mask = its(rb < 32 ? (int64_t(1) << rb) - 1 : int64_t(1) << 32);
  std::string s = "pcomp lazy2 3 ;\n";
  s += "a> 255 ifl\n";
  if (e8) s += std::string("b=0 a=r 4 d=a\n") + restoreLoop;
  s += "  a=0 b=a c=a d=a r=a 1 r=a 2 r=a 3 r=a 4\n"
       "  halt\n"
       "endif\n"
       "a<<=d a+=c c=a a=d a+= 8 d=a\n"
       "a=r 1 a== 0 if\n"
       "  a= 1 r=a 2\n"
       "  a=c a&= 3 a== 0 if\n"
       "    a=c a>>= 2 c=a a=d a-= 2 d=a a= 3 r=a 1\n"
       "  else\n"
       "    a-- a<<= 3 b=a a=c a>>= 2 a&= 7 a+=b r=a 3\n"
       "    a=c a>>= 5 c=a a=d a-= 5 d=a a= 1 r=a 1\n"
       "  endif\n"
       "endif\n"
       "a=r 1 a== 1 if a=d a> 2 endif\n"
       "if do\n"
       "  a=c a&= 1 a== 1 if\n"
       "    a=c a>>= 1 a&= 1 b=a a=r 2 a+=a a+=b r=a 2\n"
       "    a=c a>>= 2 c=a a=d a-= 2 d=a\n"
       "  else\n"
       "    a=c a>>= 1 a&= 3 b=a a=r 2 a<<= 2 a+=b r=a 2\n"
       "    a=c a>>= 3 c=a a=d a-= 3 d=a a= " +
       its(rb > 0 ? 5 : 2) +
       " r=a 1\n"
       "  endif\n"
       "  a=r 1 a== 1 if a=d a> 2 endif\n"
       "while endif\n";
  if (rb > 0) {
    // This state exists only when rb > 0, matching the state 5 chosen after the length above.
    s += "  a=r 1 a== 5 if a=d a> " + its(rb - 1) + " if\n";
    s += "    a=c a&= " + mask + " r=a 5\n";
    s += "    a=c a>>= " + its(rb) + " c=a\n";
    s += "    a=d a-= " + its(rb) + " d=a\n";
    s += "    a= 2 r=a 1\n";
    s += "  endif endif\n";
  }
  s += "a=r 1 a== 2 if\n"
       "  a=r 3 b=a a=d a<b ifnot\n"
       "    a=c r=a 6 a=d r=a 7\n"
       "    a= 1 a<<=b d=a a-- a&=c a+=d\n";
  // Adds back the rb low bits and removes the 2^rb-1 bias the writer added. For off=1 and rb=2:
  // g=4 and lo=0, so a=1, then 1<<2 plus 0 minus 3 gives 1.
  if (rb > 0) s += "    a<<= " + its(rb) + " d=r 5 a+=d a-= " + mask + "\n";
  s += "    d=a a=r 4 a-=d c=a a=r 4 b=a a=r 2 d=a\n"
       "    do a=*c *b=a c++ b++" +
       out +
       " d-- a=d a> 0 while\n"
       "    a=b r=a 4 a=r 3 b=a a=r 6 a>>=b c=a a=r 7 a-=b d=a a=0 r=a 1\n"
       "  endif\n"
       "endif\n"
       "a=r 1 a== 3 if a=d a> 1 endif\n"
       "if do\n"
       "  a=c a&= 1 a== 1 if\n"
       "    a=c a>>= 1 a&= 1 b=a a=r 2 a+=a a+=b r=a 2\n"
       "    a=c a>>= 2 c=a a=d a-= 2 d=a\n"
       "  else\n"
       "    a=c a>>= 1 c=a a=d a-- d=a a= 4 r=a 1\n"
       "  endif\n"
       "  a=r 1 a== 3 if a=d a> 1 endif\n"
       "while endif\n"
       "a=r 1 a== 4 if a=d a> 7 if\n"
       "  a=r 4 b=a a=c *b=a" +
       out +
       " b++ a=b r=a 4\n"
       "  a=c a>>= 8 c=a a=d a-= 8 d=a\n"
       "  a=r 2 a-- r=a 2 a== 0 if r=a 1 endif\n"
       "endif endif\n"
       "halt\n"
       "end\n";
  return s;
}

// The elsel branch stores every input byte in M. At end of input, the last four bytes are read
// back as the row index (r1) and b is saved in r2. The bytes are then counted into H, the counts
// are turned into start positions by a running sum, and linkLoop gives each row its successor.
// Following the links from the index outputs the block.
std::string bwtrleProgram(bool small, bool e8) {
  // Links are built over the symbols below the index, then above it.
  constexpr const char* linkLoop = "a=b a<c if do a=*b a! d=a *d++ a=*d d=a d-- *d=b b++ a=b a<c while endif\n";
  std::string s = "pcomp bwtrle c ;\n";
  s += "a> 255 ifl\n"
       "  b-- a=*b b-- a<<= 8 a+=*b b-- a<<= 8 a+=*b b-- a<<= 8 a+=*b c=a r=a 1 a=b r=a 2\n"
       "  a=b a> 0 if do b-- a=*b a++ a&= 255 a! d=a *d++ a=b a> 0 while endif\n"
       "  d=0 d! a= 1 *d=a b=a\n"
       "  do d-- a=*d a+=b *d=a b=a a=d a! a< 255 while\n"
       "  b=0 ";
  s += linkLoop;
  s += "  b++ a=r 2 c=a ";
  s += linkLoop;
  // The symbol is packed into the low byte of its link, and the walk then outputs that byte while
  // following the upper bits.
  if (small) {
    s += "  b=0 a=b a<c if do d=b a=*d a<<= 8 a+=*b *d=a b++ a=b a<c while endif\n";
    s += std::string("  b=0 a=r 1 d=a a> 0 if do a=*d a>>= 8 d=a a=*d ") + (e8 ? "*b=a b++" : "out") +
         " a=d a> 0 while endif\n";
    if (e8) s += std::string("a=b d=a b=0\n") + restoreLoop;
  } else if (!e8) {
    s += "  a=r 1 d=a a> 0 if do a=*d d=a b=a a=*b out a=d a> 0 while endif\n";
  } else {
    // Without room to buffer, the e8e9 inverse is streamed here: r4 holds a four-byte window, c
    // counts bytes, and the oldest byte, r5, is output once four are held.
    s += "  c=0 a=r 1 d=a a> 0 ifl do\n"
         "    a=*d d=a b=a a=*b a<<= 24 b=a a=r 4 r=a 5 a>>= 8 a+=b r=a 4\n"
         "    a=c a> 3 if\n"
         "      a=r 5 a&= 254 a== 232 if\n"
         "        a=r 4 a>>= 24 a++ a&= 254 a== 0 if\n"
         "          a=r 4 a>>= 24 a<<= 24 b=a a=r 4 a-=c a+= 4 a<<= 8 a>>= 8 a+=b r=a 4\n"
         "        endif\n"
         "      endif\n"
         "      a=r 5 out\n"
         "    endif\n"
         "    c++ a=d a> 0\n"
         "  while endif\n"
         "  a=r 4 b=a\n"
         "  a=c a> 3 if a=b out endif a=b a>>= 8 b=a\n"
         "  a=c a> 2 if a=b out endif a=b a>>= 8 b=a\n"
         "  a=c a> 1 if a=b out endif a=b a>>= 8 b=a\n"
         "  a=c a> 0 if a=b out endif\n";
  }
  s += "elsel\n"
       "  *b=a b++\n"
       "endif\n"
       "halt\n"
       "end\n";
  return s;
}

// ---- lzEncode ----

namespace {

// Appends tokens to out. Level 1 packs bits LSB-first through put and needs flush at the end. Any
// other level writes whole bytes.
class lzWriter {
 public:
  lzWriter(std::vector<uint8_t>& out, int level, int minMatch, int rb)
      : out(out), level(level), minMatch(minMatch), rb(rb) {}

  // For level 1, the type is 2 bits of 0, and the count is coded as a (1, bit) pair for each bit
  // below its top bit, then a 0. For example, 5 (101) gives 1,0 1,1 0, followed by 8 bits per
  // byte. In the byte form, runs of at most 64 are written with a lead byte k-1, so 130 literals
  // give runs of 64, 64 and 2.
  void literals(const uint8_t* p, uint32_t lit) {
    if (lit == 0) return;
    if (level == 1) {
      put(0, 2);
      for (int b = lg(lit) - 2; b >= 0; b--) {
        put(1, 1);
        put((lit >> b) & 1, 1);
      }
      put(0, 1);
      for (uint32_t k = 0; k < lit; k++) put(p[k], 8);
      return;
    }
    while (lit > 0) {
      const uint32_t k = std::min<uint32_t>(lit, 64);
      out.push_back(static_cast<uint8_t>(k - 1));
      out.insert(out.end(), p, p + k);
      p += k;
      lit -= k;
    }
  }

  // Level 1 codes g = off + 2^rb - 1, whose top bit is implicit. lo = lg(g)-rb-1 is sent as the
  // type (lo>>3)+1 plus 3 bits of lo&7. The length is sent as (1, bit) pairs from bit lg(len)-2
  // down to bit 2, then 0, then its low 2 bits, which is why it must be at least 4. For example,
  // len 9 (1001) gives 1,0 0 01.
  void match(uint32_t len, uint32_t off) {
    if (level == 1) {
      const uint32_t g = off + (1u << rb) - 1;
      const int lo = lg(g) - rb - 1;
      put(static_cast<uint32_t>((lo >> 3) + 1), 2);
      put(static_cast<uint32_t>(lo & 7), 3);
      for (int b = lg(len) - 2; b >= 2; b--) {
        put(1, 1);
        put((len >> b) & 1, 1);
      }
      put(0, 1);
      put(len & 3, 2);
      put(g & ((1u << rb) - 1), rb);
      put((g >> rb) & ((1u << lo) - 1), lo);
      return;
    }
    const uint32_t o = off - 1;
    const auto mm = static_cast<uint32_t>(minMatch);
    while (len > 0) {
      // Each token holds len1-mm in 6 bits, so len1 lies in [mm, mm+63], and the split never
      // leaves a remainder below mm. For mm=4 and len=150, the pieces are 67, 67 and 16.
      const uint32_t len1 = len > 2 * mm + 63 ? mm + 63 : len > mm + 63 ? len - mm : len;
      int bytes;
      uint32_t code;
      // The offset is stored as off-1 in 2, 3 or 4 big-endian bytes. The top two bits of the lead
      // byte give the byte count minus one.
      if (o < 65536) {
        code = 64, bytes = 2;
      } else if (o < (1u << 24)) {
        code = 128, bytes = 3;
      } else {
        code = 192, bytes = 4;
      }
      out.push_back(static_cast<uint8_t>(code + len1 - mm));
      for (int k = bytes - 1; k >= 0; k--) out.push_back(static_cast<uint8_t>(o >> (8 * k)));
      len -= len1;
    }
  }

  // Pads the last partial byte with zero bits.
  void flush() {
    if (nbit > 0) out.push_back(static_cast<uint8_t>(bits));
    bits = 0;
    nbit = 0;
  }

 private:
  // Appends the low k bits of x above nbit pending bits. nbit stays below 8 between calls, so even
  // k=32 fits in the 64-bit buffer.
  void put(uint32_t x, int k) {
    bits |= uint64_t(x & ((uint64_t(1) << k) - 1)) << nbit;
    nbit += k;
    while (nbit >= 8) {
      out.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      nbit -= 8;
    }
  }

  std::vector<uint8_t>& out;
  int level, minMatch, rb;
  uint64_t bits = 0;
  int nbit = 0;
};

// Avoids the undefined 32-bit shift when bits is 32 or more.
uint32_t pow2mask(int bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

// How many equal bytes a[0..] and b[0..] start with, up to limit; eight at a time.
uint32_t matchLength(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t l = 0;
  // On little-endian hosts, the lowest set bit of x^y, divided by 8, is the index of the first
  // differing byte. Other hosts compare byte by byte.
  if constexpr (std::endian::native == std::endian::little) {
    for (; l + 8 <= limit; l += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + l, 8);
      std::memcpy(&y, b + l, 8);
      if (x != y) return l + static_cast<uint32_t>(std::countr_zero(x ^ y) >> 3);
    }
  }
  while (l < limit && a[l] == b[l]) l++;
  return l;
}

}  // namespace

// Reads args as follows: args[1]&3 is the level (3 means block sorting), args[2] and args[3] are
// the two minimum match lengths, args[4] gives the bucket width, args[5] the table bits, and
// args[6] the lookahead. args[5]-args[0] >= 21 selects the suffix-array finder.
std::vector<uint8_t> lzEncode(std::vector<uint8_t>& data, const std::array<int, 9>& args) {
  const int L = args[1] & 3;
  // The level-1 length code assumes a top bit at bit 2 or above, so a minimum of 4 is needed
  // there.
  if ((L == 1 && args[2] < 4) || (L == 2 && args[2] < 1)) fail("match length $3 too small");
  if (args[1] > 4) e8e9(data);
  const auto n = static_cast<uint32_t>(data.size());
  const uint8_t* in = data.data();
  const bool saMode = args[5] - args[0] >= 21;
  std::vector<int32_t> sa;
  if (saMode || L == 3) sa = bitcode::suffixArray(data);
  std::vector<uint8_t> out;
  core::reserveHuge(out, size_t(n) + n / 8 + 64);

  if (L == 3) {
    // Writes the last input byte first, or 255 for an empty block, which then encodes as 255 0 0 0
    // 0.
    out.push_back(n > 0 ? in[n - 1] : 255);
    uint32_t index = 0;
    for (uint32_t i = 1; i <= n; i++) {
      const auto p = static_cast<uint32_t>(sa[i - 1]);
      // The whole string has no preceding byte, so 255 takes its place, and its 1-based row
      // becomes the index, written little-endian after the bytes.
      if (p == 0) {
        out.push_back(255);
        index = i;
      } else {
        out.push_back(in[p - 1]);
      }
    }
    for (int k = 0; k < 4; k++) out.push_back(static_cast<uint8_t>(index >> (8 * k)));
    return out;
  }

  const int minMatch = args[2];
  const int minMatch2 = args[3];
  const auto lookahead = static_cast<uint32_t>(args[6]);
  const uint32_t bucket = pow2mask(args[4]);
  constexpr uint32_t maxMatch = 49152, maxLiteral = 4096;
  const int rb = args[0] > 4 ? args[0] - 4 : 0;
  // Tables beyond any address space. The suffix-array finder sizes nothing by $6 (level 4's
  // LZ form gives it 211 and more), so only the hash finder's table is held to it.
  if (args[0] > 15 || (!saMode && args[5] > 32)) throw std::bad_alloc();
  // Blocks of more than 2^32 bytes are refused for memory before this, so no check
  // width goes below zero.
  const int checkbits = std::max(saMode ? 17 + args[0] : 12 - args[0], 0);
  const uint32_t mask = pow2mask(checkbits);
  // Zero tables read and written at random positions: from 4 MiB they come in large pages,
  // a fault per 2 MiB and far fewer TLB misses than small pages give them.
  tableVec<uint32_t> ht(saMode ? 0 : size_t(1) << args[5]), isa(saMode ? size_t(1) << (17 + args[0]) : 0);
  const uint32_t htMask = saMode ? 0xFFFFFFFFu : pow2mask(args[5]);
  // Chosen so the first minMatch bytes are shifted out of the htMask bits. For args[5]=22 and
  // minMatch=4, the shift is 6, and 4×6 ≥ 22.
  const unsigned shift1 = static_cast<unsigned>(minMatch > 0 ? (args[5] - 1) / minMatch + 1 : 1) & 31;
  const unsigned shift2 = static_cast<unsigned>(minMatch2 > 0 ? (args[5] - 1) / minMatch2 + 1 : 0) & 31;
  // Table updates stop this far from the end, so in[i+3], in[i+minMatch] and
  // in[i+minMatch2+lookahead] stay in range.
  const uint32_t minMatchBoth = static_cast<uint32_t>(std::max(minMatch, minMatch2 + args[6]) + 4);
  lzWriter w(out, L, minMatch, rb);
  uint32_t h1 = 0, h2 = 0, lit = 0, i = 0;
  // How many equal bytes follow at p and at i, counting from l.
  auto extend = [&](uint32_t p, uint32_t l) {
    const uint32_t limit = std::min(n - i, maxMatch);
    return l < limit ? l + matchLength(in + p + l, in + i + l, limit - l) : l;
  };
  // The first hash's value ahead positions on: the hash covers its last minMatch bytes
  // only, so it is known early, and the table row it will read and write is fetched
  // ahead, while the positions before it are matched.
  constexpr uint32_t ahead = 16;
  uint32_t hAhead = 0;
  // Repeats the h1 update for a position ahead places on, so the table row that h1 will reach can
  // be prefetched.
  auto stepAhead = [&](uint32_t at) {
    if (uint64_t(at) + uint32_t(minMatch) < n)
      hAhead = (((hAhead * 5) << shift1) + (in[at + uint32_t(minMatch)] + 1u) * 123456791u) & htMask;
  };
  const bool fetchAhead = !saMode && (L == 1 || minMatch <= 64);
  if (fetchAhead)
    for (uint32_t k = 0; k < ahead; k++) stepAhead(k);

  while (i < n) {
    // With bscore at 0, a candidate is taken only if its score is positive.
    int blen = minMatch - 1;
    uint32_t bp = 0, blit = 0;
    int bscore = 0;
    if (saMode) {
      // Fetched ahead: the suffix array's row of a position a little further on, and the
      // data at its neighbours for a nearer one (whose row was fetched before), which the
      // search reads at random.
      if (uint64_t(i) + 16 < n) __builtin_prefetch(&sa[isa[(i + 16) & mask]]);
      if (uint64_t(i) + 8 < n) {
        const uint32_t q = isa[(i + 8) & mask];
        if (q > 0) __builtin_prefetch(in + sa[q - 1]);
        if (q + 1 < n) __builtin_prefetch(in + sa[q + 1]);
      }
      // If isa does not map i back to i, the window holds another range of positions, so it is
      // refilled by one full scan of sa for positions sharing i's high bits.
      if (static_cast<uint32_t>(sa[isa[i & mask]]) != i) {
        for (uint32_t j = 0; j < n; j++) {
          const auto s = static_cast<uint32_t>(sa[j]);
          if ((s ^ i) >> checkbits == 0) isa[s & mask] = j;
        }
      }
      // Candidates found at i+h are shifted back by h. l1 then counts how many of those h bytes do
      // not match, and that many bytes become literals before the match. Each step of deferral
      // scales the score by 5/8.
      for (uint32_t h = 0; h <= lookahead; h++) {
        const uint32_t q = isa[(i + h) & mask];
        if (static_cast<uint32_t>(sa[q]) != i + h) continue;
        for (int d = -1; d <= 1; d += 2) {
          for (uint32_t k = 1; k <= bucket; k++) {
            const int64_t idx = int64_t(q) + int64_t(d) * k;
            if (idx < 0 || idx >= int64_t(n)) break;
            const uint32_t p = static_cast<uint32_t>(sa[static_cast<size_t>(idx)]) - h;
            if (p < i) {
              uint32_t l = extend(p, h), l1 = h;
              while (l1 > 0 && in[p + l1 - 1] == in[i + l1 - 1]) l1--;
              int score = static_cast<int>(8 * (l - l1)) - lg(i - p) - 11;
              if (lit == 0 && l1 > 0) score -= 4;
              for (uint32_t a = 0; a < h; a++) score = score * 5 / 8;
              if (score > bscore) {
                blen = static_cast<int>(l);
                bp = p;
                blit = l1;
                bscore = score;
              }
              // Moving further from q in sa cannot lengthen the shared prefix, so the walk stops
              // once the length falls below the best or is short or long.
              if (static_cast<int>(l) < blen || static_cast<int>(l) < minMatch || l > 255) break;
            }
          }
        }
        if (bscore <= 0 || blen < minMatch) break;
      }
    } else if (L == 1 || minMatch <= 64) {
      // A candidate is skipped unless its check bits agree and it can beat the best.
      auto usable = [&](uint32_t e, uint32_t& p) {
        if (e == 0 || i + 3 >= n || (e & mask) != (in[i + 3] & mask)) return false;
        p = e >> checkbits;
        if (p >= i || i + static_cast<uint32_t>(blen) > n) return false;
        return blen <= 0 || in[p + blen - 1] == in[i + blen - 1];
      };
      if (minMatch2 > 0) {
        for (uint32_t k = 0; k <= bucket; k++) {
          uint32_t p;
          if (!usable(ht[(h2 ^ k) & htMask], p)) continue;
          // The second hash covers the bytes from lookahead on, so matching starts there, and the
          // unmatched leading bytes are found backwards as l1.
          uint32_t l = extend(p, lookahead);
          if (l >= static_cast<uint32_t>(minMatch2) + lookahead) {
            uint32_t l1 = lookahead;
            while (l1 > 0 && in[p + l1 - 1] == in[i + l1 - 1]) l1--;
            int score = static_cast<int>(8 * (l - l1)) - lg(i - p) - 11;
            if (lit == 0 && l1 > 0) score -= 8;
            if (score > bscore) {
              blen = static_cast<int>(l);
              bp = p;
              blit = l1;
              bscore = score;
            }
          }
          if (blen >= 128) break;
        }
      }
      // The first hash is tried only if the second found no match of minMatch2 or longer.
      if (minMatch2 == 0 || blen < minMatch2) {
        for (uint32_t k = 0; k <= bucket; k++) {
          uint32_t p;
          if (!usable(ht[(h1 ^ k) & htMask], p)) continue;
          uint32_t l = extend(p, 0);
          int score = static_cast<int>(8 * l) - lg(i - p) - 11;
          if (lit > 0) score -= 2;
          if (score > bscore) {
            blen = static_cast<int>(l);
            bp = p;
            blit = 0;
            bscore = score;
          }
          if (blen >= 128) break;
        }
      }
    }

    const uint32_t off = i - bp;
    int need = minMatch;
    // In the byte form, every offset byte beyond two costs one more byte of required length, so an
    // offset of 65536 with a length of 4 falls back to literals.
    if (L == 2) need += (off >= 65536) + (off >= (1u << 24));
    if (off > 0 && bscore > 0 && blen - static_cast<int>(blit) >= need) {
      lit += blit;
      // Flushes the pending literals together with the blit leading bytes at i. For lit=3 and
      // blit=2, this writes five bytes starting at i-3.
      w.literals(in + i + blit - lit, lit);
      lit = 0;
      w.match(static_cast<uint32_t>(blen) - blit, off);
    } else {
      // No match: one byte becomes a literal and one position is advanced.
      blen = 1;
      lit++;
    }
    if (saMode) {
      i += static_cast<uint32_t>(blen);
    } else {
      // The hash finder inserts every position it steps over, including those inside a match.
      for (int k = 0; k < blen; k++) {
        if (i + minMatchBoth < n) {
          const uint32_t slot = ((i * 1234547u) >> 19) & bucket;
          const uint32_t entry = (i << (checkbits & 31)) | (in[i + 3] & mask);
          if (minMatch2 > 0) {
            ht[(h2 ^ slot) & htMask] = entry;
            h2 = (((h2 * 9) << shift2) + (in[i + minMatch2 + lookahead] + 1u) * 23456789u) & htMask;
          }
          ht[(h1 ^ slot) & htMask] = entry;
          h1 = (((h1 * 5) << shift1) + (in[i + minMatch] + 1u) * 123456791u) & htMask;
        }
        if (fetchAhead) {
          stepAhead(i + ahead);
          __builtin_prefetch(&ht[hAhead], 1);
        }
        i++;
      }
    }
    // Caps the pending literal run at 4096 bytes.
    if (lit >= maxLiteral) {
      w.literals(in + i - lit, lit);
      lit = 0;
    }
  }
  w.literals(in + n - lit, lit);
  // Only level 1 has bits left pending.
  if (L == 1) w.flush();
  return out;
}

}  // namespace morwend::zpaq
