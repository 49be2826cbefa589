/*
 * Tests the block compressor through Encode and Decode. Covered are round trips across levels and
 * kinds of data, the method byte each kind of input gets, where splitting starts and stops with
 * its exact layout, and how malformed headers, unknown methods, oversize declarations and
 * cancellation are reported. Helpers assemble blocks by hand in the encoder's uvarint layouts, so
 * each reader check can be hit on its own. The last tests bound the decoder's largest allocation
 * and pin encoder output by CRC, so any change to the coded bytes is caught.
 */
#include "mwm/mwm.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/cursor.h"
#include "core/testutil.h"
#include "mwf/mwf.h"
#include "mwm/internal.h"
#include "mwm/testgen.h"

namespace morwend::mwm {
namespace {

using Bytes = std::vector<uint8_t>;

// Records a failed Encode as a test failure but still returns an empty buffer, so the calling test
// goes on.
Bytes enc(std::span<const uint8_t> b, int level = 2) {
  auto r = Encode(b, level);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Bytes{};
}

// Decodes with exactly the original size, and the ASSERTs end the test at the first mismatch.
void roundTrip(const Bytes& b, int level, const char* name) {
  auto e = enc(b, level);
  auto d = Decode(e, b.size());
  ASSERT_TRUE(d) << name << ": " << d.error().message();
  ASSERT_EQ(*d, b) << name << " level " << level;
}

// Fills n bytes with five-byte calls (0xE8 and a zero 32-bit target) and pads the remainder with
// 0x90. 4095 bytes is exactly 819 calls, and 4096 adds one pad byte.
Bytes calls(size_t n) {
  Bytes b;
  while (b.size() + 5 <= n) b.insert(b.end(), {0xE8, 0, 0, 0, 0});
  b.resize(n, 0x90);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Block, EmptyBuffersAndSizeZero) {
  EXPECT_EQ(enc({}), Bytes{1});
  auto d = Decode(Bytes{1}, 0);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  // An empty block is corrupt even with size 0, because that check comes first.
  EXPECT_TRUE(same(Decode({}, 0).error(), errCorrupt));
  EXPECT_TRUE(same(Decode({}, 10).error(), errCorrupt));
  // A size of 0 never looks at the block beyond its first byte.
  EXPECT_TRUE(Decode(Bytes{200, 1, 2}, 0));
}

TEST(Block, LevelsRoundTrip) {
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"text", testing::text(30000)},
      {"noise", core::testing::noise(20000, 2)},
      {"one byte", Bytes{'x'}},
      {"short", testing::text(63)},
      {"x86", testing::x86(9000)},
      {"mixed", cat({testing::text(9000, 4), core::testing::noise(3000, 5), testing::x86(5000)})},
  };
  for (auto& c : cases) {
    for (int level : {1, 2, 3}) roundTrip(c.data, level, c.name);
    // Level 9 is out of range and must act as level 2, so it is tried only on the two short
    // inputs. The 63-byte text is also below encodeLZ's 64-byte cut, where every byte is coded as
    // a literal.
    if (c.data.size() < 100) roundTrip(c.data, 9, c.name);
  }
  EXPECT_LT(enc(cases[0].data).size(), cases[0].data.size() / 3);
}

// The 4095 and 4096 cases pin the point where the x86 test starts accepting input.
TEST(Block, X86TestNeedsFourKilobytes) {
  auto small = enc(calls(4095));
  ASSERT_FALSE(small.empty());
  EXPECT_NE(small[0], 2);
  auto big = enc(calls(4096));
  ASSERT_FALSE(big.empty());
  EXPECT_EQ(big[0], 2);
  roundTrip(calls(4096), 2, "calls");
  auto code = testing::x86(20000);
  EXPECT_EQ(enc(code)[0], 2);
}

