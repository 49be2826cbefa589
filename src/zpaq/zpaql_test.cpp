// The compiler's edge cases and the interpreter's arithmetic, limits and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/errors.h"
#include "core/io.h"
#include "zpaq/error.h"
#include "zpaq/zpaql.h"

namespace morwend::zpaq {
namespace {

std::string compileErr(const std::string& src, std::array<int, 9> args = {}) {
  zpaql hz, pz;
  return catchErr([&] { compile(src, args, hz, pz); }).message();
}

std::vector<uint8_t> code(const zpaql& z) { return {z.header.begin() + z.hbegin, z.header.begin() + z.hend}; }

TEST(ZpaqCompile, ErrorTexts) {
  struct Case {
    std::string src, want;
  } cases[] = {
      {"comp 0 0 0 0 1 0 cm 4 4 hcomp", "zpaq: unexpected end of config"},
      {"comp 0 0 0 0 2 0 cm 4 4 2 cm 4 4 hcomp halt end", "zpaq: config at \"2\": number too high"},
      {"comp 0 0 0 0 1 0 bogus 4 hcomp halt end", "zpaq: config at \"bogus\": unexpected"},
      {"comp 0 0 0 0 0 hcomp a= x halt end", "zpaq: config at \"x\": expected a number"},
      {"comp 0 0 0 0 0 hcomp a= 256 halt end", "zpaq: config at \"256\": number too high"},
      {"comp 0 0 0 0 0 hcomp jmp -129 halt end", "zpaq: config at \"-129\": number too low"},
      {"Comp 0 0 0 0 0 hcompx halt end", "zpaq: config at \"hcompx\": expected hcomp"},
      {"comp 0 0 0 0 0 hcomp endif halt end", "zpaq: unmatched IF or DO"},
      {"comp 0 0 0 0 0 hcomp while halt end", "zpaq: unmatched IF or DO"},
      {"comp 0 0 0 0 0 hcomp " + std::string("if ") +
           [] {
             std::string s;
             for (int i = 0; i < 64; i++) s += "a= 1 ";  // 128 bytes
             return s;
           }() +
           "endif halt end",
       "zpaq: IF too big, try IFL, IFNOTL, ELSEL"},
      {"comp 0 0 0 0 0 hcomp if " + std::string(200, ' ') +
           [] {
             std::string s;
             for (int i = 0; i < 64; i++) s += "a++ a++ ";
             return s;
           }() +
           "else halt endif halt end",
       "zpaq: IF too big, try IFL, IFNOTL"},
      {"comp 0 0 0 0 0 hcomp halt post 1 end", "zpaq: config at \"1\": number too high"},
      {"comp 0 0 0 0 0 hcomp halt pcomp x ; halt post", "zpaq: expected END"},
  };
  for (const auto& c : cases) EXPECT_EQ(compileErr(c.src), c.want) << c.src;

  std::string big = "comp 0 0 0 0 0 hcomp ";
  for (int i = 0; i < 70000; i++) big += "a++ ";
  EXPECT_EQ(compileErr(big + "halt end"), "zpaq: program too big");
}

TEST(ZpaqCompile, TokensNumbersAndCase) {
  zpaql lo, lp, up, upz;
  const std::string src = "comp 1 2 0 0 1 0 icm 5 hcomp (a (nested) comment) c++ *c=a b=c a= 0 hash(x) *d=a halt end";
  std::string upper = src;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  compile(src, {}, lo, lp);
  compile(upper, {}, up, upz);
  EXPECT_EQ(code(lo), code(up));
  EXPECT_EQ(std::vector<uint8_t>(lo.header.begin(), lo.header.begin() + lo.cend),
            std::vector<uint8_t>(up.header.begin(), up.header.begin() + up.cend));
  // "hash(x)" is the token "hash" followed by a comment.
  EXPECT_EQ(code(lo), (std::vector<uint8_t>{17, 5 * 8 + 64, 74, 71, 0, 59, 6 * 8 + 64, 56, 0}));

  zpaql hz, pz;
  std::array<int, 9> args{};
  args[1] = 3;
  compile("comp $2+5 $2 $2+ 12abc - hcomp halt end", args, hz, pz);
  EXPECT_EQ((std::vector<int>{hz.header[2], hz.header[3], hz.header[4], hz.header[5], hz.header[6]}),
            (std::vector<int>{8, 3, 3, 12, 0}));
  EXPECT_EQ(pz.hend, 0);
  EXPECT_EQ(hz.header[0] + 256 * hz.header[1], hz.cend - 2 + hz.hend - hz.hbegin);
}

TEST(ZpaqCompile, LongJumpsAndPostProcessor) {
  std::string body;
  for (int i = 0; i < 64; i++) body += "a= 1 ";  // 128 bytes
  zpaql hz, pz;
  compile("comp 0 0 0 0 0 hcomp ifl " + body + "endif halt end", {}, hz, pz);
  auto c = code(hz);
  ASSERT_GE(c.size(), 5u);
  EXPECT_EQ((std::vector<uint8_t>(c.begin(), c.begin() + 3)), (std::vector<uint8_t>{39, 3, 255}));
  EXPECT_EQ(c[3] + 256 * c[4], 5 + 128);  // just past the body

  // A DO loop whose body is too long for a short jump: JF 3 LJ back to its start.
  compile("comp 0 0 0 0 0 hcomp a++ do " + body + "while halt end", {}, hz, pz);
  c = code(hz);
  const size_t w = 1 + 128;
  EXPECT_EQ((std::vector<uint8_t>(c.begin() + w, c.begin() + w + 5)), (std::vector<uint8_t>{47, 3, 255, 1, 0}));

  compile("comp 0 0 0 0 0 hcomp halt pcomp some command ; a++ out halt end", {}, hz, pz);
  EXPECT_EQ(code(pz), (std::vector<uint8_t>{1, 57, 56, 0}));
  EXPECT_EQ(pz.hbegin, 136);
  EXPECT_EQ(pz.cend, 8);
}

// Runs an HCOMP once after compiling it.
zpaql machine(const std::string& prog, int hh = 2, int hm = 2) {
  zpaql z, pz;
  compile("comp " + std::to_string(hh) + " " + std::to_string(hm) + " 0 0 0 hcomp " + prog + " end", {}, z, pz);
  z.inith();
  return z;
}

TEST(ZpaqRun, Arithmetic) {
  struct Case {
    std::string prog;
    uint32_t input, a;
    bool f;
  } cases[] = {
      {"b=0 a/=b halt", 7, 0, false},                                   // division by zero gives 0
      {"b=0 a%=b halt", 7, 0, false},                                   // and so does the remainder
      {"a<<= 33 halt", 1, 2, false},                                    // shifts take the count modulo 32
      {"a>>= 36 halt", 0x80, 0x08, false},                              //
      {"a-- a> 5 halt", 0, 0xFFFFFFFF, true},                           // unsigned wrap and compare
      {"a*= 255 a*= 255 a*= 255 a*= 255 halt", 255, 167118079, false},  // 255^5 modulo 2^32
      {"b= 5 *b= 9 a=*b a&~= 8 halt", 0, 1, false},                     // M is addressed modulo its size
      {"r=a 7 a= 0 a=r 7 a== 42 halt", 42, 42, true},
      {"a= 2 hash halt", 0, (2 + 0 + 512) * 773u, false},
  };
  for (const auto& c : cases) {
    auto z = machine(c.prog);
    auto err = catchErr([&] { z.run(c.input); });
    EXPECT_FALSE(err) << c.prog << ": " << err.message();
    EXPECT_EQ(z.a, c.a) << c.prog;
    EXPECT_EQ(z.f, c.f) << c.prog;
  }
  // B = 5 wraps to M[1] with 2^2 bytes of M.
  auto z = machine("b= 5 *b= 9 halt");
  z.run(0);
  EXPECT_EQ(z.m[1], 9);
}

// Tables past the mapping threshold come zeroed from the system at any size, keep their
// contents when copied or grown, and a fresh one after a freed, written one is zero again.
TEST(ZpaqRun, LargeZeroedTablesAreZeroAndKeepTheirContents) {
  for (size_t n : {kZeroedMapMin - 1, kZeroedMapMin, kZeroedMapMin + 4093, size_t(9) << 20}) {
    SCOPED_TRACE(n);
    {
      tableVec<uint8_t> v(n);
      ASSERT_EQ(v.front(), 0);
      ASSERT_EQ(v.back(), 0);
      ASSERT_EQ(v[n / 2], 0);
      std::fill(v.begin(), v.end(), uint8_t(0xA5));
      tableVec<uint8_t> copy = v;
      EXPECT_EQ(copy.back(), 0xA5);
      v.resize(n + (size_t(3) << 20));
      EXPECT_EQ(v[n - 1], 0xA5);
      EXPECT_EQ(v.back(), 0);
    }
    tableVec<uint32_t> w(n / 4 + 1);
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](uint32_t x) { return x == 0; }));
  }
}

