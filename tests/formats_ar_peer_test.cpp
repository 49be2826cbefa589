// ar archives and Debian packages against GNU ar, bsdtar and dpkg-deb.
#include <gtest/gtest.h>

#include <filesystem>

#include "codecs/codecs.h"
#include "core/file.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/ar.h"
#include "formats/deb.h"
#include "formats/formats.h"
#include "formats/helpers.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

using core::EntryType;
using core::Error;
using testing::runTool;
using Got = testing::Member;
using testing::findMember;
using testing::openAndCollect;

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
  return e;
}

class ArPeer : public testing::WithFormats {
 protected:
  Error writeWith(const core::Format& f, const std::string& path, const std::vector<core::SrcEntry>& items) {
    auto out = core::File::create(path);
    if (!out) return out.error();
    Error err = f.Write(**out, items, {});
    Error cerr = (*out)->close();
    return err ? err : cerr;
  }

  core::testing::TempDir d_;
};

TEST_F(ArPeer, ReadsGnuArAndBsdArchives) {
  MORWEND_NEED_TOOL(ar, "ar");
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  std::string longName = "a_member_name_longer_than_sixteen.o";
  core::testing::put(d_ / "short.o", "odd");
  core::testing::put(d_ / longName, "even");
  core::testing::put(d_ / "fifteen_chars.o", std::string(1001, 'x'));
  auto r = runTool({ar, "rc", "gnu.a", "short.o", longName, "fifteen_chars.o"}, d_.path());
  ASSERT_TRUE(r.ok()) << r.err;
  r = runTool({bsdtar, "--format=arbsd", "-cf", "bsd.a", "short.o", longName, "fifteen_chars.o"}, d_.path());
  ASSERT_TRUE(r.ok()) << r.err;
  for (std::string name : {"gnu.a", "bsd.a"}) {
    SCOPED_TRACE(name);
    std::vector<Got> got;
    std::string format;
    Error err = openAndCollect(d_ / name, got, &format);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(format, "ar");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Name, "short.o");
    EXPECT_EQ(got[0].Data, "odd");
    EXPECT_EQ(got[1].Name, longName);
    EXPECT_EQ(got[1].Data, "even");
    EXPECT_EQ(got[1].Size, 4);
    EXPECT_EQ(got[2].Name, "fifteen_chars.o");
    EXPECT_EQ(got[2].Data.size(), 1001u);
  }
}

TEST_F(ArPeer, WrittenArchivesReadWithGnuAr) {
  MORWEND_NEED_TOOL(ar, "ar");
  std::string longName = "sixteen_bytes.oo";
  std::vector<core::SrcEntry> items = {item("lib/", EntryType::Dir), item("lib/a.o", EntryType::File, "odd"),
                                       item("lib/" + longName, EntryType::File, "long member", 0600),
                                       item("b.o", EntryType::File, std::string(2000, 'b'))};
  Error err = writeWith(*core::FormatByID("ar"), d_ / "ours.a", items);
  ASSERT_FALSE(err) << err.message();
  auto r = runTool({ar, "t", "ours.a"}, d_.path());
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "a.o\n" + longName + "\nb.o\n");
  std::filesystem::create_directories(d_ / "x");
  r = runTool({ar, "x", "../ours.a"}, d_ / "x");
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(core::testing::slurp(d_ / "x/a.o"), "odd");
  EXPECT_EQ(core::testing::slurp(d_ / ("x/" + longName)), "long member");
  EXPECT_EQ(core::testing::slurp(d_ / "x/b.o"), std::string(2000, 'b'));
  r = runTool({ar, "tv", "ours.a"}, d_.path());
  EXPECT_NE(r.out.find("rw------- 0/0     11"), std::string::npos) << r.out;
}