TEST(Block, SplitBoundaries) {
  auto noise = core::testing::noise(262144, 7);
  // Below 512 KiB nothing is split, however random.
  EXPECT_TRUE(splitIncompressible(cat({noise, testing::text(262143)})).empty());
  // All chunks random: more than 95 % incompressible, no split.
  EXPECT_TRUE(splitIncompressible(core::testing::noise(524288, 8)).empty());
  // 20 chunks with exactly one random (5 %) split; 21 with one do not.
  auto t = testing::text(65536 * 21, 9);
  // Chunk 3 of 21 becomes noise, so only 1 of 21 is marked and 1 × 20 < 21 rules out a split.
  // Trimmed to 20 chunks, 20 >= 20 holds and the runs are three text chunks, the noise chunk, then
  // sixteen.
  std::copy(noise.begin(), noise.begin() + 65536, t.begin() + 65536 * 3);
  EXPECT_TRUE(splitIncompressible(t).empty());
  t.resize(65536 * 20);
  EXPECT_EQ(splitIncompressible(t), (std::vector<uint64_t>{65536 * 3, 65536, 65536 * 16}));
  // A short last chunk is compressible whatever it holds.
  auto u = cat({testing::text(65536 * 10), core::testing::noise(65536 * 8 + 100, 3)});
  // 8 of 19 chunks are marked. The 100-byte tail is short and unmarked, so it opens a new
  // compressible run.
  EXPECT_EQ(splitIncompressible(u), (std::vector<uint64_t>{65536 * 10, 65536 * 8, 100}));
}

TEST(Block, RandomThenTextGivesSplitWithEmptyFirstRun) {
  // 512 KiB is not below kBothWays, so a split is tried. Opening with noise makes the first,
  // compressible run 0 bytes long, followed by two runs of 262144.
  auto b = cat({core::testing::noise(262144, 7), testing::text(262144, 2)});
  auto e = enc(b, 1);
  ASSERT_EQ(e[0], 3);
  core::Cursor c(std::span<const uint8_t>(e).subspan(1));
  EXPECT_EQ(c.uvarint(), 3u);
  EXPECT_EQ(c.uvarint(), 0u);
  EXPECT_EQ(c.uvarint(), 262144u);
  EXPECT_EQ(c.uvarint(), 262144u);
  auto d = Decode(e, b.size());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, b);
  // The random rest does not shrink with mwf, so it is stored raw.
  EXPECT_EQ(e[e.size() - 262144 - 1], 0);
}

// One byte past kBothWays, so encode chooses from sampled estimates instead of building both
// blocks.
TEST(Block, SampledBufferRoundTrips) {
  auto b = testing::text(524289, 6);
  roundTrip(b, 1, "sampled");
}

// A method-3 block assembled by hand.
Bytes split(const std::vector<uint64_t>& runs, const Bytes& inner, std::optional<uint8_t> flag, const Bytes& rest,
            std::optional<uint64_t> count = {}) {
  // count replaces the real run count, and an unset flag writes no flag byte, so each can be made
  // wrong on its own.
  Bytes b{3};
  core::putUvarint(b, count.value_or(runs.size()));
  for (auto r : runs) core::putUvarint(b, r);
  core::putUvarint(b, inner.size());
  b.insert(b.end(), inner.begin(), inner.end());
  if (flag) b.push_back(*flag);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

TEST(Block, SplitReader) {
  // Over 64 KiB, so three runs are allowed.
  auto text = testing::text(70000);
  auto rest = core::testing::noise(1000, 4);
  auto inner = enc(text);
  // whole is 71000 bytes: the first 1000 text bytes, the 1000 noise bytes, then the other 69000
  // text bytes. That is how runs {1000, 1000, 69000} interleave inner and rest.
  auto whole = cat({Bytes(text.begin(), text.begin() + 1000), rest, Bytes(text.begin() + 1000, text.end())});
  const uint64_t n = whole.size();
  std::vector<uint64_t> runs{1000, 1000, 69000};
  // Every flag other than 1 means a raw rest, so 2 and 77 decode like 0.
  for (uint8_t flag : {0, 2, 77}) {
    auto d = Decode(split(runs, inner, flag, rest), n);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, whole);
  }
  auto packed = mwf::Encode(rest, 2);
  ASSERT_TRUE(packed);
  auto d = Decode(split(runs, inner, 1, *packed), n);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, whole);

  struct Case {
    const char* name;
    Bytes block;
  };
  auto nested = split({70000}, inner, 0, {});
  // n / 65536 + 3 = 4 runs exceed the 3 allowed, and runs totalling n - 1 or holding n + 1 fail
  // the size checks. An inner length of 100 leaves a single byte, and a nested method-3 inner
  // block is refused. A zero-length inner block and a run count cut inside its uvarint are both
  // corrupt.
  std::vector<Case> bad = {
      {"too many runs", split(runs, inner, 0, rest, n / 65536 + 3)},
      {"runs one short", split({1000, 1000, 68999}, inner, 0, rest)},
      {"run past the size", split({n + 1}, inner, 0, rest)},
      {"inner longer than the block", Bytes{3, 1, 4, 100, 0}},
      {"no flag", split(runs, inner, {}, {})},
      {"rest too short", split(runs, inner, 0, Bytes(rest.begin(), rest.end() - 1))},
      {"rest too long", split(runs, inner, 0, cat({rest, Bytes{1}}))},
      {"inner block of method 3", split({n}, nested, 0, {})},
      {"empty inner block", split(runs, {}, 0, rest)},
      {"truncated header", Bytes{3, 0x80}},
  };
  for (auto& c : bad) {
    auto r = Decode(c.block, n);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(same(r.error(), errCorrupt)) << c.name << ": " << r.error().message();
  }
  // The rest stream's own error comes through unchanged.
  auto r = Decode(split(runs, inner, 1, Bytes{1, 2, 3}), n);
  ASSERT_FALSE(r);
  EXPECT_TRUE(same(r.error(), mwf::errCorrupt)) << r.error().message();
}

