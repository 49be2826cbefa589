#include "formats/lookahead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/testutil.h"

namespace morwend::formats {
namespace {

using core::Error;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Reads until `limit` bytes or an error, in reads of `step`; gives the bytes and the error.
std::pair<std::string, Error> drain(core::Reader& r, size_t limit, size_t step) {
  std::string got;
  std::vector<uint8_t> buf(step);
  while (got.size() < limit) {
    auto res = r.read(std::span<uint8_t>(buf).first(std::min(step, limit - got.size())));
    got.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(res.n));
    if (res.err) return {got, res.err};
  }
  return {got, {}};
}

// Wherever the walk is when the scan starts (before the cap, past it, at the stream's
// end), the scan reads the stream from its start to the cap, and the walk then goes on
// with exactly the bytes that follow its own, meeting the stream's end or failure after
// the last of them.
TEST(KeptStart, ScanFromAnyPointOfTheWalk) {
  const Error boom = core::sentinel("stream failed");
  constexpr size_t kCap = 4096;
  struct {
    const char* what;
    size_t size, walkFirst;
    bool fails, scan;
  } cases[] = {
      {"scan first", 10000, 0, false, true},
      {"walk inside the cap", 10000, 1000, false, true},
      {"walk past the cap", 10000, 6000, false, true},
      {"stream ends inside the cap", 3000, 1000, false, true},
      {"stream fails inside the cap", 3000, 1000, true, true},
      {"stream fails past the cap", 10000, 5000, true, true},
      {"stream ends as the walk meets it", 3000, 3000, false, true},
      {"no scan", 10000, 1000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = pattern(c.size);
    const Error end = c.fails ? boom : core::ErrEOF;
    core::testing::StepReader src(data, 700, end);
    KeptStart kept(src, kCap);
    auto [first, firstErr] = drain(kept, c.walkFirst, 300);
    EXPECT_EQ(first, data.substr(0, c.walkFirst));
    if (c.scan) {
      auto [scanned, scanErr] = drain(kept.fromStart(), SIZE_MAX, 512);
      EXPECT_EQ(scanned, data.substr(0, std::min(c.size, kCap)));
      if (c.size > kCap)
        EXPECT_TRUE(same(scanErr, ErrLookAheadFull)) << scanErr.message();
      else
        EXPECT_TRUE(same(scanErr, end)) << scanErr.message();
      kept.scanned();
    }
    auto [rest, restErr] = drain(kept, SIZE_MAX, 1000);
    EXPECT_EQ(first + rest, data);
    EXPECT_TRUE(same(restErr, end)) << restErr.message();
    // The end or failure stays.
    uint8_t b;
    EXPECT_TRUE(same(kept.read(std::span<uint8_t>(&b, 1)).err, end));
  }
}

// The last kept bytes come with the end that the scan met, so a reader that stops once it
// has the bytes it needs still learns of a failure behind them.
TEST(KeptStart, TheEndTheScanMetComesWithTheLastBytes) {
  const Error boom = core::sentinel("stream failed");
  core::testing::StepReader src(pattern(1500), 4096, boom);
  KeptStart kept(src, 4096);
  (void)drain(kept.fromStart(), SIZE_MAX, 4096);
  kept.scanned();
  std::vector<uint8_t> buf(1500);
  auto r = kept.read(buf);
  EXPECT_EQ(r.n, 1500);
  EXPECT_TRUE(same(r.err, boom)) << r.err.message();
}

}  // namespace
}  // namespace morwend::formats
