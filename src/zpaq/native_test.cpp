// The native post-processors against the ZPAQL interpreter running the same program:
// for every table entry, on valid token streams, random bytes and hostile inputs, with
// the segment ending at every point, both leave the same output, registers and memories
// after every call, also when a never-ending loop is cut short by the cancel signal.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "core/io.h"
#include "core/testutil.h"
#include "zpaq/error.h"
#include "zpaq/method.h"
#include "zpaq/native.h"
#include "zpaq/prepass.h"
#include "zpaq/zpaql.h"

namespace morwend::zpaq {
namespace {

struct Entry {
  std::string method;
  nativeProg prog;
  zpaql pz;  // compiled, with memories shrunk for the test
};

// One entry per distinct program of the table.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = [] {
    std::vector<Entry> v;
    std::set<std::vector<uint8_t>> seen;
    for (const auto& m : nativeMethods()) {
      std::array<int, 9> args{};
      zpaql hz, pz;
      compile(makeConfig(m.method, args), args, hz, pz);
      if (!pz.hasProgram()) continue;
      if (!seen.insert({pz.header.begin() + pz.hbegin, pz.header.begin() + pz.hend}).second) continue;
      // The routines address memory through the machine's own masks, so small memories
      // exercise them as well as the full sizes do.
      if (pz.header[4] > 12) pz.header[4] = 12;
      if (pz.header[5] > 12) pz.header[5] = 12;
      v.push_back({m.method, m.prog, std::move(pz)});
    }
    return v;
  }();
  return all;
}

struct Machine {
  zpaql z;
  core::VectorWriter out;
  core::Error err;
  bool native = false;
  nativeProg prog;
  Machine(const Entry& e, bool native, std::stop_token stop) : z(e.pz), native(native), prog(e.prog) {
    z.output = &out;
    z.cancel = stop;
    z.initp();
  }
  // The bytes as one run of the native routine.
  void callRun(std::span<const uint8_t> run) {
    if (err) return;
    err = catchErr([&] { z.runNative(prog, run); });
  }
  void call(uint32_t x) {
    if (err) return;
    err = catchErr([&] {
      if (native) {
        z.runNative(prog, x);
      } else {
        z.run(x);
      }
    });
  }
};

void expectSame(const Machine& i, const Machine& n, bool memories, const std::string& where) {
  ASSERT_EQ(i.err.message(), n.err.message()) << where;
  ASSERT_EQ(i.z.a, n.z.a) << where;
  ASSERT_EQ(i.z.b, n.z.b) << where;
  ASSERT_EQ(i.z.c, n.z.c) << where;
  ASSERT_EQ(i.z.d, n.z.d) << where;
  ASSERT_EQ(i.z.f, n.z.f) << where;
  ASSERT_TRUE(i.z.r == n.z.r) << where;
  ASSERT_TRUE(i.z.outbuf == n.z.outbuf) << where;
  ASSERT_TRUE(i.out.data == n.out.data) << where;
  if (memories) {
    ASSERT_TRUE(i.z.m == n.z.m) << where;
    ASSERT_TRUE(i.z.h == n.z.h) << where;
  }
}

// Runs input (then the end of the segment after `end` bytes, if given) on both, and on
// the native routine a third time in runs of 1 to 7 bytes, as the block reader hands
// over stored data. Gives the native run's output.
std::vector<uint8_t> differential(const Entry& e, std::span<const uint8_t> input, size_t end, const std::string& what) {
  // The signal is already raised: a loop that runs past 2^20 backward jumps stops on
  // both at the same instruction.
  std::stop_source stop;
  stop.request_stop();
  Machine in(e, false, stop.get_token()), nat(e, true, stop.get_token());
  const std::string where = e.method + " " + what;
  for (size_t k = 0; k < input.size() && k < end; k++) {
    in.call(input[k]);
    nat.call(input[k]);
    expectSame(in, nat, false, where + " byte " + std::to_string(k));
    if (::testing::Test::HasFatalFailure()) return {};
  }
  Machine runs(e, true, stop.get_token());
  const size_t cut = std::min(input.size(), end);
  for (size_t k = 0, len = 1; k < cut; k += len, len = len % 7 + 1)
    runs.callRun(input.subspan(k, std::min(len, cut - k)));
  for (Machine* m : {&in, &nat, &runs}) {
    m->call(0xFFFFFFFFu);
    if (!m->err) m->z.flush();
  }
  expectSame(in, nat, true, where + " end");
  expectSame(in, runs, true, where + " in runs");
  return nat.out.data;
}

