// Shell archives against sharutils and sh, SquashFS images against squashfs-tools and
// squashfs-tools-ng, compound files against libgsf, msitools, olefile and 7zz.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "core/file.h"
#include "core/testutil.h"
#include "formats/charset.h"
#include "formats/glue.h"
#include "formats/helpers.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

using core::EntryType;
using core::Error;
using Got = testing::Member;
using testing::openAndCollect;
using testing::runTool;
using testing::sh;
namespace fs = std::filesystem;

using testing::treeOf;

std::map<std::string, std::string> treeOf(const std::vector<Got>& got) {
  std::map<std::string, std::string> out;
  for (const auto& g : got) {
    if (g.Type == EntryType::Symlink)
      out[g.Name] = "-> " + g.Link;
    else if (g.Type == EntryType::Dir)
      out[g.Name] = "<dir>";
    else
      out[g.Name] = g.Data;
  }
  return out;
}

class GluePeer : public testing::WithFormats {
 protected:
  core::testing::TempDir d_;
};

// ---- shell archives ----

TEST_F(GluePeer, ReadsWhatSharWrites) {
  MORWEND_NEED_TOOL(shar, "shar");
  MORWEND_NEED_TOOL(uudecode, "uudecode");
  fs::create_directories(d_ / "D/sub");
  core::testing::put(d_ / "D/a.txt", "alpha\nXbeta\n");
  core::testing::put(d_ / "D/crlf.txt", "one\r\ntwo\r\n");
  auto noise = core::testing::noise(3000, 5);
  core::testing::put(d_ / "D/sub/bin", std::string(noise.begin(), noise.end()));
  core::testing::put(d_ / "D/sub/notail", "no line feed");
  for (std::string flags : {"", "-B"}) {
    SCOPED_TRACE("shar " + flags);
    std::string x = "X" + flags;
    sh(shar + " " + flags + " D > P" + flags + ".shar 2>/dev/null", d_.path());
    sh("mkdir " + x + " && cd " + x + " && sh ../P" + flags + ".shar >/dev/null", d_.path());
    std::vector<Got> got;
    std::string format;
    Error err = openAndCollect(d_ / ("P" + flags + ".shar"), got, &format);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(format, "shar");
    auto want = treeOf(d_ / x);
    // sh keeps the carriage returns; every file's content must be what sh made.
    EXPECT_EQ(treeOf(got), want);
    const Got* bin = testing::findMember(got, "D/sub/bin");
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->Mode & 0777, 0644u);
  }
}

// GNU shar makes folders with "mkdir" under a test of the same quoted name, and gives
// each file its time through "touch -am": a folder named across lines lists once, and
// every file carries the time sh gives it.
TEST_F(GluePeer, FoldersOverSeveralLinesAndFileTimesAsShMakesThem) {
  MORWEND_NEED_TOOL(shar, "shar");
  MORWEND_NEED_TOOL(uudecode, "uudecode");
  fs::create_directories(d_ / "D/fo\nld/in\nner");
  fs::create_directories(d_ / "D/plain");
  core::testing::put(d_ / "D/fo\nld/a.txt", "alpha\n");
  core::testing::put(d_ / "D/fo\nld/in\nner/b.txt", "beta\n");
  auto noise = core::testing::noise(700, 3);
  core::testing::put(d_ / "D/plain/c.bin", std::string(noise.begin(), noise.end()));
  sh("touch -d '2019-07-08 09:10:11' 'D/fo\nld/a.txt' && touch -d '2001-02-03 04:05:06' 'D/fo\nld/in\nner/b.txt' && "
     "touch -d '1999-12-31 23:59:58' D/plain/c.bin",
     d_.path());
  // (-B would uuencode the files whose names hold line feeds, with the name split across
  // the begin line: left out here.)
  for (std::string flags : {"", "-M"}) {
    SCOPED_TRACE("shar " + flags);
    std::string x = "X" + flags;
    sh(shar + " " + flags + " D > P" + flags + ".shar 2>/dev/null", d_.path());
    sh("mkdir " + x + " && cd " + x + " && sh ../P" + flags + ".shar >/dev/null 2>&1", d_.path());
    std::vector<Got> got;
    Error err = openAndCollect(d_ / ("P" + flags + ".shar"), got);
    ASSERT_FALSE(err) << err.message();
    // The tree as sh made it, and no folder more.
    EXPECT_EQ(treeOf(got), treeOf(d_ / x));
    for (const auto& g : got) {
      if (g.Type != EntryType::File) continue;
      SCOPED_TRACE(g.Name);
      struct stat st {};
      ASSERT_EQ(::lstat((d_ / x + "/" + g.Name).c_str(), &st), 0);
      EXPECT_EQ(g.ModTime.sec, st.st_mtime);
    }
  }
}

