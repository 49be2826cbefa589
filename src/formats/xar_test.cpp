/*
 * Tests the XAR reader and writer on archives built by hand. zlib packs a TOC string, xarOf puts
 * the 28-byte header before it and the heap after it, and readAll walks the result into collected
 * members for comparison. Case tables cover names, encodings, checksums and data ranges. Other
 * tests cover the tree, hard links, malformed and oversized TOCs, deep nesting and a walk that
 * stops early. The writer test inflates the TOC it wrote to check its XML, then reads the archive
 * back through the same reader.
 */
#include "formats/xar.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codecs/codecs.h"
#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

using core::Error;
using Got = testing::Member;

// Packs text with the codec library's zlib writer and closes it before returning out.data. EXPECT
// is used instead of ASSERT because gtest's ASSERT macros only compile in functions returning
// void.
std::vector<uint8_t> zlib(std::string_view text) {
  core::VectorWriter out;
  auto z = codecs::newZlibWriter(out, {});
  EXPECT_TRUE(z.has_value());
  EXPECT_FALSE(core::writeAll(**z, text));
  EXPECT_FALSE((*z)->close());
  return out.data;
}

// Appends the low n bytes of v, most significant first: putBE(s, 28, 2) adds 0x00 then 0x1C.
void putBE(std::string& s, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
}

// A XAR file around a hand-made TOC: the header, the TOC as zlib, then the heap.
std::string xarOf(std::string_view toc, std::string_view heap, int64_t packedLen = -1) {
  auto z = zlib(toc);
  std::string s = "xar!";
  // The header is magic, header size 28 (4+2+2+8+8+4 bytes), format version 1, the packed and
  // inflated TOC lengths, and then the checksum algorithm field.
  putBE(s, 28, 2);
  putBE(s, 1, 2);
  // A packedLen of zero or more writes a length that need not match the zlib bytes that follow, so
  // a test can make the header lie.
  putBE(s, packedLen >= 0 ? uint64_t(packedLen) : z.size(), 8);
  putBE(s, toc.size(), 8);
  putBE(s, 1, 4);
  s.append(z.begin(), z.end());
  s += heap;
  return s;
}

using testing::memInput;

// Wraps file elements in the XML declaration and the xar and toc elements that every hand-made TOC
// here shares.
std::string tocWith(std::string_view files) {
  return std::string("<?xml version=\"1.0\"?><xar><toc>") + std::string(files) + "</toc></xar>";
}

// One "file" element with data at offset 0 of the heap.
std::string fileWithData(std::string_view name, int64_t len, std::string_view extra) {
  // Length and size both get len, so the member's bytes are the first len bytes of the heap,
  // stored as they are unless extra adds an encoding element.
  return fmt::format(
      "<file id=\"1\"><name>{}</name><type>file</type><mode>0640</mode>"
      "<mtime>2024-03-01T10:20:30Z</mtime><data><length>{}</length><offset>0</offset><size>{}</size>"
      "{}</data></file>",
      name, len, len, extra);
}

// Runs readXar over the bytes in memory, collecting each member's fields and data and the error
// the read ended with.
testing::ReadResult readAll(std::string_view archive) { return testing::readMembers(readXar, memInput(archive)); }

