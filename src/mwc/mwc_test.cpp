/*
 * Tests for the mwc block codec. They check that the optimised encoder writes exactly the stream
 * of the plain reference encoder for several kinds of generated data and parameter sets, and that
 * decoding gives the input back. They check that the AVX2 kernels agree bit for bit with the
 * portable ones and that streams from either kernel set decode with the other. They also cover the
 * block header, the x86 filter flag, truncated and damaged blocks, huge declared sizes under an
 * allocation probe, cancellation, fixed digests and the record-length and sample-layout detectors.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "bitcode/x86.h"
#include "core/testutil.h"
#include "mwc/kernels.h"
#include "mwc/mwc.h"
#include "mwc/reference.h"
#include "mwc/testgen.h"

namespace morwend::mwc {
namespace {

// Returns the digest as 64 lowercase hex characters, two per byte of the 32-byte hash.
std::string sha256(const std::vector<uint8_t>& d) {
  uint8_t h[32];
  SHA256(d.data(), d.size(), h);
  std::string s;
  for (uint8_t b : h) s += fmt::format("{:02x}", b);
  return s;
}

// Bytes that repeat every 100 with mostly differing neighbours: a table of records.
std::vector<uint8_t> records(size_t n, int period = 100) {
  // Output byte i copies row[i % period], so b[i] == b[i + period] everywhere; with period 100,
  // bytes 5, 105 and 205 are equal.
  auto row = testgen::noise(period, 9);
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = row[i % period];
  return b;
}

// ---- The engine against the plain reference reading -------------------------------

struct RefCase {
  // Printed by PrintTo and used as the generated test name, so it must be a valid gtest name.
  const char* name;
  // Called afresh in each test, so no case shares a buffer with another.
  std::vector<uint8_t> (*data)();
  // The mode passed to both encoders and to the decoder; 1 and 2 are the accepted values.
  int mode;
  // Passed whole to Encode and Decode, and field by field (rlen, lane, align, big) to the
  // reference encoder.
  Params p;
};

std::vector<uint8_t> textData() { return testgen::text(24000); }
std::vector<uint8_t> x86Data() {
  auto d = testgen::x86(16000);
  // Both encoders see the data after the e8e9 transform in the encode direction.
  bitcode::e8e9(d, bitcode::Direction::Encode);
  return d;
}
std::vector<uint8_t> wavData() { return testgen::wav(5000); }
std::vector<uint8_t> imageData() { return testgen::rgba(48, 40); }
std::vector<uint8_t> recordData() {
  // Records of period 37; every fifth byte then has its low two bits flipped by noise, so records
  // repeat almost but not exactly.
  auto d = records(12000, 37);
  auto n = testgen::noise(d.size(), 3);
  for (size_t i = 0; i < d.size(); i += 5) d[i] ^= n[i] & 3;
  return d;
}
std::vector<uint8_t> noiseData() { return testgen::noise(6000); }
// Long exact repeats drive the match lengths past 65535 rarely in tests, but past the
// 48-byte backward check and into the high length buckets.
std::vector<uint8_t> repeatData() {
  // Three thousand bytes of text, appended until the buffer reaches 20000 bytes; that takes seven
  // copies, 21000 bytes.
  auto t = testgen::text(3000, 8);
  std::vector<uint8_t> d;
  while (d.size() < 20000) d.insert(d.end(), t.begin(), t.end());
  return d;
}

// gtest calls this to print a failing parameter, so the case name shows instead of the raw struct.
void PrintTo(const RefCase& c, std::ostream* os) { *os << c.name; }

class ReferenceTest : public ::testing::TestWithParam<RefCase> {};

// Encodes with the engine and with the reference, requires identical bytes, then decodes the
// engine's stream back to the input.
TEST_P(ReferenceTest, SameStream) {
  const RefCase& c = GetParam();
  auto data = c.data();
  auto fast = Encode(data, c.mode, c.p);
  ASSERT_TRUE(fast) << fast.error().message();
  // The reference takes the Params fields one by one, so any field the engine reads must appear
  // here too.
  auto ref = reference::encode(data, c.mode, c.p.rlen, c.p.lane, c.p.align, c.p.big);
  // Comparing sizes first gives a readable failure when the streams differ in length.
  ASSERT_EQ(fast->size(), ref.size());
  ASSERT_TRUE(*fast == ref) << "streams differ";
  // The stream does not carry its length, so the decoder is told the original size.
  auto back = Decode(*fast, data.size(), c.mode, c.p);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == data);
}

// Each data kind runs in modes 1 and 2. The wav cases cover all four align and big combinations in
// mode 2. The image rows are 48 pixels: 192 = 48 × 4 bytes with lane 4, and 144 = 48 × 3 with lane
// 3. noise2 gives parameters that fit nothing in the data.
const RefCase refCases[] = {
    {"text1", textData, 1, {}},
    {"text2", textData, 2, {}},
    {"x86_1", x86Data, 1, {}},
    {"x86_2", x86Data, 2, {}},
    {"wavLE1", wavData, 1, {4, 2, 0, false}},
    {"wavLE2", wavData, 2, {4, 2, 0, false}},
    {"wavBE2", wavData, 2, {4, 2, 1, true}},
    {"wavPhase1LE2", wavData, 2, {4, 2, 1, false}},
    {"wavPhase0BE2", wavData, 2, {4, 2, 0, true}},
    {"image1", imageData, 1, {192, 4, 0, false}},
    {"image2", imageData, 2, {192, 4, 0, false}},
    {"lane3", imageData, 2, {144, 3, 0, false}},
    {"records1", recordData, 1, {37, 0, 0, false}},
    {"records2", recordData, 2, {37, 0, 0, false}},
    {"rlenOne2", recordData, 2, {1, 0, 0, false}},
    {"noise1", noiseData, 1, {}},
    {"noise2", noiseData, 2, {5, 8, 1, true}},
    {"repeats1", repeatData, 1, {}},
    {"repeats2", repeatData, 2, {}},
};

// The name generator gives test names such as Mwc/ReferenceTest.SameStream/text1.
INSTANTIATE_TEST_SUITE_P(Mwc, ReferenceTest, ::testing::ValuesIn(refCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Mwc, WholeBlockMatchesReference) {
  // The block is the header of the detectors' choices and the reference's stream.
  auto wav = testgen::wav(4200);
  // EncodeBlock picks its own parameters through the detectors, so the expected header is rebuilt
  // from those detectors.
  auto block = EncodeBlock(wav, 2);
  ASSERT_TRUE(block);
  auto layout = sampleLayout(wav);
  // Three header bytes: flags 0 (not x86), record length 4 as a one-byte varint, and the layout
  // byte lane + 16 × align + 32 × big. With lane 2, align 1 and big set this is 2 + 16 + 32 =
  // 0x32.
  std::vector<uint8_t> want{0, 4, static_cast<uint8_t>(2 + 16 * layout.align + 32 * layout.big)};
  auto ref = reference::encode(wav, 2, 4, 2, layout.align, layout.big);
  want.insert(want.end(), ref.begin(), ref.end());
  EXPECT_TRUE(*block == want);
}

// ---- Kernels ------------------------------------------------------------------------

TEST(MwcKernels, AVX2AgreesWithPortable) {
  // Null when the CPU lacks AVX2; the test then skips rather than fails.
  const Kernels* avx = avx2Kernels();
  if (!avx) GTEST_SKIP() << "no AVX2 on this machine";
  const Kernels& port = portableKernels();
  auto r = testgen::noise(4096, 11);
  // Builds a little-endian 32-bit word from four consecutive noise bytes, wrapping around the end
  // of r. The top byte is shifted as uint32_t so the shift by 24 is unsigned.
  auto word = [&](size_t i) {
    return static_cast<int32_t>(r[i % r.size()] | (r[(i + 1) % r.size()] << 8) | (r[(i + 2) % r.size()] << 16) |
                                (uint32_t(r[(i + 3) % r.size()]) << 24));
  };
  // Input counts are multiples of 8 up to 48, the range of nin that the predictor passes to the
  // kernels.
  for (int n : {8, 16, 24, 32, 40, 48}) {
    std::vector<int32_t> x(n), w1(6 * n), w2;
    // Inputs at the logit extremes and weights anywhere in 32 bits, so that the
    // updates wrap.
    for (int i = 0; i < n; ++i) x[i] = (word(i * 4) % 4095);
    for (int i = 0; i < 6 * n; ++i) w1[i] = word(i * 7 + 1000);
    w2 = w1;
    const int32_t* cw[6];
    int32_t* mw1[6];
    int32_t* mw2[6];
    // cw is the read-only view of the six rows of w1; mw1 and mw2 are writable views of the same
    // rows in w1 and in its copy w2.
    for (int k = 0; k < 6; ++k) cw[k] = w1.data() + k * n, mw1[k] = w1.data() + k * n, mw2[k] = w2.data() + k * n;
    int64_t a[6], b[6];
    // dot6 writes one 64-bit sum per row, so both implementations must agree exactly, overflow
    // included.
    port.dot6(x.data(), cw, n, a);
    avx->dot6(x.data(), cw, n, b);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(a[k], b[k]);
    port.dot4(x.data(), cw, n, a);
    avx->dot4(x.data(), cw, n, b);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(a[k], b[k]);
    // dot2 reads rows 3 and 4 through cw + 3.
    port.dot2(x.data(), cw + 3, n, a);
    avx->dot2(x.data(), cw + 3, n, b);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(a[k], b[k]);
    // dot8 takes a single row with a fixed count of eight inputs.
    EXPECT_EQ(port.dot8(x.data(), w1.data()), avx->dot8(x.data(), w1.data()));
    // Errors of ±107 × 4095, ±1, INT32_MAX and INT32_MIN make error × input overflow 32 bits, so
    // both kernels must wrap alike.
    int32_t e[6] = {107 * 4095, -107 * 4095, 1, -1, 0x7FFFFFFF, int32_t(0x80000000u)};
    // Each training step starts from the weights left by the step before; the comparisons hold
    // only because every earlier step matched.
    port.train6(x.data(), mw1, n, e);
    avx->train6(x.data(), mw2, n, e);
    EXPECT_EQ(w1, w2);
    // train4 takes the errors from e + 1: -107 × 4095, 1, -1 and INT32_MAX.
    port.train4(x.data(), mw1, n, e + 1);
    avx->train4(x.data(), mw2, n, e + 1);
    EXPECT_EQ(w1, w2);
    // train2 trains rows 4 and 5 with the errors INT32_MAX and INT32_MIN.
    port.train2(x.data(), mw1 + 4, n, e + 4);
    avx->train2(x.data(), mw2 + 4, n, e + 4);
    EXPECT_EQ(w1, w2);
    // train8 changes only the first eight weights of row 0.
    port.train8(x.data(), w1.data(), -8 * 4095);
    avx->train8(x.data(), w2.data(), -8 * 4095);
    EXPECT_EQ(w1, w2);
  }
}

TEST(MwcKernels, StreamsIdenticalAndCrossDecode) {
  const Kernels* avx = avx2Kernels();
  if (!avx) GTEST_SKIP() << "no AVX2 on this machine";
  const Kernels* port = &portableKernels();
  struct Case {
    std::vector<uint8_t> data;
    int mode;
    Params p;
  };
  std::vector<Case> cases = {{testgen::text(12000), 1, {}}, {testgen::wav(3000), 2, {4, 2, 0, false}}};
  for (auto& c : cases) {
    // Each case is encoded with both kernel sets; the streams must be equal byte for byte.
    auto a = Encode(c.data, c.mode, c.p, {}, avx);
    auto b = Encode(c.data, c.mode, c.p, {}, port);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);
    // Decodes each stream with the other kernel set, so a kernel difference that happens to cancel
    // out in one direction still shows.
    auto da = Decode(*b, c.data.size(), c.mode, c.p, {}, avx);
    auto db = Decode(*a, c.data.size(), c.mode, c.p, {}, port);
    ASSERT_TRUE(da && db);
    EXPECT_TRUE(*da == c.data);
    EXPECT_TRUE(*db == c.data);
  }
}

// ---- Block format and entry points ----------------------------------------------------

TEST(MwcBlock, EmptyBlockIsSevenZeroBytes) {
  for (int mode : {1, 2}) {
    // An empty input gives three zero header bytes followed by four zero bytes, in both modes.
    auto b = EncodeBlock({}, mode);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, std::vector<uint8_t>(7, 0));
    auto d = DecodeBlock(*b, 0, mode);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->empty());
  }
}

TEST(MwcBlock, HeaderChecks) {
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    const char* err;  // null: accepted
  };
  // The varint is little-endian base 128: 0x80, 0x80, 0x40 is 0 + 0 × 128 + 64 × 16384 = 2^20, and
  // the next byte is the layout. Changing the first byte to 0x81 adds 1.
  std::vector<uint8_t> maxRec{0, 0x80, 0x80, 0x40, 0x00};   // 1,048,576
  std::vector<uint8_t> overRec{0, 0x81, 0x80, 0x40, 0x00};  // 1,048,577
  // Nine 0xFF continuation bytes carry 63 bits of ones; 0x02 then puts a bit at position 64, past
  // 64 bits.
  std::vector<uint8_t> overflow{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00};
  // The layout byte keeps the lane in its low four bits (8 is accepted, 9 is not), align in bit 4
  // and big in bit 5; bit 6 is rejected. Accepted blocks with few or no stream bytes still decode,
  // since short trailing data reads as zeros.
  std::vector<Case> cases = {
      {"one byte", {0}, "mwc: block too short"},
      {"varint cut short", {0, 0x80}, "mwc: bad block header"},
      {"no layout byte", {0, 0}, "mwc: bad block header"},
      {"record length 2^20", maxRec, nullptr},
      {"record length 2^20 + 1", overRec, "mwc: bad block header"},
      {"varint overflow", overflow, "mwc: bad block header"},
      {"lane 9", {0, 0, 0x09}, "mwc: bad block header"},
      {"layout 0x40", {0, 0, 0x40}, "mwc: bad block header"},
      {"lane 8", {0, 3, 0x08, 0, 0, 0, 0}, nullptr},
      {"lane 2 phase 1 big", {0, 3, 0x32, 0, 0, 0, 0}, nullptr},
      {"flag bits 1 to 7 ignored", {0xFE, 0, 0, 0, 0, 0, 0}, nullptr},
  };
  for (auto& c : cases) {
    // Every case asks for 16 bytes in mode 1.
    auto r = DecodeBlock(c.block, 16, 1);
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->size(), 16u) << c.name;
    }
  }
}

TEST(MwcBlock, RoundTripsAndFilterFlag) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint8_t flags;
  };
  // One byte short of 4096, where isX86 reports false.
  auto small = testgen::x86(4095);
  std::vector<Case> cases = {{"x86", testgen::x86(20000), 1},
                             {"x86 under 4096", small, 0},
                             {"text", testgen::text(5000), 0},
                             {"one byte", {0x41}, 0}};
  for (auto& c : cases) {
    // Checks the detector first, so a detector change fails here rather than as a wrong flag byte.
    ASSERT_EQ(bitcode::isX86(c.data), c.flags == 1) << c.name;
    for (int mode : {1, 2}) {
      auto b = EncodeBlock(c.data, mode);
      ASSERT_TRUE(b);
      // The first block byte is the flags byte; its low bit is set only when isX86 accepts the
      // data.
      EXPECT_EQ((*b)[0], c.flags) << c.name;
      auto d = DecodeBlock(*b, c.data.size(), mode);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_TRUE(*d == c.data) << c.name << " mode " << mode;
    }
  }
  // The caller's buffer is never filtered in place.
  auto x = testgen::x86(20000);
  auto copy = x;
  ASSERT_TRUE(EncodeBlock(x, 1));
  EXPECT_TRUE(x == copy);
}

TEST(MwcBlock, TruncatedData) {
  auto data = testgen::text(3000);
  auto b = EncodeBlock(data, 1);
  ASSERT_TRUE(b);
  // Up to eight missing bytes are read as zeros; the result may be wrong but is no error.
  auto cut1 = std::vector<uint8_t>(b->begin(), b->end() - 1);
  // Losing the final byte stays within the eight bytes read as zeros, so decoding succeeds.
  EXPECT_TRUE(DecodeBlock(cut1, data.size(), 1));
  // Half the block is far more than eight missing bytes, so decoding fails.
  auto cut = std::vector<uint8_t>(b->begin(), b->begin() + b->size() / 2);
  auto r = DecodeBlock(cut, data.size(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mwc: compressed data is truncated");
}

// A small block that declares a huge size must fail without the decoder first setting aside
// the declared size for its output: the probe sees every heap block, and the model's own
// tables (sized by the declared length, as the format wants) stay far below the 64 MiB bound.
TEST(MwcBlock, HugeDeclaredSizes) {
  auto text = testgen::text(1000);
  auto real = EncodeBlock(text, 1);
  ASSERT_TRUE(real);
  const std::vector<uint8_t> zeros(7, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    int64_t size;
    int mode;
    const char* err;
  };
  // Sizes of 2^40 and above are rejected before any decoding; INT32_MAX passes that check and
  // fails only when the stream runs out.
  const Case cases[] = {
      {"2^40", zeros, int64_t(1) << 40, 1, "mwc: invalid block size 1099511627776"},
      {"2^63 - 1", zeros, INT64_MAX, 2, "mwc: invalid block size 9223372036854775807"},
      {"2^31 - 1 from the empty block, mode 1", zeros, INT32_MAX, 1, "mwc: compressed data is truncated"},
      {"2^31 - 1 from the empty block, mode 2", zeros, INT32_MAX, 2, "mwc: compressed data is truncated"},
      {"2^31 - 1 from a block of 1000 bytes", *real, INT32_MAX, 1, "mwc: compressed data is truncated"},
  };
  for (const auto& c : cases) {
    // Records the largest single heap block allocated while it is alive.
    core::testing::AllocationProbe probe;
    core::Result<std::vector<uint8_t>> r;
    // Checks that no exception escapes, such as bad_alloc from an oversized buffer.
    ASSERT_NO_THROW(r = DecodeBlock(c.block, c.size, c.mode)) << c.name;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
    // Every allocation must stay under 64 MiB, even though the declared size is 2 GiB.
    EXPECT_LT(probe.largest(), size_t(64) << 20) << c.name;
  }
}

// Highly redundant data decodes to far more than the room first set aside for it, and the
// model must read the same history after the output has moved.
TEST(MwcBlock, OutputGrowsPastItsFirstRoom) {
  // 128 KiB of zeros with 3000 bytes of text placed at 80 KiB.
  std::vector<uint8_t> data(128 << 10, 0);
  auto t = testgen::text(3000);
  std::copy(t.begin(), t.end(), data.begin() + (80 << 10));
  for (int mode : {1, 2}) {
    auto b = EncodeBlock(data, mode);
    ASSERT_TRUE(b);
    // Requires size × 64 + 65536 < 131072, that is a compressed block under 1024 bytes.
    ASSERT_LT(b->size() * 64 + (64 << 10), data.size());
    auto d = DecodeBlock(*b, data.size(), mode);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_TRUE(*d == data) << "mode " << mode;
  }
}

TEST(MwcBlock, BadArguments) {
  auto b = EncodeBlock(testgen::text(100), 1);
  ASSERT_TRUE(b);
  // A negative size is refused with its value in the message.
  auto neg = DecodeBlock(*b, -1, 1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "mwc: invalid block size -1");
  // Mode 3 is refused by the decoder and mode 0 by the encoder.
  EXPECT_FALSE(DecodeBlock(*b, 100, 3));
  EXPECT_FALSE(EncodeBlock(testgen::text(100), 0));
}

TEST(MwcBlock, CancelBeforeFirstByte) {
  std::stop_source src;
  // The stop is requested before either call, so both must return errCancelled without producing
  // data.
  src.request_stop();
  auto data = testgen::text(1000);
  auto e = EncodeBlock(data, 1, src.get_token());
  ASSERT_FALSE(e);
  EXPECT_TRUE(core::same(e.error(), errCancelled));
  auto b = EncodeBlock(data, 2);
  ASSERT_TRUE(b);
  auto d = DecodeBlock(*b, data.size(), 2, src.get_token());
  ASSERT_FALSE(d);
  EXPECT_TRUE(core::same(d.error(), errCancelled));
  // This message has no "mwc: " prefix, unlike the format errors.
  EXPECT_EQ(d.error().message(), "cancelled");
}

// Any drift of the format on another machine or build shows here.
TEST(MwcBlock, GoldenDigests) {
  // The digests cover generator output, header and stream together, so a change to any of them
  // alters the result.
  auto text = EncodeBlock(testgen::text(20000), 1);
  auto wav = EncodeBlock(testgen::wav(5000), 2);
  ASSERT_TRUE(text && wav);
  EXPECT_EQ(sha256(*text), "58d2f412e5f5eb6a1538afeba57a2e90b1d67a242dcd495ceda1c94bce99eefb");
  EXPECT_EQ(sha256(*wav), "7f381468d96a0cb7b654255b1afdc4f7b0f1dd48ea4dd6f1cef7d7d0dee0e132");
}

// ---- Detectors --------------------------------------------------------------------------

TEST(MwcDetect, RecordLength) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int64_t rlen;
    int lane;
  };
  // Under 16384 bytes the detector reports no record length, while the same pattern at 20000 bytes
  // is found. Noise yields 0 and wav yields rlen 4 with lane 2.
  std::vector<Case> cases = {
      {"period 100", records(20000), 100, 0}, {"period 100, large", records(200000), 100, 0},
      {"under 16384", records(16383), 0, 0},  {"wav", testgen::wav(8000), 4, 2},
      {"noise", testgen::noise(40000), 0, 0},
  };
  for (auto& c : cases) {
    auto r = recordLength(c.data);
    EXPECT_EQ(r.rlen, c.rlen) << c.name;
    EXPECT_EQ(r.lane, c.lane) << c.name;
  }
}

TEST(MwcDetect, SampleLayout) {
  auto le = testgen::wav(6000);
  // Big-endian samples, starting at an odd offset.
  std::vector<uint8_t> be{0x55};
  // Skips the first 44 bytes and swaps each byte pair, so samples are big-endian; the leading 0x55
  // puts them at odd offsets.
  for (size_t i = 44; i + 1 < le.size(); i += 2) be.insert(be.end(), {le[i + 1], le[i]});
  auto a = sampleLayout(le);
  auto b = sampleLayout(be);
  EXPECT_EQ(a.align, 0);
  EXPECT_FALSE(a.big);
  EXPECT_EQ(b.align, 1);
  EXPECT_TRUE(b.big);
}

// ---- Damaged input ------------------------------------------------------------------------

// Random and mutated blocks must decode to the requested size or fail cleanly, never
// crash or read out of bounds (the sanitizers watch).
TEST(MwcFuzz, DecodeBlockSurvivesDamage) {
  auto data = testgen::wav(700);
  std::vector<std::vector<uint8_t>> seeds;
  // Valid blocks of the same data in both modes, used as mutation seeds.
  for (int mode : {1, 2}) seeds.push_back(*EncodeBlock(data, mode));
  testgen::Rng r(99);
  // 120 fixed-seed iterations, with modes alternating between 1 and 2.
  for (int iter = 0; iter < 120; ++iter) {
    int mode = 1 + (iter & 1);
    std::vector<uint8_t> block;
    // Every third iteration decodes 1 to 64 random bytes; when iter has bit 1 set, the
    // record-length and layout bytes are replaced by small values.
    if (iter % 3 == 0) {
      block = testgen::noise(1 + r.below(64), iter);
      // A plausible header, so that the model is reached.
      if (block.size() > 3 && (iter & 2)) block[1] = uint8_t(r.below(128)), block[2] = uint8_t(r.below(64));
    } else {
      block = seeds[mode - 1];
      int flips = 1 + int(r.below(6));
      // XOR with 1..255 always changes the chosen byte.
      for (int f = 0; f < flips; ++f) block[r.below(uint32_t(block.size()))] ^= uint8_t(1 + r.below(255));
      // A quarter of the time the block is also cut to a random shorter length.
      if (r.below(4) == 0) block.resize(r.below(uint32_t(block.size())));
    }
    // The requested size is 0 a quarter of the time, otherwise below 3000, and need not match the
    // seed's real size.
    int64_t size = r.below(4) == 0 ? 0 : int64_t(r.below(3000));
    auto out = DecodeBlock(block, size, mode);
    if (out) {
      EXPECT_EQ(out->size(), size_t(size));
    } else {
      // Every format failure must carry the "mwc: " prefix.
      EXPECT_TRUE(out.error().message().starts_with("mwc: ")) << out.error().message();
    }
  }
}

}  // namespace
}  // namespace morwend::mwc
