// Journaling ZPAQ archives that zpaq 7.15 writes (several transactions, a deletion,
// every method, encryption, a damaged block) list and extract exactly as zpaq x does.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/file.h"
#include "core/io.h"
#include "core/testutil.h"
#include "core/text.h"
#include "formats/helpers.h"
#include "formats/peertool.h"
#include "formats/zpaq.h"
#include "gui/api.h"
#include "gui/apiclient_testutil.h"

namespace morwend::formats {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct Got {
  std::map<std::string, std::string> files;  // name -> data, or "!" + error
  std::map<std::string, bool> dirs;
  core::Error err;
  std::vector<std::string> warnings;  // what the reader told the options' Warn
};

// `each` runs after every member.
Got ours(const std::string& path, const std::string& password = "", const std::function<void()>& each = {}) {
  Got g;
  auto bytes = core::readFile(path);
  EXPECT_TRUE(bytes);
  core::Input in;
  in.ReaderAt = std::make_shared<core::BytesReader>(*bytes);
  in.Size = static_cast<int64_t>(bytes->size());
  in.Opts.Password = password;
  in.Opts.Warn = [&g](const core::Error& w) { g.warnings.push_back(w.message()); };
  g.err = readZpaq(in, [&](const core::Entry& e) -> core::Error {
    if (e.Type == core::EntryType::Dir) {
      g.dirs[e.Name.substr(0, e.Name.size() - 1)] = true;
      return {};
    }
    auto r = e.Open();
    auto d = core::readAll(**r);
    g.files[e.Name] = d ? std::string(d->begin(), d->end()) : "!" + d.error().message();
    if (each) each();
    return {};
  });
  return g;
}

// What zpaq x put under root, named relative to it (nothing when it made no root).
Got theirs(const std::string& root) {
  Got g;
  if (!fs::exists(root)) return g;
  for (auto& p : fs::recursive_directory_iterator(root)) {
    auto rel = fs::relative(p.path(), root).string();
    if (p.is_directory()) {
      g.dirs[rel] = true;
    } else {
      g.files[rel] = core::testing::slurp(p.path().string());
    }
  }
  return g;
}

class ZpaqArchivePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::testing::haveTool("zpaq")) GTEST_FAIL() << "zpaq not installed (run scripts/setup)";
  }
};

std::string textOf(int n, int seed) {
  std::string s;
  for (int i = 0; i < n; i++) s += "row " + std::to_string((i * 7919 + seed) % 1000) + " of the sample text\n";
  return s;
}

TEST_F(ZpaqArchivePeer, VersionsDeletionAndMethodsMatchExtraction) {
  for (const std::string m : {"-m0", "-m1", "-m2", "-m3", "-m4", "-m5"}) {
    SCOPED_TRACE(m);
    TempDir d;
    fs::create_directories(d / "src/sub");
    core::testing::put(d / "src/a.txt", textOf(300, 1));
    auto noise = core::testing::noise(5000, 9);
    core::testing::put(d / "src/b.bin", std::string(noise.begin(), noise.end()));
    core::testing::put(d / "src/sub/c.txt", textOf(100, 2));
    core::testing::put(d / "src/empty", "");
    ASSERT_EQ(sh("cd " + d.path() + " && zpaq a t.zpaq src " + m), 0);
    core::testing::put(d / "src/a.txt", textOf(300, 1) + "appended\n");
    fs::remove(d / "src/b.bin");
    core::testing::put(d / "src/sub/d.txt", textOf(50, 3) + textOf(100, 2));
    ASSERT_EQ(sh("cd " + d.path() + " && zpaq a t.zpaq src " + m), 0);
    ASSERT_EQ(sh("cd " + d.path() + " && zpaq x t.zpaq -to out"), 0);
    auto want = theirs(d / "out");
    auto got = ours(d / "t.zpaq");
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.files, want.files);
    EXPECT_EQ(got.dirs, want.dirs);
    EXPECT_FALSE(got.files.contains("src/b.bin"));
  }
}

// Many versions, each a transaction with a block of its own, read as zpaq
// extracts them while the address space the decoding tasks reserve stays bounded (a task
// per block, kept to the walk's end, made a valid archive fail under a memory limit).
TEST_F(ZpaqArchivePeer, ManyVersionsInBoundedAddressSpace) {
  TempDir d;
  fs::create_directories(d / "src");
  ASSERT_EQ(sh("cd " + d.path() +
               " && for i in $(seq 1 80); do echo \"version $i\" > src/v$i.txt && zpaq a t.zpaq src/v$i.txt -m1 || "
               "exit 1; done"),
            0);
  ASSERT_EQ(sh("cd " + d.path() + " && zpaq x t.zpaq -to out"), 0);
  auto want = theirs(d / "out");
  ASSERT_EQ(want.files.size(), 80u);
  const int64_t before = core::testing::addressSpace();
  int64_t peak = before;
  auto got = ours(d / "t.zpaq", "", [&] { peak = std::max(peak, core::testing::addressSpace()); });
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.files, want.files);
  EXPECT_LT(peak - before, 16 * core::testing::threadStackSize());
}

TEST_F(ZpaqArchivePeer, EncryptedArchives) {
  TempDir d;
  core::testing::put(d / "a.txt", textOf(200, 4));
  ASSERT_EQ(sh("cd " + d.path() + " && zpaq a e.zpaq a.txt -m1 -key s3cret"), 0);
  ASSERT_EQ(sh("cd " + d.path() + " && zpaq x e.zpaq -key s3cret -to out"), 0);
  auto got = ours(d / "e.zpaq", "s3cret");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.files, theirs(d / "out").files);
  EXPECT_TRUE(core::same(ours(d / "e.zpaq").err, core::ErrEncrypted));
  EXPECT_TRUE(core::same(ours(d / "e.zpaq", "wrong").err, errWrongPassword));
}

