// The predictor, coder and block reader together: blocks written by the compressor
// are found and decoded bit for bit, and damaged or hostile blocks fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/errors.h"
#include "core/io.h"
#include "core/testutil.h"
#include "zpaq/compressor.h"
#include "zpaq/decompresser.h"
#include "zpaq/error.h"
#include "zpaq/method.h"
#include "zpaq/predictor.h"
#include "zpaq/statetable.h"
#include "zpaq/tables.h"

namespace morwend::zpaq {
namespace {

// Every component type, a context program and a post-processor that undoes an XOR
// with 0x55 (so the data is coded XORed and restored by the PCOMP).
const char* kRich =
    "comp 3 3 0 0 9 "
    "0 const 160 "
    "1 cm 12 20 "
    "2 icm 10 "
    "3 match 12 14 "
    "4 avg 1 2 128 "
    "5 isse 10 2 "
    "6 mix2 4 3 5 20 255 "
    "7 mix 6 0 7 24 255 "
    "8 sse 8 7 32 255 "
    "hcomp c++ *c=a b=c a=0 d= 1 hash *d=a b-- hash d++ *d=a b-- hash d++ *d=a d++ *d=a d++ *d=a "
    "d++ *d=a d++ *d=a d++ *d=a halt "
    "pcomp xor ; a> 255 if halt endif a^= 85 out halt end";

std::vector<uint8_t> xor55(std::span<const uint8_t> d) {
  std::vector<uint8_t> out(d.begin(), d.end());
  for (auto& b : out) b ^= 0x55;
  return out;
}

struct Seg {
  std::string name;
  std::vector<uint8_t> coded;  // what goes into the coder
  bool digest = true;
};

std::vector<uint8_t> block(const char* config, const std::vector<Seg>& segs, bool verify = false,
                           std::array<uint8_t, 20>* replay = nullptr) {
  compressor c;
  c.writeTag();
  c.startBlock(config, {});
  if (verify) c.setVerify();
  for (const auto& s : segs) {
    c.startSegment(s.name, "");
    c.compress(s.coded);
    auto d = sha1Of(s.coded);
    c.endSegment(s.digest ? &d : nullptr);
  }
  c.endBlock();
  if (replay) *replay = c.verifyDigest();
  return c.out;
}

struct Out {
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::optional<Digest>> digests;
  core::Error err;
};

Out decodeAll(const std::vector<uint8_t>& bytes, int64_t portion = -1, std::stop_token cancel = {}) {
  Out o;
  core::BytesReader r(bytes);
  auto d = NewDecompresser(r, 0, cancel);
  for (;;) {
    auto b = d->FindBlock();
    if ((o.err = b.err) || !b.found) return o;
    for (;;) {
      auto s = d->FindFilename();
      if ((o.err = s.err) || !s.found) break;
      if (auto c = d->ReadComment(); !c) return o.err = c.error(), o;
      core::VectorWriter w;
      d->SetOutput(&w, nullptr);
      for (;;) {
        auto p = d->Decompress(portion);
        if ((o.err = p.err)) return o;
        if (!p.more) break;
      }
      auto g = d->ReadSegmentEnd();
      if (!g) return o.err = g.error(), o;
      o.data.push_back(w.data);
      o.digests.push_back(*g);
    }
    if (o.err) return o;
  }
}

TEST(ZpaqTables, FixedPoints) {
  EXPECT_EQ(squash(-2048), 0);
  EXPECT_EQ(squash(0), 16384);
  EXPECT_EQ(squash(2047), 32767);
  EXPECT_EQ(stretch(0), -710);
  EXPECT_EQ(stretch(16384), 0);
  EXPECT_EQ(stretch(32767), 710);
}

TEST(ZpaqTables, StateTable) {
  const auto& st = stateTable();
  int used = 0;
  for (unsigned s = 0; s < 256; s++) used += (s == 0 || st.zeros(s) + st.ones(s) > 0);
  EXPECT_EQ(used, 255);
  EXPECT_EQ(st.next(0, 0), 1);
  EXPECT_EQ(st.next(0, 1), 2);
  for (unsigned s = 0; s < 255; s++) {
    EXPECT_LT(st.next(s, 0), 255);
    EXPECT_LT(st.next(s, 1), 255);
  }
}

TEST(ZpaqCoder, RoundTripsEveryComponentAcrossSegments) {
  auto text = core::testing::bytes(std::string(3000, 'x') + "hello hello hello world, hello world");
  auto noise = core::testing::noise(5000, 9);
  std::vector<uint8_t> empty;
  std::array<uint8_t, 20> replay{};
  auto bytes = block(kRich, {{"a", xor55(text)}, {"", xor55(empty)}, {"c", xor55(noise)}}, true, &replay);
  std::vector<uint8_t> all = text;
  all.insert(all.end(), noise.begin(), noise.end());
  EXPECT_EQ(replay, sha1Of(all));  // the writer's own replay of its post-processor

  for (int64_t portion : {int64_t(-1), int64_t(1), int64_t(777)}) {
    auto o = decodeAll(bytes, portion);
    ASSERT_FALSE(o.err) << o.err.message();
    ASSERT_EQ(o.data.size(), 3u);
    EXPECT_EQ(o.data[0], text);
    EXPECT_TRUE(o.data[1].empty());
    EXPECT_EQ(o.data[2], noise);
    ASSERT_TRUE(o.digests[0]);
    EXPECT_EQ(*o.digests[0], sha1Of(xor55(text)));
  }
}

// The per-byte paths that the common lists take give, bit for bit, the probabilities of the
// generic component loop, on the methods' own lists (levels 3 to 5, with and without the
// word model and the period contexts), on a list of every type, and on hashed tables of one
// 64-byte group, where nearly every row is replaced. Lists whose ISSE is over a mixer, an
// AVG or an SSE stay on the generic loop.
TEST(ZpaqCoder, FusedPathsMatchTheGenericLoop) {
  const char* hcomp = " hcomp c++ *c=a b=c a=0 d=0 hash *d=a b-- hash d++ *d=a halt end";
  // Contexts for components 0..8 from the last three bytes.
  const char* hcomp9 =
      " hcomp c++ *c=a b=c a=0 d= 0 hash *d=a b-- hash d++ *d=a b-- hash d++ *d=a d++ *d=a d++ *d=a d++ *d=a "
      "d++ *d=a d++ *d=a d++ *d=a halt end";
  std::vector<std::pair<std::string, bool>> configs = {
      {std::string("comp 1 8 0 0 2 0 icm 0 1 isse 0 0") + hcomp, true},
      {std::string("comp 1 8 0 0 1 0 icm 0") + hcomp, true},
      {std::string("comp 1 8 0 0 2 0 icm 6 1 isse 5 0") + hcomp, true},
      {std::string("comp 1 8 0 0 2 0 cm 8 20 1 isse 5 0") + hcomp, true},
      {kRich, true},
      // Small tables: an ICM and ISSE chain of one 64-byte group each, CM and mixers of a
      // few rows, a match model of a 16-byte buffer.
      {std::string("comp 3 3 0 0 9 0 icm 0 1 isse 0 0 2 isse 0 1 3 cm 2 255 4 match 2 4 5 icm 0 "
                   "6 mix 1 0 6 16 255 7 mix2 0 6 5 40 255 8 sse 1 7 20 255") +
           hcomp9,
       true},
      {std::string("comp 3 3 0 0 4 0 icm 6 1 mix 4 0 1 24 255 2 isse 6 1 3 mix2 2 1 2 20 255") + hcomp9, false},
      {std::string("comp 3 3 0 0 4 0 cm 8 20 1 icm 6 2 avg 0 1 100 3 isse 6 2") + hcomp9, false},
      {std::string("comp 3 3 0 0 4 0 cm 8 20 1 sse 4 0 32 255 2 isse 6 1 3 mix 4 0 3 24 255") + hcomp9, false},
  };
  for (const char* m : {"x0,3ci1", "x0,2,12,0,7,21,1c0,0,511i2", "x0,2,5,0,7,21,1c0,0,511", "x0,0ci1,1,1,1,2am",
                        "x0,0ci1,1,1,1,2awm", "x0,0w1i1c256ci1,1,1,1,1,1,2ac0,2,0,255i1c0,3,0,0,255i1mm16ts19t0",
                        "x0,0w2c0,1010,255i1c256ci1,1,1,1,1,1,2ac0,0,1006,255i1c0,7i1c0,0,1399,255i1c0,2,0,255i1"
                        "c0,3,0,0,255i1c0,4,0,0,0,255i1mm16ts19t0"}) {
    std::array<int, 9> args{};
    configs.emplace_back(makeConfig(m, args), true);
  }
  auto data = core::testing::bytes(std::string(2000, 'a') + "the fused path and the generic path, the same path");
  auto noise = core::testing::noise(3000, 5);
  data.insert(data.end(), noise.begin(), noise.end());
  for (size_t k = 0; k < 4000; k++) data.push_back(static_cast<uint8_t>("period7"[k % 7] + (k / 700)));
  for (const auto& [config, fusable] : configs) {
    SCOPED_TRACE(config.substr(0, 60));
    zpaql zf, zg, pz;
    compile(config, {}, zf, pz);
    compile(config, {}, zg, pz);
    predictor fused(zf), generic(zg);
    fused.init();
    generic.init();
    EXPECT_EQ(!fused.generic(), fusable);
    for (size_t k = 0; k < data.size(); k++) {
      const int c = data[k];
      std::vector<int> got;
      int i = 8;
      const int byte = fused.codeByte([&](int p) {
        got.push_back(p);
        return (c >> --i) & 1;
      });
      ASSERT_EQ(byte, c);
      ASSERT_EQ(got.size(), 8u);
      for (int b = 7; b >= 0; b--) {
        ASSERT_EQ(got[size_t(7 - b)], generic.predict() * 2 + 1) << "byte " << k << " bit " << b;
        generic.update((c >> b) & 1);
      }
    }
  }
}

TEST(ZpaqCoder, StoredBlockLayout) {
  auto data = core::testing::noise(70000, 3);
  auto bytes = block("comp 0 0 0 0 0 hcomp halt post 0 end", {{"s", data, false}});
  // tag, "zPQ", level 2, type 1, COMP and HCOMP (hsize 0x0008, hh..n, END, halt, END)
  const std::vector<uint8_t> head = {'z', 'P', 'Q', 2, 1, 8, 0, 0, 0, 0, 0, 0, 0, 56, 0, 1, 's', 0, 0, 0};
  ASSERT_GT(bytes.size(), 13 + head.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 13, bytes.begin() + 13 + static_cast<long>(head.size())), head);
  // No PCOMP flag byte 0 heads the first run: 65,536 bytes, then 70,001 - 65,536, then 0.
  size_t p = 13 + head.size();
  auto be32 = [&](size_t at) {
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | bytes[at + 2] << 8 | bytes[at + 3];
  };
  EXPECT_EQ(be32(p), 65536u);
  EXPECT_EQ(bytes[p + 4], 0);  // the "no post-processor" byte
  p += 4 + 65536;
  EXPECT_EQ(be32(p), 70001u - 65536u);
  p += 4 + (70001 - 65536);
  EXPECT_EQ(be32(p), 0u);
  EXPECT_EQ(bytes[p + 4], 254);
  EXPECT_EQ(bytes[p + 5], 255);
  EXPECT_EQ(bytes.size(), p + 6);