// Header fields are counted in bytes: names beyond ASCII, short ones in the field and
// long ones in the name table, read back by GNU ar, bsdtar and the program itself.
TEST_F(ArPeer, NamesBeyondAsciiReadWithGnuArAndBsdtar) {
  MORWEND_NEED_TOOL(ar, "ar");
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  const std::vector<std::string> names = {
      "é.txt",               // 6 bytes in 5 columns
      "日本語.o",            // 11 bytes in 8 columns
      "五つの漢字",          // 15 bytes: the field's limit with GNU's closing "/"
      "ünïcödé_member.o",    // 20 bytes in 16 columns: the name table
      "日本語の長い名前.o",  // 26 bytes
      "a.o",
  };
  std::vector<core::SrcEntry> items;
  for (size_t i = 0; i < names.size(); i++)
    items.push_back(item(names[i], EntryType::File, std::string(i + 1, static_cast<char>('a' + i))));
  Error err = writeWith(*core::FormatByID("ar"), d_ / "ours.a", items);
  ASSERT_FALSE(err) << err.message();

  std::string listed;
  for (const auto& n : names) listed += n + "\n";
  auto r = runTool({ar, "t", "ours.a"}, d_.path());
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, listed);
  // bsdtar lists the name table itself as "//", as it does for GNU ar's own archives.
  r = runTool({"env", "LC_ALL=C.UTF-8", bsdtar, "-tf", "ours.a"}, d_.path());
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "//\n" + listed);
  std::filesystem::create_directories(d_ / "x");
  r = runTool({ar, "x", "../ours.a"}, d_ / "x");
  ASSERT_TRUE(r.ok()) << r.err;

  std::vector<Got> got;
  err = openAndCollect(d_ / "ours.a", got);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.size(), names.size());
  for (size_t i = 0; i < names.size(); i++) {
    std::string data(i + 1, static_cast<char>('a' + i));
    EXPECT_EQ(got[i].Name, names[i]);
    EXPECT_EQ(got[i].Data, data);
    EXPECT_EQ(core::testing::slurp(d_ / ("x/" + names[i])), data) << names[i];
  }
}

// A package tree for dpkg-deb --build.
void makeTree(const std::string& root) {
  std::filesystem::create_directories(root + "/DEBIAN");
  std::filesystem::create_directories(root + "/usr/bin");
  core::testing::put(root + "/DEBIAN/control",
                     "Package: morwend-test\nVersion: 1.0\nArchitecture: all\nMaintainer: T <t@example.org>\n"
                     "Description: test package\n");
  core::testing::put(root + "/usr/bin/tool", "#!/bin/sh\necho tool\n");
  std::filesystem::permissions(root + "/usr/bin/tool", std::filesystem::perms(0755));
  std::filesystem::create_symlink("tool", root + "/usr/bin/alias");
}

TEST_F(ArPeer, ReadsDpkgDebPackagesOfEveryCompression) {
  MORWEND_NEED_TOOL(dpkg, "dpkg-deb");
  makeTree(d_ / "pkg");
  for (std::string z : {"xz", "gzip", "zstd", "none"}) {
    SCOPED_TRACE(z);
    std::string out = d_ / ("p-" + z + ".deb");
    auto r = runTool({dpkg, "--root-owner-group", "-Z" + z, "--build", d_ / "pkg", out});
    ASSERT_TRUE(r.ok()) << r.err;
    std::vector<Got> got;
    std::string format;
    Error err = openAndCollect(out, got, &format);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(format, "deb");
    ASSERT_TRUE(findMember(got, "DEBIAN/debian-binary"));
    EXPECT_EQ(findMember(got, "DEBIAN/debian-binary")->Data, "2.0\n");
    ASSERT_TRUE(findMember(got, "DEBIAN/control"));
    EXPECT_NE(findMember(got, "DEBIAN/control")->Data.find("Package: morwend-test"), std::string::npos);
    const Got* tool = findMember(got, "usr/bin/tool");
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->Data, "#!/bin/sh\necho tool\n");
    EXPECT_EQ(tool->Mode, 0755u);
    ASSERT_TRUE(findMember(got, "usr/bin/alias"));
    EXPECT_EQ(findMember(got, "usr/bin/alias")->Type, EntryType::Symlink);
    // "./" of both tarballs sanitises to nothing and is not listed.
    for (const auto& g : got) EXPECT_FALSE(g.Name.empty() || g.Name == "DEBIAN/" || g.Name.starts_with("./"));
  }
}