TEST(Xar, HandMadeTocs) {
  // A name whose Base64 decodes to CP437-ish legacy bytes goes through decodeName; text
  // that is not Base64 stays as written; a hard link is a file with its own data.
  std::string sha1Of5 = "c6fd89d6a0b5ea00a1f7a4a2e0aa9bfa10b5b13d";  // not the real one
  // In each case, wantErr empty means the read must succeed with exactly one File member named
  // wantName holding wantData. In the first case, replace(18, 0, ...) inserts the enctype
  // attribute just after "<name", because the 13-character file tag plus "<name" come to 18
  // characters.
  struct Case {
    std::string name, toc, heap;
    std::string wantName, wantData;
    std::string wantErr;  // in the walk's error (reading the data)
  } cases[] = {
      {"base64 name", tocWith(fileWithData("aGVsbG8udHh0", 5, "").replace(18, 0, " enctype=\"base64\"")), "hello",
       "hello.txt", "hello", ""},
      {"base64 name with spaces around",
       tocWith("<file id=\"1\"><name enctype=\"base64\">\n aGVsbG8udHh0\n</name>"
               "<type>file</type></file>"),
       "", "hello.txt", "", ""},
      {"undecodable base64 kept as text",
       tocWith("<file id=\"1\"><name enctype=\"base64\">not*base64</name><type>file</type></file>"), "", "not*base64",
       "", ""},
      {"hardlink with data",
       tocWith(fileWithData("h", 5, "").replace(fileWithData("h", 5, "").find("file</type>"), 4, "hardlink")), "hello",
       "h", "hello", ""},
      {"no encoding element is stored", tocWith(fileWithData("s", 5, "")), "hello", "s", "hello", ""},
      {"octet-stream is stored", tocWith(fileWithData("s", 5, "<encoding style=\"application/octet-stream\"/>")),
       "hello", "s", "hello", ""},
      {"unknown encoding", tocWith(fileWithData("u", 5, "<encoding style=\"application/x-rar\"/>")), "hello", "u", "",
       "xar: unsupported encoding application/x-rar"},
      {"unknown checksum style unchecked",
       tocWith(fileWithData("c", 5, "<extracted-checksum style=\"crc32\">0</extracted-checksum>")), "hello", "c",
       "hello", ""},
      {"sha1 checked",
       tocWith(fileWithData("c", 5, "<extracted-checksum style=\"SHA1\"> " + sha1Of5 + "</extracted-checksum>")),
       "hello", "c", "", "xar: checksum mismatch"},
      {"md5 checked, case ignored",
       tocWith(fileWithData("m", 5,
                            "<extracted-checksum style=\"md5\">5D41402ABC4B2A76B9719D911017C592"
                            "</extracted-checksum>")),
       "hello", "m", "hello", ""},
      {"negative offset",
       tocWith("<file><name>n</name><type>file</type><data><length>5</length><offset>-3</offset><size>5</size>"
               "</data></file>"),
       "hello", "n", "", "xar: member data out of range"},
      {"length past the end",
       tocWith("<file><name>n</name><type>file</type><data><length>6</length><offset>0</offset><size>6</size>"
               "</data></file>"),
       "hello", "n", "", "xar: member data out of range"},
      {"offset near the top of int64",
       tocWith("<file><name>n</name><type>file</type><data><length>5</length>"
               "<offset>9223372036854775800</offset><size>5</size></data></file>"),
       "hello", "n", "", "xar: member data out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readAll(xarOf(c.toc, c.heap));
    // Cases with wantErr compare only the message; any members collected before the error are not
    // checked.
    if (!c.wantErr.empty()) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message(), c.wantErr);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].Name, c.wantName);
    EXPECT_EQ(r.got[0].Data, c.wantData);
    // Every successful case, the hard link with its own data included, must come out as a plain
    // File.
    EXPECT_EQ(r.got[0].Type, core::EntryType::File);
  }
}

TEST(Xar, LegacyBase64NameIsDecoded) {
  // "caf\xe9.txt" in Latin-1.
  auto r = readAll(xarOf(tocWith("<file><name enctype=\"base64\">Y2Fm6S50eHQ=</name><type>file</type></file>"), ""));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.got.size(), 1u);
  // The single Latin-1 byte 0xE9 comes back as the two UTF-8 bytes C3 A9, which shows the decoded
  // name passed through decodeName and not through unchanged.
  EXPECT_EQ(r.got[0].Name, "caf\xc3\xa9.txt");
}