// The lzpre programs differ only in the minimum length written into one instruction;
// the heavier tests take a spread of them, the key test all.
bool sampled(const Entry& e) {
  if (e.prog.kind != nLzpreKind) return true;
  for (uint32_t mm : {0u, 1u, 2u, 3u, 4u, 5u, 17u, 63u, 64u, 65u, 128u, 200u, 255u}) {
    if (e.prog.mm == mm) return true;
  }
  return false;
}

std::vector<uint8_t> sampleData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> d;
  const char* words[] = {"alpha ", "beta ", "gamma ", "\xE8\x10\x20\x00\x00", "\xE9\xF0\xFF\xFF\xFF", "delta\n"};
  while (d.size() < n) {
    const char* w = words[rng() % 6];
    d.insert(d.end(), w, w + std::char_traits<char>::length(w) + (w[0] == '\xE8' ? 1 : 0));
    if (rng() % 5 == 0) d.push_back(static_cast<uint8_t>(rng()));
  }
  d.resize(n);
  return d;
}

// A valid coded stream for the entry's post-processor.
std::vector<uint8_t> tokens(const Entry& e, std::vector<uint8_t> data) {
  std::array<int, 9> args{};
  makeConfig(e.method, args);
  switch (e.prog.kind) {
    case nE8E9Kind: e8e9(data); return data;
    case nLzpreKind:
      if (args[2] < 1) args[2] = 1;  // the coder needs a positive length; the program takes any
      args[4] = 2, args[5] = 12;
      break;
    case nLazy2Kind:
      args[0] = 4 + static_cast<int>(e.prog.rb);
      args[2] = 4, args[4] = 2, args[5] = 12;
      break;
    case nBWTKind: break;
  }
  return lzEncode(data, args);
}

TEST(ZpaqNative, TableCoversEveryGeneratedProgram) {
  const auto& all = entries();
  std::map<int, int> kinds;
  for (const auto& e : all) kinds[e.prog.kind]++;
  EXPECT_EQ(kinds[nLazy2Kind], 16);  // rb 0..7, with and without the x86 pass
  EXPECT_EQ(kinds[nLzpreKind], 512);
  EXPECT_EQ(kinds[nBWTKind], 4);
  EXPECT_EQ(kinds[nE8E9Kind], 1);
  for (const auto& e : all) {
    std::span<const uint8_t> code(e.pz.header.data() + e.pz.hbegin, size_t(e.pz.hend - e.pz.hbegin));
    auto found = findNative(code);
    ASSERT_TRUE(found) << e.method;
    EXPECT_TRUE(*found == e.prog) << e.method;
    // One byte different: not ours, so it runs on the interpreter.
    std::vector<uint8_t> other(code.begin(), code.end());
    other[other.size() / 2] ^= 1;
    EXPECT_FALSE(findNative(other)) << e.method;
  }
}

TEST(ZpaqNative, MatchesInterpreterOnValidStreams) {
  const auto data = sampleData(3000, 1);
  for (const auto& e : entries()) {
    if (!sampled(e)) continue;
    const auto t = tokens(e, data);
    const auto out = differential(e, t, t.size(), "valid");
    // The coder cannot write for a minimum length of 0; those programs read other lengths.
    if (!(e.prog.kind == nLzpreKind && e.prog.mm == 0)) {
      EXPECT_TRUE(out == data) << e.method;
    }
    if (HasFatalFailure()) return;
  }
}

