// Extraction of archives made by peer tools: hostile tarballs from GNU tar and
// python's tarfile, a tree compared with what GNU tar itself extracts, a gzip bomb made
// by gzip, and names longer than the file system takes in tar, pax and ar.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/extract.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/formats.h"
#include "formats/peertool.h"
#include "testsupport/codecs.h"
#include "testsupport/linktar.h"

namespace morwend::core {
namespace {

namespace fs = std::filesystem;
using formats::testing::runTool;
using testing::put;
using testing::slurp;
using testing::TempDir;

// Writes tarballs with python's tarfile (one run for all, as the interpreter is slow
// to start): a line "== path" starts a tarball, then lines "kind<TAB>name<TAB>link<TAB>data"
// (kind f, d, s for a symbolic link, h for a hard link).
constexpr char kPyTar[] = R"(
import io, sys, tarfile
t = None
for line in sys.stdin.read().splitlines():
    if line.startswith("== "):
        if t: t.close()
        t = tarfile.open(line[3:], "w", format=tarfile.GNU_FORMAT)
        continue
    kind, name, link, data = line.split("\t")
    i = tarfile.TarInfo(name)
    i.mtime = 1500000000
    if kind == "d":
        i.type = tarfile.DIRTYPE; i.mode = 0o755
    elif kind == "s":
        i.type = tarfile.SYMTYPE; i.linkname = link
    elif kind == "h":
        i.type = tarfile.LNKTYPE; i.linkname = link
    else:
        i.size = len(data.encode())
    t.addfile(i, io.BytesIO(data.encode()) if kind == "f" else None)
if t: t.close()
)";

// Every path below root: its kind and content, a link's target, a folder's mode and time.
std::map<std::string, std::string> tree(const std::string& root, bool times = false) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string meta = fmt::format(" mode={:o}", st.st_mode & 07777);
    if (times) meta += fmt::format(" mtime={}", st.st_mtim.tv_sec);
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir" + meta;
    } else {
      out[rel] = slurp(it->path().string()) + meta + fmt::format(" links={}", st.st_nlink);
    }
  }
  return out;
}

class ExtractPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRegistriesForTest();
    testsupport::registerCodecs();
  }
  void TearDown() override { resetRegistriesForTest(); }

  ExtractResult extractTar(const std::string& tarPath, const std::string& dest, const ExtractOptions& opts = {}) {
    Chain chain{&testsupport::linkTarFormat(), {}};
    auto o = Open(tarPath, &chain, {});
    EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().message());
    if (!o) return {{}, o.error()};
    ::testing::internal::CaptureStderr();
    ExtractResult r = Extract(*o, dest, opts);
    warnings_ = ::testing::internal::GetCapturedStderr();
    (void)o->Close();
    return r;
  }

  std::string warnings_;
};

TEST_F(ExtractPeer, GnuTarHostileNames) {
  MORWEND_NEED_TOOL(tar, "tar");
  TempDir t;
  // The outside file is named by a climbing and an absolute member name; -P keeps both.
  fs::create_directories(t / "work/in");
  put(t / "work/up.txt", "climbing");
  put(t / "work/in/ok.txt", "fine");
  fs::create_symlink("../../..", t / "work/in/esc");
  fs::create_symlink("/etc", t / "work/in/abs");
  auto made =
      runTool({tar, "-cPf", t / "evil.tar", "../up.txt", t / "work/up.txt", "esc", "abs", "ok.txt"}, t / "work/in");
  ASSERT_TRUE(made.ok()) << made.err;

  std::string dest = t / "dest";
  ExtractResult r = extractTar(t / "evil.tar", dest);
  ASSERT_FALSE(r.Err) << r.Err.message();
  // GNU tar stores the second name of the same file as a hard link to the first.
  EXPECT_EQ(r.Stats.Files, 2);
  EXPECT_EQ(r.Stats.Links, 1);
  EXPECT_EQ(r.Stats.Refused, 2);
  EXPECT_EQ(r.Stats.Skipped, 0);
  std::string abs = (t / "work/up.txt").substr(1);
  EXPECT_EQ(slurp(dest + "/up.txt"), "climbing");
  EXPECT_EQ(slurp(dest + "/" + abs), "climbing");
  EXPECT_EQ(slurp(dest + "/ok.txt"), "fine");
  EXPECT_FALSE(fs::exists(dest + "/esc") || fs::is_symlink(dest + "/esc"));
  EXPECT_FALSE(fs::is_symlink(dest + "/abs"));
  EXPECT_NE(warnings_.find("warning: skipping symlink esc -> ../../.. (points outside destination)"),
            std::string::npos);
  EXPECT_NE(warnings_.find("warning: skipping symlink abs -> /etc (points outside destination)"), std::string::npos);
  // Nothing new beside the destination.
  EXPECT_EQ(tree(t.path()).count("up.txt"), 0u);
}

