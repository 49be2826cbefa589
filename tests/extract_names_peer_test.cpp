// Archives made by GNU tar, GNU cpio, GNU ar and Info-ZIP (and, for names no tool
// stores, by hand) whose members' different names clean to one file name: extraction
// writes one file per member under every policy, and warns of each one given a numbered
// name; one name stored twice stays one file, the later copy's.
#include <gtest/gtest.h>

#include <fmt/format.h>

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

class ExtractNamesPeer : public WithFormats {};

struct Run {
  ExtractResult r;
  std::vector<std::string> warned;  // "name: message"
};

Run extract(const std::string& archive, const std::string& dest, bool overwrite, bool skip) {
  Run out;
  auto o = Open(archive, {});
  EXPECT_TRUE(o) << archive << ": " << o.error().message();
  if (!o) return out;
  ExtractOptions eo;
  eo.Overwrite = overwrite;
  eo.Skip = skip;
  eo.Warn = [&](const std::string& name, const Error& e) { out.warned.push_back(name + ": " + e.message()); };
  out.r = Extract(*o, dest, eo);
  (void)o->Close();
  return out;
}

// Extracts the archive into a fresh folder under each policy, and over the first of them
// again, overwriting and then skipping: every run ends without an error, holds `want` and
// gives `warnings` warnings.
void everyPolicy(const std::string& archive, const std::string& scratch, const std::map<std::string, std::string>& want,
                 size_t warnings) {
  struct Step {
    const char* what;
    const char* dest;
    bool overwrite, skip;
  } steps[] = {
      {"fresh", "plain", false, false},         {"overwriting again", "plain", true, false},
      {"skipping again", "plain", false, true}, {"fresh, overwriting", "over", true, false},
      {"fresh, skipping", "skip", false, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const std::string dest = scratch + "/" + s.dest;
    Run run = extract(archive, dest, s.overwrite, s.skip);
    ASSERT_FALSE(run.r.Err) << run.r.Err.message();
    EXPECT_EQ(testing::regularFiles(dest), want);
    EXPECT_EQ(run.warned.size(), warnings) << ::testing::PrintToString(run.warned);
  }
}

std::string nulList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) list += n + '\0';
  return list;
}

TEST_F(ExtractNamesPeer, NamesThatCleanAlikeEachGetAFile) {
  MORWEND_NEED_TOOL(tar, "tar");
  MORWEND_NEED_TOOL(cpio, "cpio");
  MORWEND_NEED_TOOL(ar, "ar");
  MORWEND_NEED_TOOL(zip, "zip");
  const std::string nfc = "caf\xC3\xA9.txt", nfd = "cafe\xCC\x81.txt";
  struct Set {
    std::vector<std::string> names;
    std::vector<std::string> paths;  // where the first, second, ... member in the archive lands
  } sets[] = {
      {{"a?b.txt", "a_b.txt"}, {"a_b.txt", "a_b (2).txt"}},
      {{"ab.txt.", "ab.txt"}, {"ab.txt", "ab (2).txt"}},
      {{"ab.txt ", "ab.txt"}, {"ab.txt", "ab (2).txt"}},
      {{"x*y", "x|y", "x_y"}, {"x_y", "x_y (2)", "x_y (3)"}},
      {{"CON.txt", "_CON.txt"}, {"_CON.txt", "_CON (2).txt"}},
      {{"a:b.txt", "b.txt"}, {"b.txt", "b (2).txt"}},
      // Two spellings of one name in Unicode are two names, each kept as it is stored.
      {{nfc, nfd}, {nfc, nfd}},
  };
  struct Maker {
    const char* what;
    std::function<std::vector<std::string>(const std::vector<std::string>&)> argv;  // run in the files' folder
    bool nulNames;  // the names go to its input, each ended by a NUL
  } makers[] = {
      {"tar gnu",
       [&](auto&) { return std::vector<std::string>{tar, "--format=gnu", "--null", "-T", "-", "-cf", "../a"}; }, true},
      {"tar pax",
       [&](auto&) { return std::vector<std::string>{tar, "--format=pax", "--null", "-T", "-", "-cf", "../a"}; }, true},
      {"cpio newc",
       [&](auto&) { return std::vector<std::string>{cpio, "--quiet", "-o", "-0", "-H", "newc", "-F", "../a"}; }, true},
      {"ar",
       [&](const std::vector<std::string>& names) {
         std::vector<std::string> v{ar, "rc", "../a", "--"};
         v.insert(v.end(), names.begin(), names.end());
         return v;
       },
       false},
      {"zip",
       [&](const std::vector<std::string>& names) {
         std::vector<std::string> v{zip, "-q", "../a.zip", "--"};
         v.insert(v.end(), names.begin(), names.end());
         return v;
       },
       false},
  };
  for (const Set& set : sets) {
    for (bool reversed : {false, true}) {
      std::vector<std::string> names = set.names;
      if (reversed) std::reverse(names.begin(), names.end());
      std::map<std::string, std::string> want;
      size_t renamed = 0;
      for (size_t i = 0; i < names.size(); i++) {
        // Names that don't clash keep their own, in either order.
        const std::string& path = set.paths == set.names ? names[i] : set.paths[i];
        want[path] = names[i] + "\n";
        renamed += path.find(" (") != std::string::npos;
      }
      for (const Maker& m : makers) {
        SCOPED_TRACE(fmt::format("{} in {}", ::testing::PrintToString(names), m.what));
        TempDir t;
        const std::string in = t / "in";
        fs::create_directories(in);
        for (const std::string& n : names) put(in + "/" + n, n + "\n");
        auto made = runTool(m.argv(names), in, m.nulNames ? nulList(names) : "");
        ASSERT_TRUE(made.ok()) << made.err;
        if (fs::exists(t / "a.zip")) fs::rename(t / "a.zip", t / "a");
        everyPolicy(t / "a", t.path(), want, renamed);
      }
    }
  }
}

