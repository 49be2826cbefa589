/*
 * Tests the pack codec against hand-built files, through round trips, and on truncated and
 * corrupted input; readPack and writePack run a whole byte vector through the reader or the writer
 * over in-memory sources and sinks.
 */
#include "codecs/pack.h"

#include <gtest/gtest.h>

#include "core/testutil.h"

namespace morwend::codecs {
namespace {

using core::testing::bytes;
using core::testing::noise;
using V = std::vector<uint8_t>;

core::Result<V> readPack(const V& file) {
  core::BytesReader src(file);
  auto r = newPackReader(src);
  if (!r) return core::fail(r.error());
  return core::readAll(**r);
}

V writePack(const V& data) {
  core::VectorWriter dst;
  auto w = newPackWriter(dst, core::Options{});
  EXPECT_TRUE(w);
  EXPECT_EQ((*w)->write(data).n, static_cast<int64_t>(data.size()));
  EXPECT_FALSE((*w)->close());
  return dst.data;
}

std::string msg(const core::Result<V>& r) { return r ? "ok" : r.error().message(); }

TEST(Pack, Vectors) {
  // Data byte 0x08 is bits 0000 for four 'a's, then 1 for the end marker, then padding; the empty
  // file holds one literal 0 and only the end marker's bit.
  V aaaa = {0x1F, 0x1E, 0, 0, 0, 4, 1, 0, 0x61, 0x08};
  V empty = {0x1F, 0x1E, 0, 0, 0, 0, 1, 0, 0, 0x80};
  EXPECT_EQ(writePack(bytes("aaaa")), aaaa);
  EXPECT_EQ(writePack({}), empty);
  EXPECT_EQ(*readPack(aaaa), bytes("aaaa"));
  EXPECT_EQ(*readPack(empty), V{});
  // The size field rules: a smaller size stops early, an end marker before it ends short.
  V two = aaaa;
  two[5] = 2;
  EXPECT_EQ(*readPack(two), bytes("aa"));
  V more = aaaa;
  more[5] = 9;
  EXPECT_EQ(*readPack(more), bytes("aaaa"));
}

TEST(Pack, HeaderErrors) {
  EXPECT_EQ(msg(readPack({0x1F, 0x1F, 0, 0, 0, 4, 1, 0, 0x61, 0x08})), "pack: bad magic");
  // A deepest length of 26 is past kMaxLen, and 0 is never valid.
  EXPECT_EQ(msg(readPack({0x1F, 0x1E, 0, 0, 0, 4, 26})), "pack: invalid tree");
  EXPECT_EQ(msg(readPack({0x1F, 0x1E, 0, 0, 0, 4, 0})), "pack: invalid tree");
  // 200 + 56 leaves plus the two implicit ones make 258.
  EXPECT_EQ(msg(readPack({0x1F, 0x1E, 0, 0, 0, 4, 2, 200, 56})), "pack: too many leaves");
  EXPECT_TRUE(core::is(readPack({0x1F, 0x1E, 0, 0}).error(), core::ErrUnexpectedEOF));
  // The length-2 level wants one more literal byte than the file has.
  EXPECT_TRUE(core::is(readPack({0x1F, 0x1E, 0, 0, 0, 4, 2, 1, 0, 0x61}).error(), core::ErrUnexpectedEOF));
  // A tree with room for more codes than it has literals: code 1 at length 1 names none.
  EXPECT_EQ(msg(readPack({0x1F, 0x1E, 0, 0, 0, 4, 3, 0, 0, 0, 0x61, 0x80})), "pack: corrupt data");
  // Data that ends inside the codes.
  EXPECT_TRUE(core::is(readPack({0x1F, 0x1E, 0, 0, 0, 9, 1, 0, 0x61, 0x00}).error(), core::ErrUnexpectedEOF));
}

TEST(Pack, RoundTrips) {
  V all;
  for (int r = 0; r < 3; r++)
    for (int b = 0; b < 256; b++) all.push_back(static_cast<uint8_t>(b));
  // Fibonacci counts want codes deeper than 24 bits, so the lengths are halved.
  V skewed;
  uint64_t f1 = 1, f2 = 1;
  for (int s = 0; s < 27; s++) {
    skewed.insert(skewed.end(), f1, static_cast<uint8_t>('A' + s));
    uint64_t f3 = f1 + f2;
    f1 = f2;
    f2 = f3;
  }
  for (auto& in : {bytes("x"), bytes("abracadabra"), all, noise(50'000, 4), skewed}) {
    auto file = writePack(in);
    // The deepest code length stays within 24, the skewed input included.
    EXPECT_LE(file[6], 24);
    auto back = readPack(file);
    ASSERT_TRUE(back) << msg(back);
    EXPECT_EQ(*back, in);
  }
}

TEST(Pack, GarbageNeverCrashes) {
  V good = writePack(bytes("the rain in spain stays mainly in the plain; the rain in spain"));
  // Every proper prefix of a valid file must fail, whether it ends in the header, the literals or
  // the bits.
  for (size_t cut = 0; cut < good.size(); cut++) {
    auto r = readPack(V(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut)));
    EXPECT_FALSE(r) << cut;
  }
  for (uint64_t seed = 1; seed <= 200; seed++) {
    V in = good;
    auto flips = noise(6, seed);
    // Changes three bytes past the fixed 7-byte header; OR-ing 1 keeps each XOR value nonzero, so
    // every chosen byte really changes.
    for (int k = 0; k < 3; k++) in[7 + flips[2 * k] % (in.size() - 7)] ^= flips[2 * k + 1] | 1;
    V junk = noise(7 + seed % 300, seed);
    junk[0] = 0x1F;
    junk[1] = 0x1E;
    for (const V* v : {&in, &junk}) {
      core::BytesReader src(*v);
      auto r = newPackReader(src);
      if (!r) continue;
      uint8_t buf[4096];
      // Only checks that reading ends with some error without crashing; the data itself is
      // ignored.
      while (!(*r)->read(buf).err) {
      }
    }
  }
}

}  // namespace
}  // namespace morwend::codecs
