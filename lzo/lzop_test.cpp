#include "lzo/lzop.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/cursor.h"
#include "core/testutil.h"
#include "lzo/adler.h"
#include "lzo/lzo.h"
#include "lzo/lzo_testdata.h"

namespace morwend::lzo {
namespace {

using core::testing::noise;
using V = std::vector<uint8_t>;

// Assembles lzop files field by field.
struct File {
  uint16_t version = 0x1040;
  uint8_t method = 1;
  uint32_t flags = 0x3;
  std::string name = {};
  bool badHeaderSum = false;
  V body = {};

  V header() const {
    V h;
    core::putBE(h, version, 2);
    core::putBE(h, 0x20A0, 2);
    if (version >= 0x0940) core::putBE(h, 0x0940, 2);
    h.push_back(method);
    if (version >= 0x0940) h.push_back(5);
    core::putBE(h, flags, 4);
    core::putBE(h, 0x81A4, 4);
    core::putBE(h, 1234, 4);
    if (version >= 0x0940) core::putBE(h, 0, 4);
    h.push_back(static_cast<uint8_t>(name.size()));
    h.insert(h.end(), name.begin(), name.end());
    uint32_t sum = (flags & 0x1000) ? crc32(0, h.data(), static_cast<uInt>(h.size()))
                                    : adler32(1, h.data(), static_cast<uInt>(h.size()));
    core::putBE(h, sum + (badHeaderSum ? 1 : 0), 4);
    V f = {0x89, 'L', 'Z', 'O', 0x00, 0x0D, 0x0A, 0x1A, 0x0A};
    f.insert(f.end(), h.begin(), h.end());
    if (flags & 0x40) {
      core::putBE(f, 3, 4);
      f.insert(f.end(), {'x', 'y', 'z', 0, 0, 0, 0});
    }
    return f;
  }
  // One block with the checksums the flags call for; data goes in compressed when that
  // is shorter (or when forced with a raw stream).
  File& block(const V& data, const V* stream = nullptr, uint32_t sumDelta = 0) {
    V c = stream ? *stream : Compress(data);
    bool packed = stream || c.size() < data.size();
    const V& payload = packed ? c : data;
    core::putBE(body, data.size(), 4);
    core::putBE(body, payload.size(), 4);
    uint32_t a = adler32(1, data.data(), static_cast<uInt>(data.size()));
    uint32_t k = crc32(0, data.data(), static_cast<uInt>(data.size()));
    if (flags & 0x1) core::putBE(body, a + sumDelta, 4);
    if (flags & 0x100) core::putBE(body, k + sumDelta, 4);
    if (payload.size() < data.size()) {
      if (flags & 0x2) core::putBE(body, 0xDEADBEEF, 4);  // never compared
      if (flags & 0x200) core::putBE(body, 0xDEADBEEF, 4);
    }
    body.insert(body.end(), payload.begin(), payload.end());
    return *this;
  }
  V bytes(bool end = true) const {
    V f = header();
    f.insert(f.end(), body.begin(), body.end());
    if (end) f.insert(f.end(), 4, 0);
    return f;
  }
};

core::Result<V> readLzop(const V& file) {
  core::BytesReader src(file);
  auto r = newLzopReader(src);
  if (!r) return core::fail(r.error());
  return core::readAll(**r);
}

V writeLzop(const std::vector<V>& writes, std::vector<size_t>* blocks = nullptr) {
  core::VectorWriter dst;
  auto w = newLzopWriter(dst);
  for (auto& p : writes) {
    size_t before = dst.data.size();
    EXPECT_EQ(w->write(p).n, static_cast<int64_t>(p.size()));
    (void)before;
  }
  EXPECT_FALSE(w->close());
  EXPECT_FALSE(w->close());
  if (blocks) {
    // Walk the blocks: uncompressed length, stored length, one or two checksums.
    core::Cursor c(dst.data);
    c.skip(9 + 29);
    for (;;) {
      uint32_t u = c.u32be();
      if (!u) break;
      uint32_t s = c.u32be();
      c.skip(s < u ? 8 : 4);
      c.skip(s);
      blocks->push_back(u);
    }
    EXPECT_TRUE(c.empty());
  }
  return dst.data;
}

TEST(Lzop, EmptyInputIs42Bytes) {
  auto f = writeLzop({});
  ASSERT_EQ(f.size(), 42u);
  V head(f.begin(), f.begin() + 25);
  EXPECT_EQ(head, (V{0x89, 'L',  'Z',  'O',  0x00, 0x0D, 0x0A, 0x1A, 0x0A, 0x10, 0x40, 0x20, 0xA0,
                     0x09, 0x40, 0x01, 0x05, 0,    0,    0,    3,    0,    0,    0x81, 0xA4}));
  EXPECT_EQ(V(f.end() - 4, f.end()), V(4, 0));
  auto back = readLzop(f);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->empty());
}

TEST(Lzop, WriterCutsBlocksOf256KiB) {
  constexpr size_t K = 1024;
  auto data = testdata::text(5 * 128 * K);
  std::vector<V> writes;
  for (int i = 0; i < 5; i++) writes.emplace_back(data.begin() + i * 128 * K, data.begin() + (i + 1) * 128 * K);
  std::vector<size_t> blocks;
  auto f = writeLzop(writes, &blocks);
  EXPECT_EQ(blocks, (std::vector<size_t>{256 * K, 256 * K, 128 * K}));
  auto back = readLzop(f);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);