TEST_F(GluePeer, ShRunsWhatWeWriteAndWeReadItBack) {
  MORWEND_NEED_TOOL(uudecode, "uudecode");
  auto file = [](std::string name, std::string data, uint32_t mode = 0644) {
    core::SrcEntry e;
    e.Name = std::move(name);
    e.Mode = mode;
    e.Size = static_cast<int64_t>(data.size());
    e.Open = bytesOpener(core::testing::bytes(data));
    return e;
  };
  auto link = [](std::string name, std::string target) {
    core::SrcEntry e;
    e.Name = std::move(name);
    e.Type = EntryType::Symlink;
    e.Link = std::move(target);
    return e;
  };
  core::SrcEntry dir;
  dir.Name = "-dir";
  dir.Type = EntryType::Dir;
  auto noise = core::testing::noise(500, 9);
  std::vector<core::SrcEntry> items = {
      dir,
      file("-rf", "not an option\n", 0600),
      file("--reference=x", "neither\n"),
      file("-dir/inner", "inside\n", 0755),
      file("crlf.txt", "dos\r\nlines\r\n"),
      file("delim.txt", "MORWEND_EOF\nafter the delimiter\n"),
      file("bin", std::string(noise.begin(), noise.end())),
      file("it's a name.txt", "quote and space\n"),
      file("sub/nested.txt", "made with its folder\n"),
      link("my link", "it's a name.txt"),
      link("-l", "-rf"),
  };
  {
    auto out = core::File::create(d_ / "ours.shar");
    ASSERT_TRUE(out);
    ASSERT_FALSE(writeShar(**out, items, {}));
    ASSERT_FALSE((*out)->close());
  }
  sh("mkdir run && cd run && sh ../ours.shar >/dev/null", d_.path());
  std::map<std::string, std::string> want = {
      {"-dir", "<dir>"},
      {"-rf", "not an option\n"},
      {"--reference=x", "neither\n"},
      {"-dir/inner", "inside\n"},
      {"crlf.txt", "dos\r\nlines\r\n"},
      {"delim.txt", "MORWEND_EOF\nafter the delimiter\n"},
      {"bin", std::string(noise.begin(), noise.end())},
      {"it's a name.txt", "quote and space\n"},
      {"sub", "<dir>"},
      {"sub/nested.txt", "made with its folder\n"},
      {"my link", "-> it's a name.txt"},
      {"-l", "-> -rf"},
  };
  // sh makes the link to "-rf" with the "./" that keeps the target from being an
  // option of ln; the reader drops it again.
  want["-l"] = "-> ./-rf";
  EXPECT_EQ(treeOf(d_ / "run"), want);
  want["-l"] = "-> -rf";
  EXPECT_EQ(fs::status(d_ / "run/-rf").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(d_ / "run/-dir/inner").permissions() & fs::perms::all, fs::perms(0755));

  std::vector<Got> got;
  std::string format;
  Error err = openAndCollect(d_ / "ours.shar", got, &format);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(format, "shar");
  EXPECT_EQ(treeOf(got), want);
  EXPECT_EQ(testing::findMember(got, "-rf")->Mode, 0600u);
  EXPECT_EQ(testing::findMember(got, "-dir")->Mode, core::mode::Dir | 0755);
}

