#include "formats/lh.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/io.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

using testing::fixturePath;

std::vector<uint8_t> slurpFile(const std::string& path) {
  std::string s = core::testing::slurp(path);
  return {s.begin(), s.end()};
}

struct Decoded {
  std::vector<uint8_t> data;
  core::Error err;
};

using Maker = std::function<std::unique_ptr<core::Reader>(core::Reader&, int64_t)>;

Decoded decodeWith(const Maker& make, std::span<const uint8_t> packed, int64_t size) {
  core::BytesReader src(packed);
  auto r = make(src, size);
  Decoded d;
  std::vector<uint8_t> buf(1000);
  for (;;) {
    auto got = r->read(buf);
    d.data.insert(d.data.end(), buf.begin(), buf.begin() + got.n);
    if (got.err) {
      if (!same(got.err, core::ErrEOF)) d.err = got.err;
      return d;
    }
  }
}

Maker staticMaker(int dicbit, int np, int pbit) {
  return [=](core::Reader& s, int64_t n) { return newLHStatic(s, dicbit, np, pbit, n); };
}

// The raw streams of the fixture set and their decoders.
struct RawStream {
  const char* file;
  Maker make;
};
std::vector<RawStream> rawStreams() {
  return {{"lh1.bin", newLH1},
          {"lh5.bin", staticMaker(13, 14, 4)},
          {"lh6.bin", staticMaker(15, 16, 5)},
          {"lh7.bin", staticMaker(16, 17, 5)},
          {"lzs.bin", newLZS},
          {"lz5.bin", newLZ5}};
}

// Writes bits most significant first, for hand-made streams.
struct Bits {
  std::vector<uint8_t> out;
  int n = 0;
  Bits& put(int count, uint32_t v) {
    for (int i = count - 1; i >= 0; i--) {
      if (n % 8 == 0) out.push_back(0);
      if ((v >> i) & 1) out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
      n++;
    }
    return *this;
  }
};

// The raw streams of the fixture set all decode to the stored GPL text.
TEST(LhDecoders, RawStreamsDecodeToTheStoredText) {
  auto plain = slurpFile(fixturePath("formats", "lha/compressed/lh0.bin"));
  ASSERT_EQ(plain.size(), 18092u);
  for (const auto& c : rawStreams()) {
    SCOPED_TRACE(c.file);
    auto packed = slurpFile(fixturePath("formats", std::string("lha/compressed/") + c.file));
    Decoded d = decodeWith(c.make, packed, static_cast<int64_t>(plain.size()));
    EXPECT_FALSE(d.err) << d.err.message();
    EXPECT_TRUE(d.data == plain);
  }
}

TEST(LhDecoders, CanonRefusesOversubscribedLengths) {
  Canon t;
  // Three codes of length 1 and a set with one code too many at length 3.
  const std::vector<std::vector<uint8_t>> bad = {
      {1, 1, 1}, {2, 2, 2, 3, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 11}};
  for (const auto& l : bad) EXPECT_TRUE(same(buildCanon(l, t), errHuffOversubscribed));
  // Complete and incomplete codes are fine.
  EXPECT_FALSE(buildCanon(std::vector<uint8_t>{1, 2, 3, 3}, t));
  EXPECT_FALSE(buildCanon(std::vector<uint8_t>{2, 0, 3}, t));
  EXPECT_TRUE(same(buildCanon(std::vector<uint8_t>{33}, t), errHuffCodeTooLong));
}

// A block header whose code-length table claims three 1-bit codes reaches the table
// build; unchecked, its fast table would be written past its end.
TEST(LhDecoders, OversubscribedBlockTableFails) {
  Bits b;
  b.put(16, 1);                               // one symbol
  b.put(5, 3).put(3, 1).put(3, 1).put(3, 1);  // code-length table: three lengths of 1
  b.put(2, 0);                                // no zero run after the third
  for (int i = 0; i < 8; i++) b.put(8, 0);
  Decoded d = decodeWith(staticMaker(13, 14, 4), b.out, 10);
  EXPECT_TRUE(same(d.err, errHuffOversubscribed)) << d.err.message();
}

