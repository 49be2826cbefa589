// The RAR 1.5 and 2.x decoders on the packed streams of real archives (members and the
// comments those versions compress into headers), read in pieces, and on damaged input.
#include <gtest/gtest.h>

#include <random>

#include "core/testutil.h"
#include "formats/peertool.h"
#include "formats/raroldtest.h"
#include "formats/rarunpack.h"
#include "formats/rarunpackold.h"

namespace morwend::formats::rar {
namespace {

using testing::PackedItem;

// `name` is a path under the package's test data, or a bare name in rar/.
std::vector<uint8_t> fixture(const std::string& name) {
  std::string rel = name.find('/') == std::string::npos ? "rar/" + name : name;
  std::string s = core::testing::slurp(formats::testing::fixturePath("formats", rel));
  return {s.begin(), s.end()};
}

std::unique_ptr<Unpacker> decoderFor(int version, uint64_t window) {
  auto u = version == 15 ? newUnpacker15(window) : newUnpacker20(window);
  EXPECT_TRUE(u.has_value());
  return u ? std::move(*u) : nullptr;
}

bool crcMatches(const PackedItem& it, std::span<const uint8_t> out) {
  uint32_t crc = testing::crc32Of(out);
  return it.comment ? (crc & 0xffff) == it.crc : crc == it.crc;
}

// Every compressed, unencrypted stream of the old-version fixtures.
std::vector<PackedItem> fixtureStreams() {
  std::vector<PackedItem> all;
  // rar-more/ holds members of some tens of KiB, whose packed streams outgrow the bit
  // reader's buffer.
  for (const char* name : {"rar15-comment.rar", "rar15-comment-lock.rar", "rar202-comment-nopsw.rar",
                           "rar202-comment-psw.rar", "rar2-unix-owner.rar", "rar-more/rar15.rar",
                           "rar-more/rar20-best.rar"}) {
    for (auto& it : testing::walkOldRar(fixture(name))) {
      if (it.method == 0x30 || it.encrypted) continue;
      it.name = std::string(name) + ": " + it.name;
      all.push_back(std::move(it));
    }
  }
  return all;
}

TEST(RarOldUnpack, FixturesDecodeToTheirChecksums) {
  auto items = fixtureStreams();
  int v15 = 0, v20 = 0;
  for (const auto& it : items) {
    SCOPED_TRACE(it.name);
    (it.version == 15 ? v15 : v20)++;
    auto u = decoderFor(it.version, it.window);
    auto out = testing::unpackWith(*u, it.packed, it.size, false);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->size(), it.size);
    EXPECT_TRUE(crcMatches(it, *out)) << std::string(out->begin(), out->end());
  }
  EXPECT_GE(v15, 2);
  EXPECT_GE(v20, 2);
}

// The container hands the decoder its packed bytes in whatever pieces its reads give;
// the output must not depend on them. Small pieces make the bit reader drop consumed
// bytes and refill in the middle of a code.
TEST(RarOldUnpack, OutputDoesNotDependOnHowTheInputArrives) {
  for (const auto& it : fixtureStreams()) {
    SCOPED_TRACE(it.name);
    std::vector<uint8_t> whole;
    for (size_t chunk : {size_t(3), size_t(1000), size_t(4096), SIZE_MAX}) {
      SCOPED_TRACE(chunk);
      auto u = decoderFor(it.version, it.window);
      auto out = testing::unpackWith(*u, it.packed, it.size, false, chunk, 777);
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_TRUE(crcMatches(it, *out));
      if (chunk == 3) whole = *out;
      EXPECT_TRUE(*out == whole);
    }
  }
}

// The bit reader against a plain reading of the same bytes, over more than its buffer
// keeps, fed in pieces of several sizes: every width from 1 to 16, peeks between reads,
// and zeros past the end.
TEST(RarOldBitInput, ReadsEveryBitInOrderAcrossRefills) {
  std::vector<uint8_t> data(100 * 1024 + 5);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  auto bitAt = [&](uint64_t i) -> uint32_t { return i / 8 < data.size() ? (data[i / 8] >> (7 - i % 8)) & 1 : 0; };
  auto want = [&](uint64_t at, unsigned n) {
    uint32_t v = 0;
    for (unsigned k = 0; k < n; k++) v = (v << 1) | bitAt(at + k);
    return v;
  };
  for (size_t chunk : {size_t(1), size_t(5), size_t(4096), size_t(16 * 1024), SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    testing::SpanReader r(data, chunk);
    old::BitInput in;
    in.reset(&r);
    uint64_t at = 0;
    unsigned n = 1;
    while (at < uint64_t(data.size()) * 8 + 40) {
      ASSERT_EQ(in.peek16(), want(at, 16)) << "at bit " << at;
      ASSERT_EQ(in.bits(n), want(at, n)) << "at bit " << at << ", width " << n;
      at += n;
      n = n % 16 + 1;
    }
    EXPECT_TRUE(in.overrun());
    EXPECT_FALSE(in.error());
  }
}

}  // namespace
}  // namespace morwend::formats::rar