// One damaged d block fails exactly the members zpaq cannot extract.
TEST_F(ZpaqArchivePeer, DamageStaysInItsBlock) {
  TempDir d;
  for (int i = 0; i < 3; i++) {
    core::testing::put(d / ("f" + std::to_string(i)), "MARK" + std::to_string(i) + textOf(50, i));
    ASSERT_EQ(sh("cd " + d.path() + " && zpaq a t.zpaq f" + std::to_string(i) + " -m0"), 0);
  }
  auto bytes = core::testing::slurp(d / "t.zpaq");
  auto at = bytes.find("MARK1");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 20] ^= 0x20;
  core::testing::put(d / "t.zpaq", bytes);
  sh("cd " + d.path() + " && zpaq x t.zpaq -to out");
  auto want = theirs(d / "out");
  auto got = ours(d / "t.zpaq");
  ASSERT_FALSE(got.err) << got.err.message();
  ASSERT_EQ(got.files.size(), 3u);
  for (auto& [name, data] : got.files) {
    SCOPED_TRACE(name);
    if (data.starts_with("!")) {
      EXPECT_NE(want.files[name], core::testing::slurp(d / name));
      EXPECT_EQ(data, "!zpaq: fragment 2 checksum error");
    } else {
      EXPECT_EQ(data, want.files[name]);
      EXPECT_EQ(data, core::testing::slurp(d / name));
    }
  }
  EXPECT_TRUE(got.files["f1"].starts_with("!"));
}

// The damaged archives kept in the format's testdata: zpaq lists none of the files the
// damaged index block would name, and reads the undamaged sources as we do; we fail the
// damaged ones with the index block's size error instead of decoding without end.
TEST_F(ZpaqArchivePeer, DamagedIndexBlocksListNothing) {
  const std::string dir = std::string(MORWEND_SOURCE_DIR) + "/src/formats/testdata/zpaq/";
  for (const char* name : {"index-flip.zpaq", "index-insert.zpaq"}) {
    auto r = testing::runTool({"zpaq", "l", dir + name});
    EXPECT_TRUE(r.ok()) << name << r.err;
    EXPECT_NE(r.out.find("0 refs to 0 of 3 frags"), std::string::npos) << name << r.out;
    EXPECT_EQ(ours(dir + name).err.message(), "zpaq: bad index block size") << name;
  }
  for (const char* name : {"m2.zpaq", "m3.zpaq", "m4.zpaq", "m5.zpaq"}) {
    TempDir d;
    ASSERT_TRUE(testing::runTool({"zpaq", "x", dir + name, "-to", d / "out"}).ok()) << name;
    auto got = ours(dir + name);
    ASSERT_FALSE(got.err) << name << ": " << got.err.message();
    EXPECT_EQ(got.files, theirs(d / "out").files) << name;
  }
}

// The source tree our writer archives: text, noise, a duplicate, an empty file, a folder.
std::vector<core::SrcEntry> tree(std::map<std::string, std::string>& want) {
  auto noise = core::testing::noise(70000, 11);
  want = {{"docs/a.txt", textOf(2000, 5)},
          {"docs/copy.txt", textOf(2000, 5)},
          {"bin/noise.dat", std::string(noise.begin(), noise.end())},
          {"empty", ""},
          {"Z.TXT", textOf(30, 6)}};
  std::vector<core::SrcEntry> items;
  for (auto& [name, data] : want) {
    core::SrcEntry e;
    e.Name = name;
    e.Size = static_cast<int64_t>(data.size());
    e.Mode = 0640;
    e.ModTime = core::Time::unix(1700000000);
    e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
    items.push_back(e);
  }
  core::SrcEntry dir;
  dir.Name = "docs/";
  dir.Type = core::EntryType::Dir;
  dir.Mode = 0755;
  dir.ModTime = core::Time::unix(1700000000);
  items.push_back(dir);
  return items;
}

core::Error writeTo(const std::string& path, std::span<const core::SrcEntry> items, const core::Options& o,
                    const zpaqHooks& hooks = {}) {
  auto f = core::File::create(path);
  if (!f) return f.error();
  auto err = writeZpaqWith(**f, items, o, hooks);
  auto cerr = (*f)->close();
  return err ? err : cerr;
}

TEST_F(ZpaqArchivePeer, ZpaqExtractsOurArchives) {
  struct Case {
    std::string method, password;
  } cases[] = {{"0", ""}, {"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}, {"5", ""}, {"x4,3ci1", ""}, {"2", "pw!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.password);
    TempDir d;
    std::map<std::string, std::string> want;
    auto items = tree(want);
    core::Options o;
    o.Method = c.method;
    o.Password = c.password;
    ASSERT_FALSE(writeTo(d / "o.zpaq", items, o));
    const std::string key = c.password.empty() ? "" : " -key '" + c.password + "'";
    EXPECT_EQ(sh("cd " + d.path() + " && zpaq x o.zpaq -test" + key), 0);
    ASSERT_EQ(sh("cd " + d.path() + " && zpaq x o.zpaq -to out" + key), 0);
    auto got = theirs(d / "out");
    EXPECT_EQ(got.files, want);
    EXPECT_TRUE(got.dirs.contains("docs"));
    auto back = ours(d / "o.zpaq", c.password);
    ASSERT_FALSE(back.err) << back.err.message();
    EXPECT_EQ(back.files, want);
  }
}