TEST(Xar, TreeModesTimesAndLinks) {
  // Nesting gives the path, so e inside d is d/e. Modes are octal text with type bits: 040755
  // gives Dir|0755, 04755 gives Setuid|0755, and unparsable zz gives 0. The unparsable mtime gives
  // the zero time, and a file with no data element reads as empty.
  std::string toc = tocWith(
      "<file id=\"1\"><name>d</name><type>directory</type><mode>040755</mode>"
      "<file id=\"2\"><name>l</name><type>symlink</type><link type=\"file\">../t</link><mode>0777</mode></file>"
      "<file id=\"3\"><name>e</name><type>file</type><mode>04755</mode><mtime>bad</mtime></file>"
      "</file><file id=\"4\"><name>top</name><type>file</type><mode>zz</mode>"
      "<mtime>2024-03-01T10:20:30Z</mtime></file>");
  auto r = readAll(xarOf(toc, ""));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.got.size(), 4u);
  EXPECT_EQ(r.got[0].Name, "d");
  EXPECT_EQ(r.got[0].Type, core::EntryType::Dir);
  EXPECT_EQ(r.got[0].Mode, core::mode::Dir | 0755);
  EXPECT_EQ(r.got[1].Name, "d/l");
  EXPECT_EQ(r.got[1].Type, core::EntryType::Symlink);
  EXPECT_EQ(r.got[1].Link, "../t");
  EXPECT_EQ(r.got[2].Name, "d/e");
  EXPECT_EQ(r.got[2].Mode, core::mode::Setuid | 0755);
  EXPECT_TRUE(r.got[2].ModTime.isZero());
  EXPECT_EQ(r.got[2].Data, "");
  EXPECT_EQ(r.got[3].Name, "top");
  EXPECT_EQ(r.got[3].Mode, 0u);
  // 1709288430 is the TOC's 2024-03-01T10:20:30Z in Unix seconds.
  EXPECT_EQ(r.got[3].ModTime, core::Time::unix(1709288430));
}

