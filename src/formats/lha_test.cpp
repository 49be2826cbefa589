#include "formats/lha.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "core/extract.h"
#include "core/open.h"
#include "formats/helpers.h"
#include "formats/legacytest.h"
#include "formats/lh.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

namespace fs = std::filesystem;
using testing::fixturePath;
using testing::le16;
using testing::le32;
using testing::noise;
using testing::walkArchive;
using testing::Walked;

std::string lhaDir() { return fixturePath("formats", "lha"); }

uint32_t crc32Of(std::string_view s) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

struct TableCase {
  std::string archive;
  uint32_t crc = 0;
  size_t length = 0;
};

// The `test_archive NAME CRC LENGTH` lines of the fixture set's table, with its
// `name="crc length"` shorthands resolved.
std::vector<TableCase> readTable() {
  std::ifstream in(lhaDir() + "/expected-crc.sh");
  std::map<std::string, std::string> vars;
  std::vector<TableCase> out;
  std::string line;
  std::regex var(R"(^(\w+)="([0-9a-f]+ \d+)\"$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, var)) {
      vars[m[1]] = m[2];
      continue;
    }
    if (!line.starts_with("test_archive ")) continue;
    std::istringstream ls(line.substr(13));
    std::string name, a, b;
    ls >> name >> a;
    if (a.starts_with("$")) {
      std::istringstream vs(vars.at(a.substr(1)));
      vs >> a >> b;
    } else {
      ls >> b;
    }
    out.push_back({name, static_cast<uint32_t>(std::stoul(a, nullptr, 16)), std::stoul(b)});
  }
  return out;
}

// Every archive of the set lists and decodes to the CRC and length its table gives,
// except the PMarc methods, which fail to open with the method error.
class LhaFixtures : public testing::WithFormats {};

TEST_F(LhaFixtures, EveryArchiveDecodesToItsTableEntry) {
  auto table = readTable();
  ASSERT_GT(table.size(), 130u);
  int ran = 0;
  for (const auto& c : table) {
    std::string path = lhaDir() + "/" + c.archive;
    if (!fs::exists(path)) continue;  // the self-extractors and a few large streams stay out
    SCOPED_TRACE(c.archive);
    ran++;
    Walked w = walkArchive(path);
    EXPECT_EQ(w.format, "lha");
    if (c.archive.find("pmarc") != std::string::npos && c.archive.find("pm0") == std::string::npos) {
      EXPECT_TRUE(w.err().find("unsupported LHA method -pm") != std::string::npos) << w.err();
      continue;
    }
    EXPECT_EQ(w.err(), "");
    EXPECT_EQ(w.all().size(), c.length);
    EXPECT_EQ(fmt::format("{:08x}", crc32Of(w.all())), fmt::format("{:08x}", c.crc));
  }
  EXPECT_GT(ran, 120);
}

}  // namespace
}  // namespace morwend::formats

