/*
 * Tests the codecs through their registry records: registration order and name resolution, magic
 * detection, round trips at several levels, and empty, truncated, corrupt and failing input. It
 * also checks how much a reader may allocate for lengths a stream declares. Helpers encode with
 * uneven writes and decode through readers of different shapes. The remaining tests check single
 * formats: level mappings, LZMA-alone magic, lzip members, .lzma sizes, Base64 layout and faults,
 * and S2 blocks.
 */
#include "codecs/codecs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "codecs/s2block.h"
#include "core/base64.h"
#include "core/cursor.h"
#include "core/detect.h"
#include "core/registry.h"
#include "core/testutil.h"

namespace morwend::codecs {
namespace {

using core::testing::noise;

// Every test starts and ends with an empty registry, so the fifteen records that registerAll adds
// are the only ones, in its order.
class Codecs : public ::testing::Test {
 protected:
  void SetUp() override {
    core::resetRegistriesForTest();
    registerAll();
  }
  void TearDown() override { core::resetRegistriesForTest(); }
};

// Writes data in pieces of 1, 10, 37, 118 and so on bytes, each step three times the last plus 7.
// Gives an empty result when the writer cannot be made.
std::vector<uint8_t> encode(const core::Codec& c, std::span<const uint8_t> data, int level) {
  core::VectorWriter out;
  core::Options o;
  o.Level = level;
  auto w = c.NewWriter(out, o);
  EXPECT_TRUE(w) << c.ID;
  if (!w) return {};
  // Uneven writes exercise the buffering.
  size_t off = 0, step = 1;
  while (off < data.size()) {
    size_t n = std::min(step, data.size() - off);
    EXPECT_FALSE((*w)->write(data.subspan(off, n)).err);
    off += n;
    step = step * 3 + 7;
  }
  EXPECT_FALSE((*w)->close()) << c.ID;
  return out.data;
}

core::Result<std::vector<uint8_t>> decode(const core::Codec& c, std::span<const uint8_t> data) {
  core::BytesReader in(data);
  auto r = c.NewReader(in);
  if (!r) return core::fail(r.error());
  // A failure to make the reader passes through; otherwise the whole stream is read to its end.
  return core::readAll(**r);
}

std::vector<uint8_t> mixedData() {
  std::string text;
  // The data is 3000 similar text lines whose numbers vary as i * 7919 % 1000, then 20000 noise
  // bytes, then 70000 copies of 'a'.
  for (int i = 0; i < 3000; i++) text += "line " + std::to_string(i * 7919 % 1000) + " of some repetitive text\n";
  std::vector<uint8_t> d(text.begin(), text.end());
  auto rnd = noise(20000, 9);
  d.insert(d.end(), rnd.begin(), rnd.end());
  d.insert(d.end(), 70000, 'a');  // one long run
  return d;
}

TEST_F(Codecs, RegistrationOrderAndPriorities) {
  std::vector<std::string> ids;
  for (const core::Codec* c : core::Codecs()) ids.push_back(c->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"gzip", "bzip2", "xz", "lzip", "zstd", "lz4", "snappy", "s2", "compress",
                                           "pack", "lzop", "lzma", "zlib", "brotli", "base64"}));
  auto r = core::ResolveName("a.tar.z");
  ASSERT_EQ(r.Codecs.size(), 1u);
  EXPECT_EQ(r.Codecs[0]->ID, "compress");  // registered before pack; names compare without case
  EXPECT_EQ(core::ResolveName("x.tbz2").Codecs[0]->ID, "bzip2");
}

TEST_F(Codecs, DetectionByMagicInPriorityOrder) {
  auto data = mixedData();
  for (const core::Codec* c : core::Codecs()) {
    if (!c->Magic || !c->NewWriter) continue;
    auto enc = encode(*c, data, -1);
    // Detection sees at most the first 64 KiB. Codecs are tried in priority order, so an earlier
    // codec's magic must not claim a later codec's stream.
    const core::Codec* got = core::DetectCodec(std::span(enc).first(std::min<size_t>(enc.size(), 65536)));
    EXPECT_EQ(got, c) << c->ID << " detected as " << (got ? got->ID : "nothing");
  }
  // Text, even text that starts like LZMA properties, is not a compressed stream.
  for (std::string text : {"The quick brown fox jumps over the lazy dog.\n", "]\x00\x00 plain text follows here"}) {
    EXPECT_EQ(core::DetectCodec(core::bytesOf(text)), nullptr) << text;
  }
}

