/*
 * Tests block coding: the level table and its method words, labels mapped back to levels, the
 * sampling in order0Bits, and mwCompress's choice and errors, first with scripted engines and then
 * with the real ones. It also covers mwDecompress's size bounds, cancellation and the earlier
 * context-mixing codecs, and the block head and sealed record. Scripted engines log each call and
 * return outputs of chosen lengths filled with 'f' or 's'. A result therefore shows which engine
 * made it, and the log shows which engines ran and in what order.
 */
#include "mwarchive/block.h"

#include <gtest/gtest.h>

#include <random>

#include "core/errors.h"
#include "mwarchive/bytereader.h"
#include "mwc/mwc.h"
#include "mwc1/mwc1.h"
#include "mwf/mwf.h"
#include "mwm/mwm.h"
#include "recovery/crc32c.h"

namespace morwend::mwarchive {
namespace {

// mt19937 with a fixed seed gives the same noise on every run; each byte is the low 8 bits of one
// draw.
Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

Bytes text(size_t n) {
  static const std::string words = "the quick brown fox jumps over the lazy dog and keeps running ";
  Bytes b(n);
  // The index (i*7 + i/13) mod the phrase length walks the phrase out of order, giving text-like
  // bytes of low entropy.
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(words[(i * 7 + i / 13) % words.size()]);
  return b;
}

TEST(Levels, Table) {
  struct Row {
    int64_t level;
    uint8_t codec;
    int64_t fast, blockMiB;
  } rows[] = {
      {0, 0, 0, 32}, {1, 1, 1, 16}, {2, 1, 2, 16}, {3, 1, 3, 32},  {4, 6, 1, 16},  {5, 6, 2, 32},  {6, 6, 3, 64},
      {7, 4, 0, 32}, {8, 5, 0, 32}, {9, 5, 0, 64}, {12, 5, 0, 64}, {-1, 6, 2, 32}, {-7, 6, 2, 32},
  };
  // Rows for -1 and -7 fall to the default level 5, and 12 falls to the level 9 row. blockMiB is
  // shifted to bytes before comparing.
  for (const auto& r : rows) {
    auto l = morwendLevel(r.level);
    EXPECT_EQ(l.codec, r.codec) << r.level;
    EXPECT_EQ(l.fast, r.fast) << r.level;
    EXPECT_EQ(l.blockSize, r.blockMiB << 20) << r.level;
  }
}

TEST(Levels, MethodWords) {
  struct Case {
    std::string method;
    int64_t level;
    uint8_t codec;
    int64_t fast;
  } cases[] = {
      {"store", 9, 0, 0}, {"STORE", 9, 0, 0}, {"fast", 9, 1, 2}, {"MWF", 0, 1, 2}, {"Normal", 0, 6, 2},
      {"mwm", 0, 6, 2},   {"Ultra", 1, 5, 0}, {"mwc", 3, 1, 3},  {"", 4, 6, 1},    {" fast", 0, 0, 0},
  };
  // "mwc" is not a method word, so Level 3 applies and gives mwf at level 3. " fast" with its
  // leading space is not a word either, so Level 0 stores.
  for (const auto& c : cases) {
    core::Options o;
    o.Method = c.method;
    o.Level = c.level;
    auto l = levelOf(o);
    EXPECT_EQ(l.codec, c.codec) << c.method;
    EXPECT_EQ(l.fast, c.fast) << c.method;
  }
  core::Options o;
  o.Method = "ultra";
  // "ultra" with Level 0 still means level 9, whose blocks are 64 MiB.
  EXPECT_EQ(levelOf(o).blockSize, 64 << 20);
}

TEST(Levels, LevelOfLabels) {
  using L = std::vector<std::string>;
  struct Case {
    L labels;
    int64_t want;
  } cases[] = {
      {{"MWF", "MWC Ultra + recompressed"}, 9},
      {{"Stored"}, -1},
      {{}, -1},
      {{"MWF + recompressed"}, 2},
      {{"MWM", "MWC Normal"}, 7},
      {{"Morwend", "mwf", "MWF "}, -1},
      {{" + recompressed"}, -1},
      {{"MWM + recompressed + recompressed"}, -1},
  };
  // The cases include a label that is only the suffix, which becomes empty and counts -1, and a
  // doubled suffix, of which only one copy is removed.
  for (const auto& c : cases) EXPECT_EQ(morwendLevelOf(c.labels), c.want) << ::testing::PrintToString(c.labels);
}

TEST(Blocks, Order0Bits) {
  Bytes all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
  // 256 distinct bytes, each once, give 8 bits; one repeated value gives 0; two values equally
  // often give 1.
  EXPECT_DOUBLE_EQ(order0Bits(all), 8.0);
  EXPECT_DOUBLE_EQ(order0Bits(Bytes(1000, 'x')), 0.0);
  EXPECT_DOUBLE_EQ(order0Bits(Bytes{'a', 'b', 'a', 'b'}), 1.0);
  // From 2 MiB on only every s-th byte counts, s being the size in whole MiB made odd: a block
  // that is constant at those positions and noise elsewhere measures 0.
  for (size_t mib : {size_t(2), size_t(3), size_t(32)}) {
    // For 2, 3 and 32 MiB, s is 3, 3 and 33.
    size_t n = mib << 20, s = mib | 1;
    Bytes b(n);
    // Sampled positions, the multiples of s, all hold 7; every other position holds the low byte
    // of i.
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i % s ? i : 7);
    EXPECT_DOUBLE_EQ(order0Bits(b), 0.0) << mib;
    b[s] = 8;  // a sampled position differs
    EXPECT_GT(order0Bits(b), 0.0) << mib;
  }
  // Just under 2 MiB every byte counts.
  Bytes b((2 << 20) - 1, 7);
  // At this size the stride is 1, so position 1 counts; at 2 MiB the stride of 3 would skip it.
  b[1] = 9;
  EXPECT_GT(order0Bits(b), 0.0);
}

// Engines whose output length is scripted, recording what was asked of them.
struct Scripted {
  // These are the lengths the fake engines return: probeLen for a level-1 mwf call when nonzero,
  // mwfLen for any other mwf call, and strongLen for mwm and mwc. A set error is returned instead
  // of any output.
  int64_t mwfLen = 0, probeLen = 0, strongLen = 0;
  core::Error strongErr, mwfErr;
  std::vector<std::string> calls;
  // The lambdas capture this, so the Scripted object must outlive the Engines it returns.
  Engines engines() {
    Engines e;
    e.mwf = [this](std::span<const uint8_t>, int level, std::stop_token, Bytes) -> core::Result<Bytes> {
      calls.push_back("mwf" + std::to_string(level));
      if (mwfErr) return core::fail(mwfErr);
      return Bytes(static_cast<size_t>(level == 1 && probeLen ? probeLen : mwfLen), 'f');
    };
    // Builds one fake strong engine per name, which logs its name with the setting, such as
    // "mwm2".
    auto strong = [this](const char* name) {
      return [this, name](std::span<const uint8_t>, int setting, std::stop_token, Bytes) -> core::Result<Bytes> {
        calls.push_back(name + std::to_string(setting));
        if (strongErr) return core::fail(strongErr);
        return Bytes(static_cast<size_t>(strongLen), 's');
      };
    };
    e.mwm = strong("mwm");
    e.mwc = strong("mwc");
    e.mwfCancelled = mwf::errCancelled;
    e.mwmCancelled = mwm::errCancelled;
    e.mwcCancelled = mwc::errCancelled;
    return e;
  }
};

// Codec choice by output lengths alone: thresholds and ties go to the simpler form.
TEST(Blocks, CompressChoice) {
  const Bytes low = text(1000);               // sampled entropy well under 7.9
  const Bytes noise = randomBytes(65536, 3);  // above 7.9
  const int64_t t = 65536 * 98 / 100;         // 64225
  struct Case {
    const char* name;
    const Bytes* block;
    uint8_t codec;
    int64_t fast, probe, strong;
    uint8_t want;
    char from;  // 'b' the block, 'f' the mwf output, 's' the strong output
    std::vector<std::string> calls;
  } cases[] = {
      {"level 0", &low, 0, 0, 10, 10, 0, 'b', {}},
      {"mwf shrinks", &low, 1, 3, 0, 0, 1, 'f', {"mwf3"}},
      {"mwf ties the block", &low, 1, 2, 0, 0, 0, 'b', {"mwf2"}},
      {"strong wins", &low, 6, 2, 500, 499, 6, 's', {"mwf1", "mwm2"}},
      {"strong ties the probe", &low, 6, 2, 500, 500, 1, 'f', {"mwf1", "mwm2"}},
      {"probe ties the block", &low, 6, 2, 1000, 1000, 0, 'b', {"mwf1", "mwm2"}},
      {"probe one short", &low, 6, 2, 999, 999, 1, 'f', {"mwf1", "mwm2"}},
      {"mwc normal", &low, 4, 0, 500, 10, 4, 's', {"mwf1", "mwc1"}},
      {"mwc ultra", &low, 5, 0, 500, 10, 5, 's', {"mwf1", "mwc2"}},
      {"noise, probe at t", &noise, 6, 2, t, 10, 0, 'b', {"mwf1"}},
      {"noise, probe under t", &noise, 6, 2, t - 1, 10, 6, 's', {"mwf1", "mwm2"}},
      {"noise, strong loses", &noise, 6, 2, t - 1, t - 1, 1, 'f', {"mwf1", "mwm2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    // For codec 1, the 1000-byte block gets a 999-byte output when mwf should win and a 1000-byte
    // tie when the block should be stored. In every other case each mwf call returns the probe
    // length.
    s.mwfLen = c.codec == 1 ? (c.want == 1 ? 999 : 1000) : c.probe;
    s.probeLen = c.probe;
    s.strongLen = c.strong;
    // Trace of "probe one short": n = 1000 and t = 980. The 999-byte probe misses t, but the
    // text's entropy is under 7.9, so mwm runs; its 999 bytes tie the probe, and the probe beats
    // the block, which gives codec 1.
    auto got = mwCompress(*c.block, c.codec, c.fast, {}, s.engines());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->codec, c.want);
    EXPECT_EQ(s.calls, c.calls);
    // Cases marked 'b' must return the block's own bytes; the others are identified by the fill
    // byte of the engine that made them.
    if (c.from == 'b') {
      EXPECT_EQ(got->data, *c.block);
    } else {
      EXPECT_TRUE(!got->data.empty() && got->data[0] == c.from);
    }
  }
  // An empty block calls nothing, whatever the codec.
  for (uint8_t codec : {0, 1, 4, 5, 6}) {
    Scripted s;
    auto got = mwCompress({}, codec, 2, {}, s.engines());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->codec, 0);
    EXPECT_TRUE(got->data.empty());
    EXPECT_TRUE(s.calls.empty());
  }
}

TEST(Blocks, CompressErrors) {
  const Bytes low = text(1000);
  Scripted s;
  s.probeLen = 500;
  // The mwm cancellation, wrapped with a message, is still recognised and turned into
  // ErrCancelled.
  s.strongErr = core::wrap(mwm::errCancelled, "mwm: block 3");
  auto got = mwCompress(low, 6, 2, {}, s.engines());
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::same(got.error(), core::ErrCancelled));
  // Another engine's cancellation value is not this engine's: returned unchanged.
  s.strongErr = mwc::errCancelled;
  got = mwCompress(low, 6, 2, {}, s.engines());
  EXPECT_TRUE(core::same(got.error(), mwc::errCancelled));
  // With codec 5 the strong engine is mwc, so the same value is now that engine's own and gets
  // mapped.
  s.strongErr = mwc::errCancelled;
  got = mwCompress(low, 5, 0, {}, s.engines());
  EXPECT_TRUE(core::same(got.error(), core::ErrCancelled));
  // Any other engine error keeps its message.
  s.strongErr = core::newError("mwm: out of memory");
  got = mwCompress(low, 6, 2, {}, s.engines());
  EXPECT_EQ(got.error().message(), "mwm: out of memory");
  Scripted f;
  // With codec 1, any mwf failure reads as ErrCancelled.
  f.mwfErr = mwf::errCancelled;
  got = mwCompress(low, 1, 3, {}, f.engines());
  EXPECT_TRUE(core::same(got.error(), core::ErrCancelled));
}