  // Exactly one block's worth goes out with that write; Close adds only the end marker.
  core::VectorWriter dst;
  auto w = newLzopWriter(dst);
  ASSERT_EQ(w->write(V(256 * K, 'q')).n, int64_t(256 * K));
  size_t afterWrite = dst.data.size();
  EXPECT_GT(afterWrite, 42u);
  ASSERT_FALSE(w->close());
  EXPECT_EQ(dst.data.size(), afterWrite + 4);

  // Incompressible data is stored (12-byte block header) and still reads back.
  blocks.clear();
  auto nz = noise(1000, 3);
  f = writeLzop({nz}, &blocks);
  EXPECT_EQ(f.size(), 38u + 12 + 1000 + 4);
  EXPECT_EQ(*readLzop(f), nz);
}

// Blocks are cut every 256 KiB of the stream whatever sizes the writes come in: whole blocks
// straight from a large write, the rest gathered across small ones. A stored block (the
// noise) and compressed ones both occur, from either path.
TEST(Lzop, WriteSizesDoNotMoveBlocks) {
  constexpr size_t K = 1024;
  V data = noise(300 * K, 8);
  V t = testdata::text(500 * K);
  data.insert(data.end(), t.begin(), t.end());
  auto cut = [&](std::vector<size_t> sizes) {
    std::vector<V> writes;
    size_t off = 0;
    for (size_t n : sizes) {
      writes.emplace_back(data.begin() + static_cast<ptrdiff_t>(off), data.begin() + static_cast<ptrdiff_t>(off + n));
      off += n;
    }
    writes.emplace_back(data.begin() + static_cast<ptrdiff_t>(off), data.end());
    return writes;
  };
  std::vector<size_t> blocks;
  V whole = writeLzop({data}, &blocks);
  EXPECT_EQ(blocks, (std::vector<size_t>{256 * K, 256 * K, 256 * K, 32 * K}));
  EXPECT_EQ(*readLzop(whole), data);
  std::vector<std::vector<size_t>> patterns = {{1},
                                               {256 * K - 1, 2},
                                               {100 * K, 156 * K},
                                               {100 * K, 300 * K},
                                               {256 * K, 256 * K},
                                               {0, 512 * K + 5, 7 * K},
                                               {300 * K, 1, 1, 1}};
  for (auto& sizes : patterns) {
    V f = writeLzop(cut(sizes));
    // The first 38 bytes are the header, which holds the time of writing.
    ASSERT_EQ(f.size(), whole.size()) << sizes[0];
    EXPECT_TRUE(std::equal(f.begin() + 38, f.end(), whole.begin() + 38)) << sizes[0];
  }
}

