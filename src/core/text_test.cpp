/*
 * Table tests for quote and humanBytes, plus checks of Time formatting and parsing and of Cursor's
 * integer and varint reads. Each table pairs an input with the exact expected string. The input is
 * streamed into the failure message so a failing case names itself.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include "core/cursor.h"
#include "core/time.h"

namespace morwend::core {
namespace {

TEST(Text, Quote) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a lone surrogate is not valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, HumanBytes) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},
               {int64_t(5) << 30, "5.0 GiB"},
               // The unit comes from whole-number division, before any rounding.
               {1'048'575, "1024.0 KiB"},
               {(int64_t(1) << 60) - 1, "1024.0 PiB"},
               {int64_t(1) << 60, "1.0 EiB"},
               {INT64_MAX, "8.0 EiB"}};
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(Time, Rfc3339) {
  EXPECT_EQ(Time().rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::unix(0).rfc3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time::unix(1700000000, 120000000).rfc3339(), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(Time::unix(1700000000, 1, 3600).rfc3339(), "2023-11-14T23:13:20.000000001+01:00");
  // -1 s plus an offset of -19,800 s is -19,801 s. civil floors that to day -1 with 66,599 s left,
  // which is 18:29:59.
  EXPECT_EQ(Time::unix(-1, 0, -5 * 3600 - 1800).rfc3339(), "1969-12-31T18:29:59-05:30");
  // Far outside the range of system clocks.
  EXPECT_EQ(Time::unix(-62135596800).rfc3339(), "0001-01-01T00:00:00Z");
  // Years past 9999 are printed without padding, here as five digits.
  EXPECT_EQ(Time::unix(253402300800).rfc3339(), "10000-01-01T00:00:00Z");
  // Negative nanoseconds borrow a second, so unix stores sec 4 and nsec 999,999,999.
  EXPECT_EQ(Time::unix(5, -1).rfc3339(), "1970-01-01T00:00:04.999999999Z");
}

TEST(Time, ParseRoundTrips) {
  for (const char* s : {"2023-11-14T22:13:20.12Z", "1969-12-31T18:29:59-05:30", "2000-02-29T00:00:00+14:00"}) {
    auto t = Time::parse(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(t->rfc3339(), s);
  }
  // These are rejected in turn for being empty, being a date with no time, having month 13, having
  // no zone, and having a character after the zone.
  for (const char* s : {"", "2023-11-14", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20Zx"})
    EXPECT_FALSE(Time::parse(s)) << s;
  EXPECT_LT(Time(), Time::unix(-100));
  // The two are expected to compare equal, even though the parsed one carries an offset of +3600 s
  // and the other 0.
  EXPECT_EQ(Time::parse("2023-11-14T23:13:20+01:00"), Time::unix(1700000000));
}

TEST(Cursor, ReadsIntegersAndThrowsOnOverrun) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xAC, 0x02, 0x03};
  Cursor c(data);
  EXPECT_EQ(c.u16le(), 0x0201);
  EXPECT_EQ(c.u16be(), 0x0304);
  EXPECT_EQ(c.u8(), 5);
  // Bytes 0xAC 0x02 give 0x2C + 2 * 128 = 300, with each byte's low seven bits coming first.
  EXPECT_EQ(c.uvarint(), 300u);
  EXPECT_EQ(c.svarint(), -2);
  EXPECT_TRUE(c.empty());
  EXPECT_THROW(c.u8(), Fault);
  Cursor d(data);
  EXPECT_THROW(d.bytes(9), Fault);
  EXPECT_THROW(d.skip(UINT64_MAX), Fault);
  // Neither failed call moves the cursor, so d is still at the start.
  EXPECT_EQ(d.pos(), 0u);
}

TEST(Cursor, VarintLimits) {
  std::vector<uint8_t> buf;
  for (uint64_t v : {uint64_t(0), uint64_t(127), uint64_t(128), UINT64_MAX}) {
    buf.clear();
    putUvarint(buf, v);
    Cursor c(buf);
    EXPECT_EQ(c.uvarint(), v);
  }
  for (int64_t v : {int64_t(0), int64_t(-1), INT64_MIN, INT64_MAX}) {
    buf.clear();
    putSvarint(buf, v);
    Cursor c(buf);
    EXPECT_EQ(c.svarint(), v);
  }
  // Eleven bytes with the continuation bit set are more than a 64-bit value can need.
  std::vector<uint8_t> tooLong(11, 0x80);
  Cursor c(tooLong);
  EXPECT_THROW(c.uvarint(), Fault);
  std::vector<uint8_t> overflow(9, 0xFF);
  // Nine 0xFF bytes fill 63 bits, and a tenth byte of 0x02 would set bit 64, which does not fit.
  overflow.push_back(0x02);
  Cursor o(overflow);
  EXPECT_THROW(o.uvarint(), Fault);
}

}  // namespace
}  // namespace morwend::core