// The engines themselves: noise is stored without a strong attempt, a zero run in it is worth
// one, and every choice decodes back by its codec byte.
TEST(Blocks, CompressWithRealEngines) {
  int strongCalls = 0;
  // A copy of the real engines whose mwm also counts its calls, showing whether the strong attempt
  // ran.
  Engines counted = realEngines();
  auto mwm = counted.mwm;
  counted.mwm = [&](std::span<const uint8_t> b, int l, std::stop_token c, Bytes into) {
    strongCalls++;
    return mwm(b, l, c, std::move(into));
  };
  Bytes noise = randomBytes(256 << 10, 5);
  auto probe = mwf::Encode(noise, 1);
  ASSERT_TRUE(probe);
  // This precondition makes sure the real probe does not get under 98% of the noise, so only the
  // entropy test decides, and it stores the block.
  ASSERT_GE(probe->size() * 100, noise.size() * 98);
  auto got = mwCompress(noise, 6, 2, {}, counted);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->codec, 0);
  EXPECT_EQ(strongCalls, 0);

  Bytes zeroRun = noise;
  // Writes 40 KiB of zeros into 256 KiB of noise. Exactly one strong call is expected, and the
  // choice is then checked against the engines' own output sizes.
  std::fill(zeroRun.begin() + (100 << 10), zeroRun.begin() + (140 << 10), 0);
  got = mwCompress(zeroRun, 6, 2, {}, counted);
  ASSERT_TRUE(got);
  EXPECT_EQ(strongCalls, 1);
  auto p = mwf::Encode(zeroRun, 1);
  auto m = mwm::Encode(zeroRun, 2);
  // mwm must be chosen when its output is strictly under the probe's; otherwise the probe's bytes
  // must come back as they are.
  if (m->size() < p->size()) {
    EXPECT_EQ(got->codec, 6);
  } else {
    EXPECT_EQ(got->codec, 1);
    EXPECT_EQ(got->data, *p);
  }

  Bytes b = text(4000);
  // Each writable codec must shrink this text and decode back through the codec byte it chose; mwf
  // gets level 3 and the rest get 2.
  for (uint8_t codec : {1, 4, 5, 6}) {
    auto c = mwCompress(b, codec, codec == 1 ? 3 : 2);
    ASSERT_TRUE(c);
    EXPECT_LT(c->data.size(), b.size());
    auto back = mwDecompress(c->codec, c->data, static_cast<int64_t>(b.size()));
    ASSERT_TRUE(back) << int(codec) << ": " << back.error().message();
    EXPECT_EQ(*back, b);
  }
  // Each strong engine's own output decodes by its codec byte.
  struct Strong {
    uint8_t codec;
    core::Result<Bytes> out;
  } strong[] = {{4, mwc::EncodeBlock(b, 1)}, {5, mwc::EncodeBlock(b, 2)}, {6, mwm::Encode(b, 2)}};
  for (const auto& s : strong) {
    ASSERT_TRUE(s.out);
    auto back = mwDecompress(s.codec, *s.out, static_cast<int64_t>(b.size()));
    ASSERT_TRUE(back) << int(s.codec) << ": " << back.error().message();
    EXPECT_EQ(*back, b);
    // Another mode's decoder does not give the block back.
    auto other = mwDecompress(s.codec == 4 ? 5 : 4, *s.out, static_cast<int64_t>(b.size()));
    // Either a decoding failure or different bytes passes this check.
    EXPECT_TRUE(!other || *other != b) << int(s.codec);
  }
}