TEST_F(Codecs, RoundTripEveryCodecAtEveryLevel) {
  auto data = mixedData();
  for (const core::Codec* c : core::Codecs()) {
    if (!c->NewWriter || !c->NewReader) continue;
    for (int level : {-1, 0, 12}) {
      auto enc = encode(*c, data, level);
      auto dec = decode(*c, enc);
      ASSERT_TRUE(dec) << c->ID << " level " << level << ": " << dec.error().message();
      EXPECT_TRUE(*dec == data) << c->ID << " level " << level;
      // The magic check runs only on default-level output, and on at most its first 64 bytes.
      if (c->Magic && level == -1) {
        EXPECT_TRUE(c->Magic(std::span(enc).first(std::min<size_t>(enc.size(), 64)))) << c->ID;
      }
    }
    // Empty input must also encode to a stream that decodes to nothing.
    auto empty = decode(*c, encode(*c, {}, -1));
    ASSERT_TRUE(empty) << c->ID << ": " << empty.error().message();
    EXPECT_TRUE(empty->empty()) << c->ID;
  }
}

// A source that hands over its last bytes together with the end of data (as a
// section of a file does) must decode like one that reports the end separately.
TEST_F(Codecs, EmptyContentWhoseBytesArriveWithTheEnd) {
  for (const core::Codec* c : core::Codecs()) {
    if (!c->NewWriter || !c->NewReader) continue;
    auto enc = encode(*c, {}, -1);
    auto all = std::make_shared<core::BytesReader>(enc);
    // The section covers the whole encoding, so its reader hands over the last bytes together with
    // the end of data.
    core::SectionReader in(all, 0, static_cast<int64_t>(enc.size()));
    auto r = c->NewReader(in);
    ASSERT_TRUE(r) << c->ID << ": " << r.error().message();
    auto got = core::readAll(**r);
    ASSERT_TRUE(got) << c->ID << ": " << got.error().message();
    EXPECT_TRUE(got->empty()) << c->ID;
  }
}

// Gives its bytes a few at a time, then fails with an error of its own.
class FailsAfter final : public core::Reader {
 public:
  FailsAfter(std::span<const uint8_t> d, core::Error err) : d_(d), err_(std::move(err)) {}
  core::IoResult read(std::span<uint8_t> b) override {
    // Once the data is used up, every further read returns err_ with no bytes.
    if (d_.empty()) return {0, err_};
    // At most 1000 bytes a read, so the decoder sees many small reads before the failure.
    size_t n = std::min({b.size(), d_.size(), size_t(1000)});
    std::copy_n(d_.data(), n, b.data());
    d_ = d_.subspan(n);
    return {static_cast<int64_t>(n), {}};
  }

 private:
  std::span<const uint8_t> d_;
  core::Error err_;
};

// A decoder that fills whole reads must still hand over what it decoded before the source
// failed, and then the source's own error, not a made-up end of data.
TEST_F(Codecs, ASourceErrorPartWayIsReportedAfterTheBytesBeforeIt) {
  auto data = mixedData();
  const core::Error boom = core::newError("source went away");
  for (const char* id : {"xz", "lzma", "base64"}) {
    const core::Codec* c = core::CodecByID(id);
    ASSERT_TRUE(c) << id;
    auto enc = encode(*c, data, 5);
    // Only the first half of the encoding arrives before the failure.
    FailsAfter src(std::span<const uint8_t>(enc).first(enc.size() / 2), boom);
    auto r = c->NewReader(src);
    ASSERT_TRUE(r) << id;
    std::vector<uint8_t> got, buf(256 * 1024);
    core::Error err;
    // Bytes returned along with an error are kept too. The loop ends at the first error of any
    // kind.
    while (!err) {
      auto res = (*r)->read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + res.n);
      err = res.err;
    }
    EXPECT_TRUE(core::is(err, boom)) << id << ": " << err.message();
    // More than a quarter of the data must arrive, and all of it must match the start of the
    // original.
    EXPECT_GT(got.size(), data.size() / 4) << id;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << id;
  }
}