// A member without a usable name, which the walk names after the archive, beside a member
// stored under that very name, in either order: two files.
TEST_F(ExtractNamesPeer, MemberNamedAfterTheArchiveBesideOneStoredSo) {
  MORWEND_NEED_TOOL(python, "python3");
  // argv: format, output, then names; each member holds its name and a newline.
  const std::string script = R"(
import io, sys, tarfile, zipfile
fmt, out, names = sys.argv[1], sys.argv[2], sys.argv[3:]
data = lambda n: n.encode() + b"\n"
if fmt in ("gnu", "pax"):
    with tarfile.open(out, "w", format=tarfile.GNU_FORMAT if fmt == "gnu" else tarfile.PAX_FORMAT) as t:
        for n in names:
            ti = tarfile.TarInfo(n)
            ti.size = len(data(n))
            ti.mtime = 1700000000
            t.addfile(ti, io.BytesIO(data(n)))
elif fmt == "zip":
    with zipfile.ZipFile(out, "w") as z:
        for n in names:
            z.writestr(zipfile.ZipInfo(n), data(n))
elif fmt == "ar":
    with open(out, "wb") as f:
        f.write(b"!<arch>\n")
        for n in names:
            d = data(n)
            f.write(b"%-16s%-12d%-6d%-6d%-8o%-10d`\n" % ((n + "/").encode(), 1700000000, 0, 0, 0o100644, len(d)))
            f.write(d + b"\n" * (len(d) % 2))
else:
    with open(out, "wb") as f:
        def put(name, d, mode, ino):
            f.write(b"070701" + b"".join(b"%08X" % v for v in (ino, mode, 0, 0, 1, 1700000000, len(d), 0, 0, 0, 0, len(name) + 1, 0)))
            f.write(name + b"\0")
            f.write(b"\0" * (-f.tell() % 4))
            f.write(d)
            f.write(b"\0" * (-f.tell() % 4))
        for i, n in enumerate(names):
            put(n.encode(), data(n), 0o100644, i + 1)
        put(b"TRAILER!!!", b"", 0, 0)
)";
  for (const char* format : {"gnu", "pax", "cpio", "ar", "zip"}) {
    for (bool namelessFirst : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, the nameless member {}", format, namelessFirst ? "first" : "second"));
      TempDir t;
      // The archive "n.x": a member without a usable name is named "n".
      const std::string archive = t / "n.x";
      std::vector<std::string> names =
          namelessFirst ? std::vector<std::string>{"..", "n"} : std::vector<std::string>{"n", ".."};
      std::vector<std::string> argv = {python, "-c", script, format, archive};
      argv.insert(argv.end(), names.begin(), names.end());
      auto made = runTool(argv, t.path());
      ASSERT_TRUE(made.ok()) << made.err;
      std::map<std::string, std::string> want = {{"n", names[0] + "\n"}, {"n (2)", names[1] + "\n"}};
      everyPolicy(archive, t / "out", want, 1);
    }
  }
}