TEST(LhDecoders, TableEdgeCases) {
  auto run = [](const Bits& b, int64_t size) { return decodeWith(staticMaker(13, 14, 4), b.out, size); };
  {
    // Code-length table of length 7 and 26 one-bits: too long.
    Bits b;
    b.put(16, 1).put(5, 1).put(3, 7);
    for (int i = 0; i < 26; i++) b.put(1, 1);
    b.put(8, 0);
    EXPECT_TRUE(same(run(b, 1).err, errLhBadPtLength));
  }
  {
    // 25 one-bits and a 0 give length 32: accepted, and the block goes on to its
    // literal/length count, here 511.
    Bits b;
    b.put(16, 1).put(5, 1).put(3, 7);
    for (int i = 0; i < 25; i++) b.put(1, 1);
    b.put(1, 0);
    b.put(9, 511);
    EXPECT_TRUE(same(run(b, 1).err, errLhBadCSize));
  }
  {
    // One-symbol tables read no bits per symbol: every byte is 'A' (65).
    Bits b;
    b.put(16, 0).put(5, 0).put(5, 0).put(9, 0).put(9, 65).put(4, 0).put(4, 0);
    Decoded d = run(b, 50);
    EXPECT_FALSE(d.err);
    EXPECT_EQ(std::string(d.data.begin(), d.data.end()), std::string(50, 'A'));
  }
  {
    // A match before anything was written copies the window's spaces: symbol 256+5
    // (length 8), distance symbol 0 (distance 1).
    Bits b;
    b.put(16, 1).put(5, 0).put(5, 0).put(9, 0).put(9, 261).put(4, 0).put(4, 0);
    Decoded d = run(b, 8);
    EXPECT_FALSE(d.err);
    EXPECT_EQ(std::string(d.data.begin(), d.data.end()), std::string(8, ' '));
  }
}

// Reaching back before the start gives the pre-filled ring of each LZSS variant.
TEST(LhDecoders, LzssRingsArePrefilled) {
  {
    // -lz5-: flag byte 0 (a match), position 3328 + 0x41 = byte 'A' onwards ascending.
    uint16_t q = 3328 + 0x41;
    std::vector<uint8_t> s = {0x00, static_cast<uint8_t>(q & 0xFF), static_cast<uint8_t>(((q >> 8) << 4) | 1)};
    Decoded d = decodeWith(newLZ5, s, 4);
    EXPECT_FALSE(d.err);
    EXPECT_EQ(std::string(d.data.begin(), d.data.end()), "ABCD");
    // Position 13 * 'z' holds 'z' thirteen times.
    q = 13 * 'z';
    s = {0x00, static_cast<uint8_t>(q & 0xFF), static_cast<uint8_t>(((q >> 8) << 4) | 2)};
    d = decodeWith(newLZ5, s, 5);
    EXPECT_EQ(std::string(d.data.begin(), d.data.end()), "zzzzz");
  }
  {
    // -lzs-: a match (flag 0) from ring position 0 copies spaces.
    Bits b;
    b.put(1, 0).put(11, 0).put(4, 1);
    Decoded d = decodeWith(newLZS, b.out, 3);
    EXPECT_FALSE(d.err);
    EXPECT_EQ(std::string(d.data.begin(), d.data.end()), "   ");
  }
}

// Up to eight missing bytes read as zeros; more end with the end-of-data error.
TEST(LhDecoders, EndToleranceIsEightBytes) {
  // -lzs- with no data at all: zero bits are 16-bit matches of 2 bytes each. The fifth
  // item starts with 8 zero bytes supplied and still runs; the sixth fails.
  std::vector<uint8_t> none;
  Decoded d = decodeWith(newLZS, none, 10);
  EXPECT_FALSE(d.err) << d.err.message();
  EXPECT_EQ(d.data.size(), 10u);
  d = decodeWith(newLZS, none, 11);
  EXPECT_TRUE(same(d.err, core::ErrUnexpectedEOF)) << d.err.message();
  EXPECT_EQ(d.data.size(), 10u);
}

