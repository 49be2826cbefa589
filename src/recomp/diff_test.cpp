#include "recomp/diff.h"

#include <cstdlib>

#include "recomp/recomp.h"
#include "recomp/testutil.h"

namespace morwend::recomp {
namespace {

using testing::sh;

// A hand-made stream: fixed codes and raw fields through the deflater's bit writer.
struct streamWriter {
  zout o;
  void bits(uint32_t v, int n) { o.send(v, n); }
  void lit(uint8_t c) { o.send(staticLtree[c].code, staticLtree[c].len); }
  void sym(int s) { o.send(staticLtree[static_cast<size_t>(s)].code, staticLtree[static_cast<size_t>(s)].len); }
  void dist(int code, uint32_t extra, int n) {
    o.send(staticDtree[static_cast<size_t>(code)].code, 5);
    if (n) o.send(extra, n);
  }
  std::vector<uint8_t> done() {
    o.windup();
    return o.buf;
  }
};

void roundTrips(std::span<const uint8_t> stream, const char* what) {
  SCOPED_TRACE(what);
  dstream s;
  ASSERT_TRUE(parseDeflate(stream, s));
  std::vector<uint8_t> ref;
  int64_t consumed = 0;
  ASSERT_TRUE(testing::zlibInflate(stream, ref, consumed));
  EXPECT_EQ(s.raw, ref);
  EXPECT_EQ(s.n, consumed);
  auto back = diffDecode(diffEncode(s), s.raw);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(std::equal(back->begin(), back->end(), stream.begin(), stream.begin() + s.n) &&
              static_cast<int64_t>(back->size()) == s.n);
}

TEST(Diff, PaddingBitsAndTheLongForm258ComeBack) {
  streamWriter w;
  // A stored block after three header bits, with non-zero bits up to the byte boundary.
  w.bits(0, 3);
  w.bits(0b10101, 5);
  w.bits(5, 16);
  w.bits(0xFFFF ^ 5, 16);
  for (char c : std::string("hello")) w.bits(static_cast<uint8_t>(c), 8);
  // A final fixed block: a literal, a 258-byte match as symbol 284 + 31, one as 285.
  w.bits(1 + 2, 3);
  w.lit('a');
  w.sym(284);
  w.bits(31, 5);
  w.dist(0, 0, 0);
  w.sym(285);
  w.dist(0, 0, 0);
  w.sym(256);
  // Non-zero bits after the final block.
  int used = w.o.pending();
  w.bits(0x7F >> used, 8 - used);
  auto stream = w.done();
  stream.push_back(0xAB);  // not part of the stream

  dstream s;
  ASSERT_TRUE(parseDeflate(stream, s));
  EXPECT_EQ(s.n, static_cast<int64_t>(stream.size()) - 1);
  ASSERT_EQ(s.blocks.size(), 2u);
  EXPECT_EQ(s.blocks[0].storePad, 0b10101u);
  EXPECT_NE(s.tailPad, 0u);
  ASSERT_EQ(s.blocks[1].tokens.size(), 3u);
  EXPECT_EQ(s.blocks[1].tokens[1], (dtoken{259, 1}));
  EXPECT_EQ(s.blocks[1].tokens[2], (dtoken{258, 1}));
  auto back = diffDecode(diffEncode(s), s.raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<uint8_t>(stream.begin(), stream.end() - 1));
}

TEST(Diff, StoredOnlyAndEmptyStreams) {
  // zlib level 1 over noise: stored blocks only, so the body has no tokens.
  auto noise = core::testing::noise(70000, 4);
  auto stored = testing::zlibDeflate({1, 8, 15, false}, noise);
  dstream s;
  ASSERT_TRUE(parseDeflate(stored, s));
  for (const auto& b : s.blocks) EXPECT_EQ(b.typ, 0);
  auto body = diffEncode(s);
  EXPECT_LT(body.size(), 40u);
  roundTrips(stored, "stored only");
  // One empty final block inflates to nothing: no diff.
  std::vector<uint8_t> empty = {0x03, 0x00};
  diffResult r;
  EXPECT_FALSE(diffDeflate(empty, r));
}

TEST(Diff, PredictorReachesExactly32768Back) {
  auto block = core::testing::noise(300, 6);
  std::vector<uint8_t> raw = block;
  auto gap = core::testing::noise(32768 - 300, 7);
  raw.insert(raw.end(), gap.begin(), gap.end());
  raw.insert(raw.end(), block.begin(), block.end());
  predictor p(raw);
  auto t = p.predict(32768);
  EXPECT_EQ(t.dist, 32768);
  EXPECT_EQ(t.len, 258);
  // A body naming a distance past the window is corrupt.
  std::vector<uint8_t> body = {1, 0, 1 | 4, 2, 0, 1, 3, 0x81, 0x80, 0x02, 0};
  EXPECT_TRUE(core::same(diffDecode(body, raw).error(), errCorrupt));
}

TEST(Diff, LookAheadPrefersALongerMatchOneByteLater) {
  // At 12 "abc" repeats 3 bytes from 0, but at 13 "bcdefgh" repeats 7 bytes from 4.
  std::string s = "abcXbcdefghYabcdefgh";
  std::vector<uint8_t> raw(s.begin(), s.end());
  predictor p(raw);
  EXPECT_EQ(p.predict(12), (dtoken{1, 0}));
  EXPECT_EQ(p.predict(13), (dtoken{7, 9}));
  // 32 bytes or more are taken at once, without looking ahead.
  std::string l = std::string(40, 'q') + "#" + std::string(60, 'q');
  predictor q(std::span(reinterpret_cast<const uint8_t*>(l.data()), l.size()));
  EXPECT_EQ(q.predict(42), (dtoken{59, 1}));
}

// Streams that zlib did not make: the parser inflates them as zlib does, stops where zlib
// stops, and the diff gives them back bit for bit.
TEST(Diff, StreamsOfOtherDeflatersComeBack) {
  core::testing::TempDir dir;
  auto data = testing::text(60000, 8);
  auto code = testing::code(40000);
  data.insert(data.end(), code.begin(), code.end());
  core::testing::put(dir / "in", std::string(data.begin(), data.end()));
  struct tool {
    std::string need, cmd;
    bool zip = false;
  };
  std::vector<tool> tools;
  for (int l = 1; l <= 9; l++) {
    tools.push_back({"gzip", "gzip -c -" + std::to_string(l) + " in > out"});
    tools.push_back({"zip", "rm -f out.zip && zip -q -" + std::to_string(l) + " out.zip in && mv out.zip out", true});
  }
  for (int l : {1, 6, 12})
    tools.push_back({"libdeflate-gzip", "libdeflate-gzip -c -" + std::to_string(l) + " in > out"});
  tools.push_back({"pigz", "pigz -c -9 in > out"});
  tools.push_back({"zopfli", "zopfli -c --i5 in > out"});
  tools.push_back({"7zz", "rm -f out.gz && 7zz a -tgzip -mx9 out.gz in > /dev/null && mv out.gz out"});
  tools.push_back({"7zz", "rm -f out.zip && 7zz a -tzip -mx5 out.zip in > /dev/null && mv out.zip out", true});
  tools.push_back({"advdef", "gzip -c in > out.gz && advdef -q -z -4 out.gz && mv out.gz out"});
  int ran = 0;
  for (const auto& t : tools) {
    if (!core::testing::haveTool(t.need)) {
      ADD_FAILURE() << t.need << " is not installed (run scripts/setup)";
      continue;
    }
    ASSERT_TRUE(sh("cd " + dir.path() + " && " + t.cmd)) << t.cmd;
    auto f = testing::readFile(dir / "out");
    size_t at;
    if (t.zip) {
      ASSERT_GE(f.size(), 30u);
      at = 30 + (f[26] | f[27] << 8) + (f[28] | f[29] << 8);
    } else {
      at = 10;
      if (f[3] & 8)
        while (f[at++] != 0) {
        }
    }
    roundTrips(std::span(f).subspan(at), t.cmd.c_str());
    ran++;
  }
  EXPECT_GE(ran, 18);
}

TEST(Diff, CorruptBodiesAreRefused) {
  auto data = testing::text(3000, 9);
  auto stream = testing::zlibDeflate({4, 8, 15, false}, data);
  dstream s;
  ASSERT_TRUE(parseDeflate(stream, s));
  auto body = diffEncode(s);
  ASSERT_TRUE(diffDecode(body, s.raw));
  // Every truncation fails cleanly.
  for (size_t n = 0; n < body.size(); n++)
    EXPECT_TRUE(core::same(diffDecode(std::span(body).first(n), s.raw).error(), errCorrupt)) << n;
  // Block type 3, and a run longer than the block's tokens.
  EXPECT_TRUE(core::same(diffDecode(std::vector<uint8_t>{1, 0, 3}, s.raw).error(), errCorrupt));
  EXPECT_TRUE(core::same(diffDecode(std::vector<uint8_t>{1, 0, 5, 2, 3}, s.raw).error(), errCorrupt));
  // Mutated bodies end in an error or in some stream, never in a fault (the sanitizers
  // watch); Transform's own check keeps a wrong stream out of an archive.
  auto x = core::testing::noise(body.size() * 4, 3);
  for (size_t i = 0; i < body.size() * 2; i++) {
    auto m = body;
    m[x[2 * i] % m.size()] ^= static_cast<uint8_t>(x[2 * i + 1] | 1);
    (void)diffDecode(m, s.raw);
  }
}

}  // namespace
}  // namespace morwend::recomp