TEST_F(ExtractPeer, PythonTarfileLinkEscapes) {
  MORWEND_NEED_TOOL(py, "python3");
  struct Case {
    std::string what, members;
    std::string errPrefix;  // empty: success
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"dot link, then a climb through it",
       "s\tx\t.\t\ns\ty\tx/x/../..\t\nf\tafter\t\tok\n",
       "",
       {{"x", "-> ."}, {"after", "ok mode=644 links=1"}}},
      {"climb link, then a hard link copying through it",
       "s\tx\t.\t\ns\ty\tx/..\t\nh\th\ty/secret\t\n",
       "hardlink h: link ",
       {{"x", "-> ."}}},
      {"hard link whose source climbs out", "h\th\t../../secret\t\n", "hardlink h: link ", {}},
      {"folder link, then a member through it",
       "d\tsub\t\t\ns\td\tsub\t\nf\td/f\t\tx\n",
       "refusing to extract d/f: parent ",
       {{"sub", "dir mode=755"}, {"d", "-> sub"}}},
      {"absolute and climbing names",
       "f\t/etc/evil\t\ta\nf\t../../evil\t\tb\nf\tC:\\\\x\\\\con.txt\t\tc\n",
       "",
       {{"etc", "dir mode=755"},
        {"etc/evil", "a mode=644 links=1"},
        {"evil", "b mode=644 links=1"},
        {"x", "dir mode=755"},
        {"x/_con.txt", "c mode=644 links=1"}}},
      {"hard link inside",
       "f\ta\t\tdata\nh\tb\ta\t\n",
       "",
       {{"a", "data mode=644 links=2"}, {"b", "data mode=644 links=2"}}},
  };
  TempDir work;
  std::string script;
  for (size_t i = 0; i < cases.size(); i++) script += "== " + work / std::to_string(i) + ".tar\n" + cases[i].members;
  auto made = runTool({py, "-c", kPyTar}, "", script);
  ASSERT_TRUE(made.ok()) << made.err;
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    TempDir t;
    put(t / "secret", "outside");
    fs::rename(work / std::to_string(i) + ".tar", t / "evil.tar");
    std::string dest = t / "a/b/dest";
    ExtractResult r = extractTar(t / "evil.tar", dest);
    if (c.errPrefix.empty()) {
      EXPECT_FALSE(r.Err) << r.Err.message();
    } else {
      EXPECT_TRUE(r.Err.message().starts_with(c.errPrefix)) << r.Err.message();
    }
    EXPECT_EQ(tree(dest), c.want);
    EXPECT_EQ(slurp(t / "secret"), "outside");
    EXPECT_EQ(tree(t.path()).size(), 4u + c.want.size() + 1);  // a, a/b, dest, evil.tar, secret
  }
}

// A plain tree: what GNU tar extracts and what we extract agree, times and links included.
TEST_F(ExtractPeer, SameTreeAsGnuTar) {
  MORWEND_NEED_TOOL(tar, "tar");
  TempDir t;
  std::string src = t / "src";
  fs::create_directories(src + "/d1/d2");
  put(src + "/d1/d2/f", "deep");
  put(src + "/d1/x.sh", "#!/bin/sh\n");
  ::chmod((src + "/d1/x.sh").c_str(), 0750);
  fs::create_symlink("d2/f", src + "/d1/rel");
  fs::create_hard_link(src + "/d1/d2/f", src + "/hard");
  ::chmod((src + "/d1/d2").c_str(), 0711);
  ASSERT_TRUE(runTool({"touch", "-h", "-d", "2001-02-03 04:05:06Z", src + "/d1/d2/f", src + "/d1/x.sh", src + "/d1/d2",
                       src + "/d1", src + "/hard"})
                  .ok());
  ASSERT_TRUE(runTool({tar, "--format=gnu", "-cf", t / "t.tar", "-C", src, "."}).ok());
  fs::create_directories(t / "theirs");
  ASSERT_TRUE(runTool({tar, "-xf", t / "t.tar", "-C", t / "theirs"}).ok());
  ExtractResult r = extractTar(t / "t.tar", t / "ours");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Stats.Links, 2);
  auto want = tree(t / "theirs", true), got = tree(t / "ours", true);
  // The symbolic link's own time is not part of the comparison (tree does not show it).
  EXPECT_EQ(got, want);
}

// A gzip bomb: zeros squeezed about a thousandfold stop on the ratio with the folder
// left as it was. The 1 GiB floor is lowered so that the ratio, not the floor, is met
// within a few dozen MiB.
TEST_F(ExtractPeer, GzipBombStopsAndLeavesTheFolderAsItWas) {
  MORWEND_NEED_TOOL(gzip, "gzip");
  TempDir t;
  ASSERT_TRUE(runTool({"sh", "-c", "head -c 64M /dev/zero | " + gzip + " -9 > bomb.gz"}, t.path()).ok());
  std::string dest = t / "dest";
  fs::create_directories(dest + "/keep");
  put(dest + "/bomb", "the user's own file called bomb");
  put(dest + "/keep/x", "x");
  auto before = tree(dest, true);

  auto o = Open(t / "bomb.gz");
  ASSERT_TRUE(o.has_value()) << o.error().message();
  ExtractOptions opts;
  opts.Overwrite = true;
  ExtractResult r = extractGuarded(*o, dest, opts, {.FreeSpace = FreeSpace, .BombFloor = 1 << 20});
  (void)o->Close();
  const BombError* b = as<BombError>(r.Err);
  ASSERT_NE(b, nullptr) << r.Err.message();
  EXPECT_EQ(b->ArchiveSize, static_cast<int64_t>(fs::file_size(t / "bomb.gz")));
  EXPECT_GT(b->Expanded, b->ArchiveSize * 1000);
  EXPECT_LT(b->Expanded, int64_t{64} << 20);
  EXPECT_EQ(r.Stats.Files, 0);
  EXPECT_EQ(tree(dest, true), before);
}