TEST(ZpaqNative, MatchesInterpreterOnRandomAndHostileInput) {
  std::mt19937 rng(7);
  for (const auto& e : entries()) {
    if (!sampled(e)) continue;
    std::vector<uint8_t> r(400);
    for (auto& b : r) b = static_cast<uint8_t>(rng());
    differential(e, r, r.size(), "random");
    if (HasFatalFailure()) return;
    if (e.prog.kind == nLzpreKind) {
      // A match of length 0 (R1 = 0 copies until cancelled) and one whose offset
      // reaches before M[0].
      const std::vector<uint8_t> zero = {64, 0, 0}, before = {2, 'a', 'b', 'c', 70, 0x12, 0x34};
      differential(e, zero, zero.size(), "R1=0");
      differential(e, before, before.size(), "before M[0]");
    }
    if (e.prog.kind == nBWTKind) {
      auto t = tokens(e, sampleData(300, 3));
      const auto n = uint32_t(t.size() - 4);
      // Past the symbols, and wrong ones within them, whose walks run in circles, end
      // early or pass the real index.
      for (uint32_t index : {n, n + 14, 0xFFFFFFFFu, 0u, 1u, n / 2, n - 1}) {
        auto h = t;
        for (int k = 0; k < 4; k++) h[h.size() - 4 + size_t(k)] = static_cast<uint8_t>(index >> (8 * k));
        differential(e, h, h.size(), "index " + std::to_string(index));
      }
      // Damaged symbols under the right index: links cross, rows repeat or go missing.
      for (size_t at : {size_t(0), size_t(1), size_t(n / 3), size_t(n - 1)}) {
        auto h = t;
        h[at] ^= 0x5A;
        differential(e, h, h.size(), "symbol " + std::to_string(at));
        h[at + 1 < n ? at + 1 : 0] = h[at];
        differential(e, h, h.size(), "symbols " + std::to_string(at));
      }
    }
    if (HasFatalFailure()) return;
  }
}

TEST(ZpaqNative, MatchesInterpreterWhenTheSegmentEndsAnywhere) {
  const auto data = sampleData(100, 5);
  for (const auto& e : entries()) {
    if (e.prog.kind == nLzpreKind && e.prog.mm != 0 && e.prog.mm != 1 && e.prog.mm != 4 && e.prog.mm != 255) continue;
    const auto t = tokens(e, data);
    for (size_t end = 0; end <= t.size(); end++) {
      // A cut block-sorted stream ends on a garbage index that mostly cycles until the
      // cancel; its states are all alike, so a few cuts suffice.
      if (e.prog.kind == nBWTKind && end > 6 && end + 2 < t.size()) continue;
      differential(e, t, end, "end " + std::to_string(end));
      if (HasFatalFailure()) return;
    }
  }
}

// The entry with memories of 2^bits, as a block of that size has them.
Entry widened(const Entry& e, uint8_t bits) {
  Entry w{e.method, e.prog, e.pz};
  w.pz.header[4] = w.pz.header[5] = bits;
  return w;
}

// A block-sorted segment long enough that the walk is cut into many stretches, with the
// cancel raised: the 2^20th poll, where both stop, falls inside the walk (after 2n polls
// of counting and linking, 3n with the packed variant), so the walk's replay must stop
// where the program's loop does, with its row found again.
TEST(ZpaqNative, BlockSortWalkStopsWhereTheProgramDoes) {
  for (const auto& e : entries()) {
    if (e.prog.kind != nBWTKind) continue;
    const auto data = sampleData(e.prog.small ? 300000 : 400000, 11);
    const auto t = tokens(e, data);
    differential(widened(e, 20), t, t.size(), "cancelled in the walk");
    if (HasFatalFailure()) return;
  }
}