  auto o = decodeAll(bytes);
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.data.at(0), data);
  EXPECT_FALSE(o.digests.at(0));
}

TEST(ZpaqCoder, EmptyModelledSegmentIsTheFlushAndTheEnd) {
  compressor c;
  c.startBlock("comp 0 0 0 0 1 0 cm 4 4 hcomp halt end", {});
  c.startSegment("", "");
  const size_t before = c.out.size();
  c.endSegment(nullptr);
  // The PCOMP flag (a zero byte), the end flag, the 4 bytes of low, then 4 zeros.
  auto tail = std::vector<uint8_t>(c.out.begin() + static_cast<long>(before), c.out.end());
  ASSERT_EQ(tail.size(), 9u);
  EXPECT_EQ(std::vector<uint8_t>(tail.begin() + 4, tail.end()), (std::vector<uint8_t>{0, 0, 0, 0, 254}));
}

TEST(ZpaqCoder, ModelErrors) {
  struct Case {
    std::string comp, want;
  } cases[] = {
      {"1 0 icm 27", "max size for ICM is 26"},
      {"2 0 const 1 1 mix 4 0 0 0 0", "MIX m not in 1..i-j"},
      {"2 0 const 1 1 mix 4 0 2 0 0", "MIX m not in 1..i-j"},
      {"2 0 const 1 1 sse 4 0 200 10", "SSE start > limit*4"},
      {"1 0 cm 33 4", "max size for CM is 32"},
      {"1 0 avg 0 0 0", "AVG j >= i"},
      {"1 0 mix2 0 0 0 0 0", "MIX2 j >= i"},
      {"1 0 isse 4 0", "ISSE j >= i"},
      {"1 0 match 33 4", "max size for MATCH is 32 32"},
  };
  for (const auto& c : cases) {
    compressor z;
    auto err = catchErr([&] {
      z.startBlock("comp 0 0 0 0 " + c.comp + " hcomp halt end", {});
      z.startSegment("", "");
      z.compress(core::testing::bytes("x"));
    });
    EXPECT_EQ(err.message(), "zpaq: " + c.want) << c.comp;
  }
}

