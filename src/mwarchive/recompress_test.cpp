/*
 * Tests how recompress picks files to offer, how transformFile chooses between a record stream and
 * the plain bytes, how recordsPay decides at different levels, and how untransform rejects bad
 * input. gzipOf, textData and patternReader build the inputs: gzip members of text that compresses
 * well, and sources that end, keep growing or fail. Each transform check reads the stored bytes
 * back and compares them with the source.
 */
#include "mwarchive/recompress.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/testutil.h"
#include "mwarchive/reader.h"
#include "recomp/diff.h"
#include "recomp/recomp.h"

namespace morwend::mwarchive {
namespace {

// Builds a minimal gzip member: a 10-byte header (magic, deflate method, no flags), a raw deflate
// body from zdeflate, then eight zero bytes in the trailer.
std::vector<uint8_t> gzipOf(std::span<const uint8_t> data) {
  std::vector<uint8_t> f = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3};
  auto d = recomp::zdeflate({6, 8, 15, false}, data);
  f.insert(f.end(), d->begin(), d->end());
  f.insert(f.end(), 8, 0);
  return f;
}

// Lines cycle through 97 numbers, so the text holds plenty of redundancy; it is cut to exactly n
// bytes.
std::vector<uint8_t> textData(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; i++) s += "entry " + std::to_string(i % 97) + " of a gzip'd list\n";
  s.resize(n);
  return {s.begin(), s.end()};
}

// Yields a pattern of n bytes after a given head, then ends; or fails after a while.
class patternReader final : public core::Reader {
 public:
  patternReader(std::vector<uint8_t> head, int64_t n, bool failing = false)
      : head_(std::move(head)), n_(n), failing_(failing) {}
  core::IoResult read(std::span<uint8_t> buf) override {
    // transformFile takes the 512-byte head in one read (pos 512), then the rest in one more. The
    // read after that starts past 600 and fails, so the error reaches the caller mid-file.
    if (failing_ && pos_ > 600) return {0, core::newError("disk on fire")};
    if (pos_ >= n_) return {0, core::ErrEOF};
    int64_t k = std::min<int64_t>(static_cast<int64_t>(buf.size()), n_ - pos_);
    for (int64_t i = 0; i < k; i++, pos_++)
      buf[size_t(i)] = pos_ < int64_t(head_.size()) ? head_[size_t(pos_)] : static_cast<uint8_t>(pos_ * 31 >> 3);
    return {k, {}};
  }
  // Public so a test can see exactly how far transformFile read the source.
  int64_t pos_ = 0;

 private:
  std::vector<uint8_t> head_;
  int64_t n_;
  bool failing_;
};

std::vector<uint8_t> readAllOf(core::Reader& r) { return *core::readAll(r); }

// tar is detected only by "ustar" at offset 257, so a head of 261 bytes is too short to match. A
// gzip head with a method byte other than 8, or a different PK signature, is rejected.
TEST(Recompress, RecompressibleHeads) {
  std::vector<uint8_t> tar(300, 0);
  std::memcpy(tar.data() + 257, "ustar", 5);
  struct tc {
    std::vector<uint8_t> head;
    bool want;
  };
  std::vector<tc> cases = {
      {{0xFF, 0xD8, 0xFF}, true},
      {{0x89, 'P', 'N', 'G'}, true},
      {{'P', 'K', 3, 4}, true},
      {{'%', 'P', 'D', 'F'}, true},
      {{0x1F, 0x8B, 0x08}, true},
      {tar, true},
      {{0x1F, 0x8B, 0x07}, false},
      {{'P', 'K', 5, 6}, false},
      {std::vector<uint8_t>(tar.begin(), tar.begin() + 261), false},
      {{}, false},
  };
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(recompressible(cases[i].head), cases[i].want) << i;
}

// opened counts calls to Open. Names are matched case-insensitively without opening, so "lib.Whl"
// matches ".whl". Other names are opened and judged by their head. A failing Open gives false.
TEST(Recompress, MayRecompressByNameThenByContent) {
  int opened = 0;
  auto src = [&](std::string name, std::vector<uint8_t> data) {
    core::SrcEntry e;
    e.Name = std::move(name);
    e.Open = [&opened, data]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
      opened++;
      return std::make_unique<core::BytesReader>(data);
    };
    return e;
  };
  EXPECT_TRUE(mayRecompress(src("Photos/IMG.JPG", {})));
  EXPECT_TRUE(mayRecompress(src("lib.Whl", {})));
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(mayRecompress(src("data.bin", gzipOf(textData(100)))));
  EXPECT_FALSE(mayRecompress(src("notes.txt", textData(1000))));
  EXPECT_EQ(opened, 2);
  core::SrcEntry broken;
  broken.Name = "x.bin";
  broken.Open = []() -> core::Result<std::unique_ptr<core::ReadCloser>> { return core::fail(core::newError("gone")); };
  EXPECT_FALSE(mayRecompress(broken));
}

