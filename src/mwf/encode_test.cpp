// Encoder: exact streams for the worked buffers, level clamping, cancellation, and round
// trips at every level over text, binaries, compressed data, runs and empty input.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/testutil.h"
#include "mwf/mwf.h"

namespace morwend::mwf {
namespace {

using Bytes = std::vector<uint8_t>;

using core::testing::fromHex;
using core::testing::repeat;

Bytes enc(const Bytes& in, int level) {
  auto r = Encode(in, level);
  EXPECT_TRUE(r);
  return r ? *r : Bytes{};
}

// Text that looks like prose and code: words from a small vocabulary, punctuation, lines.
Bytes prose(size_t n, uint64_t seed) {
  static const char* words[] = {"the",    "archive", "block",  "stream", "of",       "and",   "file",
                                "header", "offset",  "length", "return", "struct",   "int",   "while",
                                "to",     "a",       "in",     "data",   "compress", "match", "{",
                                "}",      "(void)",  "==",     "0x3F",   "buffer",   "size",  "for"};
  auto r = core::testing::noise(n, seed);
  Bytes out;
  size_t i = 0;
  while (out.size() < n) {
    const char* w = words[r[i++ % r.size()] % std::size(words)];
    out.insert(out.end(), w, w + std::strlen(w));
    uint8_t c = r[i++ % r.size()];
    out.push_back(c % 11 == 0 ? '\n' : c % 13 == 0 ? ',' : ' ');
  }
  out.resize(n);
  return out;
}

// Structured binary: little-endian records with small fields and repeats at odd distances.
Bytes binary(size_t n, uint64_t seed) {
  auto r = core::testing::noise(n, seed);
  Bytes out;
  uint32_t v = 0;
  for (size_t i = 0; out.size() < n; i++) {
    v += r[i % n] & 7;
    uint8_t rec[12] = {0xE8, uint8_t(v), uint8_t(v >> 8),   0,   0, 0x48, 0x89, uint8_t(r[(i * 7) % n] & 3),
                       0x90, 0x90,       uint8_t(i & 0xF0), 0xC3};
    out.insert(out.end(), rec, rec + 1 + (r[(i * 3) % n] % 12));
  }
  out.resize(n);
  return out;
}

TEST(MwfEncode, WorkedStreamsAtLevel1) {
  EXPECT_EQ(enc(repeat("abc", 1), 1), fromHex("03 01 03 00 00 03 61 62 63 02 03 00 00 00 00 00"));
  EXPECT_EQ(enc(repeat("abc", 6), 1), fromHex("12 01 03 01 00 03 61 62 63 02 C3 02 04 00 01 01 00 00"));
  EXPECT_EQ(enc(repeat("a", 1000), 1), fromHex("E8 07 01 01 01 02 61 02 F1 02 00 00 00 02 00 02 D5 07"));
  for (int level : {2, 3}) EXPECT_EQ(enc(repeat("abc", 1), level), enc(repeat("abc", 1), 1));
}

// Offset 15 is code 6 with three raw bits; 16 is code 7 with an alignment nibble; an offset
// equal to rep2 (8 at the start) is code 2.
TEST(MwfEncode, OffsetCodesAtLevel1) {
  EXPECT_EQ(enc(repeat("abcdefghijklmno", 2), 1),
            fromHex("1E 01 0F 01 00 0F 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 02 CF 02 06 00 01 07 01 02 00"));
  EXPECT_EQ(enc(repeat("0123456789ABCDEF", 2), 1),
            fromHex("20 01 10 01 00 10 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 02 DF 02 07 02 00 00 01 02 01"));
  EXPECT_EQ(enc(repeat("12345678", 3), 1),
            fromHex("18 01 08 01 00 08 31 32 33 34 35 36 37 38 02 D8 02 02 00 00 00 00"));
}

TEST(MwfEncode, EmptyAndShortInputs) {
  for (int level : {1, 2, 3}) EXPECT_EQ(enc({}, level), Bytes{0x00});
  // Below 16 bytes (levels 1 and 2) or 64 bytes (level 3): one literal-only sequence.
  struct Case {
    int level;
    size_t n;
  };
  for (auto [level, n] : {Case{1, 15}, Case{2, 15}, Case{3, 63}}) {
    Bytes in = repeat("ab", 40);
    in.resize(n);
    Bytes s = enc(in, level);
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s[0], n) << level;
    EXPECT_EQ(s[1], 1) << level;  // one sequence
    EXPECT_EQ(s[2], n) << level;  // all literals
    EXPECT_EQ(s[3], 0) << level;  // no offset code
    auto d = Decode(s, n);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, in);
  }
}

TEST(MwfEncode, LevelClamping) {
  Bytes in = prose(20000, 5);
  EXPECT_EQ(enc(in, 0), enc(in, 1));
  EXPECT_EQ(enc(in, -5), enc(in, 1));
  EXPECT_EQ(enc(in, 7), enc(in, 3));
  EXPECT_NE(enc(in, 2), enc(in, 1));
}