TEST(ZpaqCoder, CancelBeforeTheFirstByte) {
  std::stop_source stop;
  stop.request_stop();
  compressor c(stop.get_token());
  c.startBlock("comp 0 0 0 0 1 0 cm 4 4 hcomp halt end", {});
  c.startSegment("", "");
  auto err = catchErr([&] { c.compress(core::testing::bytes("data")); });
  EXPECT_TRUE(core::same(err, errCancelled)) << err.message();
}

TEST(ZpaqReader, FindsBlocksAmongOtherBytes) {
  auto one = block(kRich, {{"one", xor55(core::testing::bytes("first"))}});
  auto two = block("comp 0 0 0 0 0 hcomp halt post 0 end", {{"two", core::testing::bytes("second")}});
  std::vector<uint8_t> stream = core::testing::bytes("junk before the tag 7kSt");
  stream.insert(stream.end(), one.begin(), one.end());
  stream.insert(stream.end(), two.begin(), two.end());
  auto o = decodeAll(stream);
  ASSERT_FALSE(o.err) << o.err.message();
  ASSERT_EQ(o.data.size(), 2u);
  EXPECT_EQ(o.data[0], core::testing::bytes("first"));
  EXPECT_EQ(o.data[1], core::testing::bytes("second"));

  core::BytesReader none(core::testing::bytes("no blocks in here at all"));
  auto d = NewDecompresser(none, 100);
  auto b = d->FindBlock();
  EXPECT_FALSE(b.found);
  EXPECT_FALSE(b.err);
  EXPECT_EQ(b.memory, 0);
  EXPECT_EQ(d->Pos(), 124);
}