// Names that would be commands if any of their bytes reached the script unquoted: a
// line feed that ends the comment or command line, substitutions, quotes, separators,
// the here-document's delimiter, terminal escapes. sh and unshar make exactly the tree,
// and nothing else; the reader gives back the same names.
TEST_F(GluePeer, HostileNamesStayData) {
  MORWEND_NEED_TOOL(uudecode, "uudecode");
  MORWEND_NEED_TOOL(unshar, "unshar");
  auto file = [](std::string name, std::string data) {
    core::SrcEntry e;
    e.Name = std::move(name);
    e.Mode = 0644;
    e.Size = static_cast<int64_t>(data.size());
    e.Open = bytesOpener(core::testing::bytes(data));
    return e;
  };
  auto noise = core::testing::noise(200, 4);
  std::string bin(noise.begin(), noise.end());
  std::vector<std::string> names = {
      "a\ntouch PWNED\n#",
      "$(touch PWNED)",
      "`touch PWNED`",
      "x'; touch PWNED; echo '",
      "q\"uote && touch PWNED || \"",
      "semi;colon|pipe&amp>redir<in",
      "x\nMORWEND_EOF\ntouch PWNED",
      "esc\x1b]0;title\x07\x1b[31mred",
      "cr\rname",
      "back\\slash\\n\\c\\0033",
      "tab\there",
      "bad \xff utf-8",
  };
  std::vector<core::SrcEntry> items;
  std::map<std::string, std::string> want;
  core::SrcEntry dir;
  dir.Name = "dir\n`touch PWNED`";
  dir.Type = EntryType::Dir;
  dir.Mode = 0755;
  items.push_back(dir);
  want[dir.Name] = "<dir>";
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    items.push_back(file(n, "text of " + std::to_string(i) + "\n"));
    want[n] = "text of " + std::to_string(i) + "\n";
    items.push_back(file(dir.Name + "/" + n + ".bin", bin));  // uuencoded
    want[dir.Name + "/" + n + ".bin"] = bin;
  }
  core::SrcEntry link;
  link.Name = "link\n$(touch PWNED)";
  link.Type = EntryType::Symlink;
  link.Link = names[0];
  items.push_back(link);
  want[link.Name] = "-> " + names[0];
  {
    auto out = core::File::create(d_ / "hostile.shar");
    ASSERT_TRUE(out);
    ASSERT_FALSE(writeShar(**out, items, {}));
    ASSERT_FALSE((*out)->close());
  }
  // The contents list holds one line per member; the lines that show names (comments
  // and echo) hold no terminal escape.
  std::string text = core::testing::slurp(d_ / "hostile.shar");
  size_t from = text.find("# Contents:\n") + 12, to = text.find("\n#\n", from);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(std::count(text.begin() + from, text.begin() + to + 1, '\n'), items.size());
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("#") || l.starts_with("echo ")) { EXPECT_EQ(l.find('\x1b'), std::string::npos) << l; }

  sh("mkdir run && cd run && sh ../hostile.shar >/dev/null", d_.path());
  EXPECT_EQ(treeOf(d_ / "run"), want);
  sh("mkdir un && " + unshar + " -d un hostile.shar >/dev/null", d_.path());
  std::map<std::string, std::string> unshared = treeOf(d_ / "un");
  EXPECT_EQ(unshared, want);
  EXPECT_FALSE(fs::exists(d_ / "PWNED"));

  std::vector<Got> got;
  std::string format;
  Error err = openAndCollect(d_ / "hostile.shar", got, &format);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(format, "shar");
  // Reading it back, the name that is not UTF-8 is read as the charset guess reads it.
  std::map<std::string, std::string> read;
  for (const auto& [name, what] : want) read[decodeName(name)] = what;
  EXPECT_EQ(treeOf(got), read);
}

// ---- SquashFS ----

class SquashfsPeer : public GluePeer {
 protected:
  void makeTree() {
    fs::create_directories(d_ / "D/sub/deeper");
    fs::create_directories(d_ / "D/empty-dir");
    core::testing::put(d_ / "D/b.txt", "bravo\n");
    core::testing::put(d_ / "D/a.txt", "alpha\n");
    core::testing::put(d_ / "D/empty", "");
    auto noise = core::testing::noise(300000, 11);
    std::string big(noise.begin(), noise.end());
    big += std::string(200000, 'z');  // compressible blocks as well as stored ones
    core::testing::put(d_ / "D/sub/big", big);
    core::testing::put(d_ / "D/sub/deeper/frag", "a fragment\n");
    fs::create_symlink("sub/big", d_ / "D/link");
    fs::permissions(d_ / "D/a.txt", fs::perms(0600));
  }
};

