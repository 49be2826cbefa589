/*
 * Unit tests for the format helpers: the registry's fixed format order, magic matching, Unix mode
 * and MS-DOS time conversions, entry reading and size checks, and the end-of-data check wrapper.
 * They also cover the small readers and writers, scratch files, and stream members read in
 * sequence. The time tests switch the process time zone through ZoneScope for each zone string in
 * turn. src, failingOpener, ChunkReader and walkStream build the inputs that later tests share.
 */
#include "formats/helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "core/registry.h"
#include "core/testutil.h"
#include "formats/formats.h"
#include "formats/member.h"

namespace morwend::formats {
namespace {

using core::EntryType;
namespace mode = core::mode;

using core::testing::ZoneScope;

TEST(Frame, RegisterAllKeepsTheFixedOrder) {
  // The fixed order, written out here so that a change to registryOrder() shows too.
  const std::vector<std::string_view> fixed = {
      "ar",     "deb",       "arc",         "arj",  "cab", "cpio", "uu",       "xx",   "yenc",
      "binhex", "macbinary", "applesingle", "iso",  "lha", "shar", "squashfs", "cfb",  "rar",
      "rpm",    "7z",        "tar",         "warc", "xar", "zip",  "zoo",      "zpaq",
  };
  EXPECT_EQ(std::vector<std::string_view>(registryOrder().begin(), registryOrder().end()), fixed);
  // Registries are reset before and after, so the test starts empty and leaves no formats behind
  // for other tests.
  core::resetRegistriesForTest();
  registerAll();
  // The records in the order they were registered must be the fixed order cut down to
  // the formats that exist, each once.
  std::vector<std::string_view> got, want;
  for (const core::Format* f : core::registeredFormatsForTest()) got.push_back(f->ID);
  // want keeps the fixed order but only the IDs that were registered. A format registered out of
  // order or twice makes got differ from want.
  for (std::string_view id : fixed) {
    if (std::find(got.begin(), got.end(), id) != got.end()) want.push_back(id);
  }
  // With fewer than two formats any order would pass, so that case is a failure.
  ASSERT_GE(got.size(), 2u) << "nothing whose order could be checked";
  EXPECT_EQ(got, want);
  core::resetRegistriesForTest();
}

TEST(Helpers, MagicTests) {
  auto ar = prefix("!<arch>\n");
  EXPECT_TRUE(ar(core::bytesOf("!<arch>\nmore")));
  EXPECT_TRUE(ar(core::bytesOf("!<arch>\n")));
  EXPECT_FALSE(ar(core::bytesOf("!<arch>")));  // seven matching bytes are not enough
  EXPECT_FALSE(ar(core::bytesOf("!<arcH>\n")));
  // "ustar" at 257 needs 262 bytes: all zeros fail on content, and the 261-byte cut fails on
  // length.
  auto tar = at(257, "ustar");
  std::string d(262, '\0');
  EXPECT_FALSE(tar(core::bytesOf(d)));
  d.replace(257, 5, "ustar");
  EXPECT_TRUE(tar(core::bytesOf(d)));
  EXPECT_FALSE(tar(core::bytesOf(d).first(261)));
  // The length is given so the zero bytes stay part of the pattern.
  auto bin = prefix(std::string("\x00\x05\x16\x00", 4));
  EXPECT_TRUE(bin(core::bytesOf(std::string_view("\x00\x05\x16\x00\x01", 5))));
}

TEST(Helpers, UnixMode) {
  struct {
    uint32_t in;
    uint32_t mode;
    EntryType type;
  } cases[] = {
      {0100644, 0644, EntryType::File},
      {0644, 0644, EntryType::File},
      {0104755, 0755 | mode::Setuid, EntryType::File},
      {0102755, 0755 | mode::Setgid, EntryType::File},
      {0041777, 0777 | mode::Dir, EntryType::Dir},  // sticky dropped
      {0120777, 0777 | mode::Symlink, EntryType::Symlink},
      {0020644, 0644 | mode::Irregular, EntryType::File},  // character device
      {0010600, 0600 | mode::Irregular, EntryType::File},  // pipe
      {0140755, 0755 | mode::Irregular, EntryType::File},  // socket
  };
  // The table reaches every type branch of unixMode; the input is printed in octal when a case
  // fails.
  for (const auto& c : cases) {
    UnixMode u = unixMode(c.in);
    EXPECT_EQ(u.Mode, c.mode) << std::oct << c.in;
    EXPECT_EQ(u.Type, c.type) << std::oct << c.in;
  }
}

TEST(Helpers, ToUnixMode) {
  struct {
    EntryType type;
    uint32_t mode;
    uint32_t want;
  } cases[] = {
      {EntryType::Dir, 0, 040755},      {EntryType::Dir, 0700 | mode::Dir, 040700},
      {EntryType::Symlink, 0, 0120777}, {EntryType::Hardlink, 0600, 0100600},
      {EntryType::File, 0, 0100644},    {EntryType::File, 0755 | mode::Setuid | mode::Sticky, 0100755},
  };
  // The cases show Hardlink written as a regular file and the Setuid and Sticky flags dropped,
  // since only the 0777 bits are used.
  for (const auto& c : cases) {
    core::SrcEntry e;
    e.Type = c.type;
    e.Mode = c.mode;
    EXPECT_EQ(toUnixMode(e), c.want) << std::oct << c.mode;
  }
}

TEST(Helpers, DosTimeInTwoZones) {
  struct {
    uint16_t date, time;
    const char* utc;  // as read with TZ=UTC
    const char* cet;  // as read in Central Europe
  } cases[] = {
      {0x0021, 0x0000, "1980-01-01T00:00:00Z", "1980-01-01T00:00:00+01:00"},
      {0x585D, 0x6DAF, "2024-02-29T13:45:30Z", "2024-02-29T13:45:30+01:00"},
      {0x58E1, 0x6000, "2024-07-01T12:00:00Z", "2024-07-01T12:00:00+02:00"},  // summer time
      {0x5800, 0x0000, "2023-11-30T00:00:00Z", "2023-11-30T00:00:00+01:00"},  // month 0, day 0
      {0x5821, 0xBF7E, "2024-01-02T00:00:00Z", "2024-01-02T00:00:00+01:00"},  // 23:59:60
  };
  // Every case is read in UTC and in Central European time, whose POSIX rule switches to summer
  // time on the last Sundays of March and October.
  for (const char* tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    ZoneScope zone(tz);
    bool utc = tz[0] == 'U';
    // Date 0 is the zero time whatever the time word holds.
    EXPECT_TRUE(dosTime(0, 0x1234).isZero());
    // The same wall-clock reading appears in both zones, with only the offset changing. 0x5800
    // (month 0, day 0) rolls back to 2023-11-30, and 0xBF7E (23:59:60) rolls over into the next
    // day.
    for (const auto& c : cases) {
      core::Time t = dosTime(c.date, c.time);
      EXPECT_EQ(t.rfc3339(), utc ? c.utc : c.cet) << std::hex << c.date << " " << c.time;
    }
    // The same words mean different instants in different zones.
    if (!utc) {
      // 13:45:30 at +01:00 is 12:45:30 UTC.
      EXPECT_EQ(dosTime(0x585D, 0x6DAF).sec, core::Time::parse("2024-02-29T12:45:30Z")->sec);
    }
  }
}

TEST(Helpers, ToDosTimeInTwoZones) {
  for (const char* tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    ZoneScope zone(tz);
    // 3600 is the winter offset, which matches the winter dates in the table; the June 1979 case
    // is below the clamp in either offset.
    int32_t off = tz[0] == 'U' ? 0 : 3600;
    // Local wall-clock times, whatever the zone.
    auto local = [&](int y, int mo, int d, int h, int mi, int s) {
      return core::Time::fromCivil({y, mo, d, h, mi, s, 0}, off);
    };
    struct {
      core::Time t;
      uint16_t date, time;
    } cases[] = {
        {local(1979, 6, 1, 12, 0, 0), 0x0021, 0x0000},     {local(1980, 1, 1, 0, 0, 0), 0x0021, 0x0000},
        {local(2024, 2, 29, 13, 45, 31), 0x585D, 0x6DAF},  // odd second rounded down
        {local(2107, 12, 31, 23, 59, 59), 0xFF9F, 0xBF7D}, {local(2108, 1, 1, 1, 0, 0), 0xFF9F, 0xBF7D},
        {local(2999, 6, 1, 0, 0, 0), 0xFF9F, 0xBF7D},
    };
    for (const auto& c : cases) {
      DosTime d = toDosTime(c.t);
      EXPECT_EQ(d.Date, c.date) << tz << " " << c.t.rfc3339();
      EXPECT_EQ(d.Time, c.time) << tz << " " << c.t.rfc3339();
    }
    // Reading the words back gives the same instant, to the even second.
    core::Time t = local(2019, 8, 1, 10, 30, 44);
    DosTime d = toDosTime(t);
    EXPECT_EQ(dosTime(d.Date, d.Time), t);
  }
}

TEST(Helpers, Cstr) {
  const uint8_t withZero[] = {0x61, 0x62, 0x00, 0x63};
  const uint8_t noZero[] = {0x61, 0x62, 0x63};
  // The zero byte ends the text, later bytes are ignored, and no zero means the whole span.
  EXPECT_EQ(cstr(withZero), "ab");
  EXPECT_EQ(cstr(noZero), "abc");
  EXPECT_EQ(cstr({}), "");
}

core::SrcEntry src(std::string name, EntryType type, int64_t size, core::OpenFunc open, std::string link = {}) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = type;
  e.Size = size;
  e.Open = std::move(open);
  e.Link = std::move(link);
  return e;
}

// Every call fails with "no", which writeSized reports as "g: no".
core::OpenFunc failingOpener() {
  return []() -> core::Result<std::unique_ptr<core::ReadCloser>> { return core::fail(core::newError("no")); };
}

TEST(Helpers, OpenersGiveFreshReaders) {
  auto open = bytesOpener({'a', 'b', 'c'});
  // Two rounds show each call starts again from the first byte.
  for (int i = 0; i < 2; i++) {
    auto r = open();
    ASSERT_TRUE(r);
    EXPECT_EQ(*core::readAll(**r), core::testing::bytes("abc"));
  }
  auto src = std::make_shared<core::BytesReader>(std::string_view("0123456789"));
  auto sec = sectionOpener(src, 3, 4);
  // Offset 3 and length 4 of "0123456789" is "3456", on every call.
  for (int i = 0; i < 2; i++) EXPECT_EQ(*core::readAll(**sec()), core::testing::bytes("3456"));
}

TEST(Helpers, LinkFromContent) {
  // A target longer than a link holds gives none, never a cut one; 4096 bytes is whole.
  auto big = core::testing::noise(5000);
  EXPECT_EQ(linkFromContent(bytesOpener(big)), "");
  big.resize(4097);
  EXPECT_EQ(linkFromContent(bytesOpener(big)), "");
  big.resize(4096);
  EXPECT_EQ(linkFromContent(bytesOpener(big)), std::string(big.begin(), big.end()));
  // A short target comes back whole; a failing opener or an empty one gives none.
  EXPECT_EQ(linkFromContent(bytesOpener(core::testing::bytes("../target"))), "../target");
  EXPECT_EQ(linkFromContent(failingOpener()), "");
  EXPECT_EQ(linkFromContent({}), "");
}

TEST(Helpers, ReadAllEntryAndOpenSrc) {
  // A folder without Open reads as empty through both helpers.
  core::SrcEntry dir = src("d/", EntryType::Dir, 0, {});
  auto d = readAllEntry(dir);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  EXPECT_TRUE(core::readAll(**openSrc(dir))->empty());

  core::SrcEntry link = src("l", EntryType::Symlink, 0, {}, "t/x");
  EXPECT_EQ(*readAllEntry(link), core::testing::bytes("t/x"));
  EXPECT_EQ(*core::readAll(**openSrc(link)), core::testing::bytes("t/x"));

  core::SrcEntry file = src("f", EntryType::File, 3, bytesOpener(core::testing::bytes("xyz")));
  EXPECT_EQ(*readAllEntry(file), core::testing::bytes("xyz"));
  EXPECT_EQ(*core::readAll(**openSrc(file)), core::testing::bytes("xyz"));

  // An Open failure is passed on by both helpers.
  core::SrcEntry bad = src("b", EntryType::File, 0, failingOpener());
  EXPECT_FALSE(readAllEntry(bad));
  EXPECT_FALSE(openSrc(bad));
}

TEST(Helpers, WriteSizedChecksTheDeclaredSize) {
  struct {
    int64_t size;
    std::string data;
    bool ok;
  } cases[] = {{3, "abc", true}, {0, "", true}, {2, "abc", false}, {4, "abc", false}};
  for (const auto& c : cases) {
    core::SrcEntry e = src("dir/f.txt", EntryType::File, c.size, bytesOpener(core::testing::bytes(c.data)));
    core::VectorWriter w;
    core::Error err = writeSized(w, e);
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(w.data, core::testing::bytes(c.data));
    } else {
      EXPECT_EQ(err.message(), "dir/f.txt: file changed size while archiving") << c.size;
      EXPECT_LE(static_cast<int64_t>(w.data.size()), c.size);  // never more than declared
    }
  }
  core::SrcEntry bad = src("g", EntryType::File, 1, failingOpener());
  core::VectorWriter w;
  // The open error is wrapped with the item's name.
  EXPECT_EQ(writeSized(w, bad).message(), "g: no");
}