namespace morwend::formats {
namespace {

TEST_F(LhaFixtures, LengthStreamsDecodeWhole) {
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {{"lh1-0.lzh", 0}, {"lh1-1.lzh", 1}, {"lh1-64k.lzh", 65536}, {"lh1-2m.lzh", 2097152},
               {"lz5-0.lzs", 0}, {"lz5-1.lzs", 1}, {"lz5-64k.lzs", 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walked w = walkArchive(lhaDir() + "/lengths/" + c.name);
    EXPECT_EQ(w.err(), "");  // the CRC-16 of each member was checked at its end
    EXPECT_EQ(w.all().size(), c.size);
  }
}

// Hostile names, links and a cut archive stay inside the target folder.
TEST_F(LhaFixtures, RegressionSetExtractsSafely) {
  for (const char* name : {"abspath.lzh", "dotdot.lzh", "symlink1.lzh", "symlink2.lzh", "symlink3.lzh", "truncated.lzh",
                           "unixsep.lzh", "badterm.lzh", "multiple.lzh", "dir.lzh"}) {
    SCOPED_TRACE(name);
    core::testing::TempDir tmp;
    std::string dest = tmp / "out";
    auto o = core::Open(lhaDir() + "/regression/" + name);
    ASSERT_TRUE(o) << o.error().message();
    core::ExtractResult r = core::Extract(*o, dest, {});
    (void)o->Close();
    if (std::string(name) == "truncated.lzh") {
      EXPECT_TRUE(r.Err) << "a cut member must fail";
    }
    for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_EQ(e.path().filename(), "out");
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      if (!fs::is_symlink(e.path())) continue;
      auto target = fs::read_symlink(e.path()).string();
      EXPECT_FALSE(target.starts_with("/")) << e.path() << " -> " << target;
    }
  }
}

// LHa for Unix stores a symbolic link as "name|target" in -lhd- headers of every level;
// each lists as a link and extracts through the core's link checks: a target inside
// the destination becomes a link, an absolute one is skipped.
TEST_F(LhaFixtures, UnixSymbolicLinksListAndExtractAsLinks) {
  struct Case {
    const char* archive;
    const char* name;
    const char* link;
    bool made;
  } cases[] = {
      {"h0_symlink.lzh", "symlink", "target", true},
      {"h1_symlink.lzh", "symlink", "target", true},
      {"h1_symlink2.lzh", "symlink", "path/to/target", true},
      {"h1_symlink3.lzh", "subdir/symlink", "/absolute/path", false},
      {"h2_symlink.lzh", "symlink", "target", true},
      {"h2_symlink2.lzh", "symlink", "path/to/target", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    std::string path = lhaDir() + "/lha_unix114i/" + c.archive;
    Walked w = walkArchive(path);
    EXPECT_EQ(w.err(), "");
    ASSERT_EQ(w.entries.size(), 1u);
    EXPECT_EQ(w.entries[0].Name, c.name);
    EXPECT_EQ(w.entries[0].Type, core::EntryType::Symlink);
    EXPECT_EQ(w.entries[0].Link, c.link);
    EXPECT_EQ(w.entries[0].Size, 0);

    core::testing::TempDir tmp;
    std::string dest = tmp / "out";
    auto o = core::Open(path);
    ASSERT_TRUE(o) << o.error().message();
    core::ExtractResult r = core::Extract(*o, dest, {});
    (void)o->Close();
    EXPECT_FALSE(r.Err) << r.Err.message();
    std::string made = dest + "/" + c.name;
    EXPECT_EQ(fs::is_symlink(made), c.made);
    if (c.made) {
      EXPECT_EQ(fs::read_symlink(made).string(), c.link);
    }
    for (const auto& e : fs::recursive_directory_iterator(dest))
      EXPECT_TRUE(fs::is_directory(e.path()) || fs::is_symlink(e.path())) << e.path() << " is not a link";
  }
}

TEST_F(LhaFixtures, PMarcMethodsAreListedButRefused) {
  Walked w = walkArchive(lhaDir() + "/pmarc2/pm2.pma");
  ASSERT_EQ(w.entries.size(), 1u);
  EXPECT_EQ(w.entries[0].Method, "pm2");
  EXPECT_EQ(w.err(), w.entries[0].Name + ": unsupported LHA method -pm2-");
}

// --- hand-made headers ---

std::string crc16Of(std::string_view d) {
  std::string s;
  le16(s, crc16ARC(core::bytesOf(d)));
  return s;
}

// A level-0 header and its stored data; `area` is an extended area after the CRC.
std::string level0(std::string_view name, std::string_view data, std::string_view method = "-lh0-",
                   std::string_view area = "") {
  std::string h;
  h += '\0';
  h += '\0';
  h += method;
  le32(h, static_cast<uint32_t>(data.size()));
  le32(h, static_cast<uint32_t>(data.size()));
  le32(h, 0x3C210000);  // 2010-01-01
  h += ' ';
  h += '\0';
  h += static_cast<char>(name.size());
  h += name;
  h += crc16Of(data);
  h += area;
  h[0] = static_cast<char>(h.size() - 2);
  return h + std::string(data);
}

struct Ext {
  uint8_t typ;
  std::string body;
};

// A level-1 header: os byte, then the extension chain counted in the packed size.
std::string level1(std::string_view name, std::string_view data, std::string_view method, char os,
                   const std::vector<Ext>& exts = {}) {
  std::string x;
  for (size_t i = 0; i < exts.size(); i++) {
    x += static_cast<char>(exts[i].typ);
    x += exts[i].body;
    le16(x, i + 1 < exts.size() ? static_cast<uint32_t>(exts[i + 1].body.size() + 3) : 0);
  }
  std::string h;
  h += std::string(2, '\0');
  h += method;
  le32(h, static_cast<uint32_t>(data.size() + x.size()));
  le32(h, static_cast<uint32_t>(data.size()));
  le32(h, 0x3C210000);
  h += ' ';
  h += '\1';
  h += static_cast<char>(name.size());
  h += name;
  h += crc16Of(data);
  h += os;
  le16(h, exts.empty() ? 0 : static_cast<uint32_t>(exts[0].body.size() + 3));
  h[0] = static_cast<char>(h.size() - 2);
  return h + x + std::string(data);
}

std::string level2(const std::vector<Ext>& exts, std::string_view data, char os = 'U',
                   std::string_view method = "-lh0-", std::string_view gap = "") {
  std::string h;
  le16(h, 0);
  h += method;
  le32(h, static_cast<uint32_t>(data.size()));
  le32(h, static_cast<uint32_t>(data.size()));
  le32(h, 1262304000);
  h += ' ';
  h += '\2';
  h += crc16Of(data);
  h += os;
  le16(h, exts.empty() ? 0 : static_cast<uint32_t>(exts[0].body.size() + 3));
  for (size_t i = 0; i < exts.size(); i++) {
    h += static_cast<char>(exts[i].typ);
    h += exts[i].body;
    le16(h, i + 1 < exts.size() ? static_cast<uint32_t>(exts[i + 1].body.size() + 3) : 0);
  }
  h[0] = static_cast<char>(h.size() & 0xFF);
  h[1] = static_cast<char>(h.size() >> 8);
  return h + std::string(gap) + std::string(data);
}

Walked walkBytes(const std::string& archive) {
  core::testing::TempDir tmp;
  std::string p = tmp / "t.lzh";
  core::testing::put(p, archive);
  return walkArchive(p);
}

// A link is stored as "name|target" split at its last "/" into folder and name, so the
// "|" sits in the folder part when the target holds a folder: the level-2 folder
// extension, or a level-0/1 name with "\\" separators. Folder and name are joined before
// the split, and the link lists and extracts whole.
TEST_F(LhaFixtures, SymbolicLinksWhoseTargetHoldsAFolder) {
  std::string linkMode;
  le16(linkMode, 0120777);
  std::string area = "U";
  area += '\0';
  le32(area, 1000000000);
  le16(area, 0120777);
  le16(area, 0);
  le16(area, 0);
  struct Case {
    const char* what;
    std::string archive;
    const char* name;
    const char* link;
  } cases[] = {
      {"level 2, bar in the folder extension",
       level2({{1, "file"},
               {2,
                "d\xFFlnk|..\xFFtgt\xFF"
                "dir\xFF"},
               {0x50, linkMode}},
              "", 'U', "-lhd-"),
       "d/lnk", "../tgt/dir/file"},
      {"level 2, bar in the folder, no mode", level2({{1, "x"}, {2, "lnk|sub\xFF"}}, "", 'U', "-lhd-"), "lnk", "sub/x"},
      {"level 1, backslashes in the name", level1("d\\lnk|..\\tgt\\file", "", "-lhd-", 'U', {{0x50, linkMode}}),
       "d/lnk", "../tgt/file"},
      {"level 1, bar in the folder extension",
       level1("file", "", "-lhd-", 'U', {{2, "lnk|t\xFFu\xFF"}, {0x50, linkMode}}), "lnk", "t/u/file"},
      {"level 0, Unix area", level0("lnk|sub\\dir\\x", "", "-lhd-", area), "lnk", "sub/dir/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::testing::TempDir tmp;
    std::string p = tmp / "t.lzh";
    core::testing::put(p, c.archive + level2({{1, "after.txt"}}, "after") + std::string(1, '\0'));
    Walked w = walkArchive(p);
    EXPECT_EQ(w.err(), "");
    ASSERT_EQ(w.entries.size(), 2u);
    EXPECT_EQ(w.entries[0].Name, c.name);
    EXPECT_EQ(w.entries[0].Type, core::EntryType::Symlink);
    EXPECT_EQ(w.entries[0].Link, c.link);
    EXPECT_EQ(w.entries[1].Name, "after.txt");
    // Extraction makes the link as listed, and the member after it.
    std::string dest = tmp / "out";
    auto o = core::Open(p);
    ASSERT_TRUE(o) << o.error().message();
    core::ExtractResult r = core::Extract(*o, dest, {});
    (void)o->Close();
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(fs::read_symlink(dest + "/" + c.name).string(), c.link);
    EXPECT_EQ(core::testing::slurp(dest + "/after.txt"), "after");
  }
}

TEST_F(LhaFixtures, HeaderQuirks) {
  {
    // Upper-case names of MS-DOS makers read in lower case; a 'U' header keeps its case.
    Walked w = walkBytes(level0("DOS\\README.TXT", "hi") + level2({{1, "KEEP.TXT"}}, "yo") + std::string(1, '\0'));
    ASSERT_EQ(w.entries.size(), 2u);
    EXPECT_EQ(w.entries[0].Name, "dos/readme.txt");
    EXPECT_EQ(w.entries[1].Name, "KEEP.TXT");
    EXPECT_EQ(w.all(), "hiyo");
  }
  {
    // No end byte, and then one byte of junk: both end the walk cleanly.
    Walked w = walkBytes(level0("a", "1") + level0("b", "2"));
    EXPECT_EQ(w.err(), "");
    EXPECT_EQ(w.entries.size(), 2u);
    w = walkBytes(level0("a", "1") + "\x07");
    EXPECT_EQ(w.err(), "");
    EXPECT_EQ(w.entries.size(), 1u);
  }
  {
    // LHark: level 1, os ' ', -lh7-.
    Walked w = walkBytes(level1("x.bin", "abc", "-lh7-", ' '));
    ASSERT_EQ(w.entries.size(), 1u) << w.err();
    EXPECT_EQ(w.entries[0].Method, "lk7");
    EXPECT_EQ(w.err(), "x.bin: LHark -lh7- variant is not supported");
  }
  {
    // A -lhd- member with "|" is a symbolic link; a level-1 directory extension with
    // 0xFF separators prefixes the name.
    Walked w = walkBytes(level1("", "", "-lhd-", 'U',
                                {{1, "ln|../t"},
                                 {2,
                                  "a\xFF"
                                  "b\xFF"}}));
    ASSERT_EQ(w.entries.size(), 1u);
    EXPECT_EQ(w.entries[0].Type, core::EntryType::Symlink);
    EXPECT_EQ(w.entries[0].Name, "a/b/ln");
    EXPECT_EQ(w.entries[0].Link, "../t");
  }
  {
    // A level-0 Unix extended area: mode and time.
    std::string area = "U";
    area += '\0';
    le32(area, 1000000000);
    le16(area, 0100600);
    le16(area, 0);
    le16(area, 0);
    Walked w = walkBytes(level0("u", "x", "-lh0-", area));
    ASSERT_EQ(w.entries.size(), 1u);
    EXPECT_EQ(w.entries[0].Mode, 0600u);
    EXPECT_EQ(w.entries[0].ModTime.sec, 1000000000);
    EXPECT_EQ(w.entries[0].Name, "u");
  }
  {
    // A 'K' level-2 header has two bytes between the header and the data.
    Walked w = walkBytes(level2({{1, "k"}}, "data", 'K', "-lh0-", "??"));
    EXPECT_EQ(w.err(), "");
    EXPECT_EQ(w.all(), "data");
  }
}

// MacLHA's MacBinary header goes only when its forks account for the member; a
// longer member is handed out whole, so no tail is decoded and dropped out of sight.
TEST_F(LhaFixtures, MacBinaryHeaderGoesOnlyWhenItsForksFillTheMember) {
  std::string mb(128, '\0');
  mb[1] = 1;
  mb[2] = 'm';
  mb[86] = 5;  // data fork of 5 bytes, no resource fork
  std::string forks = mb + "hello" + std::string(123, '\0');
  struct Case {
    const char* what;
    std::string member, want;
  };
  for (const auto& c : std::vector<Case>{
           {"forks fill the member", forks, "hello"},
           {"shorter last fork", mb + "hello", "hello"},
           {"a tail past the forks", forks + std::string(300, 'x'), forks + std::string(300, 'x')},
       }) {
    SCOPED_TRACE(c.what);
    Walked w = walkBytes(level1("m", c.member, "-lh0-", 'm'));
    EXPECT_EQ(w.err(), "");
    EXPECT_EQ(w.all(), c.want);
  }
}

// Shift JIS names carry 0x5C as the second byte of characters such as 表 (95 5C); only
// real separators may become "/".
TEST_F(LhaFixtures, CP932TrailBackslashIsNoSeparator) {
  std::string name = "\x95\x5C\x8E\xA6\\\x83\x5C\x83\x74\x83\x67.txt";  // 表示\ソフト.txt
  Walked w = walkBytes(level0(name, "z") + std::string(1, '\0'));
  ASSERT_EQ(w.entries.size(), 1u);
  EXPECT_EQ(w.entries[0].Name, "表示/ソフト.txt");
  std::string dir = "\x95\x5C\xFF";  // 表 then the level-2 separator
  w = walkBytes(level2({{1, "\x83\x5C.txt"}, {2, dir}}, "z"));
  ASSERT_EQ(w.entries.size(), 1u);
  EXPECT_EQ(w.entries[0].Name, "表/ソ.txt");
}

TEST_F(LhaFixtures, HostileHeadersFailCleanly) {
  struct Case {
    const char* what;
    std::string archive;
    std::string err;
  };
  std::string shortH = level0("n", "x");
  shortH[0] = 19;
  std::string level3;
  le16(level3, 4);
  level3 += "-lh0-";
  le32(level3, 0);
  le32(level3, 0);
  le32(level3, 0);
  level3 += " \3";
  le16(level3, 0);
  level3 += 'U';
  le32(level3, 0);  // total header size 0 and no data: the next header is this one
  le32(level3, 0);
  std::string tiny = level2({{1, "a"}}, "x");
  tiny[24] = 1;  // a first extension of 1 byte, shorter than its own size field
  tiny[25] = 0;
  std::string huge = level2({{1, "a"}}, "x");
  std::string lvl3big = level3;
  lvl3big[28] = 0x01;
  lvl3big[30] = 0x10;  // 0x100001: over 1 MiB
  std::string past = level0("p", "abc");
  past[7] = 100;  // packed size past the end
  std::string lvl5 = level0("q", "x");
  lvl5[20] = 5;
  std::vector<Case> cases = {
      {"size byte below 20", shortH, "lha: truncated header"},
      {"self-pointing level 3", level3 + std::string(40, '\0'), "lha: header points at itself"},
      {"1-byte extension", tiny, "lha: bad extension header"},
      {"extension over 1 MiB", lvl3big + std::string(40, '\0'), "lha: bad extension header"},
      {"data past the end", past, "lha: truncated archive"},
      {"unknown level", lvl5, "lha: unknown header level 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Walked w = walkBytes(c.archive);
    EXPECT_EQ(w.err(), c.err);
  }
  // Level 4 or above is not taken for LHA at all.
  std::vector<uint8_t> head(lvl5.begin(), lvl5.end());
  EXPECT_FALSE(lhaMagic(head));
  head[20] = 3;
  EXPECT_TRUE(lhaMagic(head));
}

// A stored member whose header promises more bytes than it holds (its CRC-16 over the
// bytes there): lhasa fails it, and so does our extraction, which leaves no partial file
// and reaches no later member.
TEST_F(LhaFixtures, MemberShorterThanItsHeaderFailsExtraction) {
  MORWEND_NEED_TOOL(lhasa, "lhasa");
  std::string cut = level0("short.txt", "12345678");
  cut[11] = 10;  // the original size: 10 where 8 bytes are stored
  cut[1] = 0;
  uint8_t sum = 0;
  for (size_t i = 2; i < static_cast<uint8_t>(cut[0]) + 2u; i++) sum += static_cast<uint8_t>(cut[i]);
  cut[1] = static_cast<char>(sum);  // lhasa checks the header's checksum
  core::testing::TempDir tmp;
  std::string path = tmp / "short.lzh";
  core::testing::put(path, cut + level0("next.txt", "ok") + std::string(1, '\0'));
  auto t = testing::runTool({lhasa, "t", path});
  EXPECT_FALSE(t.ok()) << "lhasa passes the cut member";

  auto o = core::Open(path);
  ASSERT_TRUE(o) << o.error().message();
  core::ExtractResult r = core::Extract(*o, tmp / "out", {});
  (void)o->Close();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message(), "short.txt: size mismatch (8 of 10 bytes)");
  EXPECT_FALSE(fs::exists(tmp / "out/short.txt"));
  EXPECT_FALSE(fs::exists(tmp / "out/next.txt"));
}

TEST(LhaCrc, Crc16ArcCheckValue) {
  EXPECT_EQ(crc16ARC(core::bytesOf("123456789")), 0xBB3D);
  crc16Writer w;
  (void)w.write(core::bytesOf("12345"));
  (void)w.write(core::bytesOf("6789"));
  EXPECT_EQ(w.sum, 0xBB3D);
}

// Against the bit-at-a-time definition, over every length around the eight-byte steps,
// from a running CRC, and split anywhere.
TEST(LhaCrc, Crc16ArcMatchesTheBitwiseDefinition) {
  auto bitwise = [](std::span<const uint8_t> d, uint16_t crc) {
    for (uint8_t b : d) {
      crc ^= b;
      for (int k = 0; k < 8; k++) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
  };
  const std::string raw = noise(300, 11);
  const std::vector<uint8_t> data(raw.begin(), raw.end());
  for (size_t len = 0; len <= 40; len++)
    for (uint16_t start : {uint16_t(0), uint16_t(0xFFFF), uint16_t(0x1234)})
      for (size_t off : {size_t(0), size_t(3)}) {
        auto d = std::span<const uint8_t>(data).subspan(off, len);
        EXPECT_EQ(crc16ARC(d, start), bitwise(d, start)) << len << " from " << start << " at " << off;
      }
  for (size_t cut = 0; cut <= data.size(); cut += 7) {
    auto d = std::span<const uint8_t>(data);
    EXPECT_EQ(crc16ARC(d.subspan(cut), crc16ARC(d.first(cut))), bitwise(d, 0)) << cut;
  }
}

}  // namespace
}  // namespace morwend::formats

namespace morwend::formats {
namespace {

core::SrcEntry fileItem(std::string name, std::string data, uint32_t mode = 0644) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = core::EntryType::File;
  e.Size = static_cast<int64_t>(data.size());
  e.Mode = mode;
  e.ModTime = core::Time::unix(1700000000);
  e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
  return e;
}

core::SrcEntry dirItem(std::string name) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = core::EntryType::Dir;
  e.Mode = 0750;
  e.ModTime = core::Time::unix(1700000000);
  return e;
}

std::string sampleText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(rng() % 5000) + " of the sample text\n";
  s.resize(n);
  return s;
}

core::Result<std::string> writeToString(std::span<const core::SrcEntry> items, const core::Options& o) {
  core::VectorWriter w;
  if (core::Error e = writeLHA(w, items, o)) return core::fail(e);
  return std::string(w.data.begin(), w.data.end());
}

class LhaWriter : public testing::WithFormats {};

// Our archives read back through our reader and through three peers, byte for byte.
TEST_F(LhaWriter, PeersExtractWhatWeWrite) {
  MORWEND_NEED_TOOL(lhasa, "lhasa");
  MORWEND_NEED_TOOL(lsar, "lsar");
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  std::vector<std::pair<std::string, std::string>> files = {
      {"empty.txt", ""},
      {"small.txt", "hello, world\n"},
      {"docs/big.txt", sampleText(150000, 1)},
      {"docs/deep/noise.bin", noise(5000, 2)},
      {"runs.bin", std::string(70000, 'z') + sampleText(3000, 3)},
  };
  std::vector<core::SrcEntry> items = {dirItem("docs"), dirItem("docs/deep")};
  for (const auto& [n, d] : files) items.push_back(fileItem(n, d));
  for (const char* method : {"", "lh0", "LH5", "lh6", "lh7"}) {
    SCOPED_TRACE(method);
    core::Options o;
    o.Method = method;
    auto ar = writeToString(items, o);
    ASSERT_TRUE(ar) << ar.error().message();
    core::testing::TempDir tmp;
    std::string path = tmp / "ours.lzh";
    core::testing::put(path, *ar);

    Walked w = walkArchive(path);
    EXPECT_EQ(w.err(), "");
    ASSERT_EQ(w.entries.size(), items.size());
    EXPECT_EQ(w.entries[0].Type, core::EntryType::Dir);
    EXPECT_EQ(w.entries[0].Mode, core::mode::Dir | 0750);
    EXPECT_EQ(w.entries[2].Method, "lh0");  // the empty file is stored whatever the method
    EXPECT_EQ(w.entries[4].Name, "docs/big.txt");
    EXPECT_EQ(w.entries[4].ModTime.sec, 1700000000);
    EXPECT_EQ(w.entries[4].Mode, 0644u);

    auto t = testing::runTool({lhasa, "t", path});
    EXPECT_TRUE(t.ok()) << t.out << t.err;
    auto l = testing::runTool({lsar, "-t", path});
    EXPECT_TRUE(l.ok()) << l.out << l.err;
    for (const std::string& tool : {lhasa, bsdtar}) {
      std::string out = tmp / fs::path(tool).filename().string();
      fs::create_directories(out);
      auto x = tool == lhasa ? testing::runTool({lhasa, "xq", path}, out)
                             : testing::runTool({bsdtar, "-xf", path, "-C", out});
      EXPECT_TRUE(x.ok()) << tool << x.out << x.err;
      for (const auto& [n, d] : files) EXPECT_EQ(core::testing::slurp(out + "/" + n), d) << tool << " " << n;
      EXPECT_TRUE(fs::is_directory(out + "/docs/deep"));
    }
  }
}

// A header whose length is a multiple of 256 gets one padding byte, since its first
// byte would otherwise be the 0 that ends the archive.
TEST_F(LhaWriter, HeaderOf256BytesIsPadded) {
  MORWEND_NEED_TOOL(lhasa, "lhasa");
  // 26 base bytes, 5 for the header CRC, 3 + the name, 5 for the mode: 39 + 217 = 256.
  std::string name(217, 'n');
  std::vector<core::SrcEntry> items = {fileItem(name, "payload"), fileItem("second", "two")};
  auto ar = writeToString(items, {});
  ASSERT_TRUE(ar);
  EXPECT_EQ(static_cast<uint8_t>((*ar)[0]), 1);  // 257 bytes
  EXPECT_EQ(static_cast<uint8_t>((*ar)[1]), 1);
  core::testing::TempDir tmp;
  std::string path = tmp / "pad.lzh";
  core::testing::put(path, *ar);
  Walked w = walkArchive(path);
  EXPECT_EQ(w.err(), "");
  ASSERT_EQ(w.entries.size(), 2u);
  EXPECT_EQ(w.entries[0].Name, name);
  EXPECT_EQ(w.all(), "payloadtwo");
  auto x = testing::runTool({lhasa, "xq", path}, tmp.path());
  EXPECT_TRUE(x.ok()) << x.err;
  EXPECT_EQ(core::testing::slurp(tmp / name), "payload");
  EXPECT_EQ(core::testing::slurp(tmp / "second"), "two");
}

TEST_F(LhaWriter, SymbolicLinksRoundTrip) {
  MORWEND_NEED_TOOL(lhasa, "lhasa");
  core::SrcEntry link;
  link.Name = "sub/ln";
  link.Type = core::EntryType::Symlink;
  link.Link = "../target.txt";
  std::vector<core::SrcEntry> items = {fileItem("target.txt", "t"), dirItem("sub"), link};
  auto ar = writeToString(items, {});
  ASSERT_TRUE(ar);
  core::testing::TempDir tmp;
  std::string path = tmp / "ln.lzh";
  core::testing::put(path, *ar);
  Walked w = walkArchive(path);
  ASSERT_EQ(w.entries.size(), 3u) << w.err();
  EXPECT_EQ(w.entries[2].Type, core::EntryType::Symlink);
  EXPECT_EQ(w.entries[2].Name, "sub/ln");
  EXPECT_EQ(w.entries[2].Link, "../target.txt");
  auto x = testing::runTool({lhasa, "xq", path}, tmp.path());
  EXPECT_TRUE(x.ok()) << x.err;
  EXPECT_EQ(fs::read_symlink(tmp / "sub/ln").string(), "../target.txt");
}

TEST_F(LhaWriter, RefusesWhatItCannotWrite) {
  std::vector<core::SrcEntry> items = {fileItem("a", "x")};
  core::Options o;
  o.Method = "lh1";
  auto r = writeToString(items, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lha: unknown method \"lh1\" (lh0, lh5, lh6, lh7)");
  std::vector<core::SrcEntry> longName = {fileItem(std::string(70000, 'x'), "x")};
  r = writeToString(longName, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("too long"), std::string::npos);
  // A header just over 64 KiB from a long directory and a long name together.
  std::vector<core::SrcEntry> longPath = {fileItem(std::string(40000, 'd') + "/" + std::string(30000, 'f'), "x")};
  r = writeToString(longPath, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("too long"), std::string::npos);
}

}  // namespace
}  // namespace morwend::formats

