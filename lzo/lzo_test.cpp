#include "lzo/lzo.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>

#include "core/testutil.h"
#include "lzo/lzo_testdata.h"

namespace morwend::lzo {
namespace {

using core::testing::bytes;
using core::testing::noise;
using V = std::vector<uint8_t>;

TEST(Decompress, Vectors) {
  struct Case {
    const char* name;
    V in;
    int64_t cap;
    std::optional<V> want;  // nullopt: corrupt
  };
  V abcde = {0x16, 'a', 'b', 'c', 'd', 'e', 0x11, 0, 0};
  std::vector<Case> cases = {
      {"empty input", {}, 0, std::nullopt},
      {"end marker only", {0x11, 0, 0}, 0, V{}},
      {"first literal run", {0x14, 'a', 'b', 'c', 0x11, 0, 0}, 0, bytes("abc")},
      {"trailing bytes ignored", {0x14, 'a', 'b', 'c', 0x11, 0, 0, 0xFF, 0xFF}, 0, bytes("abc")},
      {"literals cut short", {0x14, 'a', 'b'}, 0, std::nullopt},
      {"no end marker", {0x14, 'a', 'b', 'c'}, 0, std::nullopt},
      {"end marker cut short", {0x14, 'a', 'b', 'c', 0x11, 0}, 0, std::nullopt},
      {"output at the cap", abcde, 5, bytes("abcde")},
      {"output past the cap", abcde, 4, std::nullopt},
      {"short match in reach", {0x13, 'a', 'b', 0x44, 0x00, 0x11, 0, 0}, 0, bytes("ababa")},
      {"short match before the start", {0x13, 'a', 'b', 0x48, 0x00, 0x11, 0, 0}, 0, std::nullopt},
      {"match past the cap", {0x13, 'a', 'b', 0x44, 0x00, 0x11, 0, 0}, 4, std::nullopt},
      {"match operand missing", {0x13, 'a', 'b', 0x44}, 0, std::nullopt},
      {"trailing literals", {0x13, 'a', 'b', 0x46, 0x00, 'x', 'y', 0x11, 0, 0}, 0, bytes("ababaxy")},
      {"trailing literals cut short", {0x13, 'a', 'b', 0x46, 0x00, 'x'}, 0, std::nullopt},
      {"two-byte match after one literal", {0x12, 'a', 0x00, 0x00, 0x11, 0, 0}, 0, bytes("aaa")},
      {"two-byte match before the start", {0x12, 'a', 0x04, 0x00, 0x11, 0, 0}, 0, std::nullopt},
      {"medium match", {0x13, 'a', 'b', 0x22, 0x04, 0x00, 0x11, 0, 0}, 0, bytes("ababab")},
      {"medium match long form",
       {0x12, 'z', 0x20, 0x00, 0x01, 0x00, 0x00, 0x11, 0, 0},
       0,
       V(1 + 31 + 255 + 1 + 2, 'z')},
      {"medium match cut short", {0x12, 'z', 0x21, 0x00}, 0, std::nullopt},
      {"far match before the start", {0x12, 'z', 0x11, 0x04, 0x00, 0x11, 0, 0}, 0, std::nullopt},
      {"literal run after a match", {0x12, 'a', 0x00, 0x00, 0x01, 'b', 'c', 'd', 'e', 0x11, 0, 0}, 0, bytes("aaabcde")},
      {"zero-byte literal length",
       [] {
         V v = {0x12, 'a', 0x00, 0x00, 0x00, 0x00, 0x01};
         v.insert(v.end(), 15 + 255 + 1 + 3, 'q');
         v.insert(v.end(), {0x11, 0, 0});
         return v;
       }(),
       0,
       [] {
         V v = bytes("aaa");
         v.insert(v.end(), 274, 'q');
         return v;
       }()},
      {"zero bytes beyond the cap",
       [] {
         V v = {0x12, 'a', 0x20};
         v.insert(v.end(), 100, 0);
         v.insert(v.end(), {1, 0, 0, 0x11, 0, 0});
         return v;
       }(),
       1000, std::nullopt},
      {"zero bytes up to the end of input", {0x12, 'a', 0x20, 0, 0, 0}, 0, std::nullopt},
  };
  for (auto& c : cases) {
    auto got = Decompress(c.in, c.cap);
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(core::same(got.error(), ErrCorrupt)) << c.name;
      EXPECT_EQ(got.error().message(), "lzo: corrupt input");
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}

TEST(Decompress, ThreeByteMatchAfterALiteralRun) {
  auto in = testdata::farMatchAfterRun();
  auto got = Decompress(in.stream, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, in.want);
}

TEST(Decompress, DefaultCapIs64MiB) {
  constexpr size_t k64 = 64 << 20;
  auto exact = Decompress(testdata::run(k64), 0);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), k64);
  auto over = Decompress(testdata::run(k64 + 1), 0);
  EXPECT_FALSE(over);
}

// The bound the caller gives is a limit, not a size: short streams under a huge bound fail or
// end without the decoder setting aside anything near it (the probe sees every heap block).
TEST(Decompress, HugeBoundsReserveNothing) {
  const int64_t T40 = int64_t(1) << 40, Top = INT64_MAX;
  const V abc = Compress(bytes("abcabcabcabcabcabcabcabc"));
  struct Case {
    const char* name;
    V stream;
    int64_t bound;
    bool ok;
  };
  const Case cases[] = {
      {"a literal run past the input under 2^40", {0x00, 0x00, 0x00, 0xFF}, T40, false},
      {"a match before any output under 2^40", {0x40, 0x00}, T40, false},
      {"zero bytes of a run length that never ends under 2^63 - 1", V(4000, 0), Top, false},
      {"a whole stream under 2^63 - 1", abc, Top, true},
  };
  for (const auto& c : cases) {
    core::testing::AllocationProbe probe;
    core::Result<V> r;
    ASSERT_NO_THROW(r = Decompress(c.stream, c.bound)) << c.name;
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(core::same(r.error(), ErrCorrupt)) << c.name;
    }
    EXPECT_LT(probe.largest(), size_t(1) << 16) << c.name;
  }
}

