// The block writer end to end: methods expand and configure as the method language says,
// and every block it writes decodes through the block reader to the input, with the
// stored SHA-1 matching; the failures it must return come back as errors.
#include <gtest/gtest.h>

#include <string>

#include "core/io.h"
#include "core/testutil.h"
#include "zpaq/decompresser.h"
#include "zpaq/error.h"
#include "zpaq/hash.h"
#include "zpaq/method.h"

namespace morwend::zpaq {
namespace {

// Text, repeats at several distances, a stretch of x86-like calls and noise.
std::vector<uint8_t> mixed(size_t textLines = 300) {
  std::string s;
  for (size_t i = 0; i < textLines; i++) s += "entry " + std::to_string(i * 7919 % 613) + " = value of the entry\n";
  std::vector<uint8_t> d(s.begin(), s.end());
  for (uint32_t i = 0; i < 400; i++) {
    const uint32_t target = 0x1000 + (i * 37 % 50) * 16;
    const uint8_t op[] = {0x55, 0x89, 0xE5, 0xE8, uint8_t(target), uint8_t(target >> 8), 0, 0, 0xE9,
                          0xFF, 0xFF, 0xFF, 0xFF};
    d.insert(d.end(), std::begin(op), std::end(op));
  }
  auto n = core::testing::noise(2000, 7);
  d.insert(d.end(), n.begin(), n.end());
  return d;
}

struct Decoded {
  std::string name, comment;
  std::vector<uint8_t> data;
  bool digestOk = false;
  int blocks = 0;
};

// Decodes every segment in calls of `portion` bytes (all at once when negative).
Decoded decode(const std::vector<uint8_t>& block, int64_t portion = -1) {
  Decoded r;
  core::BytesReader in(block);
  auto d = NewDecompresser(in, 0);
  for (;;) {
    auto b = d->FindBlock();
    EXPECT_FALSE(b.err) << b.err.message();
    if (b.err || !b.found) break;
    r.blocks++;
    for (;;) {
      auto s = d->FindFilename();
      EXPECT_FALSE(s.err) << s.err.message();
      if (s.err || !s.found) break;
      r.name = s.name;
      auto c = d->ReadComment();
      EXPECT_TRUE(c);
      if (c) r.comment = *c;
      core::VectorWriter out;
      Sha1 h;
      d->SetOutput(&out, &h);
      for (;;) {
        auto p = d->Decompress(portion);
        EXPECT_FALSE(p.err) << p.err.message();
        if (p.err || !p.more) break;
      }
      auto dg = d->ReadSegmentEnd();
      EXPECT_TRUE(dg && *dg);
      r.digestOk = dg && *dg && **dg == h.sum();
      r.data = out.data;
    }
  }
  return r;
}

TEST(ZpaqMethod, ExpandsNumericMethods) {
  const std::vector<uint8_t> empty, small(100, 'a');
  const std::vector<uint8_t> big((1 << 20) + 1, 0);  // 2^20 + 1 + 4095 needs 22 bits: B = 1
  struct Case {
    const char* method;
    const std::vector<uint8_t>* data;
    const char* want;
  } cases[] = {
      {"1", &empty, "x0,1,5,0,3,20"},
      {"0", &empty, "00,0"},
      {"0", &big, "01,0"},
      {"2", &empty, "x0,1,4,0,7,21,1"},
      {"3", &empty, "x0,2,12,0,7,21,1c0,0,511i2"},
      {"4", &empty, "x0,0ci1,1,1,1,2am"},
      {"1,9,3", &small, "x0,0"},
      {"1,10,0", &small, "x0,1,4,0,1,15"},
      {"1,20,2", &small, "x0,5,4,0,2,16"},
      {"1,40,0", &big, "x1,1,4,0,2,21"},
      {"1,70,0", &big, "x1,1,5,0,3,21"},
      {"1,240,0", &big, "x1,1,6,0,3,21"},
      {"2,10,0", &small, "x0,1,4,0,3,20"},
      {"3,5,0", &small, "x0,1,4,0,3,20"},
      {"3,20,0", &small, "x0,2,12,0,7,21,1c0,0,511i2"},
      {"3,20,1", &small, "x0,3ci1"},
      {"4,8,0", &small, "x0,2,5,0,7,211c0,0,511"},  // the joined form
      {"4,8,2", &small, "x0,6,5,0,7,211c0,0,511"},
      {"4,20,0", &small, "x0,0ci1,1,1,1,2am"},
      {"4,20,1", &small, "x0,0ci1,1,1,1,2awm"},
      {"4,225,0", &small, "x0,3ci1"},
      {"x4,1,4", &small, "x4,1,4"},
      {"5", &empty, "x0,0w1i1c256ci1,1,1,1,1,1,2ac0,2,0,255i1c0,3,0,0,255i1c0,4,0,0,0,255i1mm16ts19t0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandMethod(c.method, *c.data), c.want) << c.method;
  }
}

TEST(ZpaqMethod, Level5FindsPeriods) {
  // Records of 20 distinct bytes: every byte recurs at distance 20 and nothing else
  // comes near, so one period is found and the second search ends.
  std::vector<uint8_t> d;
  for (int i = 0; i < 3000; i++) {
    for (int k = 0; k < 20; k++) d.push_back(static_cast<uint8_t>(k * 11));
  }
  EXPECT_EQ(ExpandMethod("5,3,0", d),
            "x0,0w1i1c256ci1,1,1,1,1,1,2ac0,0,1019,255i1c0,20i1c0,2,0,255i1c0,3,0,0,255i1"
            "c0,4,0,0,0,255i1mm16ts19t0");
  // A period above 255 adds only the distance context.
  std::vector<uint8_t> wide;
  for (int i = 0; i < 200; i++) {
    for (int k = 0; k < 300; k++) wide.push_back(static_cast<uint8_t>(k));
  }
  const std::string m = ExpandMethod("6", wide);
  EXPECT_NE(m.find("2ac0,0,1299,255i1c0,0,1255,255i1c0,2,0,255i1"), std::string::npos) << m;
}

TEST(ZpaqMethod, MakeConfigExample) {
  std::array<int, 9> args{};
  EXPECT_EQ(makeConfig("x4,0ci1", args),
            "comp 9 16 0 0 2\n0 icm 5\n1 isse 11 0\nhcomp\nc-- *c=a a+= 255 d=a *d=c\nd= 0 *d=0\nd= 0 b=c a=*d d++\n"
            "hash *d=a\nhalt\nend\n");
  EXPECT_EQ(args, (std::array<int, 9>{4, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(makeConfig("0,3,1,2,3,4,5,6,7,8,9c", args), "comp 0 0 0 0 0 hcomp end\n");
  EXPECT_EQ(args, (std::array<int, 9>{0, 3, 1, 2, 3, 4, 5, 6, 7}));
  makeConfig("x0,2,5,0,7,211c0,0,511", args);
  EXPECT_EQ(args[5], 211);
  EXPECT_EQ(args[6], 0);
}

// Every numeric level (level 4 also in its LZ form, whose suffix-array argument reads as
// 211 and more) and explicit methods covering each pre-pass, both match finders,
// lazy2 offset splits up to 3 bits (the larger ones need blocks of 256 MiB and more; the
// native test covers them) and the BWT variants: the block decodes to the input.
TEST(ZpaqMethod, BlocksRoundTrip) {
  const std::vector<std::string> methods = {"0",
                                            "1",
                                            "2",
                                            "3",
                                            "4",
                                            "5",
                                            "1,40,2",
                                            "2,20,2",
                                            "3,30,0",
                                            "4,30,2",
                                            "4,100,3",
                                            "4,8,0",
                                            "4,9,2",
                                            "5,100,3",
                                            "x0,1,4,0,3,20",
                                            "x0,5,4,0,3,20",
                                            "x0,1,4,0,3,20,0",
                                            "x0,1,4,0,2,21,1",
                                            "x0,5,4,0,2,22,2",
                                            "x0,1,6,0,3,16",
                                            "x0,1,4,4,2,16,2",
                                            "x5,1,4,0,3,16",
                                            "x6,1,4,0,3,16",
                                            "x7,5,4,0,3,16",
                                            "x8,5,4,0,3,16",
                                            "x0,2,1,0,3,16",
                                            "x0,2,12,0,7,21,1c0,0,511i2",
                                            "x0,6,12,0,7,21,1",
                                            "x0,2,5,4,3,18,2",
                                            "x0,2,200,0,2,16",
                                            "x0,2,255,0,2,16",
                                            "x0,3",
                                            "x0,7",
                                            "x5,3",
                                            "x5,7",
                                            "x0,4ci1",
                                            "x0,0ci1,1,1,1,2awm",
                                            "x1,0c0,1010,255c1000,2,0,255i1m12s"};
  const auto input = mixed();
  for (const auto& m : methods) {
    SCOPED_TRACE(m);
    auto data = input;
    auto block = CompressBlock(data, m, "seg", "note");
    ASSERT_TRUE(block) << block.error().message();
    // Stored data reaches the post-processor in runs that end where a call, the input
    // buffer or a stored length does: any cut gives the same bytes.
    for (int64_t portion : {int64_t(-1), int64_t(1), int64_t(70001)}) {
      SCOPED_TRACE(portion);
      auto d = decode(*block, portion);
      EXPECT_EQ(d.blocks, 1);
      EXPECT_EQ(d.name, "seg");
      EXPECT_EQ(d.comment, std::to_string(input.size()) + " note");
      EXPECT_TRUE(d.digestOk);
      EXPECT_TRUE(d.data == input);
    }
  }
}

TEST(ZpaqMethod, EmptyAndStoredBlocks) {
  for (const char* m : {"0", "1", "2", "3", "x0,3", "x0,7", "x0,2,4,0,3,16", "x0,5,4,0,3,16"}) {
    SCOPED_TRACE(m);
    std::vector<uint8_t> data;
    auto block = CompressBlock(data, m, "", "");
    ASSERT_TRUE(block) << block.error().message();
    auto d = decode(*block);
    EXPECT_TRUE(d.data.empty());
    EXPECT_EQ(d.comment, "0");
  }
  std::vector<uint8_t> data(100000, 'z');
  auto block = CompressBlock(data, "0", "s", "");
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)[16], 2);  // level byte: no components
  EXPECT_TRUE(decode(*block).data == std::vector<uint8_t>(100000, 'z'));
}

TEST(ZpaqMethod, Failures) {
  struct Case {
    std::string method;
    size_t size;
    const char* want;
  } cases[] = {
      {"x0,1,3", 100, "zpaq: match length $3 too small"},
      {"x0,2,0", 100, "zpaq: match length $3 too small"},
      {"x0,9,4", 100, "zpaq: internal error: postprocessor check failed for method x0,9,4"},
      {"x0,0", (1 << 20) - 4095, "zpaq: block too big for method"},
      {"x0,0c0,0,0i1", 100, nullptr},
      {"x13,2,4", 100, "zpaq: block needs too much memory"},
      {"x12,0c0,0,255,255,255,255,255i9,9,9,9,9", 100, "zpaq: block needs too much memory"},
      {"x0,0c", 100, nullptr},
      {"x99999999999,1,4", 100, "zpaq: config at \"$1+20\": number too high"},
      {"x0,0c0,0,0i1m99999999999", 100, "zpaq: config at \"99999999\": number too high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::vector<uint8_t> data(c.size, 'q');
    auto block = CompressBlock(data, c.method, "", "");
    if (!c.want) {
      EXPECT_TRUE(block) << block.error().message();
    } else {
      ASSERT_FALSE(block);
      EXPECT_EQ(block.error().message(), c.want);
    }
  }
  std::vector<uint8_t> exact((1 << 20) - 4096, 'q');
  EXPECT_TRUE(CompressBlock(exact, "x0,0", "", ""));
}

TEST(ZpaqMethod, X86TypeLeavesBufferTransformed) {
  std::vector<uint8_t> data = mixed(20);
  const auto orig = data;
  auto block = CompressBlock(data, "1,10,2", "", "");
  ASSERT_TRUE(block);
  EXPECT_NE(data, orig);
  EXPECT_TRUE(decode(*block).data == orig);
}

TEST(ZpaqMethod, Cancelled) {
  std::stop_source stop;
  stop.request_stop();
  std::vector<uint8_t> data(1000, 'c');
  auto block = CompressBlock(data, "1", "", "", stop.get_token());
  ASSERT_FALSE(block);
  EXPECT_TRUE(core::same(block.error(), errCancelled));
}

}  // namespace
}  // namespace morwend::zpaq