// The duplicate file and the empty file store no fragments of their own: zpaq counts
// the same fragments as for its own archive of the tree.
TEST_F(ZpaqArchivePeer, DeduplicationMatchesZpaq) {
  TempDir d;
  std::map<std::string, std::string> want;
  auto items = tree(want);
  core::Options o;
  o.Method = "1";
  ASSERT_FALSE(writeTo(d / "o.zpaq", items, o));
  fs::create_directories(d / "src");
  for (auto& [name, data] : want) {
    const auto path = fs::path(d.path()) / "src" / name;
    fs::create_directories(path.parent_path());
    core::testing::put(path.string(), data);
  }
  ASSERT_EQ(sh("cd " + d.path() + "/src && zpaq a ../z.zpaq docs bin empty Z.TXT -m1"), 0);
  auto fragments = [&](const std::string& a) {
    std::string text;
    if (FILE* p = popen(("cd " + d.path() + " && zpaq l " + a + " -summary 2>&1").c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
      pclose(p);
    }
    // "(N refs to M of K frags)"
    auto at = text.find(" frags)");
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return std::string();
    auto start = text.rfind('(', at);
    return text.substr(start, at - start);
  };
  EXPECT_EQ(fragments("o.zpaq"), fragments("z.zpaq"));
}

TEST_F(ZpaqArchivePeer, WorkerCountLeavesTheArchiveUnchanged) {
  TempDir d;
  std::vector<core::SrcEntry> items;
  std::vector<std::vector<uint8_t>> datas;
  for (int i = 0; i < 4; i++) datas.push_back(core::testing::noise(700000, static_cast<uint64_t>(20 + i)));
  // Many small files, empty ones and repeats among them, so the files read ahead cross
  // block cuts and deduplication while the large ones stream through.
  for (int i = 0; i < 300; i++) {
    auto t = core::testing::bytes(std::string(static_cast<size_t>(i % 7) * 700, static_cast<char>('a' + i % 5)) +
                                  std::to_string(i % 40));
    datas.push_back(i % 11 == 0 ? std::vector<uint8_t>{} : t);
  }
  for (size_t i = 0; i < datas.size(); i++) {
    core::SrcEntry e;
    e.Name = (i < 4 ? "n" : "s/t") + std::to_string(i) + (i % 3 == 0 ? ".bin" : ".txt");
    e.Size = static_cast<int64_t>(datas[i].size());
    e.Open = bytesOpener(datas[i]);
    items.push_back(e);
  }
  core::Options o;
  o.Method = "10";  // 1 MiB blocks: several data blocks
  zpaqHooks one{[] { return core::Time::unix(1700000000); }, 1}, eight{one.now, 8};
  ASSERT_FALSE(writeTo(d / "1.zpaq", items, o, one));
  ASSERT_FALSE(writeTo(d / "8.zpaq", items, o, eight));
  EXPECT_EQ(core::testing::slurp(d / "1.zpaq"), core::testing::slurp(d / "8.zpaq"));
  EXPECT_EQ(sh("cd " + d.path() + " && zpaq x 8.zpaq -test"), 0);
}

TEST_F(ZpaqArchivePeer, CancelledWriteListsNothing) {
  TempDir d;
  auto data = core::testing::noise(3000000, 7);
  core::SrcEntry e;
  e.Name = "big.bin";
  e.Size = static_cast<int64_t>(data.size());
  e.Open = bytesOpener(data);
  std::stop_source stop;
  core::Options o;
  o.Method = "10";
  o.Cancel = stop.get_token();
  o.Progress = [&](int64_t) { stop.request_stop(); };
  auto err = writeTo(d / "c.zpaq", std::span(&e, 1), o);
  EXPECT_TRUE(core::same(err, core::ErrCancelled)) << err.message();
  auto back = ours(d / "c.zpaq");
  EXPECT_FALSE(back.err) << back.err.message();
  EXPECT_TRUE(back.files.empty());
  // The unfinished transaction is said, as zpaq says it.
  ASSERT_EQ(back.warnings.size(), 1u);
  EXPECT_NE(back.warnings[0].find("after the last whole version can't be read"), std::string::npos) << back.warnings[0];
  auto l = testing::runTool({"zpaq", "l", d / "c.zpaq"});
  EXPECT_NE((l.out + l.err).find("Incomplete transaction ignored"), std::string::npos) << l.out << l.err;
}

// The first c, h or i record's comment ("NNN jDC\x01") with its journaling mark damaged
// ("NNN jDC\xFF"); with `unreadable` its stated size too (its first digit raised), so
// that the record can't be read.
std::string damageRecord(std::string bytes, char type, bool unreadable) {
  auto digits = [&](size_t from, size_t n) {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(from + n),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  for (size_t at = bytes.find("jDC"); at != std::string::npos; at = bytes.find("jDC", at + 1)) {
    if (at + 29 > bytes.size() || bytes[at + 17] != type || bytes[at + 28] != '\0') continue;
    if (!digits(at + 3, 14) || !digits(at + 18, 10)) continue;
    const size_t end = bytes.find('\0', at + 29);
    if (end == std::string::npos || end < at + 34 || bytes.compare(end - 4, 4, "jDC\x01") != 0) continue;
    bytes[end - 1] = '\xFF';
    if (unreadable) bytes[at + 29] = bytes[at + 29] == '9' ? '1' : static_cast<char>(bytes[at + 29] + 1);
    return bytes;
  }
  ADD_FAILURE() << "no " << type << " record found";
  return bytes;
}

// Two versions of a small tree, made by zpaq: noise that doesn't compress, so that most
// of the archive is d blocks and a cut mostly falls in them.
void twoVersions(const std::string& dir) {
  fs::create_directories(fs::path(dir) / "src");
  auto a = core::testing::noise(150000, 31), b = core::testing::noise(100000, 32);
  core::testing::put(fs::path(dir) / "src/a.bin", std::string(a.begin(), a.end()));
  core::testing::put(fs::path(dir) / "src/t.txt", textOf(200, 9));
  ASSERT_EQ(sh("cd " + dir + " && zpaq a t.zpaq src -m1"), 0);
  core::testing::put(fs::path(dir) / "src/b.bin", std::string(b.begin(), b.end()));
  core::testing::put(fs::path(dir) / "src/t.txt", textOf(200, 9) + "changed\n");
  ASSERT_EQ(sh("cd " + dir + " && zpaq a t.zpaq src -m1"), 0);
}

// A first version written by us at method 1: the files, each dated alike.
void writeOursAt(const std::string& path, const std::map<std::string, std::string>& files) {
  std::vector<core::SrcEntry> items;
  for (auto& [name, data] : files) {
    core::SrcEntry e;
    e.Name = name;
    e.Size = static_cast<int64_t>(data.size());
    e.ModTime = core::Time::unix(1700000000);
    e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
    items.push_back(e);
  }
  core::Options o;
  o.Method = "1";
  EXPECT_FALSE(writeTo(path, items, o));
}

// Two versions, the first one written by us and the second appended by zpaq: old.txt is
// listed by the first version's index only. Gives the files as they read whole.
std::map<std::string, std::string> oursThenZpaq(const std::string& dir) {
  std::map<std::string, std::string> want = {{"old.txt", textOf(300, 3)}, {"src/t.txt", textOf(200, 9)}};
  writeOursAt(fs::path(dir) / "t.zpaq", want);
  fs::create_directories(fs::path(dir) / "src");
  auto b = core::testing::noise(100000, 32);
  want["src/b.bin"] = std::string(b.begin(), b.end());
  want["src/t.txt"] = textOf(200, 9) + "changed\n";
  core::testing::put(fs::path(dir) / "src/b.bin", want["src/b.bin"]);
  core::testing::put(fs::path(dir) / "src/t.txt", want["src/t.txt"]);
  EXPECT_EQ(sh("cd " + dir + " && zpaq a t.zpaq src -m1"), 0);
  return want;
}

// A record of a journaling archive whose comment lost its mark is read as the record its
// name says, never as a member named like it: whole, it is read and its damage said;
// unreadable, its loss is said and what the other records give is read. The first
// version's index lost takes the files only it listed; its fragment table lost fails
// those files; its header lost costs nothing but the note.
TEST_F(ZpaqArchivePeer, DamagedRecordCommentsNeverMakeMembers) {
  struct Case {
    char type;
    bool unreadable;
    const char* said;
    bool lost;  // the first version's own file: missing (i), failing (h), or whole
  } cases[] = {
      {'i', false, "the file list of the version of ", false},
      {'i', true, "the file list of the version of ", true},
      {'h', false, "the fragment table of the version of ", false},
      {'h', true, "the fragment table of the version of ", true},
      {'c', false, "the header of the version of ", false},
      {'c', true, "the header of the version of ", false},
  };
  for (const bool zpaqMade : {true, false}) {
    TempDir d;
    std::map<std::string, std::string> want;
    std::string only1;  // listed by the first version only
    if (zpaqMade) {
      twoVersions(d.path());
      want = ours(d / "t.zpaq").files;
      only1 = "src/a.bin";
    } else {
      want = oursThenZpaq(d.path());
      only1 = "old.txt";
    }
    auto intact = ours(d / "t.zpaq");
    ASSERT_FALSE(intact.err) << intact.err.message();
    ASSERT_EQ(intact.files, want);
    EXPECT_TRUE(intact.warnings.empty());
    ASSERT_TRUE(want.contains(only1));
    const std::string whole = core::testing::slurp(d / "t.zpaq");
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(zpaqMade ? "zpaq a" : "ours, then zpaq a") + ", " + k.type +
                   (k.unreadable ? " record unreadable" : " record's mark damaged"));
      core::testing::put(d / "x.zpaq", damageRecord(whole, k.type, k.unreadable));
      // zpaq reads such an index record as a streaming member and fails the test.
      if (k.type == 'i') {
        EXPECT_NE(sh("cd " + d.path() + " && zpaq x x.zpaq -test"), 0);
      }
      auto got = ours(d / "x.zpaq");
      ASSERT_FALSE(got.err) << got.err.message();
      ASSERT_EQ(got.warnings.size(), 1u);
      EXPECT_NE(got.warnings[0].find(k.said), std::string::npos) << got.warnings[0];
      EXPECT_NE(got.warnings[0].find(k.unreadable ? " is damaged and can't be read" : " has a damaged comment"),
                std::string::npos)
          << got.warnings[0];
      auto expect = want;
      if (k.lost && k.type == 'i') expect.erase(only1);
      if (k.lost && k.type == 'h') {
        EXPECT_TRUE(got.files[only1].ends_with(" has no hash: its h block is missing or damaged")) << got.files[only1];
        expect[only1] = got.files[only1];
      }
      EXPECT_EQ(got.files, expect);
    }
  }
}

