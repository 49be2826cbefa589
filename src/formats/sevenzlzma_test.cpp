// Our LZMA and LZMA2 decoders against liblzma: streams liblzma's encoder makes of
// assorted data under assorted settings, then the same streams cut short and damaged,
// where both must give the same verdict (and the same bytes when they accept).
#include "formats/sevenzlzma.h"

#include <lzma.h>

#include <random>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "codecs/lzmastep.h"
#include "core/cursor.h"
#include "formats/sevenzcoders.h"

namespace morwend::formats::sevenz {
namespace {

using Bytes = std::vector<uint8_t>;

// liblzma's raw decoder behind the reader interface: the verdicts to match.
class Liblzma final : public core::ReadCloser {
 public:
  Liblzma(ReaderPtr src, const lzma_filter* f) : src_(std::move(src)), in_(*src_) {
    ok_ = lzma_raw_decoder(&s_, f) == LZMA_OK;
  }
  ~Liblzma() override { lzma_end(&s_); }
  core::IoResult read(std::span<uint8_t> buf) override {
    if (!ok_) return {0, core::newError("set-up")};
    if (done_) return {0, core::ErrEOF};
    if (err_) return {0, err_};
    codecs::LzmaStep st = codecs::lzmaDecodeStep(s_, in_, buf);
    if (st.err) return {0, err_ = st.err};
    if (st.ret == LZMA_STREAM_END) {
      done_ = true;
      return {st.n, st.n > 0 ? core::Error() : core::ErrEOF};
    }
    if (st.ret != LZMA_OK) return {st.n, err_ = core::newError("corrupt")};
    return {st.n, {}};
  }
  core::Error close() override { return {}; }

 private:
  ReaderPtr src_;
  codecs::InputBuffer in_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ok_ = false, done_ = false;
  core::Error err_;
};

// Hands out a few bytes per read, so the decoders' input crosses every boundary.
class Trickle final : public core::ReadCloser {
 public:
  Trickle(Bytes b, uint32_t seed) : b_(std::move(b)), rng_(seed) {}
  core::IoResult read(std::span<uint8_t> buf) override {
    if (at_ == b_.size()) return {0, core::ErrEOF};
    size_t n = std::min({buf.size(), b_.size() - at_, size_t(1 + rng_() % 700)});
    std::copy_n(b_.data() + at_, n, buf.data());
    at_ += n;
    return {static_cast<int64_t>(n), {}};
  }
  core::Error close() override { return {}; }

