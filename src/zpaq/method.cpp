/*
 * Turns a method string into a ZPAQ configuration and writes one checked block. ExpandMethod maps
 * a level digit, the block size and the method's extra numbers to an explicit method, adding
 * period contexts found in the data at the top levels. makeConfig parses an explicit method's
 * numbers and component letters into component lines, context-hashing hcomp code and a
 * post-processor program. CompressBlock chains the two, applies the matching pre-pass, codes the
 * data as one segment and compares the replayed post-processor's SHA-1 with the input's.
 */
#include "zpaq/method.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "zpaq/compressor.h"
#include "zpaq/error.h"
#include "zpaq/hash.h"
#include "zpaq/prepass.h"
#include "zpaq/zpaql.h"

namespace morwend::zpaq {

namespace {

std::string its(int64_t v) { return std::to_string(v); }
bool isdigit(char c) { return c >= '0' && c <= '9'; }
bool isSep(char c) { return c == ',' || c == '.'; }
// Decimal numbers in methods saturate (below 10^8, so that the sizes computed from them
// stay in range) rather than overflow; no use needs them this big.
void addDigit(int& v, char c) { v = v >= 10000000 ? v : v * 10 + (c - '0'); }

// The period search of the strongest level: up to two byte-distance periods that
// dominate the data, each adding a context of its own.
std::string periodContexts(std::span<const uint8_t> data) {
  // r[k] counts bytes equal to the byte exactly k positions earlier, for k from 1 to 4095; last
  // holds each byte value's newest index.
  std::vector<int64_t> r(4096, 0);
  uint32_t last[256] = {};
  for (size_t i = 0; i < data.size(); i++) {
    const uint64_t k = i - last[data[i]];
    if (k >= 1 && k <= 4095) r[k]++;
    last[data[i]] = static_cast<uint32_t>(i);
  }
  // m is the pool the scores are measured against: all bytes except repeats at distances 1 to 3.
  int64_t m = static_cast<int64_t>(data.size()) - r[1] - r[2] - r[3];
  std::string s;
  for (int pass = 0; pass < 2; pass++) {
    int period = 0;
    double score = 0;
    int64_t t = 0;
    // Scores each distance from 5 up as its count over what is left of the pool plus 256, stopping
    // once the counts passed reach m. Example: 3000 records of 20 distinct bytes give r[20] =
    // 59980 and m = 59997; at j = 20 t is 15, so the score is 59980 / 60238, about 0.996, and 20
    // is chosen.
    for (int j = 5; j < 4096 && t < m; j++) {
      const double sc = double(r[size_t(j)]) / double(m + 256 - t);
      if (sc > score) {
        score = sc;
        period = j;
      }
      t += r[size_t(j)];
    }
    // A period is kept only if its score is above 0.1; in the example the second pass, with m down
    // to 17, scores near 0.004 and stops.
    if (period < 5 || !(score > 0.1)) break;
    // 999 + period makes makeConfig move the history pointer, which starts at the newest byte, by
    // period - 1 before hashing the byte there, i.e. the byte one period back.
    s += "c0,0," + its(999 + period) + ",255i1";
    // The short form hashes the position modulo the period, which makeConfig builds only for
    // values from 2 to 255.
    if (period <= 255) s += "c0," + its(period) + "i1";
    // Removing the chosen count from both the pool and the table lets the second pass find a
    // different period.
    m -= r[size_t(period)];
    r[size_t(period)] = 0;
  }
  return s;
}

}  // namespace

std::string ExpandMethod(std::string_view method, std::span<const uint8_t> data) {
  // Explicit methods start with a letter, so they and the empty method come back as given.
  if (method.empty() || !isdigit(method[0])) return std::string(method);
  const int level = method[0] - '0';
  const uint64_t n = data.size();
  // B grows with the block size. Example: 3,000,000 bytes plus 4095 needs 22 bits, so B = 2; empty
  // data gives bit_width(4095) = 12 and B = 0.
  const int B = std::max(static_cast<int>(std::bit_width(n + 4095)) - 20, 0);
  int field[4] = {};
  int seps = 0;
  // field[0] takes the digits right after the level, field[1] and field[2] the next separated
  // numbers; other characters are ignored.
  for (size_t p = 1; p < method.size() && seps < 4; p++) {
    if (isdigit(method[p])) {
      addDigit(field[seps], method[p]);
    } else if (isSep(method[p])) {
      seps++;
    }
  }
  // Example: "1,40,2" gives T = 4 * 40 + 2 = 162; a bare digit gives 512.
  const int64_t T = seps == 0 ? 512 : 4 * int64_t(field[1]) + field[2];
  // Bit 1 of T adds 4 to the type number, and makeConfig treats types 4 to 7 as carrying the E8/E9
  // transform; "4,8,2" thus expands to type 6.
  const int E = (T & 2) ? 4 : 0;
  const std::string X = std::string("x") + its(B);
  const std::string HT = std::string(",") + its(19 + B + (B <= 6 ? 1 : 0));
  const std::string SA = std::string(",") + its(21 + B);
  // The common prefix of the LZ-type choices: type 1, or 5 with E.
  const std::string lz = X + "," + its(1 + E) + ",";
  switch (level) {
    // The leading '0' is what makeConfig takes for a block with no components; B follows it as
    // args[0], so B = 1 gives "01,0".
    case 0: return "0" + its(B) + ",0";
    case 1:
      // Within each level, smaller T picks cheaper methods, down to "xB,0", which has no
      // components and no pre-pass.
      if (T < 40) return X + ",0";
      if (T < 80) return lz + "4,0,1,15";
      if (T < 128) return lz + "4,0,2,16";
      if (T < 256) return lz + "4,0,2" + HT;
      if (T <= 959) return lz + "5,0,3" + HT;
      return lz + "6,0,3" + HT;
    case 2:
      if (T < 32) return X + ",0";
      if (T < 64) return lz + "4,0,3" + HT;
      return lz + "4,0,7" + SA + ",1";
    case 3:
      if (T < 20) return X + ",0";
      if (T < 48) return lz + "4,0,3" + HT;
      // Types 3 and 7 have low bits 3, which makeConfig pairs with bwtrleProgram.
      if (T >= 640 || (T & 1)) return X + "," + its(3 + E) + "ci1";
      return X + "," + its(2 + E) + ",12,0,7" + SA + ",1c0,0,511i2";
    case 4:
      if (T < 12) return X + ",0";
      if (T < 24) return lz + "4,0,3" + HT;
      // No comma before "1c0,0,511": the suffix-array argument absorbs the 1, which
      // changes nothing that is stored.
      if (T < 48) return X + "," + its(2 + E) + ",5,0,7" + SA + "1c0,0,511";
      if (T <= 899) return X + "," + its(E) + "ci1,1,1,1,2a" + ((T & 1) ? "w" : "") + "m";
      return X + "," + its(3 + E) + "ci1";
    default: {
      std::string s = X + "," + its(E);
      s += (T & 1) ? "w2c0,1010,255i1" : "w1i1";
      s += "c256ci1,1,1,1,1,1,2a";
      // Only this default branch reads the data's byte contents.
      s += periodContexts(data);
      s += "c0,2,0,255i1c0,3,0,0,255i1c0,4,0,0,0,255i1mm16ts19t0";
      return s;
    }
  }
}

// args are reset, then each number after the first character goes to the slot counted by the
// separators seen; the ninth separator ends parsing with p just past it.
std::string makeConfig(std::string_view method, std::array<int, 9>& args) {
  args.fill(0);
  size_t p = 1;
  for (int i = 0; p < method.size() && (isdigit(method[p]) || isSep(method[p])); p++) {
    if (isdigit(method[p])) {
      addDigit(args[size_t(i)], method[p]);
    } else if (++i >= 9) {
      p++;
      break;
    }
  }
  // args are filled even here, as CompressBlock reads args[0] for the size limit.
  if (!method.empty() && method[0] == '0') return "comp 0 0 0 0 0 hcomp end\n";

  // The low two bits of the type choose the post-processor: 0 an empty one or e8e9Program, 1
  // lazy2Program, 2 lzpreProgram, 3 bwtrleProgram.
  const int level = args[1] & 3;
  // Only types 4 to 7 add E8/E9; type 9 still has level 1 but no transform.
  const bool e8 = args[1] >= 4 && args[1] <= 7;
  std::string hdr, pcomp;
  switch (level) {
    case 0:
      // "$1+20" is resolved by the compiler from args[0], whose saturated overflow is what it
      // reports as too high.
      hdr = "comp 9 16 0 0 ";
      pcomp = e8 ? e8e9Program() : "end\n";
      break;
    case 1:
      hdr = "comp 9 16 0 $1+20 ";
      // lazy2Program gets args[0] - 4 when args[0] is above 4, otherwise 0.
      pcomp = lazy2Program(args[0] > 4 ? args[0] - 4 : 0, e8);
      break;
    case 2:
      hdr = "comp 9 16 0 $1+20 ";
      pcomp = lzpreProgram(e8);
      break;
    default:
      hdr = "comp 9 16 $1+20 $1+20 ";
      pcomp = bwtrleProgram(args[0] <= 4, e8);
      break;
  }

  // History code run for every byte: c steps down and stores the byte, so the newest byte is at *c
  // and older ones at c+1, c+2 and so on, while H[255 + byte] records c, the place that value last
  // appeared.
  std::string comp, hcomp = "hcomp\nc-- *c=a a+= 255 d=a *d=c\n";
  if (level == 2) {
    // The parse of the byte-aligned tokens starts after the post-processor, which the
    // coded stream carries first: a flag, two length bytes and the program.
    // Machines kept per thread, as a fresh pair's header buffers would be allocated and
    // handed back to the system for every configuration made.
    thread_local zpaql hz, pz;
    compile("comp 0 0 0 0 0 hcomp pcomp " + pcomp, args, hz, pz);
    // S is the header's byte count: the program length plus three.
    const int S = 3 + pz.hend - pz.hbegin;
    // r1 counts down the bytes of the current item, starting at S for the header; when it reaches
    // 1 the newest byte is kept in r2 and sets the next count, (byte >> 6) + 2 above 63 and byte +
    // 2 otherwise.
    hcomp += "  a=r 1 a== 0 if\n    a= " + its(S) +
             "\n  else a== 1 if\n    a=*c r=a 2\n    a> 63 if a>>= 6 a++ a++\n    else a++ a++ endif\n  else\n    a--\n"
             "  endif endif\n  r=a 1\n";
  }

  // membits, the block's size in bits, caps every context table size below.
  const int membits = args[0] + 20;
  int ncomp = 0, sb = 5;
  // Each component is a letter with optional numbers; letters the switch does not know are
  // skipped.
  while (p < method.size() && ncomp <= 253) {
    std::vector<int> v{static_cast<unsigned char>(method[p++])};
    if (p < method.size() && isdigit(method[p])) {
      v.push_back(0);
      for (; p < method.size() && (isdigit(method[p]) || isSep(method[p])); p++) {
        if (isdigit(method[p])) {
          addDigit(v.back(), method[p]);
        } else {
          v.push_back(0);
        }
      }
    }
    // Fills only numbers the method left out, from position 1 on.
    auto defaults = [&](std::initializer_list<int> d) {
      size_t k = 1;
      for (int x : d) {
        if (v.size() <= k) v.push_back(x);
        k++;
      }
    };
    switch (v[0]) {
      case 'c': {
        defaults({0, 0});
        // sb estimates the context's table bits: 11 + lg(v[2]) for v[2] below 256 else 17, plus
        // three quarters of nbits for each later value below 512, capped at membits.
        sb = v[2] < 256 ? 11 + lg(uint32_t(v[2])) : 17;
        for (size_t i = 3; i < v.size(); i++) {
          if (v[i] < 512) sb += nbits(uint32_t(v[i])) * 3 / 4;
        }
        sb = std::min(sb, membits);
        // A v[1] that is a multiple of 1000, 0 included, gives an icm, otherwise a cm with limit
        // v[1] % 1000 - 1; v[1] / 1000 shrinks either table. Example "c0,1010,255": a cm of sb - 3
        // bits with limit 9.
        if (v[1] % 1000 == 0) {
          comp += its(ncomp) + " icm " + its(sb - 6 - v[1] / 1000) + "\n";
        } else {
          comp += its(ncomp) + " cm " + its(sb - 2 - v[1] / 1000) + " " + its(v[1] % 1000 - 1) + "\n";
        }
        hcomp += "d= " + its(ncomp) + " *d=0\n";
        // A power of two can be masked: v[2] = 16 gives "a&= 15", while 20 gives "a%= 20".
        if (v[2] >= 2 && v[2] <= 255) {
          if (lg(uint32_t(v[2])) != lg(uint32_t(v[2] - 1))) {
            hcomp += "a=c a&= " + its(v[2] - 1) + " hashd\n";
          } else {
            hcomp += "a=c a%= " + its(v[2]) + " hashd\n";
          }
        } else if (v[2] >= 1000 && v[2] <= 1255) {
          hcomp +=
              "a= 255 a+= " + its(v[2] - 1000) + " d=a a=*d a-=c a> 255 if a= 255 endif d= " + its(ncomp) + " hashd\n";
        }
        // Later values walk b from the newest byte. Example "c0,3,0,0,255": each 0 hashes nothing
        // and steps b, so 255 hashes the byte at c+2, the third newest.
        for (size_t i = 3; i < v.size(); i++) {
          if (i == 3) hcomp += "b=c ";
          const int x = v[i];
          if (x == 255) {
            hcomp += "a=*b hashd\n";
          } else if (x > 0 && x < 255) {
            hcomp += "a=*b a&= " + its(x) + " hashd\n";
          } else if (x >= 256 && x < 512) {
            hcomp += "a=r 1 a> 1 if\n  a=r 2 a< 64 if\n    a=*b ";
            if (x < 511) hcomp += "a&= " + its(x - 256);
            hcomp += " hashd\n  else\n    a>>= 6 hashd a=r 1 hashd\n  endif\nelse\n  a= 255 hashd a=r 2 hashd\nendif\n";
          } else if (x >= 1256) {
            // Offsets of 256 and more are assembled from two byte-sized immediates, high then low.
            hcomp += "a= " + its(((x - 1000) >> 8) & 255) + " a<<= 8 a+= " + its((x - 1000) & 255) + " a+=b b=a\n";
          } else if (x > 1000) {
            hcomp += "a= " + its(x - 1000) + " a+=b b=a\n";
          }
          // Only values below 512 step to an older byte; jumps above 1000 have already moved b.
          if (x < 512 && i + 1 < v.size()) hcomp += "b++ ";
        }
        ncomp++;
        break;
      }
      case 'm':
      case 't':
      case 's': {
        // m and s need one earlier component, t two, or the letter is ignored.
        if (ncomp <= (v[0] == 't' ? 1 : 0)) break;
        defaults({8, v[0] == 's' ? 32 : 24, 255});
        if (v[0] == 'm') {
          // m mixes every component so far, t the two before it, s refines the one before it.
          comp += its(ncomp) + " mix " + its(v[1]) + " 0 " + its(ncomp) + " " + its(v[2]) + " 255\n";
        } else if (v[0] == 't') {
          comp += its(ncomp) + " mix2 " + its(v[1]) + " " + its(ncomp - 1) + " " + its(ncomp - 2) + " " + its(v[2]) +
                  " 255\n";
        } else {
          comp += its(ncomp) + " sse " + its(v[1]) + " " + its(ncomp - 1) + " " + its(v[2]) + " " + its(v[3]) + "\n";
        }
        sb = 5 + v[1] * 3 / 4;
        // Above 255 the component line itself is refused by the compiler; the selector
        // code (a line per 8 bits) is not built for it.
        if (v[1] > 8 && v[1] <= 255) {
          // Builds a selector from the newest bytes' top v[1] bits. Example v[1] = 12: the loop is
          // skipped, the newest byte is shifted right by 4, then left by 8, giving its top four
          // bits above eight zero bits; 8 bits or fewer add no code.
          hcomp += "d= " + its(ncomp) + " *d=0 b=c a=0\n";
          int bits = v[1];
          for (; bits >= 16; bits -= 8) {
            hcomp += "a<<= 8 a+=*b";
            if (bits > 16) hcomp += " b++";
            hcomp += "\n";
          }
          if (bits > 8) hcomp += "a<<= 8 a+=*b a>>= " + its(16 - bits) + "\n";
          hcomp += "a<<= 8 *d=a\n";
        }
        ncomp++;
        break;
      }
      case 'i': {
        if (ncomp == 0) break;
        // Each number after i adds an isse chained to the component before it; starting from the
        // previous slot's hash, every "hash" folds in one more byte, v[k] % 10 bytes in all.
        hcomp += "d= " + its(ncomp - 1) + " b=c a=*d d++\n";
        for (size_t k = 1; k < v.size() && ncomp < 254; k++) {
          const bool lastNum = k + 1 == v.size();
          for (int j = 0; j < v[k] % 10; j++) {
            hcomp += "hash ";
            if (!(lastNum && j + 1 == v[k] % 10)) hcomp += "b++ ";
            sb += 6;
          }
          hcomp += "*d=a";
          if (!lastNum) hcomp += " d++";
          hcomp += "\n";
          sb = std::min(sb, membits);
          // v[k] / 10 shrinks the table; sb grows 6 bits per folded byte, capped at membits.
          comp += its(ncomp) + " isse " + its(sb - 6 - v[k] / 10) + " " + its(ncomp - 1) + "\n";
          ncomp++;
        }
        break;
      }
      case 'a': {
        defaults({24, 0, 0});
        // Index bits are membits - v[3] - 2, buffer bits membits - v[2]; the hcomp keeps a rolling
        // hash H * v[1] + byte + 1.
        comp += its(ncomp) + " match " + its(membits - v[3] - 2) + " " + its(membits - v[2]) + "\n";
        hcomp += "d= " + its(ncomp) + " a=*d a*= " + its(v[1]) + " a+=*c a++ *d=a\n";
        sb = 5 + (membits - v[2]) * 3 / 4;
        ncomp++;
        break;
      }
      case 'w': {
        defaults({1, 65, 26, 223, 20, 0});
        const int bits = membits - 6 - v[6];
        comp += its(ncomp) + " icm " + its(bits) + "\n";
        for (int j = 1; j < v[1]; j++) comp += its(ncomp + j) + " isse " + its(bits) + " " + its(ncomp + j - 1) + "\n";
        // A byte passes when (byte & v[4]) - v[2], taken mod 256, is below v[3]; passing bytes
        // extend v[1] rolling hashes with multiplier v[5].
        hcomp += "a=*c a&= " + its(v[4]) + " a-= " + its(v[2]) + " a&= 255 a< " + its(v[3]) + " if\n";
        for (int j = 0; j < v[1]; j++) {
          hcomp += j == 0 ? "  d= " + its(ncomp) : std::string("  d++");
          hcomp += " a=*d a*= " + its(v[5]) + " a+=*c a++ *d=a\n";
        }
        hcomp += "else\n";
        // Any other byte shifts each hash one component up, highest first so none is overwritten
        // before it is copied, and clears the first.
        for (int j = v[1] - 1; j >= 1; j--) hcomp += "  d= " + its(ncomp + j - 1) + " a=*d d++ *d=a\n";
        hcomp += "  d= " + its(ncomp) + " *d=0\nendif\n";
        ncomp += v[1];
        sb = membits - v[6];
        break;
      }
      default: break;
    }
  }
  return hdr + its(ncomp) + "\n" + comp + hcomp + "halt\n" + pcomp;
}

core::Result<std::vector<uint8_t>> CompressBlock(std::vector<uint8_t>& data, std::string_view method,
                                                 std::string_view name, std::string_view comment,
                                                 std::stop_token cancel) {
  std::vector<uint8_t> block;
  // Config compiler errors and failures thrown below all come back as returned errors.
  auto err = catchErr([&] {
    const std::string expanded = ExpandMethod(method, data);
    std::array<int, 9> args{};
    const std::string config = makeConfig(expanded, args);
    // Example: args[0] = 0 allows at most 1,048,576 - 4096 = 1,044,480 bytes.
    if (double(data.size()) > std::ldexp(1.0, 20 + args[0]) - 4096) fail("block too big for method");
    compressor c(cancel);
    c.writeTag();
    c.startBlock(config, args);
    // Never write a block the reader would refuse; nothing is allocated or coded yet.
    if (c.memory() > memoryCap) fail("block needs too much memory");
    c.setVerify();
    // Taken before the type 4 pre-pass below rewrites data in place; the check at the end compares
    // against this.
    const auto digest = sha1Of(data);
    // The stored comment is the decimal input size, then a space and the caller's comment when
    // there is one; empty input gives "0".
    std::string cmt = std::to_string(data.size());
    if (!comment.empty()) cmt.append(" ").append(comment);
    c.startSegment(name, cmt);
    std::vector<uint8_t> coded;
    const std::vector<uint8_t>* src = &data;
    // Types 1 to 3 and 5 to 7 code lzEncode's output from a separate buffer, type 4 codes data
    // after e8e9 in place, and any other type codes data unchanged.
    switch (args[1]) {
      case 1:
      case 2:
      case 3:
      case 5:
      case 6:
      case 7:
        coded = lzEncode(data, args);
        src = &coded;
        break;
      case 4: e8e9(data); break;
      default: break;
    }
    // Room for what a block without a model stores (a length field per 64 KiB) and what
    // models usually leave, in large pages; only what is written is ever touched.
    core::reserveHuge(c.out, c.out.size() + src->size() + src->size() / 1024 + 4096);
    c.compress(*src);
    c.endSegment(&digest);
    c.endBlock();
    // A replay that does not reproduce the input's SHA-1 fails the whole call, naming the expanded
    // method; block is set only on success.
    if (c.verifyDigest() != digest) fail("internal error: postprocessor check failed for method " + expanded);
    block = std::move(c.out);
  });
  if (err) return core::fail(err);
  return block;
}

}  // namespace morwend::zpaq