TEST_F(Codecs, GarbageAndTruncationGiveErrorsNotCrashes) {
  auto data = mixedData();
  data.resize(30000);
  for (const core::Codec* c : core::Codecs()) {
    if (!c->NewWriter || !c->NewReader) continue;
    auto enc = encode(*c, data, 5);
    // The cuts keep nothing, one byte, a third, and all but the last byte. A cut decode that
    // succeeds must not give back the full data.
    for (size_t cut : {size_t(0), size_t(1), enc.size() / 3, enc.size() - 1}) {
      auto dec = decode(*c, std::span(enc).first(cut));
      // pack knows the decoded size, so the last byte (its end marker) may go unread.
      bool lastByteOptional = c->ID == "pack" && cut == enc.size() - 1;
      // Base64 output for non-empty data ends in a line feed, which the reader skips, so the
      // all-but-last cut decodes whole.
      if (dec && c->ID != "base64" && !lastByteOptional) {
        EXPECT_NE(dec->size(), data.size()) << c->ID << " cut " << cut;
      }
    }
    for (uint64_t seed = 1; seed <= 20; seed++) {
      auto bad = enc;
      auto n = noise(8, seed);
      // Four bytes are flipped with a nonzero XOR at positions drawn from noise. Two flips can
      // land on one byte and cancel, so the check also requires bad to differ from enc.
      for (int k = 0; k < 4; k++)
        bad[(n[k] * 7919u + seed * 31) % bad.size()] ^= static_cast<uint8_t>(1 + n[k + 4] % 255);
      auto dec = decode(*c, bad);
      if (dec && c->ID != "base64" && c->ID != "lzma" && c->ID != "brotli") {
        EXPECT_FALSE(*dec == data && bad != enc) << c->ID << " seed " << seed;
      }
    }
    // Random bytes need only decode or fail without crashing; the result is ignored.
    auto junk = noise(5000, 77);
    (void)decode(*c, junk);
  }
}

