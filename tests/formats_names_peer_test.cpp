// Member names that aren't UTF-8, in archives that GNU tar, GNU cpio and GNU ar make
// from files named in KOI8-R, code page 866 and EUC-JP bytes: every member extracts to a
// file of its own, named as the charset guess reads its name.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "codecs/codecs.h"
#include "core/extract.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/charset.h"
#include "formats/formats.h"
#include "formats/peertool.h"

namespace morwend::core {
namespace {

namespace fs = std::filesystem;
using formats::testing::runTool;
using testing::put;
using testing::slurp;
using testing::TempDir;

struct Charset {
  const char* name;
  // Two names that differ only in letter case, so one lost byte would merge them; the
  // third is made a hard link to the first where the archive keeps links.
  std::vector<std::string> raw;
  // What the guess reads the first name as, where it reads it right; empty: not checked.
  std::string reads;
};

const Charset kCharsets[] = {
    {"KOI8-R", {"\xD0\xD2\xC9\xD7\xC5\xD4", "\xF0\xF2\xE9\xF7\xE5\xF4", "\xD0\xD2\xC9\xD7\xC5\xD4~"}, ""},
    {"CP866", {"\xAF\xE0\xA8\xA2\xA5\xE2", "\x8F\x90\x88\x82\x85\x92", "\xAF\xE0\xA8\xA2\xA5\xE2~"}, "привет"},
    {"EUC-JP", {"\xC6\xFC\xCB\xDC\xB8\xEC.txt", "\xC5\xEC\xB5\xFE.txt", "\xC6\xFC\xCB\xDC\xB8\xEC~"}, "日本語.txt"},
};

class NamesPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRegistriesForTest();
    codecs::registerAll();
    formats::registerAll();
  }
  void TearDown() override { resetRegistriesForTest(); }
};

// Every file below root with its content, by its name there.
std::map<std::string, std::string> files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = slurp(e.path().string());
  return out;
}

TEST_F(NamesPeer, LegacyNamesExtractToFilesOfTheirOwn) {
  MORWEND_NEED_TOOL(tar, "tar");
  MORWEND_NEED_TOOL(cpio, "cpio");
  MORWEND_NEED_TOOL(ar, "ar");
  struct Maker {
    const char* what;
    std::string cmd;  // run in the folder of the files, with the names on its input
  } makers[] = {
      {"tar gnu", tar + " --format=gnu -cf ../a -T -"},
      {"tar ustar", tar + " --format=ustar -cf ../a -T -"},
      {"tar pax", tar + " --format=pax -cf ../a -T -"},
      {"tar v7", tar + " --format=v7 -cf ../a -T -"},
      {"cpio newc", cpio + " --quiet -o -H newc > ../a"},
      {"cpio crc", cpio + " --quiet -o -H crc > ../a"},
      {"cpio odc", cpio + " --quiet -o -H odc > ../a"},
      {"cpio bin", cpio + " --quiet -o -H bin > ../a"},
      {"ar", "xargs " + ar + " rc ../a"},
  };
  for (const Charset& cs : kCharsets) {
    if (!cs.reads.empty()) EXPECT_EQ(formats::decodeName(cs.raw[0]), cs.reads) << cs.name;
    for (const Maker& m : makers) {
      SCOPED_TRACE(std::string(cs.name) + " in " + m.what);
      TempDir t;
      const std::string in = t / "in";
      fs::create_directories(in);
      std::map<std::string, std::string> want;
      std::string list;
      for (size_t i = 0; i < cs.raw.size(); i++) {
        const std::string& raw = cs.raw[i];
        if (i == 2) {
          fs::create_hard_link(in + "/" + cs.raw[0], in + "/" + raw);
        } else {
          put(in + "/" + raw, "member " + std::to_string(i) + "\n");
        }
        want[formats::decodeName(raw)] = i == 2 ? "member 0\n" : "member " + std::to_string(i) + "\n";
        list += raw + "\n";
      }
      ASSERT_EQ(want.size(), cs.raw.size()) << "the guess reads two names alike";
      auto made = runTool({"sh", "-c", m.cmd}, in, list);
      ASSERT_TRUE(made.ok()) << made.err;

      auto o = Open(t / "a", {});
      ASSERT_TRUE(o) << o.error().message();
      ExtractResult r = Extract(*o, t / "out", {});
      (void)o->Close();
      ASSERT_FALSE(r.Err) << r.Err.message();
      EXPECT_EQ(r.Stats.Files + r.Stats.Links, 3);
      EXPECT_EQ(files(t / "out"), want);
    }
  }
}

}  // namespace
}  // namespace morwend::core