// Every opcode, run alone from two machine states, against a statement of what it does
// written apart from the interpreter: registers, R, M, H, the output and the fault.
TEST(ZpaqRun, EveryOpcodeFromTwoStates) {
  struct State {
    uint32_t a = 0, b = 0, c = 0, d = 0;
    bool f = false;
    std::array<uint32_t, 256> r{};
    zeroedVec<uint8_t> m = zeroedVec<uint8_t>(8);
    zeroedVec<uint32_t> h = zeroedVec<uint32_t>(8);
    std::vector<uint8_t> out;
    bool fault = false;
  };
  State s1;
  s1.a = 0x12345687, s1.b = 9, s1.c = 0xFFFFFFFE, s1.d = 13, s1.f = false;
  State s2;
  s2.a = 0, s2.b = 3, s2.c = 3, s2.d = 0x80000007, s2.f = true;
  for (uint32_t i = 0; i < 8; i++) {
    s1.m[i] = static_cast<uint8_t>(0x30 + 17 * i), s1.h[i] = 0x1000 * i + 0x77;
    s2.m[i] = static_cast<uint8_t>(0xF9 - 31 * i), s2.h[i] = 0xFFFFFFF0u + i;
  }
  // The operand of every instruction that takes one byte: an immediate value or the index of R.
  const uint8_t imm = 197;
  s1.r[imm] = 0xDEADBEEF, s2.r[imm] = 40;
  auto expected = [&](State s, uint8_t op) {
    uint8_t& mb = s.m[s.b & 7];
    uint8_t& mc = s.m[s.c & 7];
    uint32_t& hd = s.h[s.d & 7];
    if ((op >= 64 && op < 120) || (op >= 128 && op < 240)) {
      const uint32_t v[8] = {s.a, s.b, s.c, s.d, mb, mc, hd, imm};
      const uint32_t x = v[op & 7];
      const int group = op < 120 ? (op - 64) / 8 : (op - 128) / 8;
      if (op < 120) {
        uint32_t* dst[] = {&s.a, &s.b, &s.c, &s.d};
        if (group < 4) *dst[group] = x;
        if (group == 4) mb = static_cast<uint8_t>(x);
        if (group == 5) mc = static_cast<uint8_t>(x);
        if (group == 6) hd = x;
        return s;
      }
      uint32_t& a = s.a;
      switch (group) {
        case 0: a += x; break;
        case 1: a -= x; break;
        case 2: a *= x; break;
        case 3: a = x == 0 ? 0 : a / x; break;
        case 4: a = x == 0 ? 0 : a % x; break;
        case 5: a &= x; break;
        case 6: a &= ~x; break;
        case 7: a |= x; break;
        case 8: a ^= x; break;
        case 9: a <<= x % 32; break;
        case 10: a >>= x % 32; break;
        case 11: s.f = a == x; break;
        case 12: s.f = a < x; break;
        case 13: s.f = a > x; break;
      }
      return s;
    }
    uint32_t* reg[] = {&s.a, &s.b, &s.c, &s.d};
    if (op < 32) {  // A, B, C, D: ++ -- ! =0 and =R
      uint32_t& x = *reg[op / 8];
      switch (op % 8) {
        case 0:
          if (op != 0) std::swap(s.a, x);
          else s.fault = true;
          break;
        case 1: x++; break;
        case 2: x--; break;
        case 3: x = ~x; break;
        case 4: x = 0; break;
        case 7: x = s.r[imm]; break;
        default: s.fault = true;
      }
      return s;
    }
    if (op < 56 && op % 8 < 5) {  // *B, *C (bytes) and *D (a word): <>A ++ -- ! =0
      if (op < 48) {
        uint8_t& x = op < 40 ? mb : mc;
        const uint8_t old = x;
        const uint8_t now[] = {static_cast<uint8_t>(s.a), static_cast<uint8_t>(old + 1), static_cast<uint8_t>(old - 1),
                               static_cast<uint8_t>(~old), 0};
        x = now[op % 8];
        if (op % 8 == 0) s.a = old;
      } else {
        const uint32_t old = hd;
        const uint32_t now[] = {s.a, old + 1, old - 1, ~old, 0};
        hd = now[op % 8];
        if (op % 8 == 0) s.a = old;
      }
      return s;
    }
    switch (op) {
      case 39: case 47: case 63: case 255: case 56: break;  // jumps to the next HALT; HALT
      case 55: s.r[imm] = s.a; break;
      case 57: s.out.push_back(static_cast<uint8_t>(s.a)); break;
      case 59: s.a = (s.a + mb + 512) * 773; break;
      case 60: hd = (hd + s.a + 512) * 773; break;
      default: s.fault = true;
    }
    return s;
  };
  for (const State* from : {&s1, &s2}) {
    for (int o = 0; o < 256; o++) {
      const auto op = static_cast<uint8_t>(o);
      auto z = machine("halt", 3, 3);
      // The instruction, its operand (jumps go to the HALT that follows), HALT, END.
      std::vector<uint8_t> prog = {op};
      if (op == 255) {
        prog.insert(prog.end(), {3, 0});
      } else if (op == 39 || op == 47 || op == 63) {
        prog.push_back(0);
      } else if (op % 8 == 7) {
        prog.push_back(imm);
      }
      prog.insert(prog.end(), {56, 0});
      std::copy(prog.begin(), prog.end(), z.header.begin() + z.hbegin);
      z.hend = z.hbegin + static_cast<int>(prog.size());
      z.b = from->b, z.c = from->c, z.d = from->d, z.f = from->f;
      z.r = from->r;
      z.m = from->m;
      z.h = from->h;
      const State want = expected(*from, op);
      const auto err = catchErr([&] { z.run(from->a); });
      const std::string what = "opcode " + std::to_string(o) + " from state " + (from == &s1 ? "1" : "2");
      EXPECT_EQ(err.message(), want.fault ? "zpaq: ZPAQL execution error" : "") << what;
      EXPECT_EQ(z.a, want.a) << what;
      EXPECT_EQ(z.b, want.b) << what;
      EXPECT_EQ(z.c, want.c) << what;
      EXPECT_EQ(z.d, want.d) << what;
      EXPECT_EQ(z.f, want.f) << what;
      EXPECT_TRUE(z.r == want.r) << what;
      EXPECT_EQ(z.m, want.m) << what;
      EXPECT_EQ(z.h, want.h) << what;
      EXPECT_EQ(z.outbuf, want.out) << what;
    }
  }
}