TEST(Recompress, TransformFileChoosesRecordsOrPlain) {
  auto text = textData(20000);
  auto gz = gzipOf(text);
  // A gzip file becomes a record stream that restores to it.
  core::BytesReader a(gz);
  // With no level, a record stream is kept whenever Transform succeeds.
  auto r = transformFile("a.gz", a, static_cast<int64_t>(gz.size()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->xform, xformRecords);
  auto stream = readAllOf(*r->data);
  EXPECT_EQ(*recomp::Restore(stream), gz);

  // Too short, not a known format, or announced too large: the bytes as they are.
  struct tc {
    const char* name;
    std::vector<uint8_t> data;
    int64_t size;
  };
  // The cases are shorter than 16 bytes, an unknown format, and a size announced one byte above
  // maxTransformFile even though the real data is small.
  std::vector<tc> plain = {
      {"15 bytes", std::vector<uint8_t>(gz.begin(), gz.begin() + 15), 15},
      {"text", text, static_cast<int64_t>(text.size())},
      {"announced above 256 MiB", gz, (int64_t(256) << 20) + 1},
  };
  for (const auto& c : plain) {
    core::BytesReader b(c.data);
    auto p = transformFile("x", b, c.size);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->xform, xformNone) << c.name;
    EXPECT_EQ(readAllOf(*p->data), c.data) << c.name;
  }

  // A read error of the source comes back as it is.
  patternReader bad(gz, 1 << 20, true);
  auto e = transformFile("x", bad, 1 << 20);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "disk on fire");
}

// A record stream is stored only where it makes the member smaller at the writer's level:
// never at Store, where a gzip file's records (its text inflated) would be stored whole.
TEST(Recompress, RecordsOnlyWhereTheyPay) {
  // At Store the records are the inflated text, which is larger than the gzip file, so the plain
  // bytes are kept.
  auto gz = gzipOf(textData(20000));
  const mwLevel store = morwendLevel(0);
  core::BytesReader a(gz);
  auto stored = transformFile("a.gz", a, static_cast<int64_t>(gz.size()), &store);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->xform, xformNone);
  EXPECT_EQ(readAllOf(*stored->data), gz);

  auto text = textData(60000);
  auto noise = core::testing::noise(60000, 3);
  std::vector<uint8_t> half(text.begin(), text.begin() + 30000);
  struct tc {
    const char* name;
    int64_t level;
    std::span<const uint8_t> records, original;
    bool pays;
  } cases[] = {
      {"store, records larger", 0, text, half, false},
      {"store, records smaller", 0, half, text, true},
      {"fast, records shrink and the original doesn't", 1, text, noise, true},
      {"normal, records shrink and the original doesn't", 5, text, noise, true},
      {"fast, the original shrinks and the records don't", 1, noise, text, false},
      {"ultra, the original shrinks and the records don't", 9, noise, text, false},
  };
  for (const auto& c : cases) EXPECT_EQ(recordsPay(morwendLevel(c.level), c.records, c.original), c.pays) << c.name;
}

TEST(Recompress, UntransformLimitsAndMethods) {
  auto gz = gzipOf(textData(5000));
  auto t = recomp::Transform(gz);
  ASSERT_TRUE(t.ok);
  auto ok =
      untransform(xformRecords, std::make_unique<core::BytesReader>(t.stream), static_cast<int64_t>(t.stream.size()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(readAllOf(**ok), gz);
  // A stored length above recomp::maxRecordStream is refused as corrupt. An xform of 2 is unknown.
  // A six-byte stream that recomp rejects gives recomp::errCorrupt.
  auto big = untransform(xformRecords, std::make_unique<core::BytesReader>(t.stream), recomp::maxRecordStream + 1);
  ASSERT_FALSE(big);
  EXPECT_TRUE(core::same(big.error(), errCorruptRecompressed));
  auto newer = untransform(2, std::make_unique<core::BytesReader>(t.stream), 10);
  ASSERT_FALSE(newer);
  EXPECT_TRUE(core::same(newer.error(), errUnknownXform));
  auto broken = untransform(xformRecords, std::make_unique<core::BytesReader>(std::string_view("MWR1\x00\x09")), 6);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(core::same(broken.error(), recomp::errCorrupt));
}

// A source announced small that keeps going is held only up to the limit, then streamed.
TEST(Recompress, SlowGrowingSourceIsStreamedPlain) {
  if (!std::getenv("MORWEND_SLOW")) GTEST_SKIP() << "slow: runs with MORWEND_SLOW=1 (scripts/slow, ctest -L slow)";
  auto gz = gzipOf(textData(100));
  int64_t n = int64_t(300) << 20;
  patternReader src(gz, n);
  // The source is announced at 100 bytes but yields 300 MiB. Reading stops at the limit plus one
  // byte, and the held bytes are then followed by the rest of the source.
  auto r = transformFile("x.gz", src, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->xform, xformNone);
  EXPECT_EQ(src.pos_, maxTransformFile + 1);
  patternReader again(gz, n);
  std::vector<uint8_t> a(1 << 20), b(1 << 20);
  int64_t total = 0;
  for (;;) {
    // The output is compared chunk by chunk with a fresh reader of the same pattern. A total of
    // exactly n shows no byte was lost or repeated at the join.
    auto x = core::readFull(*r->data, a);
    auto y = core::readFull(again, std::span(b).first(static_cast<size_t>(std::max<int64_t>(x.n, 0))));
    ASSERT_EQ(x.n, y.n);
    ASSERT_TRUE(std::equal(a.begin(), a.begin() + x.n, b.begin()));
    total += x.n;
    if (x.err) break;
  }
  EXPECT_EQ(total, n);
}

}  // namespace
}  // namespace morwend::mwarchive