TEST(MwfEncode, CancelStopsOnlyLevel3) {
  Bytes in = prose(50000, 9);
  std::stop_source src;
  src.request_stop();
  auto r3 = EncodeCancel(in, 3, src.get_token());
  ASSERT_FALSE(r3);
  EXPECT_TRUE(core::same(r3.error(), errCancelled));
  EXPECT_EQ(r3.error().message(), "mwf: cancelled");
  for (int level : {1, 2}) {
    auto r = EncodeCancel(in, level, src.get_token());
    ASSERT_TRUE(r) << level;
    EXPECT_EQ(*r, enc(in, level));
  }
  // A signal that never fires changes nothing.
  std::stop_source idle;
  auto r = EncodeCancel(in, 3, idle.get_token());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, enc(in, 3));
}

Bytes readSource(const std::string& rel) {
  std::ifstream f(std::string(MORWEND_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  return {s.begin(), s.end()};
}

TEST(MwfEncode, RoundTripsAtEveryLevel) {
  struct Input {
    const char* name;
    Bytes data;
  };
  Bytes runs;
  for (int i = 0; i < 40; i++) runs.insert(runs.end(), 50 + i * 37, uint8_t(i % 3 == 0 ? 0 : 'x' + i % 5));
  Bytes mixed = prose(70000, 3);
  Bytes bin = binary(60000, 4);
  mixed.insert(mixed.end(), bin.begin(), bin.end());
  auto noise = core::testing::noise(40000, 2);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  Bytes sources = readSource("src/mwf/decode.cpp");
  Bytes more = readSource("src/mwf/encode.cpp");
  sources.insert(sources.end(), more.begin(), more.end());
  std::vector<Input> inputs = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"sixteen", repeat("0123456789abcdef", 1)},
      {"seventeen", repeat("abcabcabcabcabcab", 1)},
      {"prose", prose(150000, 1)},
      {"sources", sources},
      {"binary", binary(100000, 7)},
      {"noise", core::testing::noise(100000, 8)},
      {"runs", runs},
      {"zeros", Bytes(300000, 0)},
      {"period 3", repeat("xyz", 40000)},
      {"mixed", mixed},
  };
  for (const auto& in : inputs) {
    for (int level : {1, 2, 3}) {
      Bytes s = enc(in.data, level);
      auto d = Decode(s, in.data.size());
      ASSERT_TRUE(d) << in.name << " level " << level;
      EXPECT_TRUE(*d == in.data) << in.name << " level " << level;
    }
  }
}

// Segments split at their size; a long match can carry a segment past it.
TEST(MwfEncode, ManySegmentsRoundTrip) {
  Bytes in = prose(600000, 11);
  Bytes z(200000, 'q');
  in.insert(in.begin() + 300000, z.begin(), z.end());
  for (int level : {1, 2, 3}) {
    Bytes s = enc(in, level);
    EXPECT_LT(s.size(), in.size() / 2) << level;
    auto d = Decode(s, in.size());
    ASSERT_TRUE(d) << level;
    EXPECT_TRUE(*d == in) << level;
  }
}

// The encoder and the decoder keep their working buffers with the thread between calls. A run
// of calls of every size and level on one thread must give what each call gives on a thread
// of its own: nothing of an earlier input (hash entries, sampled counts, stream bytes) may
// reach a later stream, and a decode must not lean on bytes an earlier one left behind.
TEST(MwfEncode, CallsOnOneThreadMatchCallsOnFreshThreads) {
  Bytes big = prose(700000, 31);
  Bytes bin = binary(150000, 32);
  big.insert(big.end(), bin.begin(), bin.end());
  const std::vector<Bytes> inputs = {
      big,  prose(120000, 33), core::testing::noise(60000, 34), binary(90000, 35), repeat("ab", 20), {},
      prose(40000, 36), Bytes(100000, 7)};
  struct Call {
    size_t input;
    int level;
  };
  std::vector<Call> calls;
  for (int level : {1, 2, 3}) {
    for (size_t i = 0; i < inputs.size(); i++) {
      if (level < 3 || inputs[i].size() < 200000) calls.push_back({i, level});
    }
  }
  // Large before small, then small before large.
  std::vector<Call> order = calls;
  order.insert(order.end(), calls.rbegin(), calls.rend());

  std::vector<Bytes> fresh(calls.size());
  for (size_t k = 0; k < calls.size(); k++) {
    std::thread([&] { fresh[k] = enc(inputs[calls[k].input], calls[k].level); }).join();
  }
  std::thread([&] {
    for (size_t k = 0; k < order.size(); k++) {
      const Call& c = order[k];
      size_t at = k < calls.size() ? k : order.size() - 1 - k;
      Bytes s = enc(inputs[c.input], c.level);
      EXPECT_TRUE(s == fresh[at]) << "input " << c.input << " level " << c.level << " call " << k;
      auto d = Decode(s, inputs[c.input].size());
      ASSERT_TRUE(d) << "input " << c.input << " level " << c.level;
      EXPECT_TRUE(*d == inputs[c.input]) << "input " << c.input << " level " << c.level << " call " << k;
    }
  }).join();
}

TEST(MwfEncode, StrongerLevelsCompressText) {
  Bytes in = prose(200000, 21);
  size_t s1 = enc(in, 1).size(), s2 = enc(in, 2).size(), s3 = enc(in, 3).size();
  EXPECT_LT(s2, s1);
  EXPECT_LT(s3, s2);
}

}  // namespace
}  // namespace morwend::mwf