TEST(ZpaqRun, Faults) {
  for (std::string prog : {"a++", "jmp 100", "lj 5000 halt", "lj 5 halt", "jmp -128"}) {
    auto z = machine(prog);
    EXPECT_EQ(catchErr([&] { z.run(0); }).message(), "zpaq: ZPAQL execution error") << prog;
  }
  zpaql z;
  EXPECT_EQ(catchErr([&] { z.init(33, 0); }).message(), "zpaq: H too big");
  EXPECT_EQ(catchErr([&] { z.init(0, 33); }).message(), "zpaq: M too big");
  EXPECT_EQ(catchErr([&] { z.init(30, 32); }).message(), "zpaq: block needs 8.0 GiB of memory");
}

TEST(ZpaqRun, EndlessLoopStopsWhenCancelled) {
  auto z = machine("do forever halt");
  std::stop_source stop;
  z.cancel = stop.get_token();
  stop.request_stop();
  auto err = catchErr([&] { z.run(0); });
  EXPECT_TRUE(core::same(err, errCancelled)) << err.message();
  // A long but finite loop is untouched by a cancel signal that has not fired.
  // Three million backward jumps: C counts up until it reaches 3 * 2^20 (A<<20 built from 3).
  auto w = machine("c= 0 do c++ a= 3 a<<= 20 a>c while halt");
  std::stop_source idle;
  w.cancel = idle.get_token();
  EXPECT_FALSE(catchErr([&] { w.run(0); }));
  EXPECT_EQ(w.c, 3u << 20);
}