namespace morwend::formats {
namespace {

// Damaged headers and data end in errors, never outside buffers (the sanitizers
// watch) and never with a fault of the checked cursor.
TEST(LhaFuzz, DamagedArchivesFailCleanly) {
  std::mt19937 rng(5);
  std::vector<std::string> seeds;
  for (const char* f : {"lha_os2_208/h3_subdir.lzh", "lha_unix114i/h1_subdir.lzh", "lha_osk_201/h0_lh5.lzh",
                        "maclha_224/l2_lh5.lzh", "lharc113/lh1.lzh", "larc333/lz5.lzs"})
    seeds.push_back(core::testing::slurp(lhaDir() + "/" + f));
  for (const auto& seed : seeds) {
    for (int round = 0; round < 40; round++) {
      std::string bad = seed;
      // Headers are where the parsing is: most flips land in the first 64 bytes.
      for (int k = 0; k < 1 + round % 4; k++) {
        size_t at = rng() % 3 ? rng() % std::min<size_t>(64, bad.size()) : rng() % bad.size();
        bad[at] = static_cast<char>(bad[at] ^ (1 + rng() % 255));
      }
      if (round % 5 == 0) bad.resize(rng() % bad.size());
      core::Input in;
      in.ReaderAt = std::make_shared<core::BytesReader>(bad);
      in.Size = static_cast<int64_t>(bad.size());
      (void)readLHA(in, [](const core::Entry& e) -> core::Error {
        if (!e.Open) return {};
        std::string data, err;
        testing::readMemberData(e, data, err);
        EXPECT_TRUE(e.Size < 0 || static_cast<int64_t>(data.size()) <= e.Size);
        return {};
      });
    }
  }
}

}  // namespace
}  // namespace morwend::formats