TEST(ZpaqReader, SkippedSegmentStopsTheBlockOnly) {
  auto bytes = block(kRich, {{"a", xor55(core::testing::bytes("alpha"))}, {"b", xor55(core::testing::bytes("beta"))}});
  auto next = block("comp 0 0 0 0 0 hcomp halt post 0 end", {{"c", core::testing::bytes("gamma")}});
  bytes.insert(bytes.end(), next.begin(), next.end());
  core::BytesReader r(bytes);
  auto d = NewDecompresser(r, 0);
  ASSERT_TRUE(d->FindBlock().found);
  ASSERT_TRUE(d->FindFilename().found);
  ASSERT_TRUE(d->ReadComment());
  auto g = d->ReadSegmentEnd();  // skips "alpha"
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(**g, sha1Of(xor55(core::testing::bytes("alpha"))));
  auto s = d->FindFilename();
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.name, "b");
  ASSERT_TRUE(d->ReadComment());
  EXPECT_EQ(d->Decompress(-1).err.message(), "zpaq: decompression after skipped segment");
  ASSERT_TRUE(d->ReadSegmentEnd());
  EXPECT_FALSE(d->FindFilename().found);
  ASSERT_TRUE(d->FindBlock().found);  // the next block starts afresh
  ASSERT_TRUE(d->FindFilename().found);
  ASSERT_TRUE(d->ReadComment());
  core::VectorWriter w;
  d->SetOutput(&w, nullptr);
  EXPECT_FALSE(d->Decompress(-1).err);
  EXPECT_EQ(w.data, core::testing::bytes("gamma"));
}

TEST(ZpaqReader, DamagedBlocks) {
  const char* cm = "comp 0 0 0 0 1 0 cm 12 20 hcomp halt end";
  const char* stored = "comp 0 0 0 0 0 hcomp halt post 0 end";
  auto text = core::testing::bytes(std::string(2000, 'q') + "tail");
  auto modelled = block(cm, {{"m", text}});
  auto plain = block(stored, {{"p", text}});
  const size_t levelAt = 16, segAt = 18 + 8 + 2;  // after COMP (8 bytes) and HCOMP (halt, END)

  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated data", {modelled.begin(), modelled.begin() + 40}, "zpaq: unexpected end of file"});
  auto endFlag = modelled;
  endFlag[endFlag.size() - 23] = 1;  // a non-zero byte where the segment's end must be
  cases.push_back({"end of stream", endFlag, "zpaq: decoding end of stream"});
  auto lvl1 = plain;
  lvl1[levelAt] = 1;
  cases.push_back({"level 1 without components", lvl1, "zpaq: ZPAQ level 1 requires at least 1 component"});
  auto lvl3 = plain;
  lvl3[levelAt] = 3;
  cases.push_back({"level 3", lvl3, "zpaq: unsupported ZPAQ level"});
  auto noSeg = plain;
  ASSERT_EQ(noSeg[segAt], 1);
  noSeg[segAt] = 7;
  cases.push_back({"no segment", noSeg, "zpaq: missing segment or end of block"});
  auto marker = plain;
  marker[marker.size() - 22] = 7;  // 253, the digest and 255 follow it
  cases.push_back({"marker", marker, "zpaq: missing end of segment marker"});
  cases.push_back({"truncated header", {plain.begin(), plain.begin() + 20}, "zpaq: unexpected end of file"});
  for (const auto& c : cases) EXPECT_EQ(decodeAll(c.bytes).err.message(), c.want) << c.what;
}