TEST(Block, SortedHeaderChecks) {
  auto text = testing::text(5000, 3);
  auto r = bwt(text);
  auto body = encodeBWTOutput(r.L);
  // Rebuilds a method-0 block from the text's transform, with the primary index and segment 7
  // replaceable.
  auto block = [&](uint64_t primary, uint64_t seg7) {
    Bytes b{0};
    core::putUvarint(b, primary);
    for (int k = 0; k < 15; ++k) core::putUvarint(b, k == 7 ? seg7 : r.seg[k]);
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  auto ok = Decode(block(r.primary, r.seg[7]), text.size());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, text);
  // 5001 is past the 5000-byte size and fails the header range checks as corrupt. 0 passes those
  // checks and is refused later as a bad transform index.
  EXPECT_TRUE(same(Decode(block(5001, r.seg[7]), 5000).error(), errCorrupt));
  EXPECT_TRUE(same(Decode(block(r.primary, 5001), 5000).error(), errCorrupt));
  EXPECT_EQ(Decode(block(0, r.seg[7]), 5000).error().message(), "mwm: bad transform index");
  EXPECT_EQ(Decode(block(r.primary, 0), 5000).error().message(), "mwm: bad transform index");
  // The primary index's uvarint is cut short.
  EXPECT_TRUE(same(Decode(Bytes{0, 0x80}, 5000).error(), errCorrupt));
  // A stream cut short is caught once the decoder has read well past its end.
  auto cut = block(r.primary, r.seg[7]);
  cut.resize(cut.size() - 200);
  EXPECT_TRUE(same(Decode(cut, 5000).error(), errCorrupt));
}

TEST(Block, UnknownMethods) {
  // Every method byte of 4 and above is refused before its payload is read.
  for (int m : {4, 5, 128, 255}) {
    auto r = Decode(Bytes{static_cast<uint8_t>(m), 0, 0, 0, 0}, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mwm: unknown block method");
  }
}

TEST(Block, CancelledBeforeTheFirstWindow) {
  std::stop_source stop;
  stop.request_stop();
  // The token is already stopped. 100 KiB is under kBothWays, so encode reaches encodeLZ, which
  // checks the token at window 0 and returns nullopt.
  auto r = Encode(testing::text(100 * 1024), 2, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(same(r.error(), errCancelled));
  // A signal that never fires changes nothing.
  std::stop_source idle;
  auto a = Encode(testing::text(5000), 2, idle.get_token());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, enc(testing::text(5000)));
}

TEST(Block, DeclaredSizeAboveTheLimitIsRefused) {
  auto e = enc(testing::text(1000));
  auto r = Decode(e, 1000, 999);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("larger than allowed"), std::string::npos);
  // kMaxBlock + 1 is refused even with the default limit.
  EXPECT_FALSE(Decode(e, kMaxBlock + 1));
  // Up to the limit the data decides.
  EXPECT_TRUE(Decode(e, 1000, 1000));
  // With size 1001 the limit check passes, and the 1000-byte stream then fails as corrupt.
  EXPECT_TRUE(same(Decode(e, 1001).error(), errCorrupt));
}

