// Extraction onto a volume that ignores case: an exFAT image, loop-mounted through its
// FUSE driver, as a USB stick is. Archives made by GNU tar and Info-ZIP hold names that are
// one name there (Read.txt and read.txt, a folder spelt two ways, Ä and ä): under every
// policy and with smart extraction each member's bytes end in exactly one file, a member
// whose name lands on another member's file gets a numbered name and a warning, and folders
// spelt two ways are one folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/extract.h"
#include "core/open.h"
#include "core/smart.h"
#include "core/testutil.h"
#include "formats/peertool.h"

namespace morwend::core {
namespace {

namespace fs = std::filesystem;
using formats::testing::runTool;
using formats::testing::WithFormats;
using testing::put;
using testing::slurp;
using testing::TempDir;

// An exFAT volume mounted for the test program, or why there is none.
struct Volume {
  TempDir dir;
  std::string mnt, loop, why;
  bool mounted = false;

  Volume() {
    std::string mkfs = formats::testing::findTool({"mkfs.exfat"});
    std::string fuse = formats::testing::findTool({"mount.exfat-fuse"});
    if (mkfs.empty() || fuse.empty()) {
      why = "missing";
      return;
    }
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0 || ::access("/dev/loop-control", F_OK) != 0) {
      why = "no loop device and FUSE for this user here";
      return;
    }
    const std::string image = dir / "stick.img";
    mnt = dir / "stick";
    fs::create_directories(mnt);
    auto r = runTool({"truncate", "-s", "128M", image});
    if (r.ok()) r = runTool({mkfs, image});
    if (!r.ok()) {
      why = "mkfs.exfat failed: " + r.err + r.out;
      return;
    }
    r = runTool({"losetup", "-f", "--show", image});
    if (!r.ok()) {
      why = "no loop device can be set up here: " + r.err;
      return;
    }
    loop = r.out.substr(0, r.out.find('\n'));
    r = runTool({fuse, loop, mnt});
    if (!r.ok()) {
      why = "the FUSE mount is refused here: " + r.err;
      return;
    }
    mounted = true;
  }
  ~Volume() {
    if (mounted) (void)runTool({"umount", mnt});
    if (!loop.empty()) (void)runTool({"losetup", "-d", loop});
  }
};

Volume& volume() {
  static Volume v;
  return v;
}

class CaseBlindVolume : public WithFormats {
 protected:
  void SetUp() override {
    WithFormats::SetUp();
    Volume& v = volume();
    ASSERT_NE(v.why, "missing") << "mkfs.exfat and mount.exfat-fuse are not on PATH (run scripts/setup)";
    if (!v.mounted) GTEST_SKIP() << v.why;
    // The volume really takes two spellings for one name.
    put(v.mnt + "/Probe.txt", "p");
    bool blind = fs::exists(v.mnt + "/pROBE.TXT");
    fs::remove(v.mnt + "/Probe.txt");
    ASSERT_TRUE(blind) << "the exFAT volume tells case apart";
  }
};

struct Outcome {
  Error err;
  std::map<std::string, std::string> files;
  std::vector<std::string> warned;
};

std::string show(const Outcome& o) {
  std::string s = o.err ? "error: " + o.err.message() + "\n" : "";
  for (const auto& [p, d] : o.files) s += "  " + p + " = " + d + "\n";
  for (const auto& w : o.warned) s += "  warned: " + w + "\n";
  return s;
}

// Each member's bytes (all distinct) in exactly one file, and nothing else.
void eachOnce(const std::map<std::string, std::string>& got, const std::vector<std::string>& contents,
              const std::string& shown) {
  EXPECT_EQ(got.size(), contents.size()) << shown;
  for (const std::string& c : contents) {
    size_t n = 0;
    for (const auto& [p, d] : got) n += d == c;
    EXPECT_EQ(n, 1u) << "\"" << c << "\" in " << n << " files\n" << shown;
  }
}

TEST_F(CaseBlindVolume, NamesTheVolumeTakesForOneEachGetAFile) {
  MORWEND_NEED_TOOL(tar, "tar");
  MORWEND_NEED_TOOL(zip, "zip");
  const std::string upperA = "\xC3\x84", lowerA = "\xC3\xA4";  // Ä, ä
  struct Set {
    const char* what;
    std::vector<std::string> names;
    size_t renamed;           // members given a numbered name
    std::string renamedName;  // the file name the second member gets (empty: none)
  } sets[] = {
      {"two files", {"Read.txt", "read.txt"}, 1, "read (2).txt"},
      {"three files", {"Makefile", "makefile", "MAKEFILE"}, 2, ""},
      {"a folder spelt two ways", {"Docs/a.txt", "docs/b.txt"}, 0, ""},
      {"one file in a folder spelt two ways", {"Docs/a.txt", "docs/a.txt"}, 1, "a (2).txt"},
      {"beyond ASCII", {upperA + ".txt", lowerA + ".txt"}, 1, ""},
  };
  const std::string root = volume().mnt;
  int serial = 0;
  for (const Set& set : sets) {
    for (bool reversed : {false, true}) {
      std::vector<std::string> names = set.names;
      if (reversed) std::reverse(names.begin(), names.end());
      std::vector<std::string> contents;
      TempDir src;
      for (size_t i = 0; i < names.size(); i++) {
        contents.push_back("member " + std::to_string(i) + " stored as " + names[i]);
        const std::string at = src / ("in/" + names[i]);
        fs::create_directories(fs::path(at).parent_path());
        put(at, contents.back());
      }
      struct Maker {
        const char* what;
        std::string archive;
        std::vector<std::string> argv;
      } makers[] = {{"tar", src / "a.tar", {tar, "-cf", src / "a.tar"}}, {"zip", src / "a.zip", {zip, "-q", src / "a.zip"}}};
      for (Maker& m : makers) {
        m.argv.insert(m.argv.end(), names.begin(), names.end());
        auto made = runTool(m.argv, src / "in");
        ASSERT_TRUE(made.ok()) << made.err;
        SCOPED_TRACE(fmt::format("{}, {}{}", set.what, m.what, reversed ? ", reversed" : ""));
        const std::string base = fmt::format("{}/{}", root, serial++);

        auto run = [&](const std::string& dest, bool overwrite, bool skip, bool smart) {
          Outcome o;
          auto a = Open(m.archive, {});
          if (!a) {
            o.err = a.error();
            return o;
          }
          ExtractOptions eo;
          eo.Overwrite = overwrite;
          eo.Skip = skip;
          eo.Warn = [&](const std::string& name, const Error& e) { o.warned.push_back(name + ": " + e.message()); };
          o.err = smart ? ExtractSmart(*a, dest, fs::path(m.archive).filename().string(), eo).Err
                        : Extract(*a, dest, eo).Err;
          (void)a->Close();
          if (fs::exists(dest)) o.files = testing::regularFiles(dest);
          return o;
        };
        struct Step {
          const char* what;
          const char* dest;
          bool overwrite, skip, smart;
        } steps[] = {
            {"fresh", "plain", false, false, false},
            {"overwriting again", "plain", true, false, false},
            {"skipping again", "plain", false, true, false},
            {"fresh, overwriting", "over", true, false, false},
            {"fresh, skipping", "skip", false, true, false},
            {"smart", "smart", false, false, true},
            {"smart again, overwriting", "smart", true, false, true},
        };
        for (const Step& s : steps) {
          SCOPED_TRACE(s.what);
          Outcome o = run(base + "/" + s.dest, s.overwrite, s.skip, s.smart);
          const std::string shown = show(o);
          ASSERT_FALSE(o.err) << shown;
          EXPECT_EQ(o.warned.size(), set.renamed) << shown;
          eachOnce(o.files, contents, shown);
          if (!set.renamedName.empty() && !reversed) {
            bool found = false;
            for (const auto& [p, d] : o.files) found |= fs::path(p).filename() == set.renamedName && d == contents[1];
            EXPECT_TRUE(found) << shown;
          }
        }
        // Smart extraction again without overwriting: a second folder beside the first, whole.
        Outcome again = run(base + "/smart", false, false, true);
        ASSERT_FALSE(again.err) << show(again);
        fs::remove_all(base);
      }
    }
  }
}

}  // namespace
}  // namespace morwend::core
