#include "formats/cpio.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testutil.h"
#include "formats/helpers.h"

namespace morwend::formats {
namespace {

using core::EntryType;
using core::Error;

struct Got {
  std::string Name;
  EntryType Type;
  int64_t Size;
  uint32_t Mode;
  std::string Link;
  std::string Data;
  bool HasOpen;
};

struct Listing {
  std::vector<Got> got;
  Error err;
};

Listing list(const std::string& bytes) {
  Listing l;
  core::BytesReader src{std::string_view(bytes)};
  l.err = readCpio(src, [&](const core::Entry& e) -> Error {
    Got g{e.Name, e.Type, e.Size, e.Mode, e.Link, {}, static_cast<bool>(e.Open)};
    if (e.Open) {
      auto r = e.Open();
      if (!r) return r.error();
      auto d = core::readAll(**r);
      if (!d) return d.error();
      g.Data.assign(d->begin(), d->end());
    }
    l.got.push_back(std::move(g));
    return {};
  });
  return l;
}

std::string pad(std::string s, size_t n) {
  while (s.size() % n) s += '\0';
  return s;
}

// A new ASCII member; size overrides the data's length in the header.
std::string newc(std::string_view name, uint32_t mode, std::string_view data, uint32_t ino = 1, uint32_t nlink = 1,
                 int64_t size = -1) {
  uint64_t sz = size < 0 ? data.size() : static_cast<uint64_t>(size);
  std::string h = fmt::format("070701{:08x}{:08x}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}",
                              ino, mode, 0, 0, nlink, 1700000000, sz, 0, 3, 0, 0, name.size() + 1, 0);
  return pad(pad(h + std::string(name) + '\0', 4) + std::string(data), 4);
}

std::string trailer() { return newc("TRAILER!!!", 0, ""); }

// An old binary member in the given byte order.
std::string bin(std::string_view name, uint16_t mode, std::string_view data, bool little) {
  std::vector<uint16_t> w = {070707,
                             1,
                             42,
                             mode,
                             0,
                             0,
                             1,
                             0,
                             0x6553,
                             0xF100,
                             static_cast<uint16_t>(name.size() + 1),
                             0,
                             static_cast<uint16_t>(data.size())};
  std::string h;
  for (uint16_t v : w) {
    char a = static_cast<char>(v & 0xFF), b = static_cast<char>(v >> 8);
    h += little ? std::string{a, b} : std::string{b, a};
  }
  return pad(pad(h + std::string(name) + '\0', 2) + std::string(data), 2);
}

// A portable ASCII member; fields padded with spaces where a writer did so.
std::string odc(std::string_view name, uint32_t mode, std::string_view data) {
  return fmt::format("070707{:06o}{:06o}{:6o}{:06o}{:06o}{:06o}{:06o}{:011o}{:06o}{:11o}", 1, 7, mode, 0, 0, 1, 0,
                     1700000000, name.size() + 1, data.size()) +
         std::string(name) + '\0' + std::string(data);
}

TEST(Cpio, ReadsEveryHeaderForm) {
  struct Case {
    const char* label;
    std::string bytes;
  };
  std::string crc = newc("a.txt", 0100644, "hello");
  crc[5] = '2';  // the checksum form; its check field is not verified
  std::vector<Case> cases = {
      {"newc", newc("d", 040755, "") + newc("a.txt", 0100644, "hello") + trailer()},
      {"crc", newc("d", 040755, "") + crc + trailer()},
      {"odc", odc("d", 040755, "") + odc("a.txt", 0100644, "hello") + odc("TRAILER!!!", 0, "")},
      {"bin little",
       bin("d", 040755, "", true) + bin("a.txt", 0100644, "hello", true) + bin("TRAILER!!!", 0, "", true)},
      {"bin big",
       bin("d", 040755, "", false) + bin("a.txt", 0100644, "hello", false) + bin("TRAILER!!!", 0, "", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto l = list(c.bytes + "garbage after the trailer");
    ASSERT_FALSE(l.err) << l.err.message();
    ASSERT_EQ(l.got.size(), 2u);
    EXPECT_EQ(l.got[0].Name, "d");
    EXPECT_EQ(l.got[0].Type, EntryType::Dir);
    EXPECT_EQ(l.got[0].Mode, core::mode::Dir | 0755);
    EXPECT_EQ(l.got[1].Name, "a.txt");
    EXPECT_EQ(l.got[1].Type, EntryType::File);
    EXPECT_EQ(l.got[1].Size, 5);
    EXPECT_EQ(l.got[1].Mode, 0644u);
    EXPECT_EQ(l.got[1].Data, "hello");
  }
}

TEST(Cpio, BinaryTimeWordsAreHighFirstInBothOrders) {
  for (bool little : {true, false}) {
    core::BytesReader src{std::string_view(bin("t", 0100644, "", little))};
    int64_t t = 0;
    Error err = readCpio(src, [&](const core::Entry& e) -> Error {
      t = e.ModTime.sec;
      return {};
    });
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(t, 0x6553F100);
  }
}

TEST(Cpio, PairsHardLinksWithTheirData) {
  // Data on the last link (as GNU cpio writes newc): the earlier empty links come
  // after it as links to its name; a later empty link comes at once; a link whose
  // data never comes is an empty file after the trailer, in arrival order.
  std::string bytes = newc("first", 0100644, "", 7, 3) + newc("second", 0100644, "", 7, 3) +
                      newc("data", 0100644, "shared", 7, 3) + newc("orphan2", 0100600, "", 9, 2) +
                      newc("later", 0100644, "", 7, 3) + newc("orphan1", 0100600, "", 8, 2) + trailer();
  auto l = list(bytes);
  ASSERT_FALSE(l.err) << l.err.message();
  std::vector<std::tuple<std::string, EntryType, std::string, std::string>> want = {
      {"data", EntryType::File, "", "shared"},     {"first", EntryType::Hardlink, "data", ""},
      {"second", EntryType::Hardlink, "data", ""}, {"later", EntryType::Hardlink, "data", ""},
      {"orphan2", EntryType::File, "", ""},        {"orphan1", EntryType::File, "", ""},
  };
  ASSERT_EQ(l.got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l.got[i].Name, std::get<0>(want[i]));
    EXPECT_EQ(l.got[i].Type, std::get<1>(want[i]));
    EXPECT_EQ(l.got[i].Link, std::get<2>(want[i]));
    EXPECT_EQ(l.got[i].Data, std::get<3>(want[i]));
  }
  EXPECT_FALSE(l.got[1].HasOpen);
  EXPECT_EQ(l.got[4].Mode, 0600u);
}

TEST(Cpio, EndsWithoutTrailerAndFailsOnCuts) {
  std::string whole = newc("a", 0100644, "abc") + newc("b", 0100644, "0123456789");
  auto l = list(whole);
  ASSERT_FALSE(l.err) << l.err.message();
  EXPECT_EQ(l.got.size(), 2u);

  // A cut inside a header, a name or data is an unexpected end, not a quiet stop.
  std::string first = newc("a", 0100644, "abc");
  for (size_t cut : {first.size() + 50, first.size() + 111, first.size() + 116}) {
    SCOPED_TRACE(cut);
    auto c = list(whole.substr(0, cut));
    EXPECT_TRUE(same(c.err, core::ErrUnexpectedEOF)) << c.err.message();
  }
  // Fewer than six bytes left: no further header.
  auto tail = list(whole + "0707");
  EXPECT_FALSE(tail.err) << tail.err.message();
}

TEST(Cpio, DamagedHeadersGiveClearErrors) {
  std::string good = newc("a", 0100644, "abc");
  std::string badHex = newc("b", 0100644, "x");
  badHex[20] = 'g';
  std::string badOct = odc("b", 0100644, "x");
  badOct[20] = '9';
  struct Case {
    std::string bytes, msg;
  } cases[] = {
      {good + "junk-junk", fmt::format("cpio: unrecognised header at offset {}", good.size())},
      {good + badHex, "cpio: bad header"},
      {badOct, "cpio: bad odc header"},
  };
  for (const auto& c : cases) {
    auto l = list(c.bytes);
    EXPECT_EQ(l.err.message(), c.msg);
  }
}

TEST(Cpio, HugeSizesAreNotAllocatedUpFront) {
  // A 4 GiB symbolic link and a 4 GiB name over a few bytes of input: the reader lists
  // the link without its target, by its size, and fails on the missing data and name
  // bytes instead of allocating what the header claims.
  auto l = list(newc("link", 0120777, "target", 1, 1, 0xFFFFFFFF));
  ASSERT_EQ(l.got.size(), 1u);
  EXPECT_EQ(l.got[0].Link, "");
  EXPECT_EQ(l.got[0].Size, int64_t{0xFFFFFFFF});
  EXPECT_TRUE(same(l.err, core::ErrUnexpectedEOF)) << l.err.message();
  std::string hugeName = newc("n", 0100644, "");
  hugeName.replace(94, 8, "FFFFFFFF");
  l = list(hugeName);
  EXPECT_TRUE(same(l.err, core::ErrUnexpectedEOF)) << l.err.message();
}

TEST(Cpio, LinkTargetsUpTo4096BytesAndNoLonger) {
  // A target of 4096 bytes is kept whole; a longer one lists without a target (never
  // cut to another), by its length, and the members after it read.
  std::string target(4096, 'x');
  auto l = list(newc("link", 0120777, target) + newc("next", 0100644, "n") + trailer());
  ASSERT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), 2u);
  EXPECT_EQ(l.got[0].Type, EntryType::Symlink);
  EXPECT_TRUE(l.got[0].Link == target);
  EXPECT_EQ(l.got[0].Size, 0);
  EXPECT_FALSE(l.got[0].HasOpen);
  EXPECT_EQ(l.got[1].Data, "n");