// lhEncode round-trips for every parameter row, across blocks, one-symbol tables and
// empty input.
TEST(LhEncoder, RoundTripsEveryRow) {
  struct Row {
    const char* name;
    int dicbit, np, pbit, window;
    bool end;
  } rows[] = {
      {"lh5", 13, 14, 4, 0, false},     {"lh6", 15, 16, 5, 0, false}, {"lh7", 16, 17, 5, 0, false},
      {"arj", 15, 17, 5, 26000, false}, {"zoo", 13, 14, 4, 0, true},
  };
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> inputs;
  inputs.push_back({});
  inputs.push_back(std::vector<uint8_t>(10, 'x'));
  inputs.push_back({'q'});
  std::vector<uint8_t> text;
  for (int i = 0; text.size() < 150000; i++) {
    std::string w = "word" + std::to_string(rng() % 3000) + (i % 7 ? " " : "\n");
    text.insert(text.end(), w.begin(), w.end());
  }
  inputs.push_back(text);
  std::vector<uint8_t> noise(70000);
  for (auto& v : noise) v = static_cast<uint8_t>(rng());
  inputs.push_back(noise);
  // Far matches: a random block repeated at 60,000 bytes.
  std::vector<uint8_t> far(noise.begin(), noise.begin() + 60000);
  far.insert(far.end(), noise.begin(), noise.begin() + 5000);
  inputs.push_back(far);

  for (const auto& r : rows) {
    for (size_t i = 0; i < inputs.size(); i++) {
      SCOPED_TRACE(std::string(r.name) + " input " + std::to_string(i));
      auto packed = lhEncode(inputs[i], r.dicbit, r.np, r.pbit, 6, r.window, r.end);
      Decoded d = decodeWith(staticMaker(r.dicbit, r.np, r.pbit), packed, static_cast<int64_t>(inputs[i].size()));
      EXPECT_FALSE(d.err) << d.err.message();
      EXPECT_TRUE(d.data == inputs[i]);
    }
  }
  // Noise alone has more than 32,768 tokens: several blocks.
  auto packed = lhEncode(noise, 13, 14, 4, 6, 0);
  EXPECT_GT(packed.size(), noise.size() * 99 / 100);
}

TEST(LhEncoder, GoldenOutputs) {
  auto hex = [](const std::vector<uint8_t>& b) {
    std::string s;
    for (uint8_t v : b) s += fmt::format("{:02x}", v);
    return s;
  };
  EXPECT_EQ(hex(lhEncode({}, 13, 14, 4, 6, 0)), "");
  EXPECT_EQ(hex(lhEncode({}, 13, 14, 4, 6, 0, true)), "0000");
  std::vector<uint8_t> ten(10, 'a');
  // Two tokens: 'a' and a match of 9 at distance 1; the distance table is the
  // one-symbol table of symbol 0 (4 zero bits twice).
  EXPECT_EQ(hex(lhEncode(ten, 13, 14, 4, 6, 0)), "00022004307136484010");
  std::string s = "abracadabra abracadabra abracadabra";
  EXPECT_EQ(hex(lhEncode(std::vector<uint8_t>(s.begin(), s.end()), 16, 17, 5, 6, 0)),
            "000a3869694540640b3cba90f4ef4a0024f821d5dac0");
}

// A -lh4- stream may reach 8,191 bytes back: the window is 8 KiB like -lh5-'s.
TEST(LhDecoders, Lh4WindowIs8K) {
  std::mt19937 rng(3);
  std::vector<uint8_t> data(8191 + 300);
  for (size_t i = 0; i < 8191; i++) data[i] = static_cast<uint8_t>(rng());
  for (size_t i = 8191; i < data.size(); i++) data[i] = data[i - 8191];
  auto packed = lhEncode(data, 13, 14, 4, 9, 8191);
  Decoded d = decodeWith(staticMaker(12, 14, 4), packed, static_cast<int64_t>(data.size()));
  EXPECT_FALSE(d.err);
  EXPECT_TRUE(d.data == data);
  EXPECT_LT(packed.size(), data.size() - 200);  // the repeat was coded as matches
}

// Damaged streams end with an error or wrong bytes, never outside their buffers (the
// sanitizers watch) and never past the size.
TEST(LhDecoders, FuzzedStreamsFailCleanly) {
  std::mt19937 rng(11);
  auto plain = slurpFile(fixturePath("formats", "lha/compressed/lh0.bin"));
  for (const auto& c : rawStreams()) {
    auto packed = slurpFile(fixturePath("formats", std::string("lha/compressed/") + c.file));
    for (int round = 0; round < 30; round++) {
      auto bad = packed;
      bad.resize(std::min(bad.size(), 400 + rng() % 2000));
      for (int k = 0; k < 1 + round % 5; k++) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      Decoded d = decodeWith(c.make, bad, 5000);
      EXPECT_LE(d.data.size(), 5000u);
    }
  }
  // Random bytes as a whole block stream, with -lhx-'s 1 MiB window.
  for (int round = 0; round < 40; round++) {
    std::vector<uint8_t> junk(64 + rng() % 200);
    for (auto& v : junk) v = static_cast<uint8_t>(rng());
    Decoded d = decodeWith(staticMaker(20, 21, 5), junk, 3000);
    EXPECT_LE(d.data.size(), 3000u);
  }
}

}  // namespace
}  // namespace morwend::formats
