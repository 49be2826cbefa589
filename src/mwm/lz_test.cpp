#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "core/cursor.h"
#include "core/testutil.h"
#include "mwm/internal.h"
#include "mwm/testgen.h"

namespace morwend::mwm {
namespace {

std::unique_ptr<lzState> fresh() {
  auto s = std::make_unique<lzState>();
  resetLZState(*s);
  return s;
}

std::vector<uint8_t> encodeWith(std::span<const uint8_t> buf, std::span<const uint8_t> dict, lzState& s, int depth = 8,
                                int nice = 64, std::stop_token cancel = {}) {
  std::vector<uint8_t> data(dict.begin(), dict.end());
  data.insert(data.end(), buf.begin(), buf.end());
  auto out = encodeLZ(data, dict.size(), s, cancel, depth, nice, 25);
  EXPECT_TRUE(out.has_value());
  return out ? *out : std::vector<uint8_t>{};
}

TEST(Starter, FrozenStreamAndChecksum) {
  // These pin the format of every LZ block: the stored stream never changes.
  EXPECT_EQ(starterCRC(), 0x69fa1a1au);
  EXPECT_EQ(starterStream().size(), 64514u);
  EXPECT_EQ(crc32of(starterStream()), 0x0f53d93au);
  const Starter& st = starter();
  ASSERT_EQ(st.dict.size(), kDictSize);
  EXPECT_EQ(crc32(0, st.dict.data(), static_cast<uInt>(st.dict.size())), 0x69fa1a1au);
  // The primed model starts with a fresh history but learned counters.
  auto p = primedState();
  EXPECT_EQ(p->state, 0);
  for (uint32_t r : p->reps) EXPECT_EQ(r, 1u);
  EXPECT_NE(std::memcmp(p->lit, fresh()->lit, sizeof p->lit), 0);
  // A private copy: changing it leaves the shared one alone.
  p->lit[1] = 7;
  EXPECT_NE(primedState()->lit[1], 7);
}

TEST(Starter, ConcurrentFirstUseSeesOneDictionary) {
  std::vector<const Starter*> seen(6);
  std::vector<std::jthread> ts;
  for (auto& s : seen) ts.emplace_back([&s] { s = &starter(); });
  ts.clear();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(LZ, EmptyAndShortBuffersAreLiteralsWithoutCancelPolling) {
  auto s = fresh();
  std::stop_source stop;
  stop.request_stop();
  auto empty = encodeLZ({}, 0, *s, stop.get_token(), 8, 64, 20);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::vector<uint8_t>(4, 0));
  // 63 bytes of one value: no match is ever coded, even with a fired cancel signal.
  std::vector<uint8_t> run(63, 'a');
  auto lit = encodeLZ(run, 0, *fresh(), stop.get_token(), 8, 64, 20);
  ASSERT_TRUE(lit);
  auto manual = fresh();
  encIO io;
  for (size_t p = 0; p < run.size(); ++p) codeLit(*manual, io, run.data(), p);
  io.e.flush();
  EXPECT_EQ(*lit, io.e.out());
  auto d = fresh();
  EXPECT_EQ(decodeLZ(*lit, run.size(), {}, *d), run);
  // 64 bytes or more: the first parse window polls.
  run.push_back('a');
  EXPECT_FALSE(encodeLZ(run, 0, *fresh(), stop.get_token(), 8, 64, 20));
}

TEST(LZ, RoundTrips) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  auto mixed = testing::text(30000, 3);
  auto n = core::testing::noise(20000, 4);
  mixed.insert(mixed.end(), n.begin(), n.end());
  auto t = testing::text(20000, 3);
  mixed.insert(mixed.end(), t.begin(), t.end());
  std::vector<Case> cases = {
      {"text", testing::text(100000)},
      {"noise", core::testing::noise(50000, 9)},
      {"run", std::vector<uint8_t>(5000, 0x41)},
      {"mixed", mixed},
      {"x86", testing::x86(40000)},
      {"64", testing::text(64, 5)},
      {"72", testing::text(72, 5)},
  };
  struct P {
    int depth, nice;
  };
  for (auto& c : cases) {
    for (P p : {P{4, 32}, P{24, 128}, P{1, 8}, P{2, 2}}) {
      auto s = fresh();
      auto enc = encodeWith(c.data, {}, *s, p.depth, p.nice);
      auto d = fresh();
      ASSERT_EQ(decodeLZ(enc, c.data.size(), {}, *d), c.data) << c.name << " depth " << p.depth;
      // Both sides leave the model in the same place.
      EXPECT_EQ(std::memcmp(s->lit, d->lit, sizeof s->lit), 0) << c.name;
      EXPECT_EQ(s->state, d->state) << c.name;
    }
  }
  auto enc = encodeWith(cases[0].data, {}, *fresh(), 8, 64);
  EXPECT_LT(enc.size(), cases[0].data.size() / 3);
  EXPECT_LT(encodeWith(cases[2].data, {}, *fresh()).size(), 80u);
}

TEST(LZ, DictionaryPrecedesTheBlock) {
  const Starter& st = starter();
  // A block that repeats a stretch of the dictionary costs almost nothing.
  std::vector<uint8_t> buf(st.dict.begin() + 1000, st.dict.begin() + 9000);
  auto s = primedState();
  auto enc = encodeWith(buf, st.dict, *s);
  EXPECT_LT(enc.size(), 100u);
  auto d = primedState();
  EXPECT_EQ(decodeLZ(enc, buf.size(), st.dict, *d), buf);
  // The first literal after the dictionary takes its last byte as the previous byte.
  std::vector<uint8_t> one{'Q'};
  auto a = encodeWith(one, st.dict, *primedState());
  std::vector<uint8_t> other(st.dict);
  other.back() ^= 0x80;
  auto b = encodeWith(one, other, *primedState());
  EXPECT_NE(a, b);
}

// Hand-made streams through the model's own coding operations.
std::vector<uint8_t> craft(const std::function<void(lzState&, encIO&, std::vector<uint8_t>&)>& f) {
  auto s = fresh();
  encIO io;
  std::vector<uint8_t> data;
  f(*s, io, data);
  io.e.flush();
  return io.e.take();
}

TEST(LZ, LongOverlappingMatchDecodes) {
  auto stream = craft([](lzState& s, encIO& io, std::vector<uint8_t>& d) {
    d = {'z'};
    codeLit(s, io, d.data(), 0);
    codeMatch(s, io, 1, 300, 1);
  });
  auto d = fresh();
  EXPECT_EQ(decodeLZ(stream, 301, {}, *d), std::vector<uint8_t>(301, 'z'));
}

TEST(LZ, BadStreamsFault) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    size_t size;
  };
  std::vector<Case> cases = {
      {"distance past position", craft([](lzState& s, encIO& io, std::vector<uint8_t>& d) {
         d = {'z'};
         codeLit(s, io, d.data(), 0);
         codeMatch(s, io, 1, 4, 2);
       }),
       5},
      {"repeat before any byte",
       craft([](lzState& s, encIO& io, std::vector<uint8_t>&) { codeMatch(s, io, 0, 1, -1); }), 3},
      {"length past the end", craft([](lzState& s, encIO& io, std::vector<uint8_t>& d) {
         d = {'z'};
         codeLit(s, io, d.data(), 0);
         codeMatch(s, io, 1, 10, 1);
       }),
       6},
  };
  // A slot of 0 (no distance has one): code the bits of a match by hand.
  {
    auto s = fresh();
    encIO io;
    std::vector<uint8_t> d{'z'};
    codeLit(*s, io, d.data(), 0);
    io.code(s->isMatch[s->state * 4 + 1], 1);
    io.code(s->isRep[s->state], 0);
    codeLength(io, *s, 0, 1, 2);
    codeTree(io, s->dSlot, 6, 0);
    io.e.flush();
    cases.push_back({"slot 0", io.e.take(), 4});
  }
  for (auto& c : cases) {
    auto d = fresh();
    EXPECT_THROW(decodeLZ(c.stream, c.size, {}, *d), core::Fault) << c.name;
  }
}