// Feeds data and then reports end of data together with the last bytes.
class ChunkReader final : public core::Reader {
 public:
  explicit ChunkReader(std::string s) : s_(std::move(s)) {}
  core::IoResult read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    // The last bytes come back together with ErrEOF, the case that callers reading to the end must
    // handle; an empty string gives ErrEOF on the first read.
    return {static_cast<int64_t>(n), pos_ == s_.size() ? core::ErrEOF : core::Error()};
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST(Helpers, VerifyCloseReportsTheCheckAtTheEnd) {
  int checks = 0;
  auto bad = [&] {
    checks++;
    return errCRCMismatch;
  };
  {
    auto r = verifyClose(std::make_unique<ChunkReader>("hello"), bad);
    uint8_t buf[3];
    auto a = r->read(buf);  // ends before the end of data: no check yet
    EXPECT_EQ(a.n, 3);
    EXPECT_FALSE(a.err);
    EXPECT_EQ(checks, 0);
    auto b = r->read(buf);
    EXPECT_EQ(b.n, 2);  // the last bytes come with the check's error
    EXPECT_TRUE(same(b.err, errCRCMismatch));
    EXPECT_EQ(b.err.message(), "CRC mismatch");
    // A third read returns the stored error without running the check again, so checks stays 1.
    EXPECT_TRUE(same(r->read(buf).err, errCRCMismatch));
    EXPECT_EQ(checks, 1);
  }
  {
    auto r = verifyClose(std::make_unique<ChunkReader>("hello"), [] { return core::Error(); });
    // A passing check lets readAll end cleanly with all 5 bytes.
    auto all = core::readAll(*r);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 5u);
  }
  {
    bool closed = false;
    // With no check and an empty source, close returns the inner closer's own error.
    auto r = verifyClose(std::make_unique<ChunkReader>(""), {}, std::make_unique<core::FuncCloser>([&] {
                           closed = true;
                           return core::newError("inner");
                         }));
    EXPECT_EQ(r->close().message(), "inner");
    EXPECT_TRUE(closed);
  }
}