// The data checksums against zlib's Adler-32: lengths around the step (32 bytes) and the
// reduction run (5552), every alignment, all-0xFF bytes for the largest sums, and a sum
// continued across pieces.
TEST(Lzop, Adler32MatchesZlib) {
  V ff(20'000, 0xFF);
  V nz = noise(20'000, 9);
  auto zlib = [](uint32_t sum, const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(::adler32(sum, p, static_cast<uInt>(n)));
  };
  std::vector<size_t> lengths = {5520, 5535, 5536, 5537, 5551, 5552, 5553, 5568, 11'072, 11'104, 11'105, 19'984};
  for (size_t n = 0; n <= 100; n++) lengths.push_back(n);
  for (const V* d : {&ff, &nz}) {
    for (size_t n : lengths) {
      for (size_t at : {0, 1, 7, 15}) {
        EXPECT_EQ(updateAdler32(1, std::span(*d).subspan(at, n)), zlib(1, d->data() + at, n)) << n << " at " << at;
      }
    }
    uint32_t ours = 1, want = 1;
    for (size_t off = 0, n = 1; off + n <= d->size(); off += n, n = n * 3 + 1) {
      ours = updateAdler32(ours, std::span(*d).subspan(off, n));
      want = zlib(want, d->data() + off, n);
      EXPECT_EQ(ours, want) << off << "+" << n;
    }
  }
}

TEST(Lzop, ReaderHeaderForms) {
  auto data = testdata::text(3000);
  struct Case {
    const char* name;
    File f;
  };
  std::vector<Case> cases = {
      {"old version without the optional fields", File{.version = 0x0900}},
      {"method 2 and a name", File{.method = 2, .name = "a.txt"}},
      {"method 3, CRC-32 header and data checksums", File{.method = 3, .flags = 0x1000 | 0x100 | 0x200}},
      {"both data checksums", File{.flags = 0x1 | 0x2 | 0x100 | 0x200}},
      {"no checksums, extra field", File{.flags = 0x40}},
  };
  for (auto& c : cases) {
    c.f.block(data).block(V(70'000, 'z')).block(noise(100, 1));
    auto back = readLzop(c.f.bytes());
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    V want = data;
    want.insert(want.end(), 70'000, 'z');
    auto nz = noise(100, 1);
    want.insert(want.end(), nz.begin(), nz.end());
    EXPECT_EQ(*back, want) << c.name;
  }
}

TEST(Lzop, ReaderErrors) {
  auto data = testdata::text(3000);
  auto msg = [](const V& file) {
    auto r = readLzop(file);
    return r ? std::string("ok") : r.error().message();
  };
  V good = File{}.block(data).bytes();
  V badMagic = good;
  badMagic[1] = 'X';
  EXPECT_EQ(msg(badMagic), "lzop: bad magic");
  EXPECT_TRUE(core::is(readLzop({}).error(), core::ErrUnexpectedEOF));
  EXPECT_EQ(msg(File{.method = 4}.bytes()), "lzop: unsupported method 4");
  EXPECT_EQ(msg(File{.method = 0}.bytes()), "lzop: unsupported method 0");
  EXPECT_EQ(msg(File{.flags = 0x803}.bytes()), "lzop: filters are not supported");
  EXPECT_EQ(msg(File{.badHeaderSum = true}.bytes()), "lzop: header checksum mismatch");
  EXPECT_EQ(msg(File{.flags = 0x1000, .badHeaderSum = true}.bytes()), "lzop: header checksum mismatch");
  EXPECT_EQ(msg(File{}.block(data, nullptr, 1).bytes()), "lzop: data checksum mismatch");
  EXPECT_EQ(msg(File{.flags = 0x100}.block(data, nullptr, 1).bytes()), "lzop: data checksum mismatch");

  V corrupt = {0x12, 'a', 0x48, 0x00, 0x11, 0, 0};  // a match reaching before the start
  auto r = readLzop(File{.flags = 0}.block(V(5, 'a'), &corrupt).bytes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lzop: lzo: corrupt input");
  EXPECT_TRUE(core::is(r.error(), ErrCorrupt));
  V shortStream = {0x14, 'a', 'b', 'c', 0x11, 0, 0};  // three bytes where the block says four
  EXPECT_EQ(msg(File{.flags = 0}.block(V(4, 'a'), &shortStream).bytes()), "lzop: block length mismatch");

  // A block just over 64 MiB is refused before any data is read; exactly 64 MiB is read.
  File big{.flags = 0};
  core::putBE(big.body, (64u << 20) + 1, 4);
  core::putBE(big.body, 10, 4);
  EXPECT_EQ(msg(big.bytes()), "lzop: block too large");
  V run = testdata::run(64 << 20);
  File exact{.flags = 0};
  core::putBE(exact.body, 64u << 20, 4);
  core::putBE(exact.body, run.size(), 4);
  exact.body.insert(exact.body.end(), run.begin(), run.end());
  V file = exact.bytes();
  core::BytesReader src(file);
  auto rd = newLzopReader(src);
  ASSERT_TRUE(rd);
  core::CountingWriter count;
  auto res = core::copy(count, **rd);
  EXPECT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(count.count, int64_t(64) << 20);
}

TEST(Lzop, TruncationIsNeverACleanEnd) {
  V good = File{}.block(testdata::text(1500)).block(V(2000, 'k')).bytes();
  for (size_t cut = 0; cut < good.size(); cut += cut < 64 ? 1 : 5) {
    auto r = readLzop(V(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut)));
    EXPECT_FALSE(r) << cut;
  }
  // Bytes after the end marker are not read.
  V tail = good;
  tail.insert(tail.end(), {1, 2, 3});
  EXPECT_TRUE(readLzop(tail));
}

// Reads in pieces of 1000 bytes, and twice more after an error: the bytes that came out
// and the first error (none at a clean end).
std::pair<V, core::Error> readInPieces(const V& file) {
  core::BytesReader src(file);
  auto r = newLzopReader(src);
  if (!r) return {{}, r.error()};
  V out;
  core::Error first;
  uint8_t buf[1000];
  for (int afterError = 0; afterError < 3;) {
    auto res = (*r)->read(buf);
    out.insert(out.end(), buf, buf + res.n);
    if (core::same(res.err, core::ErrEOF)) break;
    if (res.err) {
      if (!first) first = res.err;
      afterError++;
    }
  }
  return {out, first};
}

// Damaged files, on purpose and at random: each gives one of the reader's own errors or
// the whole content, and a block comes out only when it is whole and its checksum held,
// so whatever comes out before an error is the content's first whole blocks.
TEST(Lzop, GarbageGivesTheReadersErrorsAndNoDamagedBlock) {
  // A compressed block, then two stored ones.
  V first = testdata::text(4000), second = noise(3000, 7), third = noise(2000, 8);
  V content = first;
  content.insert(content.end(), second.begin(), second.end());
  content.insert(content.end(), third.begin(), third.end());
  const std::vector<size_t> blockEnds = {0, 4000, 7000};
  File f;
  f.block(first);
  const size_t at2 = 38 + f.body.size();  // after the 38-byte file header and the first block
  V good = f.block(second).block(third).bytes();
  ASSERT_EQ(core::Cursor(std::span(good).subspan(at2, 8)).u32be(), 3000u);
  auto set = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    V v = good;
    std::copy(bytes.begin(), bytes.end(), v.begin() + static_cast<ptrdiff_t>(at));
    return v;
  };
  auto flip = [&](size_t at) { return set(at, {static_cast<uint8_t>(good[at] ^ 0x20)}); };

  struct Case {
    std::string name;
    V file;
    std::string want;  // the exact error, or "any": one of the reader's own errors, or none
    size_t out = 0;    // bytes out before the exact error
  };
  std::vector<Case> cases = {
      {"magic", flip(1), "lzop: bad magic"},
      {"method 4", set(15, {4}), "lzop: unsupported method 4"},
      {"filter flag", set(19, {0x08}), "lzop: filters are not supported"},
      {"mode, under the header checksum", flip(22), "lzop: header checksum mismatch"},
      {"stored block's data", flip(at2 + 12 + 1500), "lzop: data checksum mismatch", 4000},
      {"stored block's checksum", flip(at2 + 8), "lzop: data checksum mismatch", 4000},
      {"stored block 64 MiB + 1 long", set(at2, {0x04, 0x00, 0x00, 0x01}), "lzop: block too large", 4000},
      {"last block's data", flip(good.size() - 4 - 1), "lzop: data checksum mismatch", 7000},
  };
  for (uint64_t seed = 1; seed <= 300; seed++) {
    V in = good;
    auto flips = noise(12, seed);
    for (int k = 0; k < 4; k++) in[(flips[3 * k] * 256u + flips[3 * k + 1]) % in.size()] ^= flips[3 * k + 2] | 1;
    cases.push_back({"four flips, seed " + std::to_string(seed), in, "any"});
  }

  const std::vector<std::string> own = {"lzop: bad magic",
                                        "lzop: unsupported method",
                                        "lzop: filters are not supported",
                                        "lzop: header checksum mismatch",
                                        "lzop: block too large",
                                        "lzop: lzo: corrupt input",
                                        "lzop: block length mismatch",
                                        "lzop: data checksum mismatch",
                                        core::ErrUnexpectedEOF.message()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, err] = readInPieces(c.file);
    if (c.want != "any") {
      EXPECT_EQ(err ? err.message() : "no error", c.want);
      EXPECT_EQ(out, V(content.begin(), content.begin() + static_cast<ptrdiff_t>(c.out)));
      continue;
    }
    if (!err) {
      EXPECT_EQ(out, content);
      continue;
    }
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [&](const std::string& m) { return err.message().starts_with(m); }))
        << err.message();
    EXPECT_TRUE(std::find(blockEnds.begin(), blockEnds.end(), out.size()) != blockEnds.end()) << out.size();
    EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin()));
  }
}

}  // namespace
}  // namespace morwend::lzo