TEST(LZ, TruncatedStreamFailsOncePastTheSlack) {
  auto data = core::testing::noise(200000, 11);
  auto enc = encodeWith(data, {}, *fresh());
  auto cut = std::vector<uint8_t>(enc.begin(), enc.end() - 200);
  auto d = fresh();
  EXPECT_THROW(decodeLZ(cut, data.size(), {}, *d), core::Fault);
  // Reading zeros just past the end is tolerated up to eight bytes.
  auto d2 = fresh();
  std::vector<uint8_t> flushless(enc.begin(), enc.end() - 4);
  EXPECT_NO_THROW(decodeLZ(flushless, data.size(), {}, *d2));
}

TEST(LZ, MatchedLiteralUsesOnlyMatchedCounters) {
  auto s = fresh();
  encIO io;
  std::vector<uint8_t> d{'a', 'b', 'a', 'b', 'a'};
  codeLit(*s, io, d.data(), 0);
  codeLit(*s, io, d.data(), 1);
  codeMatch(*s, io, 2, 2, 2);  // state 7: matched mode, match byte d[4 - 2] = 'a'
  ASSERT_GE(s->state, 7);
  auto before = *s;
  codeLit(*s, io, d.data(), 4);
  const uint16_t* sec = s->lit + ('b' >> 5) * 768;
  const uint16_t* old = before.lit + ('b' >> 5) * 768;
  for (int i = 0; i < 256; ++i) EXPECT_EQ(sec[i], old[i]) << i;
  EXPECT_NE(std::memcmp(sec + 256, old + 256, 512 * 2), 0);
}