TEST_F(SquashfsPeer, ListsAndExtractsEveryCompressor) {
  MORWEND_NEED_TOOL(mksquashfs, "mksquashfs");
  MORWEND_NEED_TOOL(unsquashfs, "unsquashfs");
  MORWEND_NEED_TOOL(rdsquashfs, "rdsquashfs");
  makeTree();
  // An extended symlink inode: one that carries an extended attribute.
  bool xattr = runTool({"setfattr", "-h", "-n", "trusted.t", "-v", "1", d_ / "D/link"}).ok();
  for (std::string comp : {"gzip", "lzo", "xz", "lzma", "lz4", "zstd"}) {
    SCOPED_TRACE(comp);
    std::string img = comp + ".sqfs";
    sh(mksquashfs + " D " + img + " -comp " + comp + " -noappend -quiet -no-progress -p 'cdev c 666 0 0 1 3'",
       d_.path());
    std::vector<Got> got;
    std::string format;
    Error err = openAndCollect(d_ / img, got, &format);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(format, "squashfs");

    // unsquashfs -lls: "perms owner size date time squashfs-root/path[ -> target]".
    std::set<std::string> theirs;
    std::istringstream ls(sh(unsquashfs + " -lls " + img, d_.path()));
    for (std::string line; std::getline(ls, line);) {
      size_t at = line.find("squashfs-root/");
      if (at == std::string::npos || line[0] == 'c') continue;  // the device is not listed
      std::string rest = line.substr(at + 14);
      theirs.insert(line.substr(0, 10) + " " + rest);
    }
    std::set<std::string> ours;
    std::vector<std::string> order;
    for (const auto& g : got) {
      std::string perms = g.Type == EntryType::Dir ? "d" : g.Type == EntryType::Symlink ? "l" : "-";
      for (int i = 8; i >= 0; --i) perms += (g.Mode >> i & 1) ? "rwx"[(8 - i) % 3] : '-';
      ours.insert(perms + " " + g.Name + (g.Type == EntryType::Symlink ? " -> " + g.Link : ""));
      order.push_back(g.Name);
    }
    EXPECT_EQ(ours, theirs);
    // rdsquashfs -d: "kind path mode uid gid [target]"; the device is "nod".
    std::set<std::string> described, ourDescribed;
    std::istringstream rd(sh(rdsquashfs + " -d " + img, d_.path()));
    for (std::string line; std::getline(rd, line);) {
      std::istringstream f(line);
      std::string kind, path, mode, uid, gid, target;
      f >> kind >> path >> mode >> uid >> gid >> target;
      if (kind != "nod") described.insert(kind + " " + path + " " + mode + (target.empty() ? "" : " " + target));
    }
    for (const auto& g : got) {
      std::string kind = g.Type == EntryType::Dir ? "dir" : g.Type == EntryType::Symlink ? "slink" : "file";
      ourDescribed.insert(kind + " " + g.Name + " " + fmt::format("{:04o}", g.Mode & 0777) +
                          (g.Type == EntryType::Symlink ? " " + g.Link : ""));
    }
    EXPECT_EQ(ourDescribed, described);
    // Each folder's members in lexical order, a folder before its contents.
    EXPECT_EQ(order, (std::vector<std::string>{"a.txt", "b.txt", "empty", "empty-dir", "link", "sub", "sub/big",
                                               "sub/deeper", "sub/deeper/frag"}));

    auto want = treeOf(d_ / "D");
    EXPECT_EQ(treeOf(got), want);
    EXPECT_EQ(testing::findMember(got, "a.txt")->Mode, 0600u);
    EXPECT_EQ(testing::findMember(got, "sub/big")->Data, sh(rdsquashfs + " -c /sub/big " + img, d_.path()));
    if (xattr) {
      EXPECT_EQ(testing::findMember(got, "link")->Link, "sub/big");
    }
  }
}