// A "hardlink" element without data names the file element that holds the data by its
// id: it lists as a hard link to that file's path, also when the file comes later; one
// whose file never comes (or names no file) is an empty file, listed after the walk.
TEST(Xar, HardLinkElementsNameTheirFile) {
  // Expected order: a, then d, then d/b linking to a (listed in place since a came first), then e.
  // c comes right after e, because it waited for its later target. m, whose id 99 names nothing,
  // and x, whose id 9 is a directory, come last as empty files.
  std::string toc = tocWith(
      "<file id=\"1\"><name>a</name><type link=\"original\">hardlink</type><data><length>5</length>"
      "<offset>0</offset><size>5</size></data></file>"
      "<file id=\"9\"><name>d</name><type>directory</type>"
      "<file id=\"2\"><name>b</name><type link=\"1\">hardlink</type><mode>0644</mode></file></file>"
      "<file id=\"3\"><name>c</name><type link=\"5\">hardlink</type></file>"
      "<file id=\"4\"><name>m</name><type link=\"99\">hardlink</type></file>"
      "<file id=\"5\"><name>e</name><type>file</type></file>"
      "<file id=\"6\"><name>x</name><type link=\"9\">hardlink</type></file>");
  auto r = readAll(xarOf(toc, "hello"));
  ASSERT_FALSE(r.err) << r.err.message();
  using T = core::EntryType;
  std::vector<std::tuple<std::string, T, std::string, std::string>> want = {
      {"a", T::File, "", "hello"}, {"d", T::Dir, "", ""},  {"d/b", T::Hardlink, "a", ""}, {"e", T::File, "", ""},
      {"c", T::Hardlink, "e", ""}, {"m", T::File, "", ""}, {"x", T::File, "", ""},
  };
  ASSERT_EQ(r.got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    auto& [name, type, link, data] = want[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(r.got[i].Name, name);
    EXPECT_EQ(r.got[i].Type, type);
    EXPECT_EQ(r.got[i].Link, link);
    EXPECT_EQ(r.got[i].Data, data);
  }
}

TEST(Xar, BrokenTocs) {
  // A length with the top bit set reads no TOC byte; one above 256 MiB is refused outright.
  auto top = readAll(xarOf(tocWith(""), "", (int64_t(1) << 28) + 1));
  ASSERT_TRUE(top.err);
  EXPECT_EQ(top.err.message(), "xar: TOC too large");
  std::string negative = xarOf(tocWith(""), "");
  // Byte 8 is the top byte of the big-endian packed length, so 0x80 there sets its sign bit.
  negative[8] = '\x80';
  auto neg = readAll(negative);
  ASSERT_TRUE(neg.err);
  EXPECT_TRUE(neg.err.message().starts_with("xar TOC: ")) << neg.err.message();

  // The unclosed elements inflate fine but do not parse as XML.
  auto notXml = readAll(xarOf("<xar><toc>", ""));
  ASSERT_TRUE(notXml.err);
  EXPECT_TRUE(notXml.err.message().starts_with("xar TOC: ")) << notXml.err.message();

  // A string_view built from this literal stops at its \0, leaving four bytes, which is fewer than
  // the 28-byte header.
  auto shortFile = readAll("xar!\0\x1c");
  EXPECT_TRUE(same(shortFile.err, core::ErrUnexpectedEOF)) << shortFile.err.message();
}

TEST(Xar, InflatedTocIsBounded) {
  // Zeros inflate about a thousandfold: a small TOC stream that claims far more text
  // than the bound stops at the bound instead of filling memory.
  std::string big = tocWith("") + std::string(200000, ' ');
  std::string archive = xarOf(big, "");
  testing::ReadResult r;
  r.err = readXarLimited(memInput(archive), testing::collectMembers(r.got), 100000);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.message().starts_with("xar TOC: ")) << r.err.message();
  r.err = readXarLimited(memInput(archive), testing::collectMembers(r.got), 300000);
  EXPECT_FALSE(r.err) << r.err.message();

  // The text may be 64 times the packed TOC, or the floor (8 MiB unless a test gives
  // less) when that is more: spaces past the floor are refused, as many hex digits in a
  // comment, which pack only about twofold, are read.
  auto refused = readAll(xarOf(tocWith("") + std::string((8 << 20) + 1, ' '), ""));
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.err.message().starts_with("xar TOC: data is larger than the limit")) << refused.err.message();
  std::string digits(20000, '0');
  // The xorshift steps scramble x so the chosen digits spread over all sixteen values and compress
  // poorly.
  uint64_t x = 88172645463325252ull;
  for (char& c : digits) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = "0123456789abcdef"[x & 15];
  }
  for (bool hex : {false, true}) {
    SCOPED_TRACE(hex ? "hex digits" : "spaces");
    std::string body = hex ? digits : std::string(digits.size(), ' ');
    r.got.clear();
    // This call uses a floor of 10000 and a limit of 300000. The 20000 spaces pack to almost
    // nothing, so their bound is the floor and the text overruns it. The digits pack only about
    // twofold, so 64 times their packed size exceeds the text and it is read.
    r.err = readXarLimited(memInput(xarOf(tocWith("<!--" + body + "-->" + fileWithData("f", 0, "")), "")),
                           testing::collectMembers(r.got), 300000, 10000);
    if (!hex) {
      EXPECT_TRUE(r.err.message().starts_with("xar TOC: data is larger than the limit")) << r.err.message();
      continue;
    }
    EXPECT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].Name, "f");
  }
}