// Archives cut short, as an interrupted copy leaves them: wherever the cut falls, the
// reader says that the bytes after the last whole version can't be read, and reads the
// versions before it as zpaq x extracts them (nothing when the first one is cut).
void checkCuts(const std::vector<int>& percents) {
  TempDir d;
  twoVersions(d.path());
  const std::string whole = core::testing::slurp(d / "t.zpaq");
  auto all = ours(d / "t.zpaq");
  ASSERT_FALSE(all.err) << all.err.message();
  EXPECT_TRUE(all.warnings.empty());
  EXPECT_EQ(all.files.size(), 3u);
  for (int p : percents) {
    SCOPED_TRACE(std::to_string(p) + "%");
    const size_t n = whole.size() * static_cast<size_t>(p) / 100;
    const std::string name = "cut" + std::to_string(p);
    core::testing::put(d / (name + ".zpaq"), whole.substr(0, n));
    sh("cd " + d.path() + " && zpaq x " + name + ".zpaq -to " + name);
    auto want = theirs(d / name);
    auto got = ours(d / (name + ".zpaq"));
    ASSERT_FALSE(got.err) << got.err.message();
    // What can't be read starts at the cut version's c block.
    size_t c = 0;
    for (size_t at = whole.find("jDC"); at < n && at + 28 < whole.size(); at = whole.find("jDC", at + 1))
      if (whole[at + 17] == 'c') c = whole.rfind("7kSt", at);
    ASSERT_EQ(got.warnings.size(), 1u);
    EXPECT_EQ(got.warnings[0], "zpaq: " + core::humanBytes(static_cast<int64_t>(n - c)) +
                                   " after the last whole version can't be read (an interrupted or damaged write): "
                                   "the newest version may be lost");
    EXPECT_EQ(got.files, want.files);
  }
}