TEST_F(SquashfsPeer, ClaimedFragmentTableMustFitTheImage) {
  MORWEND_NEED_TOOL(mksquashfs, "mksquashfs");
  makeTree();
  sh(mksquashfs + " D img.sqfs -noappend -quiet -no-progress", d_.path());
  const std::string img = core::testing::slurp(d_ / "img.sqfs");
  // The superblock's fragment count (offset 16) and fragment table start (offset 80).
  struct Case {
    std::string name;
    size_t off;
    uint64_t value;
    int width;
  } cases[] = {
      {"four billion fragments", 16, 0xFFFFFFFF, 4},
      {"table past the end", 80, uint64_t(1) << 40, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = img;
    for (int i = 0; i < c.width; ++i) bad[c.off + i] = char(c.value >> (8 * i));
    core::testing::put(d_ / "bad.sqfs", bad);
    std::vector<Got> got;
    Error err = openAndCollect(d_ / "bad.sqfs", got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "squashfs: location out of bounds");
  }
}

// ---- compound files ----

class CfbPeer : public GluePeer {};

TEST_F(CfbPeer, GsfTreesAgainstGsfAndOlefile) {
  MORWEND_NEED_TOOL(gsf, "gsf");
  fs::create_directories(d_ / "T/sub/inner");
  core::testing::put(d_ / "T/small", "in the mini stream\n");
  core::testing::put(d_ / "T/sub/exact4096", std::string(4096, 'e'));
  core::testing::put(d_ / "T/sub/inner/m", "mini too");
  // 10 MB needs more FAT sectors than the header's 109 DIFAT slots reach.
  auto noise = core::testing::noise(10 << 20, 13);
  core::testing::put(d_ / "T/sub/big", std::string(noise.begin(), noise.end()));
  sh(gsf + " createole t.ole T/small T/sub > /dev/null", d_.path());
  std::vector<Got> got;
  std::string format;
  Error err = openAndCollect(d_ / "t.ole", got, &format);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(format, "cfb");
  std::map<std::string, std::string> want = {
      {"small", "in the mini stream\n"},
      {"sub", "<dir>"},
      {"sub/exact4096", std::string(4096, 'e')},
      {"sub/inner", "<dir>"},
      {"sub/inner/m", "mini too"},
      {"sub/big", std::string(noise.begin(), noise.end())},
  };
  EXPECT_EQ(treeOf(got), want);

  // gsf list: "f  DATE TIME  SIZE path" or "d  SIZE path".
  std::set<std::string> theirs;
  std::istringstream ls(sh(gsf + " list t.ole", d_.path()));
  for (std::string line; std::getline(ls, line);) {
    if (line.size() < 3 || (line[0] != 'f' && line[0] != 'd') || line.ends_with("*root*")) {
      continue;
    }
    theirs.insert(line.substr(line.rfind(' ') + 1));
  }
  std::set<std::string> ours;
  for (const auto& g : got) ours.insert(g.Name);
  EXPECT_EQ(ours, theirs);
  const Got* small = testing::findMember(got, "small");
  ASSERT_TRUE(small);
  EXPECT_GT(small->ModTime.sec, 1600000000);

  std::string olefile =
      sh("/usr/bin/python3 -c \"import olefile; o = olefile.OleFileIO('t.ole'); "
         "[print('/'.join(p), o.get_size('/'.join(p)) if o.get_type(p) == 2 else 'dir') "
         "for p in o.listdir(streams=True, storages=True)]\"",
         d_.path());
  std::set<std::string> oleLines, ourLines;
  std::istringstream ol(olefile);
  for (std::string line; std::getline(ol, line);) oleLines.insert(line);
  for (const auto& g : got) ourLines.insert(g.Name + " " + (g.Type == EntryType::Dir ? "dir" : std::to_string(g.Size)));
  EXPECT_EQ(ourLines, oleLines);
}

TEST_F(CfbPeer, MsiStreamNamesAgainstMsiinfoAnd7zz) {
  MORWEND_NEED_TOOL(msibuild, "msibuild");
  MORWEND_NEED_TOOL(msiinfo, "msiinfo");
  MORWEND_NEED_TOOL(sevenzip, "7zz");
  core::testing::put(d_ / "payload.bin", "a stream of the package\n");
  sh(msibuild + " t.msi -s 'Morwend test' && " + msibuild + " t.msi -a Binary.payload payload.bin", d_.path());
  std::vector<Got> got;
  std::string format;
  Error err = openAndCollect(d_ / "t.msi", got, &format);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(format, "cfb");
  std::set<std::string> ours;
  for (const auto& g : got) ours.insert(g.Name);

  // msiinfo streams names the streams that are not tables, the property set with its
  // control character.
  std::istringstream streams(sh(msiinfo + " streams t.msi", d_.path()));
  for (std::string line; std::getline(streams, line);) {
    if (!line.empty() && line[0] < 0x20) line.erase(0, 1);
    if (!line.empty()) {
      EXPECT_TRUE(ours.count(line)) << line;
    }
  }
  const Got* payload = testing::findMember(got, "Binary.payload");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->Data, "a stream of the package\n");
  EXPECT_TRUE(ours.count("SummaryInformation"));
  // Table streams carry the packed "!" prefix.
  EXPECT_TRUE(ours.count("!_Tables")) << ::testing::PrintToString(ours);
  EXPECT_TRUE(ours.count("!_StringPool")) << ::testing::PrintToString(ours);

  // 7zz shows the property set's control character as "[5]" and leaves packed names as
  // they are; ours decodes both, so compare what they agree on: sizes of every stream.
  std::string slt = sh(sevenzip + " l -slt t.msi", d_.path());
  std::multiset<std::string> theirSizes, ourSizes;
  std::istringstream sl(slt);
  bool inEntries = false;
  for (std::string line; std::getline(sl, line);) {
    if (line.starts_with("----------")) inEntries = true;
    if (inEntries && line.starts_with("Size = ")) theirSizes.insert(line.substr(7));
  }
  for (const auto& g : got)
    if (g.Type == EntryType::File) ourSizes.insert(std::to_string(g.Size));
  EXPECT_EQ(ourSizes, theirSizes);
  EXPECT_NE(slt.find("Path = [5]SummaryInformation"), std::string::npos) << slt;
}

}  // namespace
}  // namespace morwend::formats