  for (const std::string& archive : {newc("long", 0120777, target + "y") + newc("next", 0100644, "n") + trailer(),
                                     odc("long", 0120777, target + "y") + odc("TRAILER!!!", 0, "")}) {
    l = list(archive);
    ASSERT_FALSE(l.err) << l.err.message();
    ASSERT_GE(l.got.size(), 1u);
    EXPECT_EQ(l.got[0].Type, EntryType::Symlink);
    EXPECT_EQ(l.got[0].Link, "");
    EXPECT_EQ(l.got[0].Size, 4097);
    EXPECT_FALSE(l.got[0].HasOpen);
    if (l.got.size() == 2) {
      EXPECT_EQ(l.got[1].Data, "n");
    }
  }
}

TEST(Cpio, SymlinkTargetComesFromData) {
  auto l = list(odc("ln", 0120777, "../x") + odc("TRAILER!!!", 0, ""));
  ASSERT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), 1u);
  EXPECT_EQ(l.got[0].Type, EntryType::Symlink);
  EXPECT_EQ(l.got[0].Link, "../x");
  EXPECT_EQ(l.got[0].Size, 0);
}

TEST(Cpio, WalkErrorIsReturnedUnchanged) {
  core::BytesReader src{std::string_view(newc("a", 0100644, "abc") + trailer())};
  Error err = readCpio(src, [](const core::Entry&) { return core::ErrStopWalk; });
  EXPECT_TRUE(same(err, core::ErrStopWalk));
}

