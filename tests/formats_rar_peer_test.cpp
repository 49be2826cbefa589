// The RAR reader against other readers: lsar's listing and unar's extraction of every
// fixture, BLAKE2sp against Python's BLAKE2s tree mode, and the reader through the
// core's detection and extraction.
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/extract.h"
#include "core/open.h"
#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/peertool.h"
#include "formats/rar.h"
#include "formats/rarcrypt.h"

namespace morwend::formats {
namespace {

namespace fs = std::filesystem;
using core::Error;
using testing::runTool;

std::string rarDir() { return testing::fixturePath("formats", "rar"); }

struct Listed {
  std::string name;
  core::EntryType type = core::EntryType::File;
  int64_t size = 0;
  std::vector<uint8_t> data;
  Error err;
};

std::vector<Listed> ours(const std::string& path, Error& err) {
  core::Input in;
  in.Path = path;
  in.Name = fs::path(path).filename();
  in.Opts.Password = "password";
  std::vector<Listed> out;
  err = readRar(in, [&](const core::Entry& e) -> Error {
    Listed l{e.Name, e.Type, e.Size, {}, {}};
    if (e.Type == core::EntryType::File) {
      auto r = e.Open();
      if (r) {
        auto d = core::readAll(**r);
        if (d)
          l.data = std::move(*d);
        else
          l.err = d.error();
      } else {
        l.err = r.error();
      }
    }
    out.push_back(std::move(l));
    return {};
  });
  return out;
}

// The fixtures that stand alone: no volume sets (lsar would look for neighbours), and
// not the one whose encrypted headers lsar fails on.
std::vector<std::string> standalone() {
  std::vector<std::string> v;
  for (const auto& d : fs::directory_iterator(rarDir())) {
    std::string n = d.path().filename();
    if (!n.ends_with(".rar") && !n.ends_with(".sfx")) continue;
    if (n.find("vols") != std::string::npos || n.starts_with("rar3-old") || n == "rar3-comment-hpsw.rar") continue;
    // lsar finds no archive in the self-extractors' zero-filled stubs; formats_test
    // reads them against their plain twins.
    if (n.ends_with(".sfx")) continue;
    v.push_back(n);
  }
  std::sort(v.begin(), v.end());
  return v;
}

// Members under the RAR 2.0 cipher, which this build lacks, are compared by name and
// size only.
bool notYet(const Error& e) { return e && e.message() == "rar: RAR 2.0 encryption is not supported"; }

TEST(RarPeer, ListingsAndDataMatchLsarAndUnar) {
  MORWEND_NEED_TOOL(lsar, "lsar");
  MORWEND_NEED_TOOL(unar, "unar");
  core::testing::ZoneScope utc("UTC");
  size_t total = 0;
  for (const std::string& name : standalone()) {
    SCOPED_TRACE(name);
    core::testing::TempDir dir;
    ASSERT_TRUE(fs::copy_file(rarDir() + "/" + name, dir / "x.rar"));
    Error err;
    std::vector<Listed> got = ours(dir / "x.rar", err);
    ASSERT_FALSE(err) << err.message();

    testing::RunResult l = runTool({lsar, "-j", "-p", "password", "x.rar"}, dir.path());
    ASSERT_TRUE(l.ok()) << l.err;
    auto j = nlohmann::json::parse(l.out);
    std::map<std::string, int> theirs;
    std::map<std::string, int64_t> sizes;
    for (const auto& e : j["lsarContents"]) {
      std::string n = e["XADFileName"];
      theirs[n]++;
      bool dir = e.value("XADIsDirectory", 0) != 0;
      bool link = e.contains("XADLinkDestination") || e.contains("RAR5RedirectionType");
      if (!dir && !link) sizes[n] = e.value("XADFileSize", int64_t(-1));
    }
    // lsar lists a RAR 5 file's older versions under the plain name, where we name
    // them "name;N" (as lsar does for RAR 3): compare RAR 5 listings by the plain name.
    auto plain = [&](std::string n) {
      size_t semi = n.rfind(';');
      if (name.starts_with("rar5") && semi != std::string::npos && semi + 1 < n.size() &&
          n.find_first_not_of("0123456789", semi + 1) == std::string::npos)
        n.resize(semi);
      return n;
    };
    std::map<std::string, int> mine;
    for (Listed& g : got) mine[g.name = plain(g.name)]++;
    EXPECT_EQ(mine, theirs);
    for (const Listed& g : got) {
      if (g.type != core::EntryType::File || !sizes.count(g.name) || mine[g.name] > 1) continue;
      EXPECT_EQ(g.size, sizes[g.name]) << g.name;
    }

    std::string out = dir / "out";
    // unar fails on the RAR 1.5 members (leaving empty files); the dumps' CRCs check
    // ours there (formats_test).
    if (name.starts_with("rar15-")) continue;
    testing::RunResult u = runTool({unar, "-q", "-f", "-D", "-p", "password", "-o", out, "x.rar"}, dir.path());
    // unar refuses the file behind the traversing link, as it should.
    if (name != "rar5-evil-symlink-traversal.rar") {
      EXPECT_TRUE(u.ok()) << u.err;
    }
    size_t compared = 0;
    for (const Listed& g : got) {
      if (g.type != core::EntryType::File || mine[g.name] > 1) continue;
      if (notYet(g.err)) continue;
      EXPECT_FALSE(g.err) << g.name << ": " << g.err.message();
      auto d = core::readFile(out + "/" + g.name);
      if (!d) continue;
      EXPECT_EQ(*d, g.data) << g.name;
      compared++;
    }
    total += compared;
  }
  EXPECT_GT(total, 20u);
}

// The RAR 1.5 and 2.x archives through the whole reader, member for member against
// unar's extraction. The archive reader hands the decoders their packed bytes in the
// pieces its own reads give, so this also covers members long enough to make the
// decoders' input refill many times. unar fails on the compressed RAR 1.5 member of the
// two small comment archives (it reads past its packed bytes); our reader checks that
// member's CRC from the header. The RAR 2.0 cipher is not supported yet, so the archive
// under it is left out.
TEST(RarPeer, OldVersionMembersMatchUnar) {
  MORWEND_NEED_TOOL(unar, "unar");
  struct Case {
    std::string path;
    std::set<std::string> unarFails;
  };
  const std::string more = testing::fixturePath("formats", "rar-more");
  const std::vector<Case> cases = {
      {more + "/rar15.rar", {}},
      {more + "/rar20-best.rar", {}},
      {rarDir() + "/rar2-unix-owner.rar", {}},
      {rarDir() + "/rar202-comment-nopsw.rar", {}},
      {rarDir() + "/rar15-comment.rar", {"FILE1.TXT"}},
      {rarDir() + "/rar15-comment-lock.rar", {"FILE1.TXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    core::testing::TempDir dir;
    ASSERT_TRUE(fs::copy_file(c.path, dir / "x.rar"));
    Error err;
    std::vector<Listed> got = ours(dir / "x.rar", err);
    ASSERT_FALSE(err) << err.message();
    std::string out = dir / "out";
    testing::RunResult u = runTool({unar, "-q", "-f", "-D", "-o", out, "x.rar"}, dir.path());
    if (c.unarFails.empty()) { EXPECT_TRUE(u.ok()) << u.err; }
    size_t files = 0;
    for (const Listed& g : got) {
      if (g.type != core::EntryType::File) continue;
      SCOPED_TRACE(g.name);
      files++;
      EXPECT_FALSE(g.err) << g.err.message();
      EXPECT_EQ(int64_t(g.data.size()), g.size);
      if (c.unarFails.count(g.name)) continue;
      auto d = core::readFile(out + "/" + g.name);
      ASSERT_TRUE(d) << "unar wrote no " << g.name;
      EXPECT_TRUE(*d == g.data) << "unar gives other bytes";
    }
    EXPECT_GT(files, 0u);
  }
}

// A RAR 3 archive cut inside its 7-byte end block still holds every member whole: it lists
// and reads as lsar and unar read it, and the cut is told as a warning. Without any of the
// end block the archive ends between blocks, which RAR 3 allows; a cut into the block
// before stays an error.
TEST(RarPeer, Rar3CutInItsEndBlockReadsWithAWarning) {
  MORWEND_NEED_TOOL(lsar, "lsar");
  MORWEND_NEED_TOOL(unar, "unar");
  for (const char* name : {"rar3-subdirs.rar", "rar3-solid.rar", "seektest.rar"}) {
    auto whole = core::readFile(rarDir() + "/" + name);
    ASSERT_TRUE(whole);
    // The end block: CRC, type 0x7B, flags, size 7.
    ASSERT_EQ(whole->at(whole->size() - 5), 0x7B);
    for (size_t cut = 1; cut <= 8; cut++) {
      SCOPED_TRACE(fmt::format("{} less {} bytes", name, cut));
      core::testing::TempDir dir;
      std::vector<uint8_t> a(whole->begin(), whole->end() - static_cast<ptrdiff_t>(cut));
      ASSERT_FALSE(core::writeFile(dir / "x.rar", a));
      core::Input in;
      in.Path = dir / "x.rar";
      in.Name = "x.rar";
      std::vector<std::string> warned;
      in.Opts.Warn = [&](const Error& e) { warned.push_back(e.message()); };
      std::vector<Listed> got;
      Error err = readRar(in, [&](const core::Entry& e) -> Error {
        Listed l{e.Name, e.Type, e.Size, {}, {}};
        if (e.Type == core::EntryType::File) {
          auto r = e.Open();
          if (!r) return r.error();
          auto d = core::readAll(**r);
          if (!d) return d.error();
          l.data = std::move(*d);
        }
        got.push_back(std::move(l));
        return {};
      });
      if (cut == 8) {
        EXPECT_TRUE(err) << "a cut into the last member's block went unnoticed";
        continue;
      }
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(warned, cut < 7 ? std::vector<std::string>{"rar: the archive is cut short after its last whole member"}
                                : std::vector<std::string>{});

      testing::RunResult l = runTool({lsar, "-j", "x.rar"}, dir.path());
      ASSERT_TRUE(l.ok()) << l.err;
      std::vector<std::string> theirs, mine;
      auto listing = nlohmann::json::parse(l.out);
      for (const auto& e : listing["lsarContents"]) theirs.push_back(e["XADFileName"]);
      for (const Listed& g : got) mine.push_back(g.name);
      std::sort(theirs.begin(), theirs.end());
      std::sort(mine.begin(), mine.end());
      EXPECT_EQ(mine, theirs);
      testing::RunResult u = runTool({unar, "-q", "-f", "-D", "-o", dir / "out", "x.rar"}, dir.path());
      ASSERT_TRUE(u.ok()) << u.err;
      for (const Listed& g : got) {
        if (g.type != core::EntryType::File) continue;
        auto d = core::readFile(dir / ("out/" + g.name));
        ASSERT_TRUE(d) << g.name;
        EXPECT_EQ(*d, g.data) << g.name;
      }
    }
  }
}

// BLAKE2sp against the standard library's BLAKE2s in tree mode, on lengths around the
// block and stripe sizes.
TEST(RarPeer, Blake2spMatchesPythonTreeMode) {
  MORWEND_NEED_TOOL(python, "python3");
  std::vector<size_t> lens = {0, 1, 63, 64, 65, 511, 512, 513, 1000, 4096 + 7, 100000};
  std::string input, want;
  std::vector<std::vector<uint8_t>> datas;
  for (size_t n : lens) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; i++) d[i] = static_cast<uint8_t>((i * 131 + n) ^ (i >> 7));
    for (uint8_t b : d) input += fmt::format("{:02x}", b);
    input += "\n";
    datas.push_back(std::move(d));
  }
  std::string script = std::string(MORWEND_SOURCE_DIR) + "/tests/python/blake2sp_oracle.py";
  testing::RunResult r = runTool({python, script}, {}, input);
  ASSERT_TRUE(r.ok()) << r.err;
  std::vector<std::string> lines;
  for (size_t i = 0, j; (j = r.out.find('\n', i)) != std::string::npos; i = j + 1)
    lines.push_back(r.out.substr(i, j - i));
  ASSERT_EQ(lines.size(), lens.size());
  for (size_t k = 0; k < lens.size(); k++) {
    // Fed in uneven pieces, as member data arrives.
    rar::Blake2sp b;
    std::span<const uint8_t> d = datas[k];
    for (size_t step = 1; !d.empty(); step = step * 3 + 1) {
      size_t n = std::min(step, d.size());
      b.update(d.first(n));
      d = d.subspan(n);
    }
    std::string got;
    for (uint8_t x : b.final()) got += fmt::format("{:02x}", x);
    EXPECT_EQ(got, lines[k]) << lens[k];
  }
}

class RarCore : public testing::WithFormats {};

// A RAR archive behind a real program is found by the core's detection and read.
TEST_F(RarCore, ArchiveBehindAProgram) {
  core::testing::TempDir dir;
  auto prog = core::readFile("/usr/bin/true");
  if (!prog) GTEST_FAIL() << "no /usr/bin/true (coreutils)";
  auto rar = core::readFile(rarDir() + "/rar5-crc.rar");
  ASSERT_TRUE(rar.has_value());
  std::vector<uint8_t> all = *prog;
  all.insert(all.end(), rar->begin(), rar->end());
  ASSERT_FALSE(core::writeFile(dir / "setup.exe", all));
  auto o = core::Open(dir / "setup.exe");
  ASSERT_TRUE(o.has_value()) << o.error().message();
  std::vector<std::string> names;
  Error err = o->Walk([&](const core::Entry& e) -> Error {
    names.push_back(e.Name);
    return {};
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(names, (std::vector<std::string>{"stest1.txt", "stest2.txt"}));
}

// A symbolic link to ".." followed by a file through it: extraction writes nothing
// outside the destination.
TEST_F(RarCore, SymlinkTraversalStaysInside) {
  core::testing::TempDir dir;
  std::string dest = dir / "dest";
  fs::create_directories(dest);
  auto o = core::Open(rarDir() + "/rar5-evil-symlink-traversal.rar");
  ASSERT_TRUE(o.has_value()) << o.error().message();
  core::ExtractResult r = core::Extract(*o, dest, {});
  (void)r;
  EXPECT_FALSE(fs::exists(dir / "pwned.txt"));
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    std::string p = e.path().string();
    EXPECT_TRUE(p.starts_with(dest)) << p << " outside " << dest;
  }
}

}  // namespace
}  // namespace morwend::formats