TEST_F(ArPeer, PackageNamesAreMadeSafe) {
  MORWEND_NEED_TOOL(ar, "ar");
  MORWEND_NEED_TOOL(tar, "tar");
  core::testing::put(d_ / "debian-binary", "2.0\n");
  std::filesystem::create_directories(d_ / "c");
  core::testing::put(d_ / "c/control", "Package: x\n");
  ASSERT_TRUE(runTool({tar, "-czf", "control.tar.gz", "-C", "c", "."}, d_.path()).ok());
  // A data tarball with a climbing name, not compressed at all.
  std::filesystem::create_directories(d_ / "w/etc");
  core::testing::put(d_ / "w/etc/x", "escape");
  auto r = runTool({tar, "-cf", "../../data.tar", "-P", "../etc/x", "."}, d_ / "w/etc");
  ASSERT_TRUE(r.ok()) << r.err;
  r = runTool({ar, "rc", "p.deb", "debian-binary", "control.tar.gz", "data.tar"}, d_.path());
  ASSERT_TRUE(r.ok()) << r.err;
  std::vector<Got> got;
  std::string format;
  Error err = openAndCollect(d_ / "p.deb", got, &format);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(format, "deb");
  std::vector<std::string> names;
  for (const auto& g : got) names.push_back(g.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"DEBIAN/debian-binary", "DEBIAN/control", "etc/x", "x"}));
}

TEST_F(ArPeer, WrittenPackagesPassDpkgDeb) {
  MORWEND_NEED_TOOL(dpkg, "dpkg-deb");
  MORWEND_NEED_TOOL(diff, "diff");
  std::string control =
      "Package: morwend-made\nVersion: 2.1\nArchitecture: all\nMaintainer: T <t@example.org>\n"
      "Description: written by the deb writer\n";
  auto link = item("pkg/usr/bin/alias", EntryType::Symlink);
  link.Link = "tool";
  std::vector<core::SrcEntry> items = {
      item("pkg/", EntryType::Dir),
      item("pkg/DEBIAN", EntryType::Dir),
      item("pkg/DEBIAN/control", EntryType::File, control),
      item("pkg/usr", EntryType::Dir),
      item("pkg/usr/bin", EntryType::Dir),
      item("pkg/usr/bin/tool", EntryType::File, "#!/bin/sh\n", 0755),
      link,
      item("elsewhere/file", EntryType::File, "left out"),
  };
  std::string out = d_ / "made.deb";
  Error err = writeWith(*core::FormatByID("deb"), out, items);
  ASSERT_FALSE(err) << err.message();

  auto info = runTool({dpkg, "-I", out});
  ASSERT_TRUE(info.ok()) << info.err;
  EXPECT_NE(info.out.find("Package: morwend-made"), std::string::npos);
  EXPECT_NE(info.out.find("control"), std::string::npos);
  auto contents = runTool({dpkg, "-c", out});
  ASSERT_TRUE(contents.ok()) << contents.err;
  EXPECT_NE(contents.out.find("-rwxr-xr-x 0/0              10 2023-11-14"), std::string::npos) << contents.out;
  EXPECT_NE(contents.out.find("./usr/bin/alias -> tool"), std::string::npos);
  EXPECT_EQ(contents.out.find("elsewhere"), std::string::npos);
  auto x = runTool({dpkg, "-x", out, d_ / "x"});
  ASSERT_TRUE(x.ok()) << x.err;
  EXPECT_EQ(core::testing::slurp(d_ / "x/usr/bin/tool"), "#!/bin/sh\n");

  // Its members in order, and its own listing through the reader.
  auto ar = runTool({"ar", "t", out});
  EXPECT_EQ(ar.out, "debian-binary\ncontrol.tar.gz\ndata.tar.xz\n");
  std::vector<Got> got;
  err = openAndCollect(out, got);
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> names;
  for (const auto& g : got) names.push_back(g.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"DEBIAN/debian-binary", "DEBIAN/control", "usr", "usr/bin", "usr/bin/tool",
                                             "usr/bin/alias"}));

  std::vector<core::SrcEntry> none = {item("pkg/usr/x", EntryType::File, "x")};
  core::VectorWriter sink;
  EXPECT_EQ(core::FormatByID("deb")->Write(sink, none, {}).message(),
            "deb: input must be a package tree containing DEBIAN/control");
  EXPECT_TRUE(sink.data.empty());
}

}  // namespace
}  // namespace morwend::formats