TEST(Compress, Vectors) {
  EXPECT_EQ(Compress({}), (V{0x11, 0, 0}));
  EXPECT_EQ(Compress(bytes("abc")), (V{0x14, 'a', 'b', 'c', 0x11, 0, 0}));
  V lits = noise(238, 5);
  auto c = Compress(lits);
  EXPECT_EQ(c[0], 255);
  EXPECT_EQ(c.size(), 238u + 4);
}

// Lengths whose zero-byte form ends exactly on a multiple of 255: the final byte must be
// 255, never 0 (a 0 would read as another 255 and corrupt the stream).
TEST(Compress, ZeroFormLengthsOnMultiplesOf255) {
  for (auto& c : testdata::zeroFormCases()) {
    auto out = Compress(c.data);
    EXPECT_NE(std::search(out.begin(), out.end(), c.form.begin(), c.form.end()), out.end()) << c.name;
    auto back = Decompress(out, 0);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.data) << c.name;
  }
}

TEST(Compress, RoundTrips) {
  std::vector<V> inputs = {
      {}, bytes("a"), bytes("abcabcabcabc"), V(10'000, 'x'), noise(70'000, 3), testdata::text(200'000)};
  // Repeats more than 49,151 bytes back are not matched, but still round-trip.
  V far = noise(60'000, 4);
  far.insert(far.end(), far.begin(), far.end());
  inputs.push_back(far);
  for (auto& in : inputs) {
    auto out = Compress(in);
    auto back = Decompress(out, static_cast<int64_t>(in.size()));
    ASSERT_TRUE(back) << in.size();
    EXPECT_EQ(*back, in);
  }
  EXPECT_GT(Compress(far).size(), far.size());
}

// The encoder writes into room sized for the worst case: runs of four literals, each followed
// by a three-byte match too far for the two-byte form, grow the stream by one byte in seven.
// Under the sanitizers any write past that room shows.
TEST(Compress, WorstCaseGrowthFitsItsRoom) {
  V d = noise(3000, 5);
  V fresh = noise(40'000, 6);
  for (size_t k = 0; k + 4 <= fresh.size(); k += 4) {
    d.insert(d.end(), fresh.begin() + static_cast<ptrdiff_t>(k), fresh.begin() + static_cast<ptrdiff_t>(k + 4));
    size_t from = d.size() - 2500;
    for (size_t i = 0; i < 3; i++) d.push_back(d[from + i]);
  }
  auto out = Compress(d);
  EXPECT_GT(out.size(), d.size() + d.size() / 10);
  auto back = Decompress(out, static_cast<int64_t>(d.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

// The encoder's output is fixed byte for byte (one greedy pass, every position entered), so
// a faster encoder must give these very streams.
TEST(Compress, OutputIsPinned) {
  struct Case {
    const char* name;
    V in;
    uint32_t crc;
  };
  V mixed = testdata::text(300'000);
  V n = noise(100'000, 7);
  mixed.insert(mixed.end(), n.begin(), n.end());
  mixed.insert(mixed.end(), mixed.begin() + 1000, mixed.begin() + 60'000);
  std::vector<Case> cases = {{"text", testdata::text(200'000), 0xB0D6C969u},
                             {"mixed", mixed, 0xC6349F75u},
                             {"one byte", V(70'000, 'a'), 0xBA2EDF21u}};
  for (auto& c : cases) {
    auto out = Compress(c.in);
    EXPECT_EQ(static_cast<uint32_t>(crc32(0, out.data(), static_cast<uInt>(out.size()))), c.crc) << c.name;
  }
}

// Runs, copies from near, middling and out-of-reach distances, small-alphabet stretches full of
// short matches, and noise, in pieces of every size.
V patchwork(size_t n, uint64_t seed) {
  V d;
  auto rnd = [x = seed * 0x9E3779B97F4A7C15ull + 1]() mutable {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  while (d.size() < n) {
    const size_t len = 1 + rnd() % (rnd() % 4 == 0 ? 5000 : 40);
    switch (rnd() % 5) {
      case 0: d.insert(d.end(), len, static_cast<uint8_t>(rnd())); break;
      case 1:
        for (size_t k = 0; k < len; k++) d.push_back(static_cast<uint8_t>('a' + rnd() % 4));
        break;
      case 2: {
        V nz = noise(len, rnd());
        d.insert(d.end(), nz.begin(), nz.end());
        break;
      }
      default: {
        const size_t reach[] = {8, 2048, 16384, 49151, 60000};
        const size_t dist = 1 + rnd() % reach[rnd() % 5];
        if (dist > d.size()) break;
        for (size_t k = 0; k < len; k++) d.push_back(d[d.size() - dist]);
      }
    }
  }
  d.resize(n);
  return d;
}

// Compress takes a wide path on processors with AVX2, which hashes, walks the table and tests
// candidates a chunk of 4,096 positions at a time; the portable path goes one position at a
// time. Both must give the same bytes, also around the chunks' edges and the input's end.
TEST(Compress, WideAndPortableAgree) {
  V probe(CompressBound(1));
  if (!CompressWide(V{1}, probe.data())) GTEST_SKIP() << "no wide path on this processor";
  struct Case {
    std::string name;
    V in;
  };
  std::vector<Case> cases = {{"text", testdata::text(300'000)},
                             {"noise", noise(300'000, 9)},
                             {"one byte", V(300'000, 'a')},
                             {"one block of the writer", patchwork(256 << 10, 1)},
                             {"patchwork", patchwork(700'000, 2)}};
  const V piece = patchwork(20'000, 3);
  std::vector<size_t> sizes;
  for (size_t k = 0; k <= 100; k++) sizes.push_back(k);
  for (size_t edge : {4096u, 8192u, 12288u})
    for (size_t k = edge - 8; k <= edge + 80; k++) sizes.push_back(k);
  for (size_t k : sizes)
    cases.push_back({"first " + std::to_string(k) + " bytes", V(piece.begin(), piece.begin() + k)});
  for (auto& c : cases) {
    V wide(CompressBound(c.in.size())), portable(wide.size());
    auto w = CompressWide(c.in, wide.data());
    ASSERT_TRUE(w) << c.name;
    wide.resize(*w);
    portable.resize(CompressPortable(c.in, portable.data()));
    ASSERT_EQ(wide, portable) << c.name;
  }
  auto back = Decompress(Compress(cases[3].in), 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cases[3].in);
}

TEST(Compress, DistanceLimits) {
  auto sized = [](size_t dist) {
    auto d = testdata::repeatAt(dist);
    auto out = Compress(d);
    auto back = Decompress(out, 0);
    EXPECT_TRUE(back && *back == d) << dist;
    return out.size();
  };
  for (size_t dist : {2048, 2049, 16384, 16385}) EXPECT_LT(sized(dist), sized(49152) - 50) << dist;
  EXPECT_LT(sized(49151), sized(49152) - 50);
}

TEST(Decompress, GarbageNeverCrashes) {
  auto good = Compress(testdata::text(5000));
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    auto r = Decompress(std::span(good).first(cut), 5000);
    EXPECT_FALSE(r && r->size() == 5000) << cut;
  }
  for (uint64_t seed = 1; seed <= 3000; seed++) {
    V in = noise(1 + seed % 300, seed);
    if (seed % 2) {
      in = good;
      auto flips = noise(8, seed);
      for (int k = 0; k < 4; k++) in[(flips[2 * k] * 256u + flips[2 * k + 1]) % in.size()] ^= flips[k + 4] | 1;
    }
    auto r = Decompress(in, 1 << 16);
    if (r) {
      EXPECT_LE(r->size(), 1u << 16);
    }
  }
}

}  // namespace
}  // namespace morwend::lzo
