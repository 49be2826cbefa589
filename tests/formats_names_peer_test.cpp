// Member names that aren't UTF-8, in archives that GNU tar, GNU cpio, GNU ar, bsdtar and
// Info-ZIP make from files named in legacy charsets: every member lists and extracts under
// the name the file had, and to a file of its own, even beside a UTF-8 name that reads
// the same.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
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
  // What each name reads as, guessed from all three.
  std::vector<std::string> reads;
};

const Charset kCharsets[] = {
    {"KOI8-R",
     {"\xD0\xD2\xC9\xD7\xC5\xD4", "\xF0\xF2\xE9\xF7\xE5\xF4", "\xD0\xD2\xC9\xD7\xC5\xD4~"},
     {"привет", "ПРИВЕТ", "привет~"}},
    {"CP866",
     {"\xAF\xE0\xA8\xA2\xA5\xE2", "\x8F\x90\x88\x82\x85\x92", "\xAF\xE0\xA8\xA2\xA5\xE2~"},
     {"привет", "ПРИВЕТ", "привет~"}},
    {"EUC-JP",
     {"\xC6\xFC\xCB\xDC\xB8\xEC.txt", "\xC5\xEC\xB5\xFE.txt", "\xC6\xFC\xCB\xDC\xB8\xEC~"},
     {"日本語.txt", "東京.txt", "日本語~"}},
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
    EXPECT_EQ(formats::decodeName(cs.raw[0]), cs.reads[0]) << cs.name;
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
        want[cs.reads[i]] = i == 2 ? "member 0\n" : "member " + std::to_string(i) + "\n";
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

// The names of an opened archive, in walk order.
std::vector<std::string> listed(const std::string& path) {
  std::vector<std::string> out;
  auto o = Open(path, {});
  EXPECT_TRUE(o) << path << ": " << o.error().message();
  if (!o) return out;
  Error err = o->Walk([&](const Entry& e) -> Error {
    out.push_back(e.Name);
    return {};
  });
  EXPECT_FALSE(err) << path << ": " << err.message();
  (void)o->Close();
  return out;
}

// Archives that the real tools make from files named in a legacy charset list those names
// as the files were named: the charset is guessed once from all the archive's names,
// whether the archive is read directly or through a compression layer. KOI8-R and
// Windows-1251 differ in the case of their letters, and half-width katakana alone read as
// Cyrillic.
TEST_F(NamesPeer, ToolsNamesReadAsTheFilesWereNamed) {
  MORWEND_NEED_TOOL(tar, "tar");
  MORWEND_NEED_TOOL(cpio, "cpio");
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  MORWEND_NEED_TOOL(zip, "zip");
  MORWEND_NEED_TOOL(gzip, "gzip");
  struct Set {
    const char* charset;  // Python's name for it
    std::vector<std::string> names;
  } sets[] = {
      {"koi8-r", {"привет мир.txt", "Отчёт за год.doc", "документы", "readme.txt"}},
      {"cp866", {"привет мир.txt", "Отчёт за год.doc", "readme.txt"}},
      {"cp1251", {"привет мир.txt", "Отчёт за год.doc", "документы"}},
      {"cp932", {"ﾃｽﾄ.txt", "テスト.txt", "日本語.txt", "ﾃﾞｰﾀ"}},
  };
  struct Maker {
    const char* what;
    std::string cmd;  // run in the folder of the files, with the names on its input
  } makers[] = {
      {"tar gnu", tar + " --format=gnu -cf ../a -T -"},
      {"tar pax", tar + " --format=pax -cf ../a -T -"},
      {"tar ustar, gzip", tar + " --format=ustar -cf - -T - | " + gzip + " > ../a"},
      {"bsdtar ustar", bsdtar + " --format=ustar -cf ../a -T -"},
      {"bsdtar pax, gzip", bsdtar + " --format=pax -czf ../a -T -"},
      {"cpio newc", cpio + " --quiet -o -H newc > ../a"},
      {"cpio odc, gzip", cpio + " --quiet -o -H odc | " + gzip + " > ../a"},
      {"zip", zip + " -q ../a.zip -@ && mv ../a.zip ../a"},
  };
  for (const Set& set : sets) {
    std::vector<std::string> raws;
    for (const std::string& n : set.names) {
      auto r = runTool(
          {"python3", "-c", "import sys; sys.stdout.buffer.write(sys.argv[1].encode(sys.argv[2]))", n, set.charset});
      ASSERT_TRUE(r.ok()) << r.err;
      raws.push_back(r.out);
    }
    for (const Maker& m : makers) {
      SCOPED_TRACE(std::string(set.charset) + " in " + m.what);
      TempDir t;
      const std::string in = t / "in";
      fs::create_directories(in);
      std::string list;
      for (const std::string& raw : raws) {
        put(in + "/" + raw, raw);
        list += raw + "\n";
      }
      // The C locale: the tools take the names as bytes and store them so.
      auto made = runTool({"env", "LC_ALL=C", "sh", "-c", m.cmd}, in, list);
      ASSERT_TRUE(made.ok()) << made.err;
      std::vector<std::string> got = listed(t / "a"), want = set.names;
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
  }
}

// One name stored twice, once in a legacy charset and once as UTF-8, in either order:
// both members are listed apart, the UTF-8 one under its own name, and extraction writes
// two files under every overwrite policy, without a clash.
TEST_F(NamesPeer, NamesThatReadAlikeExtractApart) {
  MORWEND_NEED_TOOL(python, "python3");
  MORWEND_NEED_TOOL(gzip, "gzip");
  // argv: format, output, then pairs of (name as hex bytes, UTF-8 flag for zip).
  const std::string script = R"(
import io, sys, tarfile, zipfile
fmt, out, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
members = [(bytes.fromhex(rest[i]), rest[i + 1] == "1", b"member %d\n" % (i // 2)) for i in range(0, len(rest), 2)]
class RawName(zipfile.ZipInfo):
    __slots__ = ("raw",)
    def _encodeFilenameFlags(self):
        return self.raw, self.flag_bits
if fmt == "zip":
    with zipfile.ZipFile(out, "w") as z:
        for name, utf8, data in members:
            zi = RawName(name.hex())
            zi.raw = name
            zi.flag_bits = 0x800 if utf8 else 0
            z.writestr(zi, data)
elif fmt == "tar":
    with tarfile.open(out, "w", format=tarfile.GNU_FORMAT, encoding="utf-8", errors="surrogateescape") as t:
        for name, _, data in members:
            ti = tarfile.TarInfo(name.decode("utf-8", "surrogateescape"))
            ti.size = len(data)
            ti.mtime = 1700000000
            t.addfile(ti, io.BytesIO(data))
else:
    with open(out, "wb") as f:
        ino = 0
        def put(name, data, mode):
            global ino
            ino += 1
            f.write(b"070701" + b"".join(b"%08X" % v for v in (ino, mode, 0, 0, 1, 1700000000, len(data), 0, 0, 0, 0, len(name) + 1, 0)))
            f.write(name + b"\0")
            f.write(b"\0" * (-f.tell() % 4))
            f.write(data)
            f.write(b"\0" * (-f.tell() % 4))
        for name, _, data in members:
            put(name, data, 0o100644)
        put(b"TRAILER!!!", b"", 0)
)";
  const std::string utf8 = "caf\xC3\xA9.txt";
  struct Case {
    const char* format;
    std::string legacy;  // é in a legacy charset
  } cases[] = {{"zip", "caf\x82.txt"}, {"tar", "caf\xE9.txt"}, {"cpio", "caf\xE9.txt"}};
  auto hex = [](const std::string& s) {
    std::string h;
    for (unsigned char c : s) h += fmt::format("{:02x}", c);
    return h;
  };
  for (const Case& c : cases) {
    for (bool legacyFirst : {true, false}) {
      for (bool gz : {false, true}) {
        if (gz && std::string(c.format) == "zip") continue;
        SCOPED_TRACE(fmt::format("{}, {} first{}", c.format, legacyFirst ? "legacy" : "UTF-8", gz ? ", gzip" : ""));
        TempDir t;
        std::vector<std::string> argv = {python, "-c", script, c.format, t / "a"};
        for (const auto& [name, flag] :
             legacyFirst ? std::vector<std::pair<std::string, const char*>>{{c.legacy, "0"}, {utf8, "1"}}
                         : std::vector<std::pair<std::string, const char*>>{{utf8, "1"}, {c.legacy, "0"}}) {
          argv.push_back(hex(name));
          argv.push_back(flag);
        }
        auto made = runTool(argv, t.path());
        ASSERT_TRUE(made.ok()) << made.err;
        if (gz) {
          ASSERT_TRUE(runTool({"sh", "-c", gzip + " -c a > b && mv b a"}, t.path()).ok());
        }
        const std::string legacyData = legacyFirst ? "member 0\n" : "member 1\n";
        const std::string utf8Data = legacyFirst ? "member 1\n" : "member 0\n";

        auto names = listed(t / "a");
        ASSERT_EQ(names.size(), 2u);
        EXPECT_NE(names[0], names[1]);
        EXPECT_EQ(names[legacyFirst ? 1 : 0], utf8);

        struct Policy {
          const char* what;
          bool overwrite, skip;
        } policies[] = {{"overwrite", true, false}, {"skip", false, true}, {"ask", false, false}};
        for (const Policy& p : policies) {
          SCOPED_TRACE(p.what);
          const std::string out = t / (std::string("out-") + p.what);
          auto o = Open(t / "a", {});
          ASSERT_TRUE(o) << o.error().message();
          ExtractOptions eo;
          eo.Overwrite = p.overwrite;
          eo.Skip = p.skip;
          ExtractResult r = Extract(*o, out, eo);
          (void)o->Close();
          EXPECT_FALSE(r.Err) << r.Err.message();
          EXPECT_EQ(r.Stats.Files, 2);
          EXPECT_EQ(r.Stats.Skipped, 0);
          auto got = files(out);
          ASSERT_EQ(got.size(), 2u);
          EXPECT_EQ(got[utf8], utf8Data);
          got.erase(utf8);
          EXPECT_EQ(got.begin()->second, legacyData);
        }
      }
    }
  }
}

}  // namespace
}  // namespace morwend::core