// One name stored twice (a copy appended later, once spelled "./f"): one file, holding the
// later copy, with no warning, under every policy.
TEST_F(ExtractNamesPeer, NameStoredTwiceIsOneFileWithTheLaterCopy) {
  MORWEND_NEED_TOOL(tar, "tar");
  MORWEND_NEED_TOOL(cpio, "cpio");
  MORWEND_NEED_TOOL(ar, "ar");
  MORWEND_NEED_TOOL(python, "python3");
  struct Maker {
    const char* what;
    std::string first, again;  // shell commands run in the file's folder
  } makers[] = {
      {"tar gnu", tar + " --format=gnu -cf ../a f", tar + " --format=gnu -rf ../a f"},
      {"tar pax, ./f then f", tar + " --format=pax -cf ../a ./f", tar + " --format=pax -rf ../a f"},
      {"cpio newc", "echo f | " + cpio + " --quiet -o -H newc -F ../a",
       "echo ./f | " + cpio + " --quiet -o -A -H newc -F ../a"},
      {"ar", ar + " q ../a f 2>/dev/null", ar + " q ../a f"},
      {"zip", python + " -W ignore -c 'import zipfile; zipfile.ZipFile(\"../a\", \"w\").write(\"f\")'",
       python + " -W ignore -c 'import zipfile; zipfile.ZipFile(\"../a\", \"a\").write(\"f\")'"},
  };
  for (const Maker& m : makers) {
    SCOPED_TRACE(m.what);
    TempDir t;
    const std::string in = t / "in";
    fs::create_directories(in);
    put(in + "/f", "earlier\n");
    ASSERT_TRUE(runTool({"sh", "-c", m.first}, in).ok());
    put(in + "/f", "later copy\n");
    auto again = runTool({"sh", "-c", m.again}, in);
    ASSERT_TRUE(again.ok()) << again.err;
    everyPolicy(t / "a", t / "out", {{"f", "later copy\n"}}, 0);
  }
}

// Smart extraction goes through the same extraction: both members land in the folder it
// places, one of them numbered and warned of.
TEST_F(ExtractNamesPeer, SmartExtractionKeepsBoth) {
  MORWEND_NEED_TOOL(tar, "tar");
  TempDir t;
  const std::string in = t / "in";
  fs::create_directories(in);
  for (const char* n : {"a?b.txt", "a_b.txt"}) put(in + "/" + n, std::string(n) + "\n");
  auto made = runTool({tar, "--format=gnu", "-cf", "../names.tar", "a?b.txt", "a_b.txt"}, in);
  ASSERT_TRUE(made.ok()) << made.err;
  auto o = Open(t / "names.tar", {});
  ASSERT_TRUE(o) << o.error().message();
  std::vector<std::string> warned;
  ExtractOptions eo;
  eo.Warn = [&](const std::string& name, const Error& e) { warned.push_back(name + ": " + e.message()); };
  SmartResult r = ExtractSmart(*o, t / "out", "names.tar", eo);
  (void)o->Close();
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Placed, t / "out/names");
  EXPECT_EQ(testing::regularFiles(r.Placed),
            (std::map<std::string, std::string>{{"a_b.txt", "a?b.txt\n"}, {"a_b (2).txt", "a_b.txt\n"}}));
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "a_b.txt: \"a_b.txt\" is given the name \"a_b (2).txt\": another member's name cleans to the "
                        "same file name"}));
}

}  // namespace
}  // namespace morwend::core