class CountingSink final : public core::Writer {
 public:
  core::IoResult write(std::span<const uint8_t> buf) override {
    writes++;
    bytes += buf.size();
    if (failWith) return {0, failWith};
    return {static_cast<int64_t>(buf.size()), {}};
  }
  int writes = 0;
  size_t bytes = 0;
  core::Error failWith;
};

TEST(ZpaqRun, OutputIsBufferedAndWriterErrorsPassThrough) {
  auto z = machine("c= 0 do out c++ a= 1 a<<= 14 a>c while halt");
  CountingSink sink;
  z.output = &sink;
  z.run(0);
  EXPECT_EQ(sink.writes, 1);
  EXPECT_EQ(sink.bytes, 16384u);
  z.flush();
  EXPECT_EQ(sink.writes, 1);

  static const core::Error diskGone = core::sentinel("disk gone");
  CountingSink bad;
  bad.failWith = diskGone;
  auto y = machine("c= 0 do out c++ a= 1 a<<= 14 a>c while halt");
  y.output = &bad;
  EXPECT_TRUE(core::same(catchErr([&] { y.run(0); }), diskGone));
}

// Without a cancel, a program that never halts fails once it has spent its budget, which
// grows with every byte the program takes in or puts out: a program that loops a hundred
// times for each byte runs through a stream far longer than its first grant, one that loops
// a thousand times a byte does not, and output pays for the loop that makes it.
TEST(ZpaqRun, EndlessLoopRunsOutOfBudget) {
  const std::string past = "zpaq: " + std::string(errBudget);
  auto z = machine("do forever halt");
  EXPECT_EQ(catchErr([&] { z.run(0); }).message(), past);

  struct Case {
    int turnsLog;  // each run loops 2^turnsLog times, less one
    uint32_t runs;
    bool ends;
  } cases[] = {{7, 200000, true}, {10, 40000, false}};
  for (const auto& c : cases) {
    auto w = machine("c= 0 do c++ a= 1 a<<= " + std::to_string(c.turnsLog) + " a>c while halt");
    uint32_t done = 0;
    auto err = catchErr([&] {
      for (; done < c.runs; done++) w.run(0);
    });
    if (c.ends) {
      EXPECT_FALSE(err) << c.turnsLog << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), past) << c.turnsLog;
      EXPECT_LT(done, c.runs);
    }
  }

  // 2^25 turns in one run, each putting out a byte.
  auto o = machine("c= 0 do out c++ a= 1 a<<= 25 a>c while halt");
  CountingSink sink;
  o.output = &sink;
  EXPECT_FALSE(catchErr([&] { o.run(0); }));
  EXPECT_EQ(o.c, 1u << 25);
  EXPECT_EQ(sink.bytes + o.outbuf.size(), size_t{1} << 25);
}

}  // namespace
}  // namespace morwend::zpaq
