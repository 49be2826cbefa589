// Real files from installed packages and from peer tools, each transformed here and
// restored in a fresh process, compared byte for byte.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "recomp/recomp.h"
#include "recomp/recordtestutil.h"

namespace morwend::recomp {
namespace {

using testing::sh;

// Not a test of its own: the restoring half of RealFiles, run by it in a child process.
TEST(RestoreTool, Run) {
  const char* in = std::getenv("RECOMP_RESTORE_IN");
  const char* out = std::getenv("RECOMP_RESTORE_OUT");
  if (!in || !out) GTEST_SKIP() << "run by RealFiles in a child process";
  auto s = testing::readFile(in);
  auto r = Restore(s);
  ASSERT_TRUE(r) << r.error().message();
  core::testing::put(out, {reinterpret_cast<const char*>(r->data()), r->size()});
}

struct kindStats {
  int files = 0, transformed = 0;
  testing::recordCount n;
};

class RealFiles : public ::testing::Test {
 protected:
  core::testing::TempDir dir;
  std::map<std::string, kindStats> stats;

  void check(const std::string& kind, const std::string& path) {
    SCOPED_TRACE(path);
    auto file = testing::readFile(path);
    ASSERT_FALSE(file.empty());
    auto& k = stats[kind];
    k.files++;
    auto t = Transform(file);
    if (!t.ok) return;
    k.transformed++;
    testing::countRecords(t.stream, k.n);
    auto back = testing::restoreInChild(dir, t.stream);
    EXPECT_TRUE(back == file) << "restored " << back.size() << " bytes of " << file.size();
  }
  // The first n files of a folder whose names end with ext.
  std::vector<std::string> some(const std::string& folder, const std::string& ext, size_t n) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
      auto p = e.path().string();
      if (e.is_regular_file() && p.ends_with(ext)) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    if (out.size() > n) out.resize(n);
    return out;
  }
  void report() {
    for (auto& [kind, k] : stats)
      std::printf("%-8s files %2d transformed %2d: settings %d (PNG %d), diff %d (PNG %d), nested %d\n", kind.c_str(),
                  k.files, k.transformed, k.n.deflate + k.n.png - k.n.pngDiff, k.n.png - k.n.pngDiff,
                  k.n.diff + k.n.pngDiff, k.n.pngDiff, k.n.nested);
  }
};

// Kept small for CI: one jar, generated ZIPs, small PNGs with their optipng and pngcrush
// rewrites, a few pages of a packaged PDF, manual pages and a tar.gz of PNGs.
TEST_F(RealFiles, PackagesAndPeerToolsRoundTrip) {
  std::string d = dir.path();
  if (std::filesystem::exists("/usr/share/java/junit4.jar")) check("jar", "/usr/share/java/junit4.jar");
  // docx-like ZIPs from python3's zipfile at three levels and from zip -r.
  ASSERT_TRUE(sh("mkdir -p " + d + "/doc/word && cd " + d + "/doc && python3 -c 'import sys; " +
                 "open(\"word/document.xml\",\"w\").write(\"<w:p>paragraph of text</w:p>\" * 4000); " +
                 "open(\"[Content_Types].xml\",\"w\").write(\"<Types/>\" * 50)'"));
  for (int level : {1, 6, 9}) {
    std::string n = d + "/doc" + std::to_string(level) + ".docx";
    ASSERT_TRUE(sh("cd " + d + "/doc && python3 -c 'import zipfile,sys; z=zipfile.ZipFile(\"" + n +
                   "\",\"w\",zipfile.ZIP_DEFLATED,compresslevel=" + std::to_string(level) +
                   "); [z.write(f) for f in (\"[Content_Types].xml\",\"word/document.xml\")]; z.close()'"));
    check("docx", n);
  }
  ASSERT_TRUE(sh("cd " + d + "/doc && zip -q -r " + d + "/r.zip ."));
  check("zip", d + "/r.zip");
  // Small PNGs as packaged, and one rewritten by optipng and by pngcrush (8 KiB IDATs).
  std::vector<std::string> pngs;
  for (auto p : some("/usr/share/doc/ghostscript", ".png", 100))
    if (std::filesystem::file_size(p) < 60000) pngs.push_back(p);
  if (pngs.size() > 3) pngs.resize(3);
  for (auto& p : pngs) check("png", p);
  // scripts/setup installs the rewriters and ghostscript-doc's files.
  for (const char* tool : {"optipng", "pngcrush", "qpdf"})
    EXPECT_TRUE(core::testing::haveTool(tool)) << tool << " is not installed (run scripts/setup)";
  EXPECT_FALSE(pngs.empty()) << "no PNGs of ghostscript-doc (run scripts/setup)";
  if (!pngs.empty() && core::testing::haveTool("optipng") && core::testing::haveTool("pngcrush")) {
    ASSERT_TRUE(sh("cp " + pngs.back() + " " + d + "/o.png && optipng -quiet -o2 " + d + "/o.png"));
    ASSERT_TRUE(sh("pngcrush -q -max 8192 " + pngs.back() + " " + d + "/c.png > /dev/null 2>&1"));
    check("png", d + "/o.png");
    check("png", d + "/c.png");
  }
  // Three pages of a packaged PDF, as qpdf copies them and with object streams.
  std::string pdf = "/usr/share/doc/ghostscript/GS9_Color_Management.pdf";
  EXPECT_TRUE(std::filesystem::exists(pdf)) << pdf << " is missing (ghostscript-doc; run scripts/setup)";
  if (std::filesystem::exists(pdf) && core::testing::haveTool("qpdf")) {
    ASSERT_TRUE(sh("qpdf --empty --pages " + pdf + " 2-4 -- " + d + "/p.pdf"));
    ASSERT_TRUE(sh("qpdf --object-streams=generate " + d + "/p.pdf " + d + "/q.pdf"));
    check("pdf", d + "/p.pdf");
    check("pdf", d + "/q.pdf");
  }
  // Manual pages, and a tar.gz of PNGs (nested records).
  for (auto p : some("/usr/share/man/man1", ".1.gz", 4)) check("gz", p);
  if (!pngs.empty()) {
    std::string files;
    for (auto& p : pngs) files += " " + p;
    ASSERT_TRUE(sh("tar --format=ustar -cf " + d + "/p.tar" + files + " 2>/dev/null && gzip -6 " + d + "/p.tar"));
    check("tar.gz", d + "/p.tar.gz");
    EXPECT_GT(stats["tar.gz"].n.nested, 0);
  }
  report();
  for (auto& [kind, k] : stats) EXPECT_GT(k.transformed, 0) << kind;
}

// The large ones, by hand: the wheels, the other jar, the whole PDF and its rewrite.
TEST_F(RealFiles, SlowLargePackagesRoundTrip) {
  if (!std::getenv("MORWEND_SLOW")) GTEST_SKIP() << "slow: runs with MORWEND_SLOW=1 (scripts/slow, ctest -L slow)";
  for (auto p : some("/usr/share/python-wheels", ".whl", 4)) check("wheel", p);
  if (std::filesystem::exists("/usr/share/java/commons-lang3.jar")) check("jar", "/usr/share/java/commons-lang3.jar");
  std::string pdf = "/usr/share/doc/ghostscript/GS9_Color_Management.pdf";
  if (std::filesystem::exists(pdf)) {
    check("pdf", pdf);
    if (core::testing::haveTool("qpdf") && sh("qpdf --object-streams=generate " + pdf + " " + dir.path() + "/q.pdf"))
      check("pdf", dir.path() + "/q.pdf");
  }
  for (auto p : some("/usr/share/doc/ghostscript", ".png", 100)) check("png", p);
  report();
  for (auto& [kind, k] : stats) EXPECT_GT(k.transformed, 0) << kind;
}

}  // namespace
}  // namespace morwend::recomp