TEST(Blocks, DecompressErrors) {
  // mwDecompress allows sizes up to 2^31 and 2^32 inclusive, so one past each bound must fail.
  const int64_t two31 = int64_t(1) << 31, two32 = int64_t(1) << 32;
  struct Case {
    uint8_t codec;
    Bytes stored;
    int64_t size;
    std::string want;
  } cases[] = {
      {200, {}, 0, "morwend: unknown codec 200 (made by a newer Morwend?)"},
      {7, {}, 0, "morwend: unknown codec 7 (made by a newer Morwend?)"},
      {0, Bytes(9), 10, "morwend: stored block has the wrong size"},
      {0, Bytes(11), 10, "morwend: stored block has the wrong size"},
      {0, {}, -1, "morwend: stored block has the wrong size"},
      {1, {}, -1, "morwend: corrupt block size"},
      {1, {}, two32 + 1, "morwend: corrupt block size"},
      {6, {}, two31 + 1, "morwend: corrupt block size"},
      {6, {}, -1, "morwend: corrupt block size"},
      // The engines of codecs 2 to 5 are bounded the same way: the size is untrusted.
      {2, {}, -1, "morwend: corrupt block size"},
      {3, {}, two31 + 1, "morwend: corrupt block size"},
      {4, Bytes(8), -5, "morwend: corrupt block size"},
      {5, Bytes(8), two31 + 1, "morwend: corrupt block size"},
      {5, Bytes(8), INT64_MAX, "morwend: corrupt block size"},
      {2, {0}, 100, "mwc: block too short"},
      {3, {0, 0, 0x09}, 100, "mwc: bad block header"},
      {3, Bytes(7), INT32_MAX, "mwc: compressed data is truncated"},
      {4, {}, 100, "mwc: block too short"},
  };
  for (const auto& c : cases) {
    auto got = mwDecompress(c.codec, c.stored, c.size);
    ASSERT_FALSE(got) << int(c.codec) << " " << c.size;
    EXPECT_EQ(got.error().message(), c.want) << int(c.codec) << " " << c.size;
  }
  // Within the bounds the engines' own errors pass unchanged.
  EXPECT_TRUE(core::same(mwDecompress(1, Bytes{5, 1, 2}, 5).error(), mwf::errCorrupt));
  // Stored blocks come back byte for byte, the empty one included.
  EXPECT_EQ(mwDecompress(0, Bytes{1, 2}, 2).value(), Bytes({1, 2}));
  EXPECT_TRUE(mwDecompress(0, {}, 0).value().empty());
}