// The program keeps its memories and registers from one segment of a block to the
// next: a second block-sorted segment counts on top of the first one's running starts,
// so its links overlap and its walk meets stale rows, runs in circles or leaves the block.
TEST(ZpaqNative, BlockSortSecondSegmentStartsFromTheFirstOnesState) {
  std::stop_source stop;
  stop.request_stop();
  for (const auto& e : entries()) {
    if (e.prog.kind != nBWTKind) continue;
    for (uint8_t bits : {12, 16}) {
      const Entry w = widened(e, bits);
      Machine in(w, false, stop.get_token()), nat(w, true, stop.get_token());
      for (uint32_t seed : {21u, 22u, 23u}) {
        const auto t = tokens(e, sampleData(200 + 100 * seed % 7, seed));
        for (Machine* m : {&in, &nat}) {
          for (uint8_t b : t) m->call(b);
          m->call(0xFFFFFFFFu);
          if (!m->err) m->z.flush();
        }
        expectSame(in, nat, true, e.method + " segment " + std::to_string(seed));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Long matches copied on a nearly spent budget: without output a copy costs more turns
// than its token byte grants, and both must stop at the same byte with the same state;
// with output each copied byte grants more than it costs, and both run on.
TEST(ZpaqNative, LongCopiesOnASpentBudget) {
  std::vector<uint8_t> data;
  for (int k = 0; k < 20000; k++) data.push_back(static_cast<uint8_t>("0123456789"[k % 10]));
  int stopped = 0;
  for (auto e : entries()) {
    if (e.prog.kind != nLazy2Kind) continue;
    e.pz.header[5] = 16;  // M holds the data whole: the copies don't wrap around it
    const auto t = tokens(e, data);
    Machine in(e, false, {}), nat(e, true, {});
    in.z.budget = nat.z.budget = 0;
    for (size_t k = 0; k < t.size(); k++) {
      in.call(t[k]);
      nat.call(t[k]);
      expectSame(in, nat, true, e.method + " spent budget byte " + std::to_string(k));
      if (HasFatalFailure()) return;
    }
    if (e.prog.e8) {
      EXPECT_EQ(in.err.message(), "zpaq: " + std::string(errBudget)) << e.method;
      stopped++;
    } else {
      EXPECT_FALSE(in.err) << e.method;
    }
  }
  EXPECT_GT(stopped, 0);
}

TEST(ZpaqNative, OutputErrorStopsWithRegistersStored) {
  struct failing : core::Writer {
    core::IoResult write(std::span<const uint8_t>) override { return {0, core::newError("disk full")}; }
  };
  const auto data = sampleData(40000, 9);
  for (const auto& e : entries()) {
    if (e.prog.kind == nLzpreKind && e.prog.mm != 4) continue;
    const auto t = tokens(e, data);
    failing f1, f2;
    // The block sort's walk with room for the whole segment, so that it is done in
    // stretches and stopped by the writer within one.
    const Entry& w = e.prog.kind == nBWTKind ? widened(e, 17) : e;
    Machine in(w, false, {}), nat(w, true, {});
    in.z.output = &f1;
    nat.z.output = &f2;
    for (uint8_t b : t) {
      in.call(b);
      nat.call(b);
    }
    in.call(0xFFFFFFFFu);
    nat.call(0xFFFFFFFFu);
    if (!in.err) in.err = catchErr([&] { in.z.flush(); });
    if (!nat.err) nat.err = catchErr([&] { nat.z.flush(); });
    EXPECT_EQ(in.err.message(), "disk full") << e.method;
    expectSame(in, nat, true, e.method + " failing output");
    if (HasFatalFailure()) return;
  }
}

// The context programs of the method-3 and method-4 forms at every block size, with and
// without the x86 pass, are the table's; a program one byte away from them, or one that
// differs from them in a single constant, runs on the interpreter.
TEST(ZpaqContext, TableCoversTheGeneratedForms) {
  auto codeOf = [](const std::string& method) {
    std::array<int, 9> args{};
    zpaql hz, pz;
    compile(makeConfig(method, args), args, hz, pz);
    return std::pair{std::vector<uint8_t>(hz.header.begin() + hz.hbegin, hz.header.begin() + hz.hend),
                     uint32_t(3 + pz.hend - pz.hbegin)};
  };
  for (int B = 0; B <= 11; B++) {
    for (bool e8 : {false, true}) {
      const std::string x = "x" + std::to_string(B) + ",";
      const std::string sa = std::to_string(21 + B);
      const std::pair<std::string, contextProg> forms[] = {
          {x + (e8 ? "7" : "3") + "ci1", {.kind = cSortedKind}},
          {x + (e8 ? "6" : "2") + ",12,0,7," + sa + ",1c0,0,511i2", {.kind = cLzKind}},
          {x + (e8 ? "6" : "2") + ",5,0,7," + sa + "1c0,0,511", {.kind = cLzKind, .second = false}},
          {x + (e8 ? "4" : "0") + "ci1,1,1,1,2am", {.kind = cChainKind}},
          {x + (e8 ? "4" : "0") + "ci1,1,1,1,2awm", {.kind = cChainKind, .word = true}},
      };
      for (auto [method, want] : forms) {
        auto [code, start] = codeOf(method);
        if (want.kind == cLzKind) want.start = start;
        const auto found = findContext(code);
        ASSERT_TRUE(found) << method;
        EXPECT_TRUE(*found == want) << method;
        code[code.size() / 2] ^= 1;
        EXPECT_FALSE(findContext(code)) << method;
      }
    }
  }
  // Level 5 with and without the word model and with up to two periods.
  const std::vector<std::vector<uint32_t>> periodLists = {{}, {5}, {7}, {8}, {255}, {256}, {257}, {4095},
                                                          {12, 64}, {300, 5}, {4095, 255}, {256, 256}};
  for (int B : {0, 4, 11}) {
    for (bool e8 : {false, true}) {
      for (bool text : {false, true}) {
        for (const auto& periods : periodLists) {
          const std::string method = "x" + std::to_string(B) + (e8 ? ",4" : ",0") + level5Method(text, periods);
          auto code = codeOf(method).first;
          const auto found = findContext(code);
          ASSERT_TRUE(found) << method;
          EXPECT_EQ(found->kind, cLevel5Kind) << method;
          EXPECT_EQ(found->word, text) << method;
          ASSERT_EQ(found->periods, periods.size()) << method;
          for (size_t k = 0; k < periods.size(); k++) {
            EXPECT_EQ(found->period[k], periods[k]) << method;
          }
          code[code.size() / 2] ^= 1;
          EXPECT_FALSE(findContext(code)) << method;
        }
      }
    }
  }
  // The levels' own expansions, of data with periods and without, find theirs.
  std::vector<uint8_t> periodic;
  for (size_t k = 0; k < 30000; k++) periodic.push_back(static_cast<uint8_t>("abcdefghijklm"[k % 13] + k / 3000));
  const auto plain = sampleData(6000, 13);
  for (const auto& [level, kind] : {std::pair{"4,50,0", cChainKind}, {"4,50,1", cChainKind}, {"4,8,2", cLzKind},
                                    {"5,50,0", cLevel5Kind}, {"5,50,1", cLevel5Kind}, {"5,50,3", cLevel5Kind}}) {
    for (const auto* data : {&plain, &std::as_const(periodic)}) {
      const std::string method = ExpandMethod(level, *data);
      const auto found = findContext(codeOf(method).first);
      ASSERT_TRUE(found) << method;
      EXPECT_EQ(found->kind, kind) << method;
    }
  }
  // Near twins: another match multiplier, a seventh order, another word range, the LZ
  // parse's ISSE over two bytes, level 5's list without its order-2 context, with three
  // periods, with an order-2 context of other bytes.
  std::string noOrder2 = level5Method(true, {});
  noOrder2.replace(noOrder2.find("c0,2,0,255i1"), 12, "");
  std::string order2 = level5Method(false, std::vector<uint32_t>{7});
  order2.replace(order2.find("c0,2,0,255i1"), 12, "c0,2,0,254i1");
  const std::string three = level5Method(true, std::vector<uint32_t>{7, 9, 11});
  for (const std::string& method : std::vector<std::string>{"x4,0ci1,1,1,1,2a25m", "x4,0ci1,1,1,1,3am", "x4,0ci1,1,1,1,2aw1,65,27m",
                                   "x4,2,12,0,7,25,1c0,0,511i3", "x4,0" + noOrder2, "x4,0" + order2, "x4,0" + three}) {
    EXPECT_FALSE(findContext(codeOf(method).first)) << method;
  }
}

// Each context program on the interpreter and natively, byte by byte over a block's coded
// input (tokens or block-sorted bytes) and over random bytes, which drive the LZ parse
// through every state: registers, R, both memories and the budget agree after every byte.
// The memories are also shrunk to one and a few slots, so the writes alias through the
// masks as a hostile header would make them.
TEST(ZpaqContext, MatchesInterpreterByteByByte) {
  std::mt19937 rng(17);
  std::vector<uint8_t> noise(5000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  const auto data = sampleData(6000, 13);
  // The table's programs, and level 5's with periods as a lookup finds them.
  std::vector<contextMethod> methods = contextMethods();
  for (bool text : {false, true}) {
    for (const std::vector<uint32_t>& periods : std::vector<std::vector<uint32_t>>{{7}, {16, 300}, {256, 12}}) {
      std::array<int, 9> args{};
      zpaql hz, pz;
      const std::string method = "x4,4" + level5Method(text, periods);
      compile(makeConfig(method, args), args, hz, pz);
      const auto prog = findContext({hz.header.begin() + hz.hbegin, hz.header.begin() + hz.hend});
      ASSERT_TRUE(prog) << method;
      methods.push_back({method, *prog});
    }
  }
  for (const auto& cm : methods) {
    std::array<int, 9> args{};
    zpaql hz, pz;
    compile(makeConfig(cm.method, args), args, hz, pz);
    auto block = data;
    const auto coded = (args[1] & 3) == 0 ? block : lzEncode(block, args);
    for (const auto& [hh, hm] : {std::pair<uint8_t, uint8_t>{hz.header[2], hz.header[3]}, {0, 0}, {2, 3}}) {
      for (const std::vector<uint8_t>* input : {&coded, &std::as_const(noise)}) {
        zpaql in = hz, nat = hz;
        in.header[2] = nat.header[2] = hh;
        in.header[3] = nat.header[3] = hm;
        in.inith();
        nat.inith();
        std::set<uint32_t> contexts;
        for (size_t k = 0; k < input->size(); k++) {
          const uint8_t c = (*input)[k];
          in.run(c);
          nat.runContext(cm.prog, c);
          const std::string where = cm.method + " memories " + std::to_string(hh) + "/" + std::to_string(hm) +
                                    (input == &noise ? " random" : " coded") + " byte " + std::to_string(k);
          ASSERT_EQ(in.a, nat.a) << where;
          ASSERT_EQ(in.b, nat.b) << where;
          ASSERT_EQ(in.c, nat.c) << where;
          ASSERT_EQ(in.d, nat.d) << where;
          ASSERT_EQ(in.f, nat.f) << where;
          ASSERT_EQ(in.budget, nat.budget) << where;
          ASSERT_TRUE(in.r == nat.r) << where;
          ASSERT_TRUE(in.m == nat.m) << where;
          ASSERT_TRUE(in.h == nat.h) << where;
          uint32_t all = 0;
          for (const uint32_t x : in.h) all = all * 31 + x;
          contexts.insert(all);
        }
        // The contexts follow the input rather than standing still (in the shrunken
        // memories many of them alias).
        EXPECT_GT(contexts.size(), hh == hz.header[2] ? 100u : 10u) << cm.method;
      }
    }
  }
}

}  // namespace
}  // namespace morwend::zpaq