// A block states its model's memory as powers of two; a small block asking for far more than
// the 6 GiB cap is refused before anything of that size is allocated.
TEST(ZpaqReader, HugeMemoryRequestIsRefusedBeforeAllocating) {
  const auto plain = block("comp 0 0 0 0 0 hcomp halt post 0 end", {});
  const auto cm = block("comp 0 0 0 0 1 0 cm 12 20 hcomp halt end", {});
  const size_t hh = 20, compAt = 25;  // hh hm ph pm follow the level, type and header size
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t at;
    uint8_t value;
  };
  const Case cases[] = {
      {"H of 2^31 words", plain, hh, 31},
      {"H of 2^40 words", plain, hh, 40},
      {"M of 2^63 bytes", plain, hh + 1, 63},
      {"post-processor H of 2^40 words", plain, hh + 2, 40},
      {"post-processor M of 2^63 bytes", plain, hh + 3, 63},
      {"CM of 2^255 entries", cm, compAt + 1, 255},
  };
  for (const auto& c : cases) {
    auto bytes = c.bytes;
    bytes[c.at] = c.value;
    core::testing::AllocationProbe probe;
    core::BytesReader r(bytes);
    auto d = NewDecompresser(r, 0);
    auto b = d->FindBlock();
    EXPECT_EQ(b.err.message(), "zpaq: block needs too much memory") << c.name;
    EXPECT_FALSE(b.found) << c.name;
    EXPECT_GT(b.memory, 6.0 * (1u << 30)) << c.name;
    EXPECT_LT(probe.largest(), size_t(1) << 20) << c.name;
  }
}

TEST(ZpaqReader, EndlessContextProgramStopsWhenCancelled) {
  // Code with a halting program of the same length, then swap in one that loops.
  auto bytes = block("comp 0 0 0 0 1 0 const 128 hcomp halt halt end", {{"x", core::testing::bytes("ab")}});
  const std::vector<uint8_t> halts = {56, 56, 0}, loop = {63, 254, 0};
  auto at = std::search(bytes.begin() + 18, bytes.end(), halts.begin(), halts.end());
  ASSERT_NE(at, bytes.end());
  std::copy(loop.begin(), loop.end(), at);
  std::stop_source stop;
  stop.request_stop();
  auto o = decodeAll(bytes, -1, stop.get_token());
  EXPECT_TRUE(core::same(o.err, errCancelled)) << o.err.message();
}

TEST(ZpaqReader, WriterErrorComesBackUnchanged) {
  static const core::Error full = core::sentinel("no space");
  class Full final : public core::Writer {
   public:
    core::IoResult write(std::span<const uint8_t>) override { return {0, full}; }
  } sink;
  auto bytes = block("comp 0 0 0 0 0 hcomp halt post 0 end", {{"x", core::testing::bytes("abc")}});
  core::BytesReader r(bytes);
  auto d = NewDecompresser(r, 0);
  ASSERT_TRUE(d->FindBlock().found);
  ASSERT_TRUE(d->FindFilename().found);
  ASSERT_TRUE(d->ReadComment());
  d->SetOutput(&sink, nullptr);
  EXPECT_TRUE(core::same(d->Decompress(-1).err, full));
}

// Memory can run out anywhere in a decode (a block may ask for up to 6 GiB, and the output may
// go to memory as well); it comes back as an error, never as an exception.
TEST(ZpaqReader, AllocationFailureIsAnError) {
  class Exhausted final : public core::Writer {
   public:
    core::IoResult write(std::span<const uint8_t>) override { throw std::bad_alloc(); }
  } sink;
  auto bytes = block("comp 0 0 0 0 1 0 cm 12 20 hcomp halt end", {{"x", core::testing::bytes("abc")}});
  core::BytesReader r(bytes);
  auto d = NewDecompresser(r, 0);
  ASSERT_TRUE(d->FindBlock().found);
  ASSERT_TRUE(d->FindFilename().found);
  ASSERT_TRUE(d->ReadComment());
  d->SetOutput(&sink, nullptr);
  Decompresser::Progress p;
  ASSERT_NO_THROW(p = d->Decompress(-1));
  EXPECT_EQ(p.err.message(), "zpaq: out of memory");
}

}  // namespace
}  // namespace morwend::zpaq