core::SrcEntry item(std::string name, EntryType type, std::string data = {}, uint32_t mode = 0) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = type;
  e.Mode = mode;
  e.ModTime = core::Time::unix(1700000000);
  if (type == EntryType::File) {
    e.Size = static_cast<int64_t>(data.size());
    e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
  }
  if (type == EntryType::Symlink) e.Link = data;
  return e;
}

TEST(Cpio, WritesNewcThatReadsBack) {
  std::vector<core::SrcEntry> items = {item("d", EntryType::Dir), item("d/f", EntryType::File, "12345", 0600),
                                       item("d/l", EntryType::Symlink, "f")};
  core::VectorWriter out;
  Error err = writeCpio(out, items, {});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.data.size() % 512, 0u);
  std::string bytes(out.data.begin(), out.data.end());
  // Upper-case hex, ino = position, nlink 2 for a folder.
  EXPECT_EQ(bytes.substr(0, 54),
            "070701"
            "00000001"
            "000041ED"
            "00000000"
            "00000000"
            "00000002"
            "6553F100");
  auto l = list(bytes);
  ASSERT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), 3u);
  EXPECT_EQ(l.got[0].Mode, core::mode::Dir | 0755);
  EXPECT_EQ(l.got[1].Data, "12345");
  EXPECT_EQ(l.got[1].Mode, 0600u);
  EXPECT_EQ(l.got[2].Link, "f");
}

TEST(Cpio, WriterLimits) {
  core::VectorWriter empty;
  ASSERT_FALSE(writeCpio(empty, {}, {}));
  EXPECT_EQ(empty.data.size(), 512u);

  core::SrcEntry big = item("big", EntryType::File);
  big.Size = int64_t(5) << 30;
  core::VectorWriter out;
  std::vector<core::SrcEntry> items = {item("a", EntryType::File, "x"), big};
  Error err = writeCpio(out, items, {});
  EXPECT_EQ(err.message(), "big: cpio newc cannot store files over 4 GiB");

  core::SrcEntry shrunk = item("s", EntryType::File, "abc");
  shrunk.Size = 4;
  core::VectorWriter out2;
  err = writeCpio(out2, std::vector<core::SrcEntry>{shrunk}, {});
  EXPECT_EQ(err.message(), "s: file changed size while archiving");
}

}  // namespace
}  // namespace morwend::formats
