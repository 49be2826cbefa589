#include "recovery/trailer.h"

#include <gtest/gtest.h>

#include "core/cursor.h"

namespace morwend::recovery {
namespace {

struct Fields {
  int64_t n, hdr1, hdr2;
  uint32_t hdrLen;
};

// data bytes of filler, room up to the trailer, then the 40-byte trailer.
std::vector<uint8_t> file(int64_t total, Fields f, uint32_t crc = 0x12345678, const char* magic = "MWRTAIL1") {
  std::vector<uint8_t> out(static_cast<size_t>(total - 40), 0xAB);
  out.insert(out.end(), magic, magic + 8);
  core::putLE(out, static_cast<uint64_t>(f.n), 8);
  core::putLE(out, static_cast<uint64_t>(f.hdr1), 8);
  core::putLE(out, static_cast<uint64_t>(f.hdr2), 8);
  core::putLE(out, f.hdrLen, 4);
  core::putLE(out, crc, 4);
  return out;
}

TEST(RecoveryTrailer, ValidityRules) {
  // A well-formed layout: n data bytes, a header of H at n, its copy at n + H.
  auto good = [](int64_t n, uint32_t h) { return Fields{n, n, n + h, h}; };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool found;
    int64_t n;
  };
  const Case cases[] = {
      {"smallest examined size", file(76, good(0, 18)), true, 0},
      {"75 bytes are never examined", file(75, {0, 0, 17, 18}), false, 0},
      {"typical record", file(1000, good(900, 30)), true, 900},
      {"damaged checksum alone is fine", file(1000, good(900, 30), 0xFFFFFFFF), true, 900},
      {"size one byte too large", file(1001, good(900, 30)), false, 0},
      {"size one byte too small", file(999, good(900, 30)), false, 0},
      {"header offset differs from data length", file(1000, {900, 901, 930, 30}), false, 0},
      {"copy not after the header", file(1000, {900, 900, 900, 60}), false, 0},
      {"negative data length", file(1000, {-1, -1, 930, 30}), false, 0},
      {"data length beyond the file", file(1000, {2000, 2000, 930, 30}), false, 0},
      {"wrong magic", file(1000, good(900, 30), 0, "MWRTAIL2"), false, 0},
  };
  for (const Case& c : cases) {
    core::BytesReader r(c.bytes);
    DataLengthResult d = DataLength(r, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(d.found, c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(d.n, c.n) << c.what;
    }
  }

  auto bytes = file(1000, good(900, 30));
  core::BytesReader r(bytes);
  auto t = readTrailer(r, 1000);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->hdr1, 900);
  EXPECT_EQ(t->hdr2, 930);
  EXPECT_EQ(t->hdrLen, 30u);
}

// A source that fails every read: no trailer rather than a guess.
class Broken final : public core::ReaderAt {
 public:
  core::IoResult readAt(std::span<uint8_t>, int64_t) override { return {0, core::newError("i/o error")}; }
};

TEST(RecoveryTrailer, ReadErrorMeansNoTrailer) {
  Broken b;
  EXPECT_FALSE(DataLength(b, 5000).found);
  // Claiming more bytes than the reader holds is a short read, not a trailer.
  auto bytes = file(100, {0, 0, 30, 30});
  core::BytesReader r(bytes);
  EXPECT_FALSE(DataLength(r, 140).found);
}

TEST(RecoveryErrors, NoRecoveryIsTheCoresValue) {
  // Identity tests against either name must agree, also through wrapping.
  EXPECT_TRUE(core::same(recovery::ErrNoRecovery, core::ErrNoRecovery));
  EXPECT_TRUE(core::is(core::wrap(recovery::ErrNoRecovery, "x.7z"), core::ErrNoRecovery));
  EXPECT_EQ(recovery::ErrNoRecovery.message(), "the file has no recovery record, so it can't be repaired");
}

}  // namespace
}  // namespace morwend::recovery