TEST(Helpers, SmallReadersAndWriters) {
  core::Error boom = core::newError("boom");
  auto r = errReader(boom);
  uint8_t b[4];
  auto res = r->read(b);
  EXPECT_EQ(res.n, 0);
  EXPECT_TRUE(same(res.err, boom));

  core::VectorWriter v;
  auto w = nopWriteCloser(v);
  // Writes reach v, and close does nothing to it.
  ASSERT_FALSE(core::writeAll(*w, "abc"));
  EXPECT_FALSE(w->close());
  EXPECT_EQ(v.data, core::testing::bytes("abc"));

  countingWriter cw(&v);
  ASSERT_FALSE(core::writeAll(cw, "de"));
  EXPECT_EQ(cw.count, 2);
  EXPECT_EQ(errWrongPassword.message(), "wrong password");
}

TEST(Helpers, TempFileIsRemovedByItsCleanup) {
  core::testing::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  auto t = tempFile();
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(t);
  std::string path = t->File->path();
  EXPECT_EQ(path.rfind(dir.path() + "/morwend-", 0), 0u) << path;
  EXPECT_TRUE(path.ends_with(".tmp"));
  ASSERT_FALSE(core::writeAll(*t->File, "scratch"));
  EXPECT_TRUE(core::pathExists(path));
  // The clean-up closes and deletes the file at once.
  t->Cleanup();
  EXPECT_FALSE(core::pathExists(path));
}