TEST_F(ZpaqArchivePeer, CutArchivesWarnAndKeepTheEarlierVersions) { checkCuts({10, 35, 60, 75, 90, 99}); }

TEST_F(ZpaqArchivePeer, SlowCutArchivesAtEveryPercent) {
  if (!std::getenv("MORWEND_SLOW")) GTEST_SKIP() << "slow: runs with MORWEND_SLOW=1 (scripts/slow, ctest -L slow)";
  std::vector<int> all;
  for (int p = 1; p < 100; p++) all.push_back(p);
  checkCuts(all);
}

// Undamaged archives of many versions, with deletions, a version that adds no data, a
// duplicate and several fragment sizes, at every method and with data blocks cut at
// 1 MiB, read as zpaq x extracts them and with no warning: the fragment numbers run on
// from one h block to the next as zpaq writes them, across versions with and without data.
TEST_F(ZpaqArchivePeer, ManyVersionsAtEveryMethodReadWithoutWarnings) {
  struct Case {
    std::string opts;
    size_t first;  // the first version's noise: past 1 MiB, it takes several data blocks
  } cases[] = {{"-m1 -fragment 0", 6000}, {"-m2 -fragment 2", 6000},        {"-m3 -fragment 4", 6000}, {"-m4", 6000},
               {"-m5 -fragment 1", 6000}, {"-m10 -fragment 3 -t4", 2500000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.opts);
    TempDir d;
    fs::create_directories(d / "src/sub");
    const std::string add = "cd " + d.path() + " && zpaq a t.zpaq src " + k.opts;
    for (int v = 0; v < 6; v++) {
      auto n = core::testing::noise(v == 0 ? k.first : 6000, static_cast<uint64_t>(40 + v));
      core::testing::put(d / ("src/n" + std::to_string(v) + ".bin"), std::string(n.begin(), n.end()));
      core::testing::put(d / ("src/sub/t" + std::to_string(v) + ".txt"), textOf(100 + 40 * v, v));
      if (v == 2) fs::remove(d / "src/n0.bin");
      if (v == 3) fs::copy_file(d / "src/n1.bin", d / "src/dup.bin");
      ASSERT_EQ(sh(add), 0);
    }
    // A version that only deletes, and one that only changes a date.
    fs::remove(d / "src/sub/t1.txt");
    ASSERT_EQ(sh(add), 0);
    fs::last_write_time(d / "src/n2.bin", fs::file_time_type::clock::now() - std::chrono::hours(48));
    ASSERT_EQ(sh(add), 0);
    ASSERT_EQ(sh("cd " + d.path() + " && zpaq x t.zpaq -to out"), 0);
    auto want = theirs(d / "out");
    auto got = ours(d / "t.zpaq");
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_TRUE(got.warnings.empty()) << got.warnings[0];
    EXPECT_EQ(got.files, want.files);
    EXPECT_FALSE(got.files.contains("src/n0.bin"));
    EXPECT_FALSE(got.files.contains("src/sub/t1.txt"));
  }
}

// Three versions (add; change and add; delete and add, with a subfolder), the first made
// by zpaq or by us, the others by zpaq a. Gives each version's files as read whole.
std::vector<std::map<std::string, std::string>> threeVersions(const std::string& dir, bool oursFirst) {
  std::vector<std::map<std::string, std::string>> versions;
  const fs::path p(dir);
  fs::create_directories(p / "src");
  auto b = core::testing::noise(9000, 51);
  std::map<std::string, std::string> v1 = {{"src/a.txt", textOf(120, 1)},
                                           {"src/b.bin", std::string(b.begin(), b.end())}};
  for (auto& [name, data] : v1) core::testing::put(p / name, data);
  if (oursFirst) {
    writeOursAt(p / "t.zpaq", v1);
  } else {
    EXPECT_EQ(sh("cd " + dir + " && zpaq a t.zpaq src -m1"), 0);
  }
  versions.push_back(ours(p / "t.zpaq").files);
  core::testing::put(p / "src/a.txt", textOf(120, 1) + "changed\n");
  core::testing::put(p / "src/c.txt", textOf(80, 2));
  EXPECT_EQ(sh("cd " + dir + " && zpaq a t.zpaq src -m1"), 0);
  versions.push_back(ours(p / "t.zpaq").files);
  fs::remove(p / "src/b.bin");
  fs::create_directories(p / "src/sub");
  core::testing::put(p / "src/sub/d.txt", textOf(60, 3));
  EXPECT_EQ(sh("cd " + dir + " && zpaq a t.zpaq src -m1"), 0);
  versions.push_back(ours(p / "t.zpaq").files);
  return versions;
}

// Where each journaling record's name begins ("jDC", date, type letter, number).
struct record {
  size_t at;
  char type;
  int64_t num;
};
std::vector<record> records(const std::string& bytes) {
  std::vector<record> r;
  for (size_t at = bytes.find("jDC"); at != std::string::npos && at + 29 <= bytes.size();
       at = bytes.find("jDC", at + 1)) {
    if (bytes[at + 28] != '\0') continue;
    const auto digits = [&](size_t from, size_t n) {
      for (size_t i = from; i < from + n; i++)
        if (bytes[i] < '0' || bytes[i] > '9') return false;
      return true;
    };
    if (!digits(at + 3, 14) || !digits(at + 18, 10)) continue;
    r.push_back({at, bytes[at + 17], std::stoll(bytes.substr(at + 18, 10))});
  }
  return r;
}

