#include "codecs/lzw.h"

#include <gtest/gtest.h>

#include "core/testutil.h"

namespace morwend::codecs {
namespace {

using core::testing::bytes;
using core::testing::noise;
using V = std::vector<uint8_t>;

// Packs codes least-significant bit first, all at one width.
V codes(std::initializer_list<int> cs, int width = 9) {
  V out;
  uint64_t acc = 0;
  int n = 0;
  for (int c : cs) {
    acc |= uint64_t(c) << n;
    n += width;
    for (; n >= 8; n -= 8, acc >>= 8) out.push_back(static_cast<uint8_t>(acc));
  }
  if (n) out.push_back(static_cast<uint8_t>(acc));
  return out;
}

V with(V head, const V& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

core::Result<V> readZ(const V& file) {
  core::BytesReader src(file);
  auto r = newLZWReader(src);
  if (!r) return core::fail(r.error());
  return core::readAll(**r);
}

core::Result<V> readRaw(const V& stream, int maxbits, bool block) {
  core::BytesReader src(stream);
  auto r = NewLZWReaderRaw(src, maxbits, block);
  if (!r) return core::fail(r.error());
  return core::readAll(**r);
}

V writeZ(const V& data, size_t chunk = 1000) {
  core::VectorWriter dst;
  auto w = newCompressWriter(dst, core::Options{});
  EXPECT_TRUE(w);
  for (size_t off = 0; off < data.size(); off += chunk) {
    auto piece = std::span(data).subspan(off, std::min(chunk, data.size() - off));
    EXPECT_EQ((*w)->write(piece).n, static_cast<int64_t>(piece.size()));
  }
  EXPECT_FALSE((*w)->close());
  EXPECT_FALSE((*w)->close());
  return dst.data;
}

V writeRaw(const V& data, int maxbits) {
  core::VectorWriter dst;
  auto w = NewLZWWriterRaw(dst, maxbits);
  EXPECT_EQ(w->write(data).n, static_cast<int64_t>(data.size()));
  EXPECT_FALSE(w->close());
  return dst.data;
}

std::string msg(const core::Result<V>& r) { return r ? "ok" : r.error().message(); }

TEST(LZW, EmptyInputIsTheHeaderAlone) {
  EXPECT_EQ(writeZ({}), (V{0x1F, 0x9D, 0x90}));
  auto back = readZ({0x1F, 0x9D, 0x90});
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(LZW, HeaderErrors) {
  EXPECT_EQ(msg(readZ({0x1F, 0x9D, 0x88})), "compress: unsupported max bits 8");
  EXPECT_EQ(msg(readZ({0x1F, 0x9D, 0x89})), "ok");
  EXPECT_EQ(msg(readZ({0x1F, 0x9D, 0x11})), "compress: unsupported max bits 17");
  EXPECT_EQ(msg(readRaw({}, 17, true)), "compress: unsupported max bits 17");
  EXPECT_EQ(msg(readZ({0x1F, 0x9E, 0x90})), "compress: bad magic");
  EXPECT_FALSE(readZ({0x1F, 0x9D}));
  EXPECT_FALSE(readZ({}));
}

TEST(LZW, CodeStreams) {
  struct Case {
    const char* name;
    V file;
    std::string want;  // "!" + message for an error
  };
  std::vector<Case> cases = {
      // Without block mode 256 is an ordinary code: the first entry, "ab".
      {"no block mode", with({0x1F, 0x9D, 0x0C}, codes({'a', 'b', 256})), "abab"},
      // In block mode it is CLEAR; what follows in the same group is skipped.
      {"block mode clear", with({0x1F, 0x9D, 0x8C}, codes({'a', 'b', 256, 'x', 'y'})), "ab"},
      {"after clear", with({0x1F, 0x9D, 0x8C}, with(codes({'a', 'b', 256, 0, 0, 0, 0, 0}), codes({'c', 'd', 257}))),
       "abcdcd"},
      {"KwKwK", with({0x1F, 0x9D, 0x90}, codes({'a', 257, 258})), "aaaaaa"},
      {"bad first code", with({0x1F, 0x9D, 0x90}, codes({256})), "!compress: corrupt input (bad first code)"},
      {"code past the next entry", with({0x1F, 0x9D, 0x90}, codes({'a', 'b', 259})), "!compress: corrupt input"},
      // Three codes in 27 bits; with the last byte gone the third is partial and dropped.
      {"partial last code",
       with({0x1F, 0x9D, 0x90},
            [] {
              V v = codes({'a', 'b', 'c'});
              v.pop_back();
              return v;
            }()),
       "ab"},
  };
  for (auto& c : cases) {
    auto r = readZ(c.file);
    if (c.want[0] == '!') {
      EXPECT_EQ(msg(r), c.want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << msg(r);
      EXPECT_EQ(std::string(r->begin(), r->end()), c.want) << c.name;
    }
  }
}

TEST(LZW, RoundTrips) {
  V text;
  for (int i = 0; text.size() < 300'000; i++) {
    std::string w = "line " + std::to_string(i % 977) + " of some text that repeats itself now and then\n";
    text.insert(text.end(), w.begin(), w.end());
  }
  // Noise fills the 16-bit table, so CLEAR follows and the width drops back to 9 bits.
  std::vector<V> inputs = {bytes("a"), bytes("abababababababab"), V(100'000, 'z'), text, noise(150'000, 5)};
  for (auto& in : inputs) {
    for (size_t chunk : {size_t(1), size_t(4096), in.size() + 1}) {
      if (chunk == 1 && in.size() > 20'000) continue;
      auto back = readZ(writeZ(in, chunk));
      ASSERT_TRUE(back) << msg(back);
      EXPECT_EQ(*back, in) << in.size() << " in pieces of " << chunk;
    }
  }
  for (int maxbits : {9, 12, 13, 16}) {
    for (auto& in : inputs) {
      auto back = readRaw(writeRaw(in, maxbits), maxbits, true);
      ASSERT_TRUE(back) << msg(back);
      EXPECT_EQ(*back, in) << in.size() << " at " << maxbits << " bits";
    }
  }
}

// Reads to the end in pieces of the given size: the bytes and the error (none at a clean end).
std::pair<V, core::Error> readInPieces(const V& file, size_t piece) {
  core::BytesReader src(file);
  auto r = newLZWReader(src);
  if (!r) return {{}, r.error()};
  V out;
  V buf(piece);
  for (;;) {
    auto res = (*r)->read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + res.n);
    if (res.err) return {out, core::same(res.err, core::ErrEOF) ? core::Error() : res.err};
  }
}

// Cut, random and known-bad streams. A compress stream has no end marker, so a cut after the
// header is a shorter stream of the same data; random codes give one of the decoder's own
// errors or output no longer than their codes can spell; and no stream decodes differently
// when read a byte at a time.
TEST(LZW, GarbageGivesTheDecodersErrorsOrBoundedOutput) {
  V data = noise(3000, 2);
  V good = writeZ(data);
  const std::string corrupt = "compress: corrupt input", badFirst = "compress: corrupt input (bad first code)";
  struct Case {
    std::string name;
    V file;
    std::string want;  // "!" + message; "prefix" of data; "garbage": an own error or bounded output
  };
  std::vector<Case> cases = {
      {"first code above 255", {0x1F, 0x9D, 0x90, 0xFF, 0xFF}, "!" + badFirst},
      {"a code beyond the next entry", with({0x1F, 0x9D, 0x90}, codes({'a', 'b', 'c', 400})), "!" + corrupt},
      {"CLEAR as the first code", with({0x1F, 0x9D, 0x8C}, codes({256})), "!" + badFirst},
      {"wrong magic", with({0x1F, 0x9E, 0x90}, codes({'a'})), "!compress: bad magic"},
      {"max bits 7", with({0x1F, 0x9D, 0x87}, codes({'a'})), "!compress: unsupported max bits 7"},
  };
  for (size_t cut = 0; cut < good.size(); cut += cut < 40 ? 1 : 37) {
    cases.push_back({"cut at " + std::to_string(cut), V(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut)),
                     cut < 3 ? "!" + core::ErrUnexpectedEOF.message() : "prefix"});
  }
  for (uint64_t seed = 1; seed <= 150; seed++) {
    V in = noise(3 + seed % 500, seed);
    in[0] = 0x1F;
    in[1] = 0x9D;
    in[2] = static_cast<uint8_t>((seed % 2 ? 0x80 : 0) | (9 + seed % 8));
    cases.push_back({"random codes, seed " + std::to_string(seed), in, "garbage"});
  }

  size_t lastPrefix = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, err] = readInPieces(c.file, 4096);
    auto [outByByte, errByByte] = readInPieces(c.file, 1);
    EXPECT_EQ(outByByte, out);
    EXPECT_EQ(errByByte ? errByByte.message() : "", err ? err.message() : "");
    if (c.want[0] == '!') {
      EXPECT_EQ(err ? err.message() : "no error", c.want.substr(1));
    } else if (c.want == "prefix") {
      EXPECT_FALSE(err) << err.message();
      ASSERT_LE(out.size(), data.size());
      EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
      // The longer the cut, the more of the data.
      EXPECT_GE(out.size(), lastPrefix);
      lastPrefix = out.size();
    } else {
      if (err) {
        EXPECT_TRUE(err.message() == corrupt || err.message() == badFirst) << err.message();
      }
      // k codes spell at most 1 + 2 + ... + k bytes: each new entry is an older one plus a byte.
      uint64_t k = (c.file.size() - 3) * 8 / 9;
      EXPECT_LE(out.size(), k * (k + 1) / 2);
    }
  }
  // The same codes without the header, at every width, follow the same rules.
  for (uint64_t seed = 1; seed <= 150; seed++) {
    V in = noise(seed % 500, seed);
    int maxbits = static_cast<int>(9 + seed % 8);
    core::BytesReader src(in);
    auto r = NewLZWReaderRaw(src, maxbits, seed % 2);
    ASSERT_TRUE(r);
    auto all = core::readAll(**r);
    if (all) {
      uint64_t k = in.size() * 8 / 9;
      EXPECT_LE(all->size(), k * (k + 1) / 2) << seed;
    } else {
      EXPECT_TRUE(all.error().message() == corrupt || all.error().message() == badFirst) << all.error().message();
    }
  }
}

}  // namespace
}  // namespace morwend::codecs
