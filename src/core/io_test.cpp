/*
 * Tests the io helpers against small in-memory sources and a stepped reader.
 */
#include "core/io.h"

#include <gtest/gtest.h>

#include "core/cancel.h"
#include "core/errors.h"
#include "core/model.h"
#include "core/testutil.h"

namespace morwend::core {
namespace {

std::string str(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(Io, ReadFullDistinguishesEndFromShortRead) {
  testing::StepReader r("abcdefg", 2);
  uint8_t buf[4];
  // 4 bytes of 7 fill the buffer over several reads.
  IoResult a = readFull(r, buf);
  EXPECT_EQ(a.n, 4);
  EXPECT_FALSE(a.err);
  // The remaining 3 come with ErrUnexpectedEOF, and the next call, with nothing left, gives
  // ErrEOF.
  IoResult b = readFull(r, buf);
  EXPECT_EQ(b.n, 3);
  EXPECT_TRUE(same(b.err, ErrUnexpectedEOF));
  IoResult c = readFull(r, buf);
  EXPECT_EQ(c.n, 0);
  EXPECT_TRUE(same(c.err, ErrEOF));
}

TEST(Io, BufferedReaderPeeksAcrossShortReads) {
  testing::StepReader src("0123456789", 3);
  BufferedReader br(src, 16);
  // A peek of 8 into a 16-byte buffer fills across short reads without consuming them.
  auto p = br.peek(8);
  EXPECT_EQ(str(p.data), "01234567");
  EXPECT_FALSE(p.err);
  EXPECT_EQ(br.discard(2).n, 2);
  auto all = readAll(br);
  ASSERT_TRUE(all);
  EXPECT_EQ(str(*all), "23456789");
  // After the data is gone, a peek gives no bytes and the stored ErrEOF.
  auto end = br.peek(4);
  EXPECT_TRUE(end.data.empty());
  EXPECT_TRUE(same(end.err, ErrEOF));
}

TEST(Io, SectionAndLimit) {
  auto src = std::make_shared<BytesReader>(std::string_view("hello, world"));
  SectionReader s(src, 7, 5);
  uint8_t buf[8];
  IoResult r = s.readAt(buf, 3);
  EXPECT_EQ(r.n, 2);
  EXPECT_TRUE(same(r.err, ErrEOF));
  EXPECT_EQ(str(std::span(buf, 2)), "ld");
  // readAt did not move the section's position, so readAll starts again at its first byte.
  auto all = readAll(s);
  EXPECT_EQ(str(*all), "world");

  BytesReader b(std::string_view("abcdef"));
  LimitReader lim(b, 4);
  EXPECT_EQ(str(*readAll(lim)), "abcd");
  BytesReader big(std::string_view("abcdef"));
  // 6 bytes against a limit of 5 fail.
  EXPECT_FALSE(readAll(big, 5));
}

TEST(Io, ProgressReaderStopsOnCancelBeforeReading) {
  BytesReader b(std::string_view("abcdef"));
  std::stop_source stop;
  int64_t seen = 0;
  ProgressReader p(
      b, [&](int64_t n) { seen += n; }, stop.get_token());
  uint8_t buf[4];
  EXPECT_EQ(p.read(buf).n, 4);
  EXPECT_EQ(seen, 4);
  stop.request_stop();
  // After the stop, the read is refused and the callback is not called again.
  IoResult r = p.read(buf);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(same(r.err, ErrCancelled));
  EXPECT_EQ(seen, 4);
}

TEST(Io, CancelledSignal) {
  // A default token can never be stopped.
  EXPECT_FALSE(Cancelled(std::stop_token()));
  std::stop_source s;
  EXPECT_FALSE(Cancelled(s.get_token()));
  s.request_stop();
  EXPECT_TRUE(same(Cancelled(s.get_token()), ErrCancelled));
  EXPECT_TRUE(same(Cancelled(s.get_token()), ErrCancelled));
}

TEST(Io, InputStreamIsFreshEachTimeWithoutPrivateStream) {
  Input in;
  in.ReaderAt = std::make_shared<BytesReader>(std::string_view("data"));
  in.Size = 4;
  auto a = in.Stream();
  uint8_t buf[2];
  EXPECT_EQ(a->read(buf).n, 2);
  // Each Stream of an Input with a ReaderAt starts at byte 0, whatever an earlier stream read.
  auto b = in.Stream();
  EXPECT_EQ(str(*readAll(*b)), "data");

  auto s = std::make_shared<BytesReader>(std::string_view("xyz"));
  Input si = StreamInput(s, "inner.tar", Options{});
  EXPECT_EQ(si.Size, -1);
  // StreamInput hands back the same stream object, with an unknown size of -1.
  EXPECT_EQ(si.Stream().get(), s.get());
  EXPECT_EQ(si.Name, "inner.tar");
}

}  // namespace
}  // namespace morwend::core