// Python writes tar (GNU and pax forms) and ar archives whose names have components
// longer than the 255 bytes a file system takes: 100 CJK characters, and two names that
// agree in their first 300 bytes. tar and ar list the names as we do; our extraction
// writes every member under a shortened name, says which, and goes on.
constexpr char kPyLong[] = R"(
import io, sys, tarfile
out = sys.argv[1]
cjk = "\u6f22" * 100
names = ["top/" + cjk + ".txt", "x" * 300 + "1.dat", "x" * 300 + "2.dat", "d" * 280 + "/in.txt", "short.txt"]
for fmt, suffix in ((tarfile.GNU_FORMAT, "gnu.tar"), (tarfile.PAX_FORMAT, "pax.tar")):
    with tarfile.open(out + "/" + suffix, "w", format=fmt) as t:
        for k, n in enumerate(names):
            data = ("member %d" % k).encode()
            i = tarfile.TarInfo(n); i.size = len(data); i.mtime = 1500000000
            t.addfile(i, io.BytesIO(data))
# GNU ar: names over 15 bytes live in the "//" table.
flat = [n.replace("/", "_") for n in names]
table = b"".join(n.encode() + b"/\n" for n in flat)
ar = bytearray(b"!<arch>\n")
def hdr(name, size):
    return name.ljust(16).encode() + b"1500000000  0     0     100644  " + str(size).ljust(10).encode() + b"`\n"
ar += hdr("//", len(table)) + table + (b"\n" if len(table) % 2 else b"")
off = 0
for k, n in enumerate(flat):
    data = ("member %d" % k).encode()
    ar += hdr("/" + str(off), len(data)) + data + (b"\n" if len(data) % 2 else b"")
    off += len(n.encode()) + 2
open(out + "/long.a", "wb").write(ar)
)";

class LongNamesPeer : public formats::testing::WithFormats {};

TEST_F(LongNamesPeer, ComponentsTooLongAreShortenedAndTold) {
  MORWEND_NEED_TOOL(py, "python3");
  MORWEND_NEED_TOOL(tar, "tar");
  MORWEND_NEED_TOOL(ar, "ar");
  TempDir t;
  auto made = runTool({py, "-c", kPyLong, t.path()}, t.path());
  ASSERT_TRUE(made.ok()) << made.err;
  for (const char* name : {"gnu.tar", "pax.tar", "long.a"}) {
    SCOPED_TRACE(name);
    std::string path = t / name;
    auto peer = std::string(name).ends_with(".a") ? runTool({ar, "t", path}) : runTool({tar, "-tf", path});
    ASSERT_TRUE(peer.ok()) << peer.err;
    auto o = Open(path);
    ASSERT_TRUE(o) << o.error().message();
    std::string listed;
    ASSERT_FALSE(o->Walk([&](const Entry& e) {
      listed += e.Name + "\n";
      return Error();
    }));
    EXPECT_EQ(listed, peer.out);

    std::string dest = t / (std::string("out-") + name);
    std::vector<std::string> told;
    ExtractOptions xo;
    xo.Warn = [&](const std::string& member, const Error& e) { told.push_back(member + ": " + e.message()); };
    ExtractResult r = Extract(*o, dest, xo);
    (void)o->Close();
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Stats.Files, 5);
    // Every member is there, under a name the volume holds, its data whole.
    std::multiset<std::string> contents;
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
      EXPECT_LE(it->path().filename().string().size(), 255u) << it->path();
      if (it->is_regular_file()) contents.insert(slurp(it->path().string()));
    }
    std::multiset<std::string> want = {"member 0", "member 1", "member 2", "member 3", "member 4"};
    EXPECT_EQ(contents, want);
    EXPECT_EQ(slurp(dest + "/short.txt"), "member 4");
    // One note for each component shortened (the long folder once), naming the member.
    EXPECT_EQ(told.size(), 4u);
    for (const std::string& w : told) {
      EXPECT_NE(w.find(": name too long for the file system; extracted as \""), std::string::npos) << w;
      EXPECT_TRUE(w.starts_with("top") || w.starts_with("xxx") || w.starts_with("ddd")) << w;
    }
  }
}

}  // namespace
}  // namespace morwend::core