// A block of a few KiB that declares a huge size must fail without the decoder first setting
// aside the declared size: the probe sees every heap block (2 GiB and more before).
TEST(Block, HugeDeclaredSizes) {
  const Bytes text = testing::text(2000);
  // Runs {0, 2^31} follow. In the inserted bytes, the first 1 is the inner length, the second is
  // an empty method-1 inner block for 0 bytes, and the third is the flag for an mwf rest that then
  // declares all 2^31 bytes.
  Bytes split{3, 2, 0};
  core::putUvarint(split, kMaxBlock);
  split.insert(split.end(), {1, 1, 1});
  core::putUvarint(split, kMaxBlock);  // an mwf stream declaring the whole rest, then nothing
  struct Case {
    const char* name;
    Bytes block;
    uint64_t size;
    const char* err;
  };
  const Case cases[] = {
      {"2^40", enc(text), uint64_t(1) << 40, "mwm: block size 1099511627776 is larger than allowed"},
      {"2^63 - 1", enc(text), INT64_MAX, "mwm: block size 9223372036854775807 is larger than allowed"},
      {"2^31 from an LZ block", *encodeLZBlock(text, 1, 8, 64, 25, {}), kMaxBlock, "mwm: corrupt data"},
      {"2^31 from an LZ block after the x86 filter", *encodeLZBlock(text, 2, 8, 64, 25, {}), kMaxBlock,
       "mwm: corrupt data"},
      {"2^31 from a block-sorting block", encodeBWT(text), kMaxBlock, "mwm: corrupt data"},
      {"2^31 from a split block with an mwf rest", split, kMaxBlock, "mwf: corrupt data"},
  };
  for (const auto& c : cases) {
    core::testing::AllocationProbe probe;
    core::Result<Bytes> r;
    ASSERT_NO_THROW(r = Decode(c.block, c.size)) << c.name;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
    // No single allocation during decoding may reach 64 MiB.
    EXPECT_LT(probe.largest(), size_t(64) << 20) << c.name;
  }
}

// Redundant buffers decode to far more than the room first set aside for them.
TEST(Block, OutputGrowsPastItsFirstRoom) {
  // One MiB of zeros with two copies of 4000 text bytes, so both encoders shrink it far below the
  // output size.
  Bytes data(1 << 20, 0);
  const Bytes text = testing::text(4000);
  for (size_t at : {size_t(300000), size_t(700000)}) std::copy(text.begin(), text.end(), data.begin() + at);
  const std::pair<const char*, Bytes> blocks[] = {
      {"LZ", *encodeLZBlock(data, 1, 8, 64, 25, {})},
      {"block sorting", encodeBWT(data)},
  };
  for (const auto& [name, b] : blocks) {
    // Confirms the room first set aside from the block size is smaller than the output, so
    // decoding has to grow past it.
    ASSERT_LT(kFirstRoom + kFirstRatio * b.size(), data.size()) << name;
    auto d = Decode(b, data.size());
    ASSERT_TRUE(d) << name << ": " << d.error().message();
    EXPECT_TRUE(*d == data) << name;
  }
}

// zlib CRC-32 over the whole block, starting from 0.
uint32_t crc(const Bytes& b) { return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size()))); }

TEST(Block, OutputIsPinned) {
  // Blocks must come out bit for bit the same on every machine and build.
  struct Case {
    const char* name;
    Bytes data;
    int level;
    uint32_t crc;
  };
  // Text the starter dictionary already holds goes to LZ.
  const auto& dict = starter().dict;
  // Bytes 70000 to 90000 of the starter dictionary, which LZ primed with that dictionary finds as
  // matches.
  Bytes repeats(dict.begin() + 70000, dict.begin() + 90000);
  std::vector<Case> cases = {
      {"sorted", testing::text(40000, 12), 2, 1873402403u},
      {"lz 1", repeats, 1, 514711764u},
      {"lz 3", repeats, 3, 1879423829u},
      {"x86", testing::x86(10000, 3), 2, 1891874269u},
  };
  for (auto& c : cases) {
    auto e = enc(c.data, c.level);
    // The expected method byte comes from the case name: 's' gives 0, 'l' gives 1, and the x86
    // case gives 2.
    EXPECT_EQ(e[0], c.name[0] == 's' ? 0 : c.name[0] == 'l' ? 1 : 2) << c.name;
    EXPECT_EQ(crc(e), c.crc) << c.name;
  }
}

}  // namespace
}  // namespace morwend::mwm
