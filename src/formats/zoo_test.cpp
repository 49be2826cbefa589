#include "formats/zoo.h"

#include <gtest/gtest.h>

#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/legacy_testutil.h"
#include "formats/zoo_testlzw.h"

namespace morwend::formats {
namespace {

using core::Error;
using Bytes = std::vector<uint8_t>;
using testing::ZooMember;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

testing::Listing list(const Bytes& b) { return testing::listAll(b, readZoo); }

// Decodes a method-1 stream.
std::pair<std::string, std::string> lzw(const Bytes& packed) {
  core::BytesReader src(packed);
  auto r = newZooLZW(src);
  auto d = core::readAll(*r);
  if (!d) return {"", d.error().message()};
  return {std::string(d->begin(), d->end()), ""};
}

std::string sample(size_t n) {
  auto noise = core::testing::noise(n / 2, 3);
  std::string s;
  for (size_t i = 0; s.size() < n; i++)
    s += i % 3 ? "word" + std::to_string(i % 101) + " " : std::string(1, static_cast<char>(noise[i % noise.size()]));
  s.resize(n);
  return s;
}

TEST(ZooLZW, RoundTripsThroughTheTestEncoder) {
  // Empty, one byte, a run (codes equal to the next free one), text long enough to
  // fill the table, with and without a clear when it is full.
  for (const std::string& s : {std::string(), std::string("a"), std::string(5000, 'a'), sample(60000)}) {
    for (bool clear : {true, false}) {
      SCOPED_TRACE(s.size());
      auto packed = testing::zooLZWEncode(bytes(s), clear);
      auto [out, err] = lzw(packed);
      EXPECT_EQ(err, "");
      EXPECT_EQ(out, s);
    }
  }
}

TEST(ZooLZW, CorruptStreamsFail) {
  // Nine-bit codes low bit first: a first code of 300 (no string yet).
  Bytes first = {300 & 0xFF, 300 >> 8};
  EXPECT_EQ(lzw(first).second, "zoo: corrupt LZW data");
  // 'a' then code 400, far beyond the next free code 258.
  uint32_t two = 'a' | 400u << 9;
  EXPECT_EQ(lzw({static_cast<uint8_t>(two), static_cast<uint8_t>(two >> 8), static_cast<uint8_t>(two >> 16)}).second,
            "zoo: corrupt LZW data");
  // Data that stops before the end code.
  auto cut = testing::zooLZWEncode(bytes("abcabcabc"));
  cut.resize(cut.size() - 2);
  EXPECT_EQ(lzw(cut).second, "unexpected EOF");
}

TEST(ZooRead, ChainsNamesAndMethods) {
  std::string text = sample(3000);
  std::vector<ZooMember> ms = {
      {"top.txt", bytes("plain"), 0, bytes("plain")},
      {"gone.txt", bytes("x"), 0, bytes("x"), true},
      {"Dir/Sub/Text.TXT", bytes(text), 1, testing::zooLZWEncode(bytes(text))},
      {"odd.bin", bytes("zz"), 3, bytes("zz")},
  };
  auto l = list(testing::zooArchive(ms));
  ASSERT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), 3u);
  EXPECT_EQ(l.got[0].name, "top.txt");
  EXPECT_EQ(l.got[0].method, "Store");
  EXPECT_EQ(l.got[0].data, "plain");
  EXPECT_EQ(l.got[0].mode, 0644u);
  EXPECT_EQ(l.got[1].name, "Dir/Sub/Text.TXT");
  EXPECT_EQ(l.got[1].method, "LZW");
  EXPECT_EQ(l.got[1].err, "");
  EXPECT_EQ(l.got[1].data, text);
  EXPECT_EQ(l.got[2].method, "");
  EXPECT_EQ(l.got[2].err, "zoo: unsupported method 3");

  // A wrong CRC shows at the end of the data.
  ms = {{"a", bytes("abc"), 0, bytes("abd")}};
  EXPECT_EQ(list(testing::zooArchive(ms)).got[0].err, "CRC mismatch");
}