// A processor lent to the encoder runs the match finder ahead of the parse, from the first
// parse window or from one further on; the stream is the one the encoder writes alone, the
// processor goes back once, and a cancel while the finder runs ahead ends both.
TEST(LZ, FinderOnALentProcessorGivesTheSameStream) {
  std::vector<uint8_t> data = testing::text(200000, 11);
  for (auto part : {core::testing::noise(90000, 12), testing::x86(150000, 13), testing::text(160000, 14)})
    data.insert(data.end(), part.begin(), part.end());
  data.insert(data.end(), data.begin() + 1000, data.begin() + 120000);  // far repeats
  const Starter& st = starter();
  struct Case {
    bool dict;
    int depth, nice;
    int grantAt;  // the ask that is granted (the encoder asks every 16 windows)
  } cases[] = {{false, 8, 64, 1}, {true, 8, 64, 3}, {true, 24, 128, 1}, {false, 4, 32, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dict " << c.dict << ", depth " << c.depth << ", grant at " << c.grantAt);
    std::span<const uint8_t> dict;
    if (c.dict) dict = st.dict;
    auto state = [&] { return c.dict ? primedState() : fresh(); };
    auto alone = encodeWith(data, dict, *state(), c.depth, c.nice);
    int asks = 0, given = 0;
    Spare spare{.take = [&] { return ++asks == c.grantAt; }, .give = [&] { ++given; }};
    std::vector<uint8_t> all(dict.begin(), dict.end());
    all.insert(all.end(), data.begin(), data.end());
    auto s = state();
    auto lent = encodeLZ(all, dict.size(), *s, {}, c.depth, c.nice, 25, &spare);
    ASSERT_TRUE(lent);
    EXPECT_GE(asks, c.grantAt);
    EXPECT_EQ(given, 1);
    EXPECT_TRUE(*lent == alone);
  }

  std::stop_source stop;
  int given = 0;
  Spare spare{.take = [&] { return stop.request_stop(); }, .give = [&] { ++given; }};
  EXPECT_FALSE(encodeLZ(data, 0, *fresh(), stop.get_token(), 8, 64, 25, &spare));
  EXPECT_EQ(given, 1);
}

}  // namespace
}  // namespace morwend::mwm