TEST(Blocks, DecompressCancelled) {
  Bytes b = text(1000);
  auto c = mwc::EncodeBlock(b, 1);
  ASSERT_TRUE(c);
  std::stop_source stop;
  // The stop is requested before decoding starts, and mwc's cancellation must come back as
  // ErrCancelled.
  stop.request_stop();
  auto got = mwDecompress(4, *c, static_cast<int64_t>(b.size()), stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::same(got.error(), core::ErrCancelled)) << got.error().message();
}

// Codec 2 is the earlier context-mixing generation at mode 1, codec 3 at mode 2. Their first
// bit splits the coder's interval at 0xAD74FFFF (mode 1) and 0x9F5FFFFF (mode 2), so a code
// value between the two decodes a 1 bit at mode 1 and a 0 bit at mode 2.
TEST(Blocks, DecompressEarlierContextMixing) {
  const Bytes block{0, 0, 0, 0xA0, 0, 0, 0};
  auto normal = mwDecompress(2, block, 1);
  auto ultra = mwDecompress(3, block, 1);
  ASSERT_TRUE(normal) << normal.error().message();
  ASSERT_TRUE(ultra) << ultra.error().message();
  EXPECT_EQ((*normal)[0] >> 7, 1);
  EXPECT_EQ((*ultra)[0] >> 7, 0);
  EXPECT_EQ(*normal, *mwc1::DecodeBlock(block, 1, 1));
  EXPECT_EQ(*ultra, *mwc1::DecodeBlock(block, 1, 2));
  // A zero size decodes to nothing.
  EXPECT_TRUE(mwDecompress(3, Bytes{0, 0, 0}, 0).value().empty());
  std::stop_source stop;
  stop.request_stop();
  // With the stop already requested, both codecs of the earlier generation report ErrCancelled.
  for (uint8_t codec : {2, 3}) {
    auto got = mwDecompress(codec, block, 1, stop.get_token());
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::same(got.error(), core::ErrCancelled)) << got.error().message();
  }
}