 private:
  Bytes b_;
  size_t at_ = 0;
  std::mt19937 rng_;
};

struct Stream {
  bool lzma2 = true;
  Bytes props;  // as 7z stores them
  Bytes packed;
  uint64_t size = 0;
};

struct Outcome {
  bool ok = false;
  Bytes data;
};

// Reads size bytes through the 7z reader's sized reader, in pieces of varied length.
Outcome drain(ReaderPtr r, uint64_t size, uint32_t seed) {
  ReaderPtr s = sizedReader(std::move(r), size);
  std::mt19937 rng(seed);
  Outcome o;
  Bytes buf(300000);
  for (;;) {
    size_t want = rng() % 3 == 0 ? 1 + rng() % 5000 : buf.size();
    auto res = s->read(std::span(buf).first(want));
    o.data.insert(o.data.end(), buf.begin(), buf.begin() + res.n);
    if (same(res.err, core::ErrEOF)) {
      o.ok = o.data.size() == size;
      return o;
    }
    if (res.err) return o;
  }
}

Outcome ours(const Stream& s, bool trickle, uint32_t seed = 1) {
  ReaderPtr src = trickle ? ReaderPtr(std::make_unique<Trickle>(s.packed, seed))
                          : ReaderPtr(std::make_unique<core::BytesReader>(s.packed));
  auto r = s.lzma2 ? newLzma2Decoder(std::move(src), s.props, s.size) : newLzmaDecoder(std::move(src), s.props, s.size);
  if (!r) return {};
  return drain(std::move(*r), s.size, seed);
}

Outcome theirs(const Stream& s) {
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, LZMA_PRESET_DEFAULT);
  lzma_filter f[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (s.lzma2) {
    opt.dict_size = s.props[0] == 40 ? UINT32_MAX : uint32_t(2 | (s.props[0] & 1)) << (s.props[0] / 2 + 11);
  } else {
    unsigned d = s.props[0];
    opt.lc = d % 9;
    opt.lp = (d / 9) % 5;
    opt.pb = d / 45;
    opt.dict_size = core::load32le(s.props.data() + 1);
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(opt, s.size);
    f[0].id = LZMA_FILTER_LZMA1EXT;
  }
  opt.dict_size = std::max<uint32_t>(4096, std::min<uint64_t>(opt.dict_size, std::max<uint64_t>(s.size, 4096)));
  return drain(std::make_unique<Liblzma>(std::make_unique<core::BytesReader>(s.packed), f), s.size, 1);
}

struct Settings {
  const char* name;
  bool lzma2;
  uint32_t preset;
  uint32_t lc, lp, pb;
  uint32_t dict;
};

Stream encode(const Settings& st, const Bytes& data) {
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, st.preset);
  opt.lc = st.lc;
  opt.lp = st.lp;
  opt.pb = st.pb;
  opt.dict_size = st.dict;
  lzma_filter f[] = {{st.lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream s;
  s.lzma2 = st.lzma2;
  s.size = data.size();
  s.packed.resize(data.size() + data.size() / 2 + 4096);
  size_t n = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(f, nullptr, data.data(), data.size(), s.packed.data(), &n, s.packed.size()), LZMA_OK)
      << st.name;
  s.packed.resize(n);
  if (st.lzma2) {
    uint8_t p = 0;
    while (p < 40 && (uint64_t(2 | (p & 1)) << (p / 2 + 11)) < st.dict) p++;
    s.props = {p};
  } else {
    s.props = {static_cast<uint8_t>((st.pb * 5 + st.lp) * 9 + st.lc), 0, 0, 0, 0};
    core::store32le(s.props.data() + 1, st.dict);
  }
  return s;
}

// Text-like runs, binary with repeats at many distances, noise, and long runs: every
// kind of symbol (literals matched and plain, short and long matches, all four reps).
Bytes sample(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(n);
  const char* words[] = {"archive ", "member ", "window ", "the ", "of ", "\n", "decoder ", "0x1F, "};
  while (b.size() < n) {
    switch (rng() % 5) {
      case 0:
      case 1:
        for (int i = 0; i < 40; i++)
          for (const char* w = words[rng() % 8]; *w; w++) b.push_back(static_cast<uint8_t>(*w));
        break;
      case 2:
        if (b.size() > 16) {
          size_t dist = 1 + rng() % std::min<size_t>(b.size(), rng() % 2 ? 64 : 1 << 20);
          size_t len = 2 + rng() % 400;
          for (size_t i = 0; i < len; i++) b.push_back(b[b.size() - dist]);
        }
        break;
      case 3:
        for (int i = 0; i < 300; i++) b.push_back(static_cast<uint8_t>(rng()));
        break;
      default: b.insert(b.end(), 1 + rng() % 3000, static_cast<uint8_t>(rng()));
    }
  }
  b.resize(n);
  return b;
}

const Settings kSettings[] = {
    {"lzma2-fast", true, 1, 3, 0, 2, 1 << 16},
    {"lzma2-default", true, 6, 3, 0, 2, 1 << 20},
    {"lzma2-lp2", true, 6, 0, 2, 0, 1 << 22},
    {"lzma2-lc4", true, 6, 4, 0, 4, 1 << 22},
    {"lzma-default", false, 6, 3, 0, 2, 1 << 20},
    {"lzma-small-dict", false, 3, 1, 3, 1, 4096},
};

TEST(SevenZipLzma, DecodesWhatLiblzmaEncodes) {
  // Sizes around the decoders' edges: nothing, one byte, an LZMA2 chunk's output
  // (2 MiB) and past it, and past a window step.
  const size_t sizes[] = {0, 1, 200, 70000, (2 << 20) + 17, (5 << 20) + 3};
  for (const Settings& st : kSettings) {
    for (size_t n : sizes) {
      Bytes data = sample(n, static_cast<uint32_t>(n + st.preset));
      Stream s = encode(st, data);
      for (bool trickle : {false, true}) {
        if (trickle && n > 100000) continue;
        Outcome o = ours(s, trickle);
        EXPECT_TRUE(o.ok) << st.name << " size " << n << (trickle ? " trickled" : "");
        EXPECT_TRUE(o.data == data) << st.name << " size " << n << (trickle ? " trickled" : "");
      }
    }
  }
}

// A window smaller than the output: the history slides many times.
TEST(SevenZipLzma, SlidesTheWindow) {
  Bytes data = sample(6 << 20, 5);
  for (const Settings& st : {Settings{"lzma2", true, 6, 3, 0, 2, 1 << 16}, Settings{"lzma", false, 6, 3, 0, 2, 1 << 16}}) {
    Stream s = encode(st, data);
    Outcome o = ours(s, false);
    EXPECT_TRUE(o.ok && o.data == data) << st.name;
  }
}

// Cut short and damaged streams: the same verdict as liblzma's, the same bytes when
// both accept. Under the sanitizers this is also the hostile-input test.
TEST(SevenZipLzma, DamagedStreamsAsLiblzma) {
  std::mt19937 rng(7);
  int rejected = 0, total = 0, lenient = 0;
  for (const Settings& st : kSettings) {
    Bytes data = sample(150000, 3);
    Stream good = encode(st, data);
    for (int i = 0; i < 300; i++) {
      Stream s = good;
      std::string what;
      auto put = [&](size_t at, uint8_t v) {
        what += fmt::format(" [{}] {:02x}->{:02x}", at, s.packed[at], v);
        s.packed[at] = v;
      };
      switch (i % 4) {
        case 0:
          s.packed.resize(rng() % s.packed.size());
          what = fmt::format(" cut to {}", s.packed.size());
          break;
        case 1: {
          size_t at = rng() % s.packed.size();
          put(at, s.packed[at] ^ static_cast<uint8_t>(1 << (rng() % 8)));
          break;
        }
        case 2:
          for (int k = 0; k < 4; k++) put(rng() % s.packed.size(), static_cast<uint8_t>(rng()));
          break;
        default: {
          // The damage near the start, where LZMA2's chunk headers and the models'
          // first decisions are.
          size_t at = rng() % std::min<size_t>(s.packed.size(), 64);
          put(at, s.packed[at] ^ static_cast<uint8_t>(1 + rng() % 255));
        }
      }
      Outcome a = ours(s, i % 8 == 0, static_cast<uint32_t>(i)), b = theirs(s);
      total++;
      rejected += !b.ok;
      // What liblzma accepts, we accept, with its bytes.
      if (b.ok) {
        ASSERT_TRUE(a.ok) << st.name << " case " << i << what;
        ASSERT_TRUE(a.data == b.data) << st.name << " case " << i << what;
      }
      // What we accept and liblzma does not is damage behind the member's bytes, which
      // liblzma looks at a little sooner (a chunk that claims more than the member
      // needs): the bytes are the undamaged ones.
      if (a.ok && !b.ok) {
        ASSERT_TRUE(a.data == data) << st.name << " case " << i << what;
        lenient++;
      }
    }
  }
  EXPECT_LT(lenient, total / 50);
  // Most damage must be caught, or the cases test nothing.
  EXPECT_GT(rejected, total / 2);
}

// LZMA2 control bytes that are not allowed where they stand.
TEST(SevenZipLzma, RefusesBadChunkSequences) {
  Bytes data = sample(1000, 9);
  Stream good = encode(kSettings[1], data);
  struct Case {
    const char* name;
    Bytes packed;
  } cases[] = {
      {"no dictionary reset first", [&] {
         Bytes b = good.packed;
         b[0] = 0xC0 | (b[0] & 0x1F);
         return b;
       }()},
      {"no properties first", [&] {
         Bytes b = good.packed;
         b[0] = 0xA0 | (b[0] & 0x1F);
         return b;
       }()},
      {"reserved control byte", Bytes{0x03, 0, 0}},
      {"properties out of range", [&] {
         Bytes b = good.packed;
         b[5] = 225;
         return b;
       }()},
      {"lc plus lp above four", [&] {
         Bytes b = good.packed;
         b[5] = 4 + 9 * 1;  // lc 4, lp 1
         return b;
       }()},
      {"empty", Bytes{}},
      {"stored chunk cut short", Bytes{0x01, 0x03, 0xE7, 'a', 'b'}},
  };
  for (const Case& c : cases) {
    Stream s = good;
    s.packed = c.packed;
    EXPECT_FALSE(ours(s, false).ok) << c.name;
    EXPECT_FALSE(theirs(s).ok) << c.name;
  }
  // A stored chunk decodes to its bytes.
  Stream s = good;
  s.packed = {0x01, 0x00, 0x02, 'a', 'b', 'c', 0x02, 0x00, 0x00, 'd', 0x00};
  s.size = 4;
  Outcome o = ours(s, false);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(std::string(o.data.begin(), o.data.end()), "abcd");
}

}  // namespace
}  // namespace morwend::formats::sevenz