TEST(Xar, DeepNestingNeedsNoDeepStack) {
  // There are 10000 directories, each nested in the last. Each level adds "d/", so the deepest
  // name is 2*10000-1 = 19999 characters, and every level must be reported once.
  constexpr int depth = 10000;
  std::string files;
  for (int i = 0; i < depth; ++i) files += "<file><name>d</name><type>directory</type>";
  for (int i = 0; i < depth; ++i) files += "</file>";
  size_t n = 0;
  size_t longest = 0;
  Error err = readXar(memInput(xarOf(tocWith(files), "")), [&](const core::Entry& e) -> Error {
    ++n;
    longest = std::max(longest, e.Name.size());
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(n, size_t(depth));
  EXPECT_EQ(longest, size_t(2 * depth - 1));
}

TEST(Xar, WalkErrorEndsTheRead) {
  // The walk function returns stop at its first member, so readXar must hand back that same error
  // and never visit b.
  Error stop = core::sentinel("stop");
  int calls = 0;
  Error err = readXar(memInput(xarOf(tocWith("<file><name>a</name></file><file><name>b</name></file>"), "")),
                      [&](const core::Entry&) {
                        ++calls;
                        return stop;
                      });
  EXPECT_TRUE(same(err, stop));
  EXPECT_EQ(calls, 1);
}

// Directories get mode 0700 and the rest 0640. The 5-nanosecond part of the time is not expected
// back, since ModTime is compared at whole seconds. Only files get an opener over their bytes, and
// a symlink's data becomes its target.
core::SrcEntry src(std::string name, std::string data, core::EntryType type = core::EntryType::File) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = type;
  e.Mode = type == core::EntryType::Dir ? 0700 : 0640;
  e.ModTime = core::Time::unix(1700000000, 5);
  e.Size = static_cast<int64_t>(data.size());
  if (type == core::EntryType::File) e.Open = bytesOpener(core::testing::bytes(data));
  if (type == core::EntryType::Symlink) e.Link = data;
  return e;
}

// Reads the packed TOC length from header bytes 8 to 15, big-endian, then inflates that many bytes
// starting right after the 28-byte header.
std::string inflateToc(std::string_view archive) {
  uint64_t len = 0;
  for (int i = 8; i < 16; ++i) len = len << 8 | uint8_t(archive[i]);
  core::BytesReader z(archive.substr(28, len));
  auto r = codecs::newZlibReader(z);
  auto text = core::readAll(**r);
  return {text->begin(), text->end()};
}

TEST(Xar, WriterTreeAndReadBack) {
  // Five items come out as five members: a, a/b made up for the path, a single a/b/f.txt, a/l and
  // empty.
  std::vector<core::SrcEntry> items = {
      src("a/b/f.txt", "first"),
      src("a", "", core::EntryType::Dir),
      src("a/b/f.txt", "second!"),
      src("a/l", "b/f.txt", core::EntryType::Symlink),
      src("empty", ""),
  };
  core::VectorWriter out;
  ASSERT_FALSE(writeXar(out, items, {}));
  std::string archive(out.data.begin(), out.data.end());
  std::string toc = inflateToc(archive);
  // The outer folder was made for the file before its own entry came: it keeps the
  // made-up element; the second f.txt replaces the first's data.
  EXPECT_NE(toc.find("\n  <file id=\"1\">\n   <name>a</name>\n   <type>directory</type>\n   <mode>0755</mode>\n"
                     "   <file id=\"2\">"),
            std::string::npos)
      << toc;
  auto r = readAll(archive);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.got.size(), 5u);
  EXPECT_EQ(r.got[0].Name, "a");
  EXPECT_EQ(r.got[1].Name, "a/b");
  EXPECT_EQ(r.got[2].Name, "a/b/f.txt");
  EXPECT_EQ(r.got[2].Data, "second!");
  EXPECT_EQ(r.got[2].Mode, 0640u);
  EXPECT_EQ(r.got[2].ModTime, core::Time::unix(1700000000));
  EXPECT_EQ(r.got[3].Name, "a/l");
  EXPECT_EQ(r.got[3].Link, "b/f.txt");
  EXPECT_EQ(r.got[4].Name, "empty");
  // The empty file is still written with a data size of 0, as the TOC search below shows.
  EXPECT_EQ(r.got[4].Size, 0);
  EXPECT_NE(toc.find("<size>0</size>"), std::string::npos);
}

}  // namespace
}  // namespace morwend::formats