TEST(Blocks, HeadAndRecord) {
  struct Case {
    BlockHead h;
    size_t len;
  } cases[] = {
      {{0, 0, 0, 0}, 7},
      {{6, 1, 127, 0xA1B2C3D4}, 7},
      {{5, 128, 16384, 1}, 1 + 2 + 3 + 4},
      {{255, UINT64_MAX, UINT64_MAX, 0xFFFFFFFF}, maxBlockHead},
  };
  for (const auto& c : cases) {
    Bytes b;
    // 128 and 16384 take 2 and 3 varint bytes and UINT64_MAX takes 10, so the heads are 7, 7, 10
    // and 25 bytes.
    putBlockHead(b, c.h);
    EXPECT_EQ(b.size(), c.len);
    b.insert(b.end(), 30, 0xEE);  // what follows is not read
    auto p = parseBlockHead(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->length, c.len);
    EXPECT_EQ(p->head.codec, c.h.codec);
    EXPECT_EQ(p->head.plainSize, c.h.plainSize);
    EXPECT_EQ(p->head.storedSize, c.h.storedSize);
    EXPECT_EQ(p->head.crc, c.h.crc);
    // Every proper prefix of a head, the empty one included, fails with errCorruptIndex.
    for (size_t n = 0; n < c.len; n++) {
      auto cutShort = parseBlockHead(std::span(b).first(n));
      ASSERT_FALSE(cutShort) << n;
      EXPECT_TRUE(core::same(cutShort.error(), errCorruptIndex));
    }
  }
  EXPECT_EQ(blockNonce(0x0102030405060708ull), (std::array<uint8_t, 12>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

  // A sealed record: the CRC is the plain block's, the body opens only under its own number.
  Bytes plain = text(5000);
  auto comp = mwCompress(plain, 1, 1);
  ASSERT_TRUE(comp);
  // The key is 32 bytes, each of value 9.
  auto crypt = newMwCrypt(Bytes(32, 9));
  auto rec = blockRecord(*comp, plain, crypt->get(), 41);
  ASSERT_TRUE(rec);
  auto p = parseBlockHead(*rec);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->head.codec, 1);
  EXPECT_EQ(p->head.plainSize, plain.size());
  EXPECT_EQ(p->head.crc, recovery::crc32c(plain));
  // Sealing adds 16 bytes to the body, and storedSize counts them, while plainSize and the CRC
  // stay those of the plain block.
  EXPECT_EQ(p->head.storedSize, comp->data.size() + 16);
  ASSERT_EQ(rec->size(), p->length + p->head.storedSize);
  auto body = std::span(*rec).subspan(p->length);
  // Under a neighbouring number the body does not open, because the number is part of the nonce.
  EXPECT_FALSE((*crypt)->open(blockNonce(40), body));
  auto opened = (*crypt)->open(blockNonce(41), body);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*mwDecompress(p->head.codec, *opened, static_cast<int64_t>(p->head.plainSize)), plain);
  // Unsealed, the body is the codec's output as it is.
  rec = blockRecord(*comp, plain, nullptr, 41);
  p = parseBlockHead(*rec);
  EXPECT_EQ(Bytes(rec->begin() + static_cast<ptrdiff_t>(p->length), rec->end()), comp->data);
}

}  // namespace
}  // namespace morwend::mwarchive
