// mwm blocks against tests/oracle/mwm_oracle.py, a reading of the block format made apart
// from the engine's code: round trips cannot see a misreading that the encoder and the
// decoder share, a second reading can. The oracle decodes every block, and re-encodes it by
// the method rule (block sorting and the LZ optimal parse, both exact), so each block must
// match it byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/testutil.h"
#include "formats/peertool.h"
#include "mwm/mwm.h"

namespace morwend::mwm {
namespace {

using Bytes = std::vector<uint8_t>;
using core::testing::TempDir;
using formats::testing::runTool;

std::vector<std::string> oracle(std::initializer_list<std::string> args) {
  std::string src = MORWEND_SOURCE_DIR;
  std::vector<std::string> argv = {"python3", src + "/tests/oracle/mwm_oracle.py", src + "/src/mwm/dict/starter.lz",
                                   src + "/src/mwm/dict/starter.crc32"};
  argv.insert(argv.end(), args);
  return argv;
}

void putBytes(const std::string& path, const Bytes& b) {
  core::testing::put(path, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

Bytes bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

Bytes text(size_t n) {
  static const char* words[] = {"the ",   "archive ", "of ",   "block ",  "data ", "and ",    "sorting ",
                                "which ", "is ",      "kept ", "before ", "a ",    "window ", "matches. "};
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += words[(x >> 16) % std::size(words)];
  }
  return bytesOf(s.substr(0, n));
}

// Little-endian records: a counter and a small tag, the shape of tables and indexes.
Bytes records(int n) {
  Bytes b;
  for (int i = 0; i < n; i++) {
    uint32_t v = 1000 + 7 * i;
    for (int k = 0; k < 4; k++) b.push_back(uint8_t(v >> (8 * k)));
    b.push_back(uint8_t(i % 3));
  }
  return b;
}

Bytes runs(size_t n) {
  Bytes b;
  uint32_t x = 99;
  while (b.size() < n) {
    x = x * 1103515245 + 12345;
    b.insert(b.end(), 1 + (x >> 8) % 200, uint8_t((x >> 20) % 4));
  }
  b.resize(n);
  return b;
}

// Code-like bytes: noise with a near CALL (E8, 32-bit operand whose top byte is 00 or FF)
// every 40 bytes, well above the x86 test's 3 per 1000.
Bytes code(size_t n) {
  Bytes b = core::testing::noise(n, 9);
  for (size_t i = 0; i + 5 <= n; i += 40) {
    b[i] = 0xE8;
    b[i + 4] = (i / 40) % 2 ? 0x00 : 0xFF;
  }
  return b;
}

// E8 00 00 00 00 over and over, cut to n bytes: x86 code exactly when n reaches 4096.
Bytes calls(size_t n) {
  Bytes b;
  while (b.size() < n) b.insert(b.end(), {0xE8, 0, 0, 0, 0});
  b.resize(n);
  return b;
}

// Qualifying positions one to four bytes apart, whose operands overlap: only the filter's two
// visiting orders bring them back.
Bytes overlappingCalls(size_t n) {
  Bytes b;
  while (b.size() < n) b.insert(b.end(), {0xE8, 0xE8, 0xE9, 0x00, 0xFF, 0xE8, 0x00, 0x01, 0x02, 0xFF, 0x00});
  b.resize(n);
  return b;
}

TEST(MwmOracle, BlocksMatchAnIndependentReading) {
  MORWEND_NEED_TOOL(py, "python3");
  struct Case {
    std::string name;
    Bytes data;
    std::string flags;  // extra oracle flags
  };
  std::vector<Case> cases = {
      {"empty", {}, ""},
      {"one-byte", bytesOf("A"), ""},
      // A first byte equal to the coder's initial previous byte is a repeat flag alone.
      {"one-zero", Bytes{0}, ""},
      // Below 64 bytes the LZ side is literals only; from 64 the optimal parse runs.
      {"text-63", text(63), ""},
      {"text-64", text(64), ""},
      // Equal block lengths keep block sorting; one byte less picks LZ. The oracle checks
      // that each case still sits on that edge.
      {"tie", bytesOf("cc a cccb cccc bbaac c  c aacabc   cb bac bb aacb b"), ",lz-bwt=0"},
      {"lz-one-shorter", bytesOf("bcb aca b ba bbcab  a ab baa abbcc  caacaaccaabcaac a "), ",lz-bwt=-1"},
      {"text", text(3000), ""},
      {"records", records(500), ""},
      {"noise", core::testing::noise(1500, 4), ""},
      {"runs", runs(3000), ""},
      {"period-37", core::testing::repeat(std::string_view("q8#Lz0-vX!mT4&rW9^bK2@nY7*cJ5(hD1)pG3"), 60), ""},
      {"calls-4095", calls(4095), ""},
      {"calls-4096", calls(4096), ""},
      {"code", code(6000), ""},
      {"calls-overlapping", overlappingCalls(4400), ""},
  };
  TempDir dir;
  std::string manifest;
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    std::string orig = dir / ("in" + std::to_string(i));
    putBytes(orig, c.data);
    // The level only reaches the LZ parse, which runs from 64 bytes on.
    std::vector<int> levels = c.data.size() < 64 ? std::vector<int>{2} : std::vector<int>{1, 2, 3};
    for (int level : levels) {
      auto block = Encode(c.data, level);
      ASSERT_TRUE(block) << c.name;
      std::string out = dir / ("in" + std::to_string(i) + "." + std::to_string(level));
      putBytes(out, *block);
      manifest += c.name + "/" + std::to_string(level) + " " + orig + " " + out +
                  " decode,choose,level=" + std::to_string(level) + c.flags + "\n";
    }
  }
  core::testing::put(dir / "manifest", manifest);
  auto r = runTool(oracle({"check", dir / "manifest"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Every case reports; a crash part way would leave some silent.
  std::istringstream lines(r.out);
  size_t ok = 0;
  for (std::string l; std::getline(lines, l);) ok += l.rfind("ok ", 0) == 0;
  EXPECT_EQ(ok, size_t(std::count(manifest.begin(), manifest.end(), '\n'))) << r.out << r.err;
}

// The other direction: blocks the oracle writes that the engine's encoder never makes (lengths
// far past any nice length, every repeat slot, copies from the dictionary, small split blocks
// with a stored rest, flag 2, an empty first run, a padded uvarint) and blocks cut or broken
// in ways the format rejects exactly (a stream read more than 8 bytes past its end, a match
// past the start or the end, indexes of 0 or past the size, an 11-byte uvarint, too many runs,
// a split inside a split, method 4). Decode must agree on every byte and on every refusal.
TEST(MwmOracle, DecodesBlocksOnlyTheOracleWrites) {
  MORWEND_NEED_TOOL(py, "python3");
  TempDir dir;
  auto r = runTool(oracle({"craft", dir.path()}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream list(core::testing::slurp(dir / "list"));
  int n = 0;
  for (std::string name, result; list >> name;) {
    uint64_t size = 0;
    list >> size >> result;
    n++;
    std::string block = core::testing::slurp(dir / name + ".block");
    auto got = Decode(core::testing::bytes(block), size);
    if (result == "ok") {
      ASSERT_TRUE(got) << name << ": " << got.error().message();
      std::string want = core::testing::slurp(dir / name + ".want");
      EXPECT_TRUE(std::string(got->begin(), got->end()) == want) << name;
    } else {
      ASSERT_FALSE(got) << name << ": decoded, the oracle refuses it (" << result << ")";
      if (result == "corrupt") {
        EXPECT_TRUE(core::same(got.error(), errCorrupt)) << name << ": " << got.error().message();
      } else {
        EXPECT_EQ(got.error().message(),
                  result == "bad-index" ? "mwm: bad transform index" : "mwm: unknown block method")
            << name;
      }
    }
  }
  EXPECT_GT(n, 30) << "the oracle wrote fewer cases than it makes";
}

// xorshift32, for inputs that must match the ones the expectations below were worked out on.
struct Xor32 {
  uint32_t x;
  uint32_t operator()() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};

// Letters from an order-2 source that keeps to its table 7 times in 8: block sorting's
// context model codes this about a fifth smaller than LZ does.
Bytes markov(size_t n, uint32_t seed) {
  Xor32 r{seed};
  std::array<std::array<uint8_t, 16>, 16> t;
  for (auto& row : t)
    for (auto& v : row) v = uint8_t(r() % 16);
  Bytes out;
  uint8_t a = 0, b = 0;
  while (out.size() < n) {
    uint8_t c = r() % 8 ? t[a][b] : uint8_t(r() % 16);
    out.push_back(uint8_t('a' + c));
    a = b;
    b = c;
  }
  return out;
}

// Copies of one 4 KiB block of letters, each with about one byte in 256 changed: LZ codes
// this about a fifth smaller than block sorting does.
Bytes nearRepeats(size_t n, uint32_t seed) {
  Xor32 r{seed};
  Bytes base(4096);
  for (auto& v : base) v = uint8_t('a' + r() % 16);
  Bytes out;
  while (out.size() < n) {
    Bytes blk = base;
    for (auto& v : blk)
      if (r() % 256 == 0) v = uint8_t('a' + r() % 16);
    out.insert(out.end(), blk.begin(), blk.end());
  }
  out.resize(n);
  return out;
}

void append(Bytes& to, const Bytes& from, size_t at, size_t n) {
  to.insert(to.end(), from.begin() + at, from.begin() + at + n);
}

// Up to 524,288 bytes both encodings are made and the shorter kept; from 524,289 the choice
// is made on two 256 KiB samples, which for both sizes start at 65,536 and 196,608 and so
// leave the first and last 64 KiB unseen. Each pair below puts data favouring one method
// there and data favouring the other in the samples, so the two rules disagree, and the
// 524,289-byte buffer is the 524,288-byte one plus a byte. The expected methods are the
// oracle's ("mwm_oracle.py ... choose FILE 2", minutes per buffer), with its sizes.
TEST(MwmOracle, MethodChoiceAtTheSamplingBoundary) {
  MORWEND_NEED_TOOL(py, "python3");
  TempDir dir;
  auto r = runTool(oracle({"dict", dir / "dict"}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string d = core::testing::slurp(dir / "dict");
  ASSERT_EQ(d.size(), 262144u);
  Bytes dict(d.begin(), d.end());
  Bytes mk = markov(524288, 11);

  // Starter-dictionary text outside the samples (LZ copies it from the dictionary), order-2
  // letters in 8 KiB stretches between zeros inside them.
  Bytes a;
  append(a, dict, 0, 65536);
  for (size_t i = 65536; a.size() < 458752; i += 8192) {
    append(a, mk, i, 8192);
    a.insert(a.end(), 8192, 0);
  }
  append(a, dict, 65536, 65536);
  // Order-2 letters outside the samples, near repeats in 4 KiB stretches between zeros
  // inside them.
  Bytes nr = nearRepeats(393216, 12), b;
  append(b, mk, 0, 65536);
  for (size_t i = 0; b.size() < 458752; i += 4096) {
    append(b, nr, i, 4096);
    b.insert(b.end(), 12288, 0);
  }
  append(b, mk, 458752, 65536);
  ASSERT_EQ(a.size(), 524288u);
  ASSERT_EQ(b.size(), 524288u);

  struct Want {
    const char* name;
    Bytes data;
    int method;
  } wants[] = {
      // Whole buffer: block sorting 53,369 bytes, LZ 39,570.
      {"A 524288", a, 1},
      // Samples: block sorting 39,711, LZ 53,353 (LZ would need < 40,108).
      {"A 524289", a, 0},
      // Whole buffer: block sorting 28,253, LZ 29,537.
      {"B 524288", b, 0},
      // Samples: block sorting 8,392, LZ 6,990.
      {"B 524289", b, 1},
  };
  wants[1].data.push_back('q');
  wants[3].data.push_back('q');
  for (const auto& w : wants) {
    auto block = Encode(w.data, 2);
    ASSERT_TRUE(block) << w.name;
    EXPECT_EQ((*block)[0], w.method) << w.name;
  }

  // Random bytes, then the dictionary's text: split from 524,288 bytes on (runs 0, 256 KiB
  // random, 256 KiB text), never below. The oracle finds the runs by the rule and decodes the
  // split block.
  Bytes s = core::testing::noise(262144, 3);
  s.insert(s.end(), dict.begin(), dict.end());
  Bytes shorter(s.begin(), s.end() - 1);
  std::string manifest;
  for (const auto& [name, data, flags] :
       {std::tuple{"split-524288", &s, "split,decode"}, std::tuple{"split-524287", &shorter, "split"}}) {
    auto block = Encode(*data, 2);
    ASSERT_TRUE(block) << name;
    putBytes(dir / name, *data);
    putBytes(dir / name + ".b", *block);
    manifest += std::string(name) + " " + dir / name + " " + dir / name + ".b " + flags + "\n";
  }
  core::testing::put(dir / "manifest", manifest);
  r = runTool(oracle({"check", dir / "manifest"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok split-524288: method 3, decoded, split as expected"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok split-524287: "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace morwend::mwm