TEST(ZooRead, FolderNamesAreDecodedBeforeSeparatorsAreSplit) {
  // "ソフト\\sub" in Shift-JIS: the first character's second byte is 0x5C.
  std::string dir = "\x83\x5C\x83\x74\x83\x67\\sub";
  std::vector<ZooMember> ms = {{dir + "/file.txt", bytes("x"), 0, bytes("x")}};
  auto l = list(testing::zooArchive(ms));
  ASSERT_EQ(l.got.size(), 1u);
  EXPECT_EQ(l.got[0].name, "\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88/sub/file.txt");
}

TEST(ZooRead, BrokenChains) {
  std::vector<ZooMember> ms = {{"a", bytes("1"), 0, bytes("1")}, {"b", bytes("2"), 0, bytes("2")}};
  // The second entry points back at the first: both listed, then the loop is found.
  auto l = list(testing::zooArchive(ms, {{1, 42}}));
  EXPECT_EQ(l.got.size(), 2u);
  EXPECT_EQ(l.err.message(), "zoo: directory loop");
  // An entry that points at itself.
  l = list(testing::zooArchive(ms, {{0, 42}}));
  EXPECT_EQ(l.err.message(), "zoo: directory loop");
  // Past the end of the file, and at bytes that are no entry.
  auto a = testing::zooArchive(ms, {{0, 100000}});
  EXPECT_EQ(list(a).err.message(), "zoo: truncated directory entry");
  a = testing::zooArchive(ms, {{0, 30}});
  EXPECT_EQ(list(a).err.message(), "zoo: bad directory entry tag");
}

TEST(ZooWrite, EntriesReadBack) {
  std::vector<core::SrcEntry> items = {testing::fileItem("empty", ""),
                                       testing::fileItem("Some Dir/LongFileNameHere.Text", "content", -1, 0600),
                                       testing::dirItem("Some Dir")};
  for (int64_t level : {-1, 0}) {
    core::Options o;
    o.Level = level;
    core::VectorWriter w;
    ASSERT_FALSE(writeZoo(w, items, o));
    EXPECT_TRUE(zooMagic(w.data));
    auto l = list(w.data);
    ASSERT_FALSE(l.err) << l.err.message();
    ASSERT_EQ(l.got.size(), 2u);
    EXPECT_EQ(l.got[0].name, "empty");
    EXPECT_EQ(l.got[0].method, "Store");
    EXPECT_EQ(l.got[0].data, "");
    EXPECT_EQ(l.got[1].name, "Some Dir/LongFileNameHere.Text");
    EXPECT_EQ(l.got[1].data, "content");
    EXPECT_EQ(l.got[1].mode, 0600u);
    // The second entry's short name: lower case, 12 bytes.
    size_t second = w.data[42 + 6] | w.data[42 + 7] << 8 | w.data[42 + 8] << 16;  // the first entry's next
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&w.data[second + 38]), 12), "longfilename");
  }
}

// A name longer than an entry holds (250 bytes) leaves that file out with a warning that
// names it; the names that fit, up to 250 bytes exactly, are written around it.
TEST(ZooWrite, ANameTooLongIsLeftOutWithAWarning) {
  const std::string fits = std::string(200, 'd') + "/" + std::string(49, 'f');
  const std::string tooLong = std::string(200, 'd') + "/" + std::string(50, 'g');
  std::vector<core::SrcEntry> items = {testing::fileItem("before.txt", "one"), testing::fileItem(tooLong, "lost"),
                                       testing::fileItem(fits, "kept")};
  std::vector<std::string> warned;
  core::Options o;
  o.Warn = [&](const core::Error& e) { warned.push_back(e.message()); };
  core::VectorWriter w;
  ASSERT_FALSE(writeZoo(w, items, o));
  EXPECT_EQ(warned,
            std::vector<std::string>{"zoo: " + tooLong + " left out: Zoo archives hold names of at most 250 bytes"});
  auto l = list(w.data);
  ASSERT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), 2u);
  EXPECT_EQ(l.got[0].name, "before.txt");
  EXPECT_EQ(l.got[0].data, "one");
  EXPECT_EQ(l.got[1].name, fits);
  EXPECT_EQ(l.got[1].data, "kept");
}

}  // namespace
}  // namespace morwend::formats