// Calls check with each single-bit flip of each c, h and i record's type letter, and what it is.
void eachLetterFlip(const std::string& whole,
                    const std::function<void(const std::string&, const std::string&)>& check) {
  for (const auto& r : records(whole)) {
    if (r.type != 'c' && r.type != 'h' && r.type != 'i') continue;
    for (int bit = 0; bit < 8; bit++) {
      std::string b = whole;
      b[r.at + 17] = static_cast<char>(b[r.at + 17] ^ (1 << bit));
      check(b, fmt::format("{} record at {}: type bit {}", r.type, r.at, bit));
    }
  }
}

// A damaged archive read safely: it fails (the test job fails on an error or a warning),
// or it reads the latest version whole; a member it does give holds bytes that name had
// in some version, and nothing named like a record is a member.
void expectSafe(const Got& got, const std::vector<std::map<std::string, std::string>>& versions) {
  for (const auto& [name, data] : got.files) {
    EXPECT_EQ(name.find("jDC"), std::string::npos) << name;
    if (data.starts_with("!")) continue;
    bool known = false;
    for (const auto& v : versions) known = known || (v.contains(name) && v.at(name) == data);
    EXPECT_TRUE(known) << name << " holds bytes it never had";
  }
  if (got.err || !got.warnings.empty()) return;
  EXPECT_EQ(got.files, versions.back()) << "read without a warning, yet not the latest version";
}

// Every single-bit flip of each c, h and i record's type letter, each h record's number
// moved by one or two either way, two versions swapped in place and one dropped: the read
// fails or warns, or gives the latest version whole; never a member missing or holding
// another fragment's bytes in silence.
TEST_F(ZpaqArchivePeer, DamagedRecordNamesNeverReadAsWhole) {
  for (const bool oursFirst : {false, true}) {
    SCOPED_TRACE(oursFirst ? "first version ours" : "zpaq a throughout");
    TempDir d;
    const auto versions = threeVersions(d.path(), oursFirst);
    ASSERT_EQ(versions.size(), 3u);
    ASSERT_EQ(sh("cd " + d.path() + " && zpaq x t.zpaq -to out"), 0);
    ASSERT_EQ(versions.back(), theirs(d / "out").files);
    const std::string whole = core::testing::slurp(d / "t.zpaq");
    const auto recs = records(whole);
    int cHeads = 0;
    const auto check = [&](const std::string& bytes, const std::string& what) {
      SCOPED_TRACE(what);
      core::testing::put(d / "x.zpaq", bytes);
      auto got = ours(d / "x.zpaq");
      expectSafe(got, versions);
      // Each of these is damage the reader can see, and says.
      EXPECT_TRUE(got.err || !got.warnings.empty()) << "damage not told";
    };
    for (const auto& r : recs) {
      if (r.type == 'c') cHeads++;
      if (r.type != 'h') continue;
      for (int delta : {-2, -1, 1, 2}) {
        if (r.num + delta < 0) continue;
        std::string b = whole;
        b.replace(r.at + 18, 10, fmt::format("{:010d}", r.num + delta));
        check(b, fmt::format("h record {} numbered {:+d}", r.num, delta));
      }
    }
    ASSERT_EQ(cHeads, 3);
    eachLetterFlip(whole, check);
    // The transactions' extents: each from its c block's locator tag to the next one's.
    std::vector<size_t> starts;
    for (const auto& r : recs)
      if (r.type == 'c') starts.push_back(whole.rfind("7kSt", r.at));
    starts.push_back(whole.size());
    const auto tx = [&](int k) { return whole.substr(starts[k], starts[k + 1] - starts[k]); };
    check(whole.substr(0, starts[1]) + tx(2) + tx(1), "second and third versions swapped");
    check(tx(1) + tx(0) + tx(2), "first and second versions swapped");
    check(whole.substr(0, starts[1]) + tx(2), "second version dropped");
  }
}