// Lengths that a stream declares (whole sizes, block and chunk lengths) must not make a reader
// set aside more than the format's own block limit before the bytes arrive: a few bytes
// claiming gigabytes give an error, and the probe sees every heap block on the way.
TEST_F(Codecs, HugeDeclaredLengths) {
  using V = std::vector<uint8_t>;
  // Keeps the magic and header of a real lzop file and appends a first block header that declares
  // ulen decoded and clen compressed bytes, with nothing after it.
  auto lzop = [&](uint32_t ulen, uint32_t clen) {
    V f = encode(*core::CodecByID("lzop"), core::testing::bytes("abc"), 5);
    const size_t at = 9 + 29;  // the first block, after the magic and the header
    f.resize(at);
    core::putBE(f, ulen, 4);
    core::putBE(f, clen, 4);
    core::putBE(f, 1, 4);  // its Adler-32, never reached
    return f;
  };
  // These are the stream identifier chunks that open Snappy and S2 framed streams. The cases below
  // append one chunk after them.
  const V snappyID = {0xFF, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
  const V s2ID = {0xFF, 0x06, 0x00, 0x00, 'S', '2', 's', 'T', 'w', 'O'};
  auto cat = [](V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    const char* codec;
    V bytes;
  };
  const Case cases[] = {
      {"pack of 2^32 - 1 bytes", "pack", {0x1F, 0x1E, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0x61, 0x00}},
      {"lzop block of 2^32 - 1 bytes", "lzop", lzop(0xFFFFFFFF, 10)},
      {"lzop stored block of 64 MiB", "lzop", lzop(64 << 20, 64 << 20)},
      {"snappy chunk of 16 MiB", "snappy", cat(snappyID, {0x00, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4})},
      {"s2 block of 2^40 bytes", "s2",
       cat(s2ID, {0x00, 0x0A, 0x00, 0x00, 1, 2, 3, 4, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20})},
      {"lz4 legacy block of 2^32 - 1 bytes", "lz4", {0x02, 0x21, 0x4C, 0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
  };
  for (const auto& c : cases) {
    const core::Codec* codec = core::CodecByID(c.codec);
    ASSERT_TRUE(codec) << c.codec;
    // The probe tracks the largest single heap allocation while it lives. A reader that reserved
    // the declared length up front would go past 64 MiB here, or throw bad_alloc, which
    // ASSERT_NO_THROW catches.
    core::testing::AllocationProbe probe;
    core::Result<V> r;
    ASSERT_NO_THROW(r = decode(*codec, c.bytes)) << c.name;
    // Every case falls short of its declared bytes, so decoding must fail.
    EXPECT_FALSE(r) << c.name;
    EXPECT_LT(probe.largest(), size_t(64) << 20) << c.name;
  }
}

// Level -1 shares its xz, brotli and S2 settings with level 5 but not its lzip, zstd or lz4
// settings. Every level from 9 upward gives the same settings as 9.
TEST(CodecLevels, Mapping) {
  struct {
    int64_t level;
    int xz, lzip, zstd, lz4, brotli, s2;
  } cases[] = {
      {-1, 8 << 20, 16 << 20, 3, 0, 6, 1},
      {0, 256 << 10, 64 << 10, 1, 0, 0, 0},
      {2, 2 << 20, 3 << 19, 1, 3, 2, 0},
      {5, 8 << 20, 8 << 20, 7, 6, 6, 1},
      {7, 16 << 20, 16 << 20, 11, 8, 9, 1},
      {9, 64 << 20, 32 << 20, 11, 12, 11, 2},
      {15, 64 << 20, 32 << 20, 11, 12, 11, 2},
      // Levels are 64-bit: one past 32 bits is still above the top, not cut to a low one.
      {(int64_t(1) << 32) - 1, 64 << 20, 32 << 20, 11, 12, 11, 2},
      {int64_t(1) << 32, 64 << 20, 32 << 20, 11, 12, 11, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xzDictSize(c.level), c.xz) << c.level;
    EXPECT_EQ(lzipDictSize(c.level), c.lzip) << c.level;
    EXPECT_EQ(zstdLevel(c.level), c.zstd) << c.level;
    EXPECT_EQ(lz4Level(c.level), c.lz4) << c.level;
    EXPECT_EQ(brotliQuality(c.level), c.brotli) << c.level;
    EXPECT_EQ(s2Mode(c.level), c.s2) << c.level;
  }
  // The zstd level is not the input level: 3 and 4 both give 3, while 5 and 6 give 7.
  EXPECT_EQ(zstdLevel(3), 3);
  EXPECT_EQ(zstdLevel(4), 3);
  EXPECT_EQ(zstdLevel(6), 7);
}

TEST(CodecMagic, LzmaAlone) {
  std::vector<uint8_t> ok = {0x5D, 0, 0x80, 0x01, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // 96 KiB
  EXPECT_TRUE(lzmaAloneMagic(ok));
  // Twelve bytes are too few, because the test needs all thirteen header bytes.
  EXPECT_FALSE(lzmaAloneMagic(std::span(ok).first(12)));
  auto odd = ok;
  odd[2] = 0x81;  // not a power of two nor three times one
  EXPECT_FALSE(lzmaAloneMagic(odd));
  auto big = ok;
  big[12] = 0x01;  // size >= 2^48
  EXPECT_FALSE(lzmaAloneMagic(big));
  std::string text = "The quick brown fox jumps over";
  EXPECT_FALSE(lzmaAloneMagic(core::bytesOf(text)));
}

std::vector<uint8_t> lzipOf(std::string_view s) {
  core::VectorWriter out;
  auto w = newLzipWriter(out, core::Options{});
  EXPECT_FALSE((*w)->write(core::bytesOf(s)).err);
  EXPECT_FALSE((*w)->close());
  return out.data;
}

// Decodes data with the given reader maker. On failure it returns an empty string and sets *err;
// on success it clears *err, so callers check err after every call.
std::string decodeText(ReaderResult (*mk)(core::Reader&), std::span<const uint8_t> data, std::string* err) {
  core::BytesReader in(data);
  auto r = mk(in);
  if (!r) {
    *err = r.error().message();
    return "";
  }
  auto all = core::readAll(**r);
  if (!all) {
    *err = all.error().message();
    return "";
  }
  err->clear();
  return std::string(all->begin(), all->end());
}

TEST(Lzip, MembersTrailersAndStrayBytes) {
  auto a = lzipOf("first member ");
  auto b = lzipOf("second member");
  std::string err;
  auto two = a;
  two.insert(two.end(), b.begin(), b.end());
  EXPECT_EQ(decodeText(newLzipReader, two, &err), "first member second member");
  EXPECT_EQ(err, "");
  // Bytes after a whole member that do not start another member end the data without an error. On
  // their own, the same bytes are rejected as bad magic.
  for (std::string stray : {"12345", "not lzip at all, just junk"}) {
    auto s = a;
    s.insert(s.end(), stray.begin(), stray.end());
    EXPECT_EQ(decodeText(newLzipReader, s, &err), "first member ");
    EXPECT_EQ(err, "");
    decodeText(newLzipReader, core::bytesOf(stray), &err);
    EXPECT_EQ(err, "lzip: bad magic");
  }
  // This leaves the 20-byte member trailer three bytes short.
  decodeText(newLzipReader, std::span(a).first(a.size() - 3), &err);
  EXPECT_EQ(err, "lzip: truncated member trailer");
  auto badCrc = a;
  // The 20-byte lzip trailer starts with the CRC-32, 20 bytes from the end, followed by the 8-byte
  // data size, 16 bytes from the end.
  badCrc[badCrc.size() - 20] ^= 1;
  decodeText(newLzipReader, badCrc, &err);
  EXPECT_EQ(err, "lzip: CRC mismatch");
  auto badSize = a;
  badSize[badSize.size() - 16] ^= 1;
  decodeText(newLzipReader, badSize, &err);
  EXPECT_EQ(err, "lzip: data size mismatch");
  auto badVersion = a;
  // Byte 4 of the member header holds the version, and 2 is refused.
  badVersion[4] = 2;
  decodeText(newLzipReader, badVersion, &err);
  EXPECT_EQ(err, "lzip: unsupported version");
}

// A .lzma file may record its size and end with an end marker all the same. Files that
// end a few bytes past a multiple of 4 KiB, where the reader's input reads put the
// marker's last bytes in a read of their own, decode whole.
TEST(Lzma, RecordedSizeAndEndMarkerWhereverTheFileEnds) {
  core::Options o;
  o.Level = 0;
  for (size_t base : {4096, 16384, 49152}) {
    for (size_t d = 1; d <= 6; d++) {
      const size_t target = base + d;
      SCOPED_TRACE(target);
      auto plain = noise(target, target);
      std::vector<uint8_t> file;
      // The search starts at target less a 32nd and moves n until the .lzma file is exactly target
      // bytes long.
      size_t n = target - target / 32;
      for (int tries = 0; tries < 40 && file.size() != target; tries++) {
        core::VectorWriter out;
        auto w = newLzmaWriter(out, o);
        ASSERT_TRUE(w);
        EXPECT_FALSE((*w)->write(std::span(plain).first(n)).err);
        EXPECT_FALSE((*w)->close());
        file = std::move(out.data);
        auto off = static_cast<int64_t>(target) - static_cast<int64_t>(file.size());
        // A gap of more than 2 bytes moves n by the whole gap, and a smaller gap moves it by one
        // byte toward the target. For example, a file 5 bytes short adds 5 to n, and a file 2
        // bytes long takes 1 away.
        if (off != 0) n = static_cast<size_t>(static_cast<int64_t>(n) + (std::abs(off) > 2 ? off : off > 0 ? 1 : -1));
      }
      ASSERT_EQ(file.size(), target) << "no content packs to this length";
      // The writer records no size (all ones); this file records it.
      core::store64le(file.data() + 5, n);
      std::string err;
      std::string got = decodeText(newLzmaReader, file, &err);
      EXPECT_EQ(err, "");
      EXPECT_TRUE(got == std::string(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(n)));
    }
  }
}

// Byte 5 of the lzip header codes the dictionary size. For accepted codes the test only checks
// that the error is some other one or none, not that decoding succeeds.
TEST(Lzip, DictionarySizeByte) {
  struct {
    uint8_t code;
    bool ok;
  } cases[] = {{0x0C, true}, {0x1D, true}, {0x0B, false}, {0x1E, false}, {0xD4, true}};
  auto a = lzipOf("x");
  for (auto c : cases) {
    auto m = a;
    m[5] = c.code;
    std::string err;
    decodeText(newLzipReader, m, &err);
    if (c.ok)
      EXPECT_NE(err, "lzip: invalid dictionary size") << int(c.code);
    else
      EXPECT_EQ(err, "lzip: invalid dictionary size") << int(c.code);
  }
}

TEST(Base64, LinesAndWhiteSpace) {
  std::string err;
  EXPECT_EQ(decodeText(newBase64Reader, core::bytesOf("SGVs\r\nbG8=\n"), &err), "Hello");
  EXPECT_EQ(err, "");
  // 57 bytes fill one 76-character line exactly, and 58 add a padded one-byte group on a second
  // line. 0 bytes write nothing, not even a line feed.
  for (size_t n : {size_t(57), size_t(58), size_t(0)}) {
    core::VectorWriter out;
    auto w = newBase64Writer(out, core::Options{});
    std::vector<uint8_t> in(n, 'x');
    (void)(*w)->write(in);
    EXPECT_FALSE((*w)->close());
    std::string s(out.data.begin(), out.data.end());
    if (n == 57) {
      EXPECT_EQ(s.size(), 77u);
      EXPECT_EQ(s.find('\n'), 76u);
    }
    if (n == 58) {
      EXPECT_EQ(s.size(), 76u + 1 + 4 + 1);
      EXPECT_EQ(s.substr(77), "eA==\n");
    }
    if (n == 0) {
      EXPECT_EQ(s, "");
    }
  }
  // The * is not a Base64 digit.
  decodeText(newBase64Reader, core::bytesOf("SGV*"), &err);
  EXPECT_EQ(err, "base64: illegal character");
}

// Hands over at most `step` bytes a read, so that groups and lines split anywhere.
class Trickle final : public core::Reader {
 public:
  Trickle(std::span<const uint8_t> d, size_t step) : d_(d), step_(step) {}
  core::IoResult read(std::span<uint8_t> b) override {
    // Every read after the end reports ErrEOF.
    if (d_.empty()) return {0, core::ErrEOF};
    size_t n = std::min({b.size(), step_, d_.size()});
    std::copy_n(d_.data(), n, b.data());
    d_ = d_.subspan(n);
    return {static_cast<int64_t>(n), {}};
  }

 private:
  std::span<const uint8_t> d_;
  size_t step_;
};

// Reads r to its end or first error with reads of `chunk` bytes: what came, and the error.
std::pair<std::string, std::string> drainIn(core::Reader& r, size_t chunk) {
  std::string got;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto res = r.read(buf);
    got.append(buf.begin(), buf.begin() + res.n);
    // A plain end of data maps to an empty error string, so cases can expect "".
    if (res.err) return {got, core::same(res.err, core::ErrEOF) ? "" : res.err.message()};
  }
}

// The Base64 text of data as coreutils writes it: lines of 76 and a line feed after each.
std::string wrapped76(std::span<const uint8_t> data) {
  std::string flat = core::base64Encode(data), out;
  // Every line ends in a line feed, a short last line included; empty data gives an empty string.
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\n";
  return out;
}

TEST(Base64, WritesAnySplitOfTheDataAsTheSameLines) {
  // Sizes sit around one line (57 bytes, 76 characters) and two lines (114). Pieces run from 1
  // byte to 1 MiB, so groups and lines split at every kind of point.
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(56), size_t(57), size_t(58), size_t(114),
                   size_t(1000), size_t(200000)}) {
    auto data = noise(n, n + 5);
    const std::string want = wrapped76(data);
    for (size_t step : {size_t(1), size_t(2), size_t(4), size_t(56), size_t(58), size_t(4096), size_t(1) << 20}) {
      core::VectorWriter out;
      auto w = newBase64Writer(out, core::Options{});
      for (size_t off = 0; off < n; off += step)
        ASSERT_FALSE((*w)->write(std::span(data).subspan(off, std::min(step, n - off))).err);
      ASSERT_FALSE((*w)->close());
      EXPECT_TRUE(std::string(out.data.begin(), out.data.end()) == want) << n << " bytes in pieces of " << step;
    }
  }
}

TEST(Base64, ReadsAnySplitOfTheTextAndStopsAtTheFirstFault) {
  auto data = noise(5000, 77);
  const std::string plain(data.begin(), data.end());
  std::string crlf;
  for (char c : wrapped76(data)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    std::string text, want, err;
  };
  // Each faulty case expects the bytes decoded before the fault. In "SGVsbG8gS===" the first eight
  // digits give "Hello ", and then "=" after a single digit is illegal padding. In "SGVsbG8gSGV"
  // three digits are left over at the end.
  const Case cases[] = {
      {wrapped76(data), plain, ""},
      {crlf, plain, ""},
      {"S G\tV s\nb G 8 =\n", "Hello", ""},
      {"SGk=\nSGVsbG8=", "HiHello", ""},  // two texts, one after the other
      {"SGVsbG8gd29y*bGQ=", "Hello wor", "base64: illegal character"},
      {"SGVsbG8gS===", "Hello ", "base64: illegal padding"},
      {"SGVsbG8g\n=", "Hello ", "base64: illegal padding"},
      {"SGVsbG8gSG=A", "Hello ", "base64: data after padding"},
      {"SGVsbG8gSGV", "Hello ", "base64: unexpected end of data"},
  };
  for (const Case& c : cases) {
    // Every source step is tried with every read size, single bytes included, so the reader's
    // carry-over of groups, output and errors across calls is exercised.
    for (size_t step : {size_t(1), size_t(3), size_t(77), size_t(1) << 20}) {
      for (size_t chunk : {size_t(1), size_t(2), size_t(5), size_t(64) << 10}) {
        Trickle src(core::bytesOf(c.text), step);
        auto r = newBase64Reader(src);
        ASSERT_TRUE(r);
        auto [got, err] = drainIn(**r, chunk);
        EXPECT_TRUE(got == c.want) << c.text.substr(0, 20) << " step " << step << " chunk " << chunk;
        EXPECT_EQ(err, c.err) << c.text.substr(0, 20) << " step " << step << " chunk " << chunk;
      }
    }
  }
}

TEST(S2, RepeatOffsetsAndCorruptBlocks) {
  // A literal "abcd", a copy of 4 at offset 4, then a repeat of 8 and a long repeat.
  std::vector<uint8_t> blk = {20, 3 << 2, 'a', 'b', 'c', 'd', 1 | (0 << 2), 4, 1 | (4 << 2), 0, 1 | (0 << 2), 0};
  auto d = s2::decodeBlock(blk, 1 << 20);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(std::string(d->begin(), d->end()), "abcdabcdabcdabcdabcd");
  std::vector<uint8_t> firstRepeat = {8, 3 << 2, 'a', 'b', 'c', 'd', 1, 0};
  // A repeat with no earlier copy to repeat is rejected.
  EXPECT_FALSE(s2::decodeBlock(firstRepeat, 1 << 20));
  std::vector<uint8_t> tooFar = {8, 3 << 2, 'a', 'b', 'c', 'd', 1, 9};
  // A copy that reaches back past the start of the output is rejected.
  EXPECT_FALSE(s2::decodeBlock(tooFar, 1 << 20));
  std::vector<uint8_t> tooBig = {0x80, 0x80, 0x80, 0x04};
  // A declared length above the given limit is rejected.
  EXPECT_FALSE(s2::decodeBlock(tooBig, 4 << 20));
  auto data = mixedData();
  for (auto mode : {s2::Mode::Default, s2::Mode::Better, s2::Mode::Best}) {
    std::vector<uint8_t> enc;
    s2::encodeBlock(data, mode, enc);
    auto back = s2::decodeBlock(enc, data.size());
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == data);
    // Each mode must round-trip mixedData and make it smaller.
    EXPECT_LT(enc.size(), data.size());
  }
}

}  // namespace
}  // namespace morwend::codecs
