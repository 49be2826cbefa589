// XAR archives against bsdtar (built with libxml2) and 7zz; the TOC text against
// python's zlib.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "core/create.h"
#include "core/extract.h"
#include "core/file.h"
#include "core/open.h"
#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/peertool.h"
#include "formats/xar.h"

namespace morwend::formats {
namespace {

using core::EntryType;
using core::Error;
using Got = testing::Member;
using testing::openAndCollect;
using testing::sh;

// makeTree builds D under d_, and checkTree checks a listing of it whose names start with "D/", as
// bsdtar and core::Create store them when run from d_.
class XarPeer : public testing::WithFormats {
 protected:
  // D: text, a binary file over several zlib blocks, an empty file, a nested folder
  // and a symbolic link.
  void makeTree() {
    // checkTree compares the 70,000-byte seed-3 noise against the file on disk, so it does not
    // depend on the seed.
    std::filesystem::create_directories(d_ / "D/sub/deep");
    core::testing::put(d_ / "D/a.txt", "alpha\n");
    auto noise = core::testing::noise(70000, 3);
    core::testing::put(d_ / "D/sub/bin", std::string(noise.begin(), noise.end()));
    core::testing::put(d_ / "D/sub/deep/empty", "");
    std::filesystem::create_symlink("sub/bin", d_ / "D/link");
    // The mode is set after the write so the umask cannot change it.
    std::filesystem::permissions(d_ / "D/a.txt", std::filesystem::perms(0640));
  }
  void checkTree(const std::vector<Got>& got) {
    const Got* a = testing::findMember(got, "D/a.txt");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Data, "alpha\n");
    // Only the permission bits are compared.
    EXPECT_EQ(a->Mode & 0777, 0640u);
    const Got* bin = testing::findMember(got, "D/sub/bin");
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->Data, core::testing::slurp(d_ / "D/sub/bin"));
    EXPECT_EQ(bin->Size, 70000);
    const Got* empty = testing::findMember(got, "D/sub/deep/empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Data, "");
    const Got* link = testing::findMember(got, "D/link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->Type, EntryType::Symlink);
    EXPECT_EQ(link->Link, "sub/bin");
    // D/sub/deep holds only the empty file and must still list as a folder.
    const Got* sub = testing::findMember(got, "D/sub/deep");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->Type, EntryType::Dir);
  }
  core::testing::TempDir d_;
};

// bsdtar writes D as xar with each compression and checksum pairing; every archive must open as
// xar and pass checkTree.
TEST_F(XarPeer, ReadsWhatBsdtarWritesInEveryCompressionAndChecksum) {
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  makeTree();
  // Every compression with SHA-1, and zlib with the other checksums.
  std::vector<std::pair<std::string, std::string>> runs = {
      {"gzip", "sha1"}, {"bzip2", "sha1"}, {"lzma", "sha1"}, {"xz", "sha1"},
      {"none", "sha1"}, {"gzip", "md5"},   {"gzip", "none"},
  };
  for (const auto& [comp, sum] : runs) {
    {
      SCOPED_TRACE(comp + "/" + sum);
      std::string name = comp + "-" + sum + ".xar";
      // sh runs in d_, so the relative names D and the archive name resolve there.
      sh(bsdtar + " -cf " + name + " --format xar --options xar:compression=" + comp + ",xar:checksum=" + sum + " D",
         d_.path());
      std::vector<Got> got;
      std::string format;
      Error err = openAndCollect(d_ / name, got, &format);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(format, "xar");
      checkTree(got);
    }
  }
}

// bsdtar stores a hard-linked file's data once and the further names as elements of
// type "hardlink" that name the first by id: they list as hard links to it and extract
// as links (or as copies where no link can be made), with the data bsdtar restores.
TEST_F(XarPeer, HardLinksFromBsdtarListAndExtractAsLinks) {
  // Three names share one inode, and each compression is checked both when listing and when
  // extracting with and without links.
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  namespace fs = std::filesystem;
  fs::create_directories(d_ / "H/sub");
  core::testing::put(d_ / "H/orig", "linked data\n");
  fs::create_hard_link(d_ / "H/orig", d_ / "H/sub/second");
  fs::create_hard_link(d_ / "H/orig", d_ / "H/third");
  // Returns 0 when stat fails.
  auto inode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  for (std::string comp : {"gzip", "bzip2", "lzma", "xz", "none"}) {
    SCOPED_TRACE(comp);
    std::string name = "h-" + comp + ".xar";
    sh(bsdtar + " -cf " + name + " --format xar --options xar:compression=" + comp + " H", d_.path());
    std::string ref = "ref-" + comp;
    // bsdtar's own extraction into ref-<comp> is the reference for what each name should contain.
    sh("mkdir " + ref + " && " + bsdtar + " -xf " + name + " -C " + ref, d_.path());

    std::vector<Got> got;
    Error err = openAndCollect(d_ / name, got);
    ASSERT_FALSE(err) << err.message();
    // The first name bsdtar met carries the data; the others link to it.
    std::string first;
    int links = 0;
    for (const auto& g : got) {
      // Only non-folder entries under H/ take part.
      if (!g.Name.starts_with("H/") || g.Type == EntryType::Dir) continue;
      if (g.Type == EntryType::File) {
        EXPECT_TRUE(first.empty()) << "a second data member " << g.Name;
        EXPECT_EQ(g.Data, "linked data\n");
        first = g.Name;
      } else {
        EXPECT_EQ(g.Type, EntryType::Hardlink) << g.Name;
        ++links;
      }
    }
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(links, 2);
    // Every hard link must name the single data-carrying member.
    for (const auto& g : got)
      if (g.Type == EntryType::Hardlink) { EXPECT_EQ(g.Link, first) << g.Name; }

    // Extracts once with links allowed and once with a guard that refuses every hard link.
    for (bool canLink : {true, false}) {
      SCOPED_TRACE(canLink ? "linked" : "copied");
      std::string dest = d_ / ("x-" + comp + (canLink ? "-l" : "-c"));
      fs::create_directories(dest);
      auto o = core::Open(d_ / name);
      ASSERT_TRUE(o.has_value()) << o.error().message();
      core::ExtractGuards guards;
      // The guard returns an error for each link, so extraction has to fall back to copies; the
      // inode check below then expects three separate files.
      if (!canLink)
        guards.HardLink = [](const std::string&, const std::string&) { return core::newError("no links here"); };
      // Default extract options are used, and only the guards differ between the two runs.
      auto r = core::extractGuarded(*o, dest, {}, guards);
      (void)o->Close();
      ASSERT_FALSE(r.Err) << r.Err.message();
      for (std::string p : {"H/orig", "H/sub/second", "H/third"}) {
        EXPECT_EQ(core::testing::slurp(dest + "/" + p), core::testing::slurp(d_ / (ref + "/" + p))) << p;
        EXPECT_EQ(core::testing::slurp(dest + "/" + p), "linked data\n") << p;
      }
      // Equal inodes mean the three names are one file, which must hold exactly when links were
      // allowed.
      bool same = inode(dest + "/H/orig") == inode(dest + "/H/sub/second") &&
                  inode(dest + "/H/orig") == inode(dest + "/H/third");
      EXPECT_EQ(same, canLink);
    }
  }
}

TEST_F(XarPeer, BsdtarAnd7zzReadWhatWeWrite) {
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  MORWEND_NEED_TOOL(sevenzip, "7zz");
  makeTree();
  std::vector<std::string> sources = {d_ / "D"};
  // Levels -1, 0, 1 and 12 each give their own archive; the name uses level + 1, so -1 makes
  // ours0.xar.
  for (int64_t level : {-1, 0, 1, 12}) {
    SCOPED_TRACE(level);
    core::CreateOptions o;
    o.Options.Level = level;
    std::string ours = d_ / ("ours" + std::to_string(level + 1) + ".xar");
    // Create stores the sources under their last component, so the names start with "D/", as
    // checkTree expects.
    Error err = core::Create(ours, sources, o);
    ASSERT_FALSE(err) << err.message();

    // bsdtar's verbose listing must show every name, the link target and a.txt's 0640 mode.
    std::string listing = sh(bsdtar + " -tvf " + ours, d_.path());
    for (std::string want : {"D/a.txt", "D/sub/bin", "D/sub/deep/empty", "D/link -> sub/bin"})
      EXPECT_NE(listing.find(want), std::string::npos) << want << "\n" << listing;
    EXPECT_NE(listing.find("-rw-r-----"), std::string::npos) << listing;
    std::string x = "x" + std::to_string(level + 1);
    sh("mkdir " + x + " && " + bsdtar + " -xf " + ours + " -C " + x + " && diff -r D " + x + "/D", d_.path());

    // 7zz t checks every member's data.
    sh(sevenzip + " t " + ours, d_.path());
    // -slt prints one "Key = value" line per property, which the searches below rely on.
    std::string slt = sh(sevenzip + " l -slt " + ours, d_.path());
    for (std::string want : {"Path = D/a.txt", "Path = D/sub/bin", "Path = D/link", "Size = 70000"})
      EXPECT_NE(slt.find(want), std::string::npos) << want << "\n" << slt;

    std::vector<Got> got;
    err = openAndCollect(ours, got);
    ASSERT_FALSE(err) << err.message();
    checkTree(got);
  }
}

TEST_F(XarPeer, GoldenToc) {
  MORWEND_NEED_TOOL(python, "python3");
  core::SrcEntry f;
  f.Name = "dir/x&y.txt";
  f.Mode = 0600;
  // The 999 nanoseconds drop out: the expected mtime has whole seconds only.
  f.ModTime = core::Time::unix(1700000000, 999);
  f.Size = 5;
  // Five bytes, matching Size.
  f.Open = bytesOpener(core::testing::bytes("hello"));
  core::SrcEntry l;
  l.Name = "ln";
  l.Type = EntryType::Symlink;
  l.Link = "dir/x&y.txt";
  l.Mode = 0777;
  l.ModTime = core::Time::unix(1700000000);
  // Only the file and the link are given; the expected TOC shows the writer adding the "dir"
  // parent folder itself, as id 1.
  std::vector<core::SrcEntry> items = {f, l};
  {
    auto out = core::File::create(d_ / "g.xar");
    ASSERT_TRUE(out);
    ASSERT_FALSE(writeXar(**out, items, {}));
    ASSERT_FALSE((*out)->close());
  }
  // The script reads the 28-byte big-endian header, inflates the TOC and checks its length. It
  // checks that the heap starts with the 20-byte SHA-1 of the compressed TOC and that the rest
  // inflates to the file's bytes. It then prints the SHA-1 hex and the length of those stored
  // bytes and saves the TOC as toc.xml.
  core::testing::put(d_ / "toc.py", R"(import hashlib, struct, zlib
d = open('g.xar', 'rb').read()
magic, hs, ver, clen, ulen, alg = struct.unpack('>4sHHQQI', d[:28])
assert (magic, hs, ver, alg) == (b'xar!', 28, 1, 1), (magic, hs, ver, alg)
toc = zlib.decompress(d[28:28 + clen])
assert len(toc) == ulen
heap = d[28 + clen:]
assert heap[:20] == hashlib.sha1(d[28:28 + clen]).digest()
m = heap[20:]
assert zlib.decompress(m) == b'hello'
print(hashlib.sha1(m).hexdigest(), len(m))
open('toc.xml', 'wb').write(toc)
)");
  // The two values the script printed fill in the archived checksum and the length in the expected
  // text.
  std::istringstream res(sh(python + " toc.py", d_.path()));
  std::string archived;
  int64_t length = 0;
  res >> archived >> length;
  std::string toc = core::testing::slurp(d_ / "toc.xml");
  // The creation time is the only part that changes from run to run.
  size_t ct = toc.find("<creation-time>");
  ASSERT_NE(ct, std::string::npos);
  // The 20 characters replaced match the width of the mtime values in the expected text.
  toc.replace(ct + 15, 20, "T");
  // The TOC checksum sits at heap offset 0 with size 20, so the file's data starts at offset 20;
  // '&' must be escaped as &amp; in both the name and the link.
  std::string want = std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<xar>
 <toc>
  <checksum style="sha1">
   <offset>0</offset>
   <size>20</size>
  </checksum>
  <creation-time>T</creation-time>
  <file id="1">
   <name>dir</name>
   <type>directory</type>
   <mode>0755</mode>
   <file id="2">
    <name>x&amp;y.txt</name>
    <type>file</type>
    <mode>0600</mode>
    <mtime>2023-11-14T22:13:20Z</mtime>
    <data>
     <length>)") + std::to_string(length) +
                     R"(</length>
     <offset>20</offset>
     <size>5</size>
     <encoding style="application/x-gzip"></encoding>
     <extracted-checksum style="sha1">aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d</extracted-checksum>
     <archived-checksum style="sha1">)" +
                     archived + R"(</archived-checksum>
    </data>
   </file>
  </file>
  <file id="3">
   <name>ln</name>
   <type>symlink</type>
   <link type="file">dir/x&amp;y.txt</link>
   <mode>0777</mode>
   <mtime>2023-11-14T22:13:20Z</mtime>
  </file>
 </toc>
</xar>)";
  // The TOC must match exactly, down to indentation and element order.
  EXPECT_EQ(toc, want);
}

}  // namespace
}  // namespace morwend::formats