// A streaming reader walks members laid out as their data one after another.
core::Error walkStream(core::Reader& archive, const std::vector<int64_t>& sizes, const core::WalkFunc& fn) {
  // Each member reads its size bytes from the shared archive reader. A callback error returns
  // before finish, and finish lets the next member begin at its own data.
  for (int64_t size : sizes) {
    StreamMember m(archive, size);
    core::Entry e;
    e.Name = "m";
    e.Size = size;
    e.Open = m.opener();
    if (core::Error err = fn(e)) return err;
    if (core::Error err = m.finish()) return err;
  }
  return {};
}

TEST(Helpers, StreamMembersSkipWhatWasLeftUnread) {
  // Three members of 3, 4 and 2 bytes laid end to end.
  core::BytesReader archive(std::string_view("aaaBBBBcc"));
  std::vector<std::string> got;
  std::vector<core::OpenFunc> kept;
  int n = 0;
  core::Error err = walkStream(archive, {3, 4, 2}, [&](const core::Entry& e) -> core::Error {
    kept.push_back(e.Open);
    // The second member gives 2 of its 4 bytes; the third must still read "cc".
    if (n++ == 1) {  // the second member is read only in part
      auto r = e.Open();
      uint8_t b[2];
      EXPECT_EQ(r.value()->read(b).n, 2);
      got.push_back("partial");
      EXPECT_FALSE(e.Open()) << "a consumed stream member cannot start over";
      return {};
    }
    auto r = e.Open();
    auto all = core::readAll(**r);
    got.emplace_back(all->begin(), all->end());
    return {};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(got, (std::vector<std::string>{"aaa", "partial", "cc"}));
  // After its walk step an opener no longer reaches the stream.
  EXPECT_FALSE(kept[0]());
}

TEST(Helpers, StreamMemberReportsTruncationAndStopsOnCallbackError) {
  core::BytesReader shortArchive(std::string_view("abc"));
  // Reading 5 bytes from a 3-byte archive fails inside the callback, and that error ends the walk.
  core::Error err = walkStream(shortArchive, {5}, [](const core::Entry& e) {
    auto all = core::readAll(**e.Open());
    return all ? core::Error() : all.error();
  });
  EXPECT_TRUE(same(err, core::ErrUnexpectedEOF)) << err.message();

  core::BytesReader skipped(std::string_view("abc"));
  // Leaving the member unread still reports the truncation, this time from finish.
  EXPECT_TRUE(same(walkStream(skipped, {5}, [](const core::Entry&) { return core::Error(); }), core::ErrUnexpectedEOF));

  core::BytesReader archive(std::string_view("aabb"));
  int calls = 0;
  // ErrStopWalk from the first callback ends the walk before the second member, so calls stays 1.
  err = walkStream(archive, {2, 2}, [&](const core::Entry&) {
    calls++;
    return core::ErrStopWalk;
  });
  EXPECT_TRUE(same(err, core::ErrStopWalk));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace morwend::formats