// Four versions made by zpaq a: the first adds a, b and c, the second adds d, the third
// only deletes b and the fourth only changes a's date. The last two add no data: each is a
// header and a file list. Gives each version's files as read whole.
std::vector<std::map<std::string, std::string>> datalessVersions(const std::string& dir) {
  const fs::path p(dir);
  fs::create_directories(p / "src");
  std::vector<std::map<std::string, std::string>> versions;
  const auto add = [&] {
    EXPECT_EQ(sh("cd " + dir + " && zpaq a t.zpaq src -m1"), 0);
    versions.push_back(ours(p / "t.zpaq").files);
  };
  core::testing::put(p / "src/a.txt", textOf(100, 1));
  core::testing::put(p / "src/b.txt", textOf(90, 2));
  core::testing::put(p / "src/c.txt", textOf(80, 3));
  add();
  core::testing::put(p / "src/d.txt", textOf(70, 4));
  add();
  fs::remove(p / "src/b.txt");
  add();
  fs::last_write_time(p / "src/a.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
  add();
  return versions;
}

// The archive's blocks, each from its locator tag to the next one's, with its record.
struct extent {
  record r;
  size_t from, to;
};
std::vector<extent> blocks(const std::string& bytes) {
  std::vector<extent> b;
  for (const auto& r : records(bytes)) b.push_back({r, bytes.rfind("7kSt", r.at), bytes.size()});
  for (size_t k = 0; k + 1 < b.size(); k++) b[k].to = b[k + 1].from;
  return b;
}

// Damaged copies of datalessVersions' archive, by name: the third version's file list
// dropped ("list dropped") or its type letter turned into a header's, two bits away ("list
// as header"); the fourth's file list dropped ("date list dropped"); the last two versions
// swapped, their dates going back ("swapped"); the second version, the last with data, cut
// out ("data cut"). Nothing when the archive hasn't that shape.
std::map<std::string, std::string> datalessDamage(const std::string& whole) {
  std::vector<std::vector<extent>> tx;  // each version's blocks
  for (const auto& b : blocks(whole)) {
    if (b.r.type == 'c') tx.emplace_back();
    if (tx.empty()) return {};
    tx.back().push_back(b);
  }
  // The last two are a header and a file list alone.
  if (tx.size() != 4 || tx[2].size() != 2 || tx[3].size() != 2 || tx[2][1].r.type != 'i' || tx[3][1].r.type != 'i') {
    return {};
  }
  const auto part = [&](size_t from, size_t to) { return whole.substr(from, to - from); };
  const auto without = [&](const extent& b) { return part(0, b.from) + part(b.to, whole.size()); };
  const auto version = [&](size_t v) { return part(tx[v].front().from, tx[v].back().to); };
  auto asHeader = whole;
  asHeader[tx[2][1].r.at + 17] = 'c';
  return {{"list dropped", without(tx[2][1])},
          {"list as header", asHeader},
          {"date list dropped", without(tx[3][1])},
          {"swapped", part(0, tx[2].front().from) + version(3) + version(2)},
          {"data cut", part(0, tx[1].front().from) + version(2) + version(3)}};
}

// The damage that a version without data suffers unseen unless its shape is checked: its
// file list lost or its type letter turned into a header's (two bits), two such versions
// swapped (dates going back), the version with data before them cut out (only their
// headers' fragment numbers tell). Each is told, and what is read is what the versions left
// give; so is every single-bit flip of a record's type letter. Undamaged, the archive reads
// as zpaq x extracts it, with no warning, and so do our own empty archive and zpaq's version
// appended to it.
TEST_F(ZpaqArchivePeer, VersionsWithoutDataNeverLoseTheirListsInSilence) {
  TempDir d;
  const auto versions = datalessVersions(d.path());
  ASSERT_EQ(versions.size(), 4u);
  ASSERT_EQ(sh("cd " + d.path() + " && zpaq x t.zpaq -to out"), 0);
  const auto whole = core::testing::slurp(d / "t.zpaq");
  auto intact = ours(d / "t.zpaq");
  ASSERT_FALSE(intact.err) << intact.err.message();
  EXPECT_TRUE(intact.warnings.empty()) << intact.warnings[0];
  EXPECT_EQ(intact.files, theirs(d / "out").files);
  ASSERT_FALSE(intact.files.contains("src/b.txt"));

  const auto damaged = datalessDamage(whole);
  ASSERT_EQ(damaged.size(), 5u);
  auto noD = versions[0];
  noD.erase("src/b.txt");

  const std::string list = "the file list of the version of ";
  struct Case {
    const char* what;
    std::vector<std::string> said;  // each in a warning of its own, in order
    std::map<std::string, std::string> files;
  } cases[] = {
      {"list dropped", {list}, versions[1]},
      {"list as header", {"named as its header can't be read as one (zpaq: c block too large)", list}, versions[1]},
      {"date list dropped", {list}, versions[2]},
      {"swapped", {"the versions are out of order"}, versions[3]},
      {"data cut", {"are missing before the version of "}, noD},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(damaged.contains(k.what));
    core::testing::put(d / "x.zpaq", damaged.at(k.what));
    auto got = ours(d / "x.zpaq");
    ASSERT_FALSE(got.err) << got.err.message();
    std::string told;
    for (const auto& w : got.warnings) told += w + "\n";
    ASSERT_EQ(got.warnings.size(), k.said.size()) << told;
    for (size_t i = 0; i < k.said.size(); i++) {
      EXPECT_NE(got.warnings[i].find(k.said[i]), std::string::npos) << got.warnings[i];
    }
    EXPECT_EQ(got.files, k.files);
  }
  eachLetterFlip(whole, [&](const std::string& bytes, const std::string& what) {
    SCOPED_TRACE(what);
    core::testing::put(d / "x.zpaq", bytes);
    auto got = ours(d / "x.zpaq");
    expectSafe(got, versions);
    EXPECT_TRUE(got.err || !got.warnings.empty()) << "damage not told";
  });

  // Our writer given nothing writes a header alone; zpaq appends to it as to any archive.
  TempDir e;
  writeOursAt(e / "t.zpaq", {});
  fs::create_directories(e / "src");
  auto empty = ours(e / "t.zpaq");
  EXPECT_FALSE(empty.err) << empty.err.message();
  EXPECT_TRUE(empty.warnings.empty()) << empty.warnings[0];
  EXPECT_TRUE(empty.files.empty());
  core::testing::put(e / "src/a.txt", textOf(30, 5));
  ASSERT_EQ(sh("cd " + e.path() + " && zpaq a t.zpaq src -m1"), 0);
  ASSERT_EQ(sh("cd " + e.path() + " && zpaq x t.zpaq -to out"), 0);
  auto appended = ours(e / "t.zpaq");
  ASSERT_FALSE(appended.err) << appended.err.message();
  EXPECT_TRUE(appended.warnings.empty()) << appended.warnings[0];
  EXPECT_EQ(appended.files, theirs(e / "out").files);
  EXPECT_EQ(appended.files.size(), 1u);
}

// The desktop's jobs, as the page runs them, on a cut archive and on ones whose first
// version's fragment table or file list lost its journaling mark (the file list on zpaq's
// output and on ours), and on versions without data whose file list was dropped or renamed
// as a header, or which were swapped: the open warns of the loss, a test fails on each, and extraction
// gives what is whole with the warning or fails the unhashed file; never "done" over a
// loss said nowhere, and never a member named like a record.
class ZpaqJobs : public testing::WithFormats {
 protected:
  void SetUp() override {
    if (!core::testing::haveTool("zpaq")) GTEST_FAIL() << "zpaq not installed (run scripts/setup)";
    WithFormats::SetUp();
  }
};

TEST_F(ZpaqJobs, CutOrDamagedIndexArchivesNeverTestDone) {
  TempDir d, cfg, home;
  twoVersions(d.path());
  const std::string whole = core::testing::slurp(d / "t.zpaq");
  core::testing::put(d / "cut.zpaq", whole.substr(0, whole.size() * 9 / 10));
  core::testing::put(d / "h.zpaq", damageRecord(whole, 'h', true));
  core::testing::put(d / "i.zpaq", damageRecord(whole, 'i', true));
  core::testing::put(d / "i-mark.zpaq", damageRecord(whole, 'i', false));
  fs::create_directories(d / "o");
  auto oursWant = oursThenZpaq(d / "o");
  core::testing::put(d / "ours-i.zpaq", damageRecord(core::testing::slurp(d / "o/t.zpaq"), 'i', true));
  // The first fragment table's number raised by one; the second version's file list's
  // type letter read as 'k'.
  {
    const auto recs = records(whole);
    std::string raised = whole, kList = whole;
    const auto h = std::find_if(recs.begin(), recs.end(), [](const record& r) { return r.type == 'h'; });
    ASSERT_NE(h, recs.end());
    raised.replace(h->at + 18, 10, fmt::format("{:010d}", h->num + 1));
    core::testing::put(d / "h-num.zpaq", raised);
    const auto i2 = std::find_if(recs.rbegin(), recs.rend(), [](const record& r) { return r.type == 'i'; });
    ASSERT_NE(i2, recs.rend());
    kList[i2->at + 17] = 'k';
    core::testing::put(d / "i-letter.zpaq", kList);
  }
  const std::string a = core::testing::slurp(d / "src/a.bin"), b = core::testing::slurp(d / "src/b.bin");
  const std::string t1 = textOf(200, 9), t2 = t1 + "changed\n";
  oursWant.erase("old.txt");
  const auto dv = datalessVersions(d / "v");
  ASSERT_EQ(dv.size(), 4u);
  const auto dmg = datalessDamage(core::testing::slurp(d / "v/t.zpaq"));
  ASSERT_EQ(dmg.size(), 5u);
  core::testing::put(d / "v-list.zpaq", dmg.at("list dropped"));
  core::testing::put(d / "v-header.zpaq", dmg.at("list as header"));
  core::testing::put(d / "v-swapped.zpaq", dmg.at("swapped"));

  gui::Server srv{"0.1.0", {}};
  gui::Api api(srv, gui::defaultCoreOps(), cfg.path(), home.path());
  srv.addRoutes(gui::routes(api));
  ASSERT_FALSE(srv.Start());
  gui::testing::ApiClient c{srv.Addr(), srv.Token()};
  const std::string lost = "after the last whole version can't be read";
  const std::string fileList = "the file list of the version of ";
  struct Case {
    std::string archive;
    std::string said;                          // in the open's warnings
    std::string testErr;                       // in the test's error
    const char* extractErr;                    // in the extraction's error; none: done, with `said`
    std::map<std::string, std::string> files;  // what a done extraction gives
  } cases[] = {
      {"cut.zpaq", lost, "the archive is damaged: zpaq: ", nullptr, {{"src/a.bin", a}, {"src/t.txt", t1}}},
      {"h.zpaq",
       "the fragment table of the version of ",
       "has no hash: its h block is missing or damaged",
       "has no hash",
       {}},
      {"i.zpaq", fileList, "the archive is damaged: zpaq: " + fileList, nullptr, {{"src/b.bin", b}, {"src/t.txt", t2}}},
      {"i-mark.zpaq",
       fileList,
       "the archive is damaged: zpaq: " + fileList,
       nullptr,
       {{"src/a.bin", a}, {"src/b.bin", b}, {"src/t.txt", t2}}},
      {"ours-i.zpaq", fileList, "the archive is damaged: zpaq: " + fileList, nullptr, oursWant},
      {"h-num.zpaq", "has a damaged number (2 where 1 was due)", "has no hash", "has no hash", {}},
      {"i-letter.zpaq",
       "has a damaged type (",
       "the archive is damaged: zpaq: ",
       nullptr,
       {{"src/a.bin", a}, {"src/t.txt", t1}}},
      // Undamaged, b.txt is deleted; these must never be "done" with it back unsaid.
      {"v-list.zpaq", fileList, "the archive is damaged: zpaq: " + fileList, nullptr, dv[1]},
      {"v-header.zpaq", "named as its header can't be read as one",
       "the archive is damaged: zpaq: a record of the version of ", nullptr, dv[1]},
      {"v-swapped.zpaq", "the versions are out of order", "the archive is damaged: zpaq: the version of ", nullptr,
       dv[3]},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.archive);
    const std::string path = d / k.archive;
    auto open = c.post("/api/open", {{"path", path}});
    ASSERT_EQ(open.status, 200) << open.body;
    EXPECT_NE(open.json["warnings"].dump().find(k.said), std::string::npos) << open.body;
    EXPECT_EQ(open.body.find("jDC"), std::string::npos) << open.body;

    auto job = c.post("/api/test", {{"archive", path}});
    ASSERT_EQ(job.status, 200) << job.body;
    auto st = c.waitJob(job.json["job"].get<std::string>());
    EXPECT_EQ(st["state"], "error") << st.dump();
    EXPECT_NE(st.value("error", "").find(k.testErr), std::string::npos) << st.dump();

    const std::string out = d / ("out-" + k.archive);
    job = c.post("/api/extract", {{"archive", path}, {"dest", out}});
    ASSERT_EQ(job.status, 200) << job.body;
    st = c.waitJob(job.json["job"].get<std::string>());
    if (k.extractErr == nullptr) {
      EXPECT_EQ(st["state"], "done") << st.dump();
      EXPECT_NE(st["result"]["warnings"].dump().find(k.said), std::string::npos) << st.dump();
      EXPECT_EQ(theirs(out).files, k.files);
    } else {
      EXPECT_EQ(st["state"], "error") << st.dump();
      EXPECT_NE(st.value("error", "").find(k.extractErr), std::string::npos) << st.dump();
    }
  }
  srv.Shutdown();
}

}  // namespace
}  // namespace morwend::formats
