#include "core/create.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "core/cursor.h"
#include "core/file.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "recovery/trailer.h"
#include "testsupport/codecs.h"

namespace morwend::core {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;

// "lst": a plain listing format of our own with a writer and a reader, carrying the
// recovery flag so the record's road can be tested without a real 7z writer.
// Per item: a type letter, the name, a newline, and for files the size and the data.
Error writeLst(Writer& w, std::span<const SrcEntry> items, const Options&) {
  std::string out = "MWLST1\n";
  for (const SrcEntry& e : items) {
    if (e.Type == EntryType::Dir) out += "D" + e.Name + "\n";
    if (e.Type == EntryType::Symlink) out += "L" + e.Name + "\n" + e.Link + "\n";
    if (e.Type != EntryType::File) continue;
    auto r = e.Open();
    if (!r) return r.error();
    auto d = readAll(**r);
    (void)(*r)->close();
    if (!d) return d.error();
    out += "F" + e.Name + "\n" + std::to_string(d->size()) + "\n" + std::string(d->begin(), d->end());
  }
  return writeAll(w, out);
}

Error readLst(const Input& in, const WalkFunc& fn) {
  auto all = readAll(*in.Stream());
  if (!all) return all.error();
  std::string s(all->begin(), all->end());
  size_t p = 7;
  auto line = [&] {
    size_t nl = s.find('\n', p);
    if (nl == std::string::npos) throw Fault("lst: truncated");
    std::string l = s.substr(p, nl - p);
    p = nl + 1;
    return l;
  };
  while (p < s.size()) {
    char t = s[p++];
    Entry e;
    e.Name = line();
    std::string data;
    if (t == 'D') e.Type = EntryType::Dir;
    if (t == 'L') e.Type = EntryType::Symlink, e.Link = line();
    if (t == 'F') {
      size_t n = std::stoul(line());
      data = s.substr(p, n);
      p += n;
      e.Size = static_cast<int64_t>(n);
      e.Open = [data]() -> Result<std::unique_ptr<ReadCloser>> { return std::make_unique<BytesReader>(data); };
    }
    if (Error err = fn(e)) return err;
  }
  return {};
}

Format lstFormat() {
  Format f;
  f.ID = "lst";
  f.Name = "LST";
  f.Types = {{".lst", "listing", false}};
  f.Magic = [](std::span<const uint8_t> b) { return b.size() >= 7 && std::memcmp(b.data(), "MWLST1\n", 7) == 0; };
  f.Priority = 50;
  f.Read = readLst;
  f.Streamable = true;
  f.Write = writeLst;
  f.Recovery = true;
  return f;
}

// "skw": writes its member count at the start after the members, so it must seek.
Format seekFormat() {
  Format f;
  f.ID = "skw";
  f.Name = "SKW";
  f.Types = {{".skw", "seeking", false}};
  f.NeedsSeekWrite = true;
  f.Write = [](Writer& w, std::span<const SrcEntry> items, const Options&) -> Error {
    auto* s = dynamic_cast<Seeker*>(&w);
    if (!s) return newError("skw needs a seekable output");
    if (Error e = writeAll(w, std::string("count=?\n"))) return e;
    for (const SrcEntry& e : items)
      if (Error err = writeAll(w, e.Name + "\n")) return err;
    if (auto r = s->seek(6, SEEK_SET); !r) return r.error();
    return writeAll(w, std::to_string(items.size()));
  };
  return f;
}

Format oneFormat() {
  Format f;
  f.ID = "onew";
  f.Name = "ONE";
  f.Types = {{".onew", "one file", false}};
  f.Single = true;
  f.Write = [](Writer& w, std::span<const SrcEntry> items, const Options&) -> Error {
    if (items.size() != 1) return newError("one: not one item");
    auto r = items[0].Open();
    if (!r) return r.error();
    return copy(w, **r).err;
  };
  return f;
}

Format readOnlyFormat() {
  Format f;
  f.ID = "rox";
  f.Name = "ROX";
  f.Types = {{".rox", "ROX archive", true}, {".nowr", "no writer", false}};
  f.Read = readLst;
  return f;
}

std::string gunzip(const std::string& gz) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

std::vector<std::string> names(const std::vector<SrcEntry>& items) {
  std::vector<std::string> out;
  for (const auto& e : items) out.push_back(e.Name);
  return out;
}

// Leftover temporary files in a folder.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".morwend-") || n.starts_with("morwend-")) out.push_back(n);
  }
  return out;
}

class Create : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRegistriesForTest();
    static const Format lst = lstFormat(), skw = seekFormat(), one = oneFormat(), rox = readOnlyFormat();
    for (const Format* f : {&lst, &skw, &one, &rox}) RegisterFormat(f);
    RegisterCodec(&testsupport::gzipCodec());
    RegisterCodec(&testsupport::xzCodec());
    oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    fs::create_directories(d_ / "scratch");
    ::setenv("TMPDIR", (d_ / "scratch").c_str(), 1);
    // src/docs/{a.txt, sub/b.txt, empty/}, src/notes.txt
    fs::create_directories(d_ / "src/docs/sub");
    fs::create_directories(d_ / "src/docs/empty");
    put(d_ / "src/docs/a.txt", "alpha");
    put(d_ / "src/docs/sub/b.txt", "bravo!");
    put(d_ / "src/notes.txt", "notes");
  }
  void TearDown() override {
    if (oldTmp_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    resetRegistriesForTest();
  }
  std::vector<SrcEntry> gather(std::vector<std::string> sources, const Filter* f = nullptr) {
    auto g = GatherFiltered(sources, f);
    EXPECT_TRUE(g) << g.error().message();
    return g ? *g : std::vector<SrcEntry>{};
  }
  TempDir d_;
  std::string oldTmp_;
};

TEST_F(Create, GatherNamesPrefixesAndFirstSourceWins) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names(gather({d_ / "src/docs", d_ / "src/notes.txt"})),
            (V{"docs", "docs/a.txt", "docs/empty", "docs/sub", "docs/sub/b.txt", "notes.txt"}));
  EXPECT_EQ(names(gather({d_ / "src/docs/"})), (V{"a.txt", "empty", "sub", "sub/b.txt"}));
  // A second source that yields the same names adds only what is new.
  fs::create_directories(d_ / "other/docs");
  put(d_ / "other/docs/a.txt", "other alpha");
  put(d_ / "other/docs/c.txt", "charlie");
  auto both = gather({d_ / "src/docs", d_ / "other/docs"});
  EXPECT_EQ(names(both), (V{"docs", "docs/a.txt", "docs/empty", "docs/sub", "docs/sub/b.txt", "docs/c.txt"}));
  EXPECT_EQ(both[1].Path, d_ / "src/docs/a.txt");
  // "." and ".." name things by what they stand for, never above the root.
  ASSERT_EQ(::chdir((d_ / "src/docs/sub").c_str()), 0);
  EXPECT_EQ(names(gather({"."})), (V{"b.txt"}));
  EXPECT_EQ(names(gather({".."})), (V{"docs", "docs/a.txt", "docs/empty", "docs/sub", "docs/sub/b.txt"}));
  ASSERT_EQ(::chdir("/"), 0);
}

// Folders are read on several tasks; the items still come in the order of a walk in name
// order, and an excluded folder's contents are left out.
TEST_F(Create, GatherOfAWideTreeIsInWalkOrder) {
  std::vector<std::string> want{"w"};
  for (int i = 0; i < 12; i++) {
    std::string d = "w/d" + std::to_string(i);
    want.push_back(d);
    for (int j = 0; j < 12; j++) {
      std::string e = d + "/e" + std::to_string(j);
      fs::create_directories(d_ / e);
      want.push_back(e);
      for (int k = 0; k < 3; k++) {
        put(d_ / (e + "/f" + std::to_string(k)), "x");
        want.push_back(e + "/f" + std::to_string(k));
      }
    }
  }
  std::sort(want.begin() + 1, want.end(), [](const std::string& a, const std::string& b) {
    // Walk order: siblings by name, each folder followed by what it holds.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return (x == '/' ? '\0' : x) < (y == '/' ? '\0' : y); });
  });
  EXPECT_EQ(names(gather({d_ / "w"})), want);
  Filter f{.Include = {}, .Exclude = {"w/d1/e1*"}};  // e1, e10 and e11 of d1, and what they hold
  std::vector<std::string> kept;
  std::copy_if(want.begin(), want.end(), std::back_inserter(kept),
               [](const std::string& n) { return !n.starts_with("w/d1/e1"); });
  EXPECT_EQ(names(gather({d_ / "w"}, &f)), kept);
}

// A folder of thousands of entries is looked up on several tasks: every entry still comes in
// name order with its own type and size.
TEST_F(Create, GatherOfALargeFolderLooksEveryEntryUp) {
  std::map<std::string, std::pair<EntryType, int64_t>> want;
  fs::create_directories(d_ / "big");
  for (int i = 0; i < 3000; i++) {
    std::string n = "big/n" + std::to_string(i);
    if (i % 500 == 7) {
      fs::create_directories(d_ / n);
      want[n] = {EntryType::Dir, 0};
    } else if (i % 500 == 9) {
      fs::create_symlink("n1", d_ / n);
      want[n] = {EntryType::Symlink, 0};
    } else {
      put(d_ / n, std::string(static_cast<size_t>(i % 13), 'x'));
      want[n] = {EntryType::File, i % 13};
    }
  }
  auto items = gather({d_ / "big"});
  ASSERT_EQ(items.size(), want.size() + 1);
  auto it = want.begin();
  for (size_t i = 1; i < items.size(); i++, ++it) {
    ASSERT_EQ(items[i].Name, it->first);
    EXPECT_EQ(items[i].Type, it->second.first) << it->first;
    if (it->second.first == EntryType::File) {
      EXPECT_EQ(items[i].Size, it->second.second) << it->first;
    }
  }
}

TEST_F(Create, GatherItemsKeepLinksAndSkipSpecialFiles) {
  fs::create_symlink("a.txt", d_ / "src/docs/link");
  fs::create_directory_symlink(d_ / "src/docs/sub", d_ / "src/docs/dirlink");
  ASSERT_EQ(::mkfifo((d_ / "src/docs/fifo").c_str(), 0644), 0);
  auto items = gather({d_ / "src/docs"});
  std::map<std::string, const SrcEntry*> by;
  for (const auto& e : items) by[e.Name] = &e;
  EXPECT_FALSE(by.contains("docs/fifo"));
  ASSERT_TRUE(by.contains("docs/link"));
  EXPECT_EQ(by["docs/link"]->Type, EntryType::Symlink);
  EXPECT_EQ(by["docs/link"]->Link, "a.txt");
  EXPECT_TRUE(by["docs/link"]->Mode & mode::Symlink);
  EXPECT_EQ(by["docs/dirlink"]->Type, EntryType::Symlink);  // not followed
  EXPECT_FALSE(by.contains("docs/dirlink/b.txt"));
  EXPECT_EQ(by["docs"]->Type, EntryType::Dir);
  EXPECT_TRUE(by["docs"]->Mode & mode::Dir);
  const SrcEntry& a = *by["docs/a.txt"];
  EXPECT_EQ(a.Size, 5);
  EXPECT_TRUE(a.ModTime.set);
  auto r = a.Open();
  ASSERT_TRUE(r);
  EXPECT_EQ(readAll(**r).value(), testing::bytes("alpha"));
  // An unreadable folder ends the gathering with its error.
  if (::geteuid() != 0) {
    ::chmod((d_ / "src/docs/sub").c_str(), 0);
    EXPECT_FALSE(GatherFiltered(std::vector<std::string>{d_ / "src"}, nullptr));
    ::chmod((d_ / "src/docs/sub").c_str(), 0755);
  }
  EXPECT_FALSE(GatherFiltered(std::vector<std::string>{d_ / "missing"}, nullptr));
}

TEST_F(Create, GatherFiltersAndPrunes) {
  using V = std::vector<std::string>;
  fs::create_directories(d_ / "t/a/b");
  fs::create_directories(d_ / "t/e");
  put(d_ / "t/a/b/c.txt", "c");
  put(d_ / "t/a/d.bin", "d");
  Filter inc{{"*.txt"}, {}};
  EXPECT_EQ(names(gather({d_ / "t/"}, &inc)), (V{"a", "a/b", "a/b/c.txt"}));
  Filter none;
  EXPECT_EQ(names(gather({d_ / "t/"}, &none)), (V{"a", "a/b", "a/b/c.txt", "a/d.bin", "e"}));
  // An excluded folder is not walked, even where an include pattern would reach inside.
  Filter ex{{"*.txt"}, {"b/"}};
  EXPECT_EQ(names(gather({d_ / "t/"}, &ex)), (V{}));
  Filter ex2{{}, {"*.bin", "e"}};
  EXPECT_EQ(names(gather({d_ / "t/"}, &ex2)), (V{"a", "a/b", "a/b/c.txt"}));
  // An include pattern that reaches a folder keeps it even when empty.
  Filter incDir{{"e/"}, {}};
  EXPECT_EQ(names(gather({d_ / "t/"}, &incDir)), (V{"e"}));
}

TEST_F(Create, RefusalsLeaveNoTemporaryFile) {
  auto items = gather({d_ / "src/docs", d_ / "src/notes.txt"});
  auto oneFile = gather({d_ / "src/docs/sub"});  // a folder and one file
  struct Case {
    std::string target;
    std::vector<SrcEntry>* items;
    double recovery;
    std::string want;
  };
  const Case cases[] = {
      {"x.rox", &items, 0, "creating ROX archive files is not supported (read-only type)"},
      {"x.what", &items, 0, "cannot tell the format from \"x.what\"; use --format"},
      {"x.lst.xz", &items, 0, "xz: compression is not supported yet (read-only)"},
      {"x.nowr", &items, 0, "ROX: creating archives is not supported yet (read-only)"},
      {"x.gz", &items, 0,
       "a compressed stream holds exactly one file (got 3); use a container such as .tar.gz or .zip"},
      {"x.onew", &items, 0, "ONE holds exactly one file (got 3); use a container such as .tar or .zip"},
      {"x.lst.gz", &items, 0.05, "recovery records can be added to .morwend and .7z archives"},
      {"x.onew", &oneFile, 0.05, "recovery records can be added to .morwend and .7z archives"},
      {"x.gz", &oneFile, 0.05, "recovery records can be added to .morwend and .7z archives"},
  };
  fs::create_directories(d_ / "out");
  for (const Case& c : cases) {
    CreateOptions o;
    o.Recovery = c.recovery;
    Error e = CreateFromEntries(d_ / ("out/" + c.target), *c.items, o);
    ASSERT_TRUE(e) << c.target;
    EXPECT_EQ(e.message(), c.want);
    EXPECT_TRUE(fs::is_empty(d_ / "out")) << c.target;
  }
}

TEST_F(Create, WritesThroughCodecsAndScratch) {
  auto items = gather({d_ / "src/docs", d_ / "src/notes.txt"});
  std::vector<std::string> written;
  CreateOptions o;
  o.Volumes = &written;
  ASSERT_FALSE(CreateFromEntries(d_ / "x.lst.gz", items, o));
  EXPECT_EQ(written, std::vector<std::string>{d_ / "x.lst.gz"});
  std::string lst = gunzip(slurp(d_ / "x.lst.gz"));
  EXPECT_TRUE(lst.starts_with("MWLST1\nDdocs\nFdocs/a.txt\n5\nalpha")) << lst;
  EXPECT_FALSE(VerifyArchive(d_ / "x.lst.gz", items, {}));
  // A lone stream from a folder and one file holds that file.
  auto oneFile = gather({d_ / "src/docs/sub"});
  ASSERT_FALSE(CreateFromEntries(d_ / "b.txt.gz", oneFile, o));
  EXPECT_EQ(gunzip(slurp(d_ / "b.txt.gz")), "bravo!");
  ASSERT_FALSE(CreateFromEntries(d_ / "b.onew", oneFile, o));
  EXPECT_EQ(slurp(d_ / "b.onew"), "bravo!");
  // A seeking format under a codec goes through a scratch file, removed afterwards.
  ASSERT_FALSE(CreateFromEntries(d_ / "x.skw.gz", items, o));
  EXPECT_EQ(gunzip(slurp(d_ / "x.skw.gz")).substr(0, 8), "count=6\n");
  ASSERT_FALSE(CreateFromEntries(d_ / "x.skw", items, o));
  EXPECT_EQ(slurp(d_ / "x.skw").substr(0, 8), "count=6\n");
  EXPECT_TRUE(fs::is_empty(d_ / "scratch"));
  EXPECT_TRUE(leftovers(d_.path()).empty());
  // A given chain overrides the name.
  Chain chain{FormatByID("lst"), {}};
  o.Chain = &chain;
  ASSERT_FALSE(CreateFromEntries(d_ / "plain.bin", items, o));
  EXPECT_TRUE(slurp(d_ / "plain.bin").starts_with("MWLST1\n"));
}

TEST_F(Create, RecoveryRecordAndCancel) {
  auto items = gather({d_ / "src/docs", d_ / "src/notes.txt"});
  CreateOptions o;
  o.Recovery = 0.05;
  ASSERT_FALSE(CreateFromEntries(d_ / "x.lst", items, o));
  auto f = File::open(d_ / "x.lst");
  ASSERT_TRUE(f);
  auto dl = recovery::DataLength(**f, *(*f)->size());
  ASSERT_TRUE(dl.found);
  EXPECT_TRUE(slurp(d_ / "x.lst").substr(0, static_cast<size_t>(dl.n)).ends_with("notes"));
  EXPECT_FALSE(VerifyArchive(d_ / "x.lst", items, {}));

  // A cancelled record leaves the earlier archive as it was and nothing behind.
  const std::string before = slurp(d_ / "x.lst");
  std::stop_source stop;
  stop.request_stop();
  o.Options.Cancel = stop.get_token();
  Error e = CreateFromEntries(d_ / "x.lst", items, o);
  EXPECT_TRUE(same(e, ErrCancelled)) << e.message();
  EXPECT_EQ(slurp(d_ / "x.lst"), before);
  EXPECT_TRUE(leftovers(d_.path()).empty());
}

TEST_F(Create, ReplacesTargetAndEarlierVolumesOnlyOnSuccess) {
  auto items = gather({d_ / "src/docs", d_ / "src/notes.txt"});
  put(d_ / "x.lst", "old archive");
  put(d_ / "x.lst.001", "old volume");
  put(d_ / "x.lst.0002", "old volume");
  CreateOptions o;
  ASSERT_FALSE(CreateFromEntries(d_ / "x.lst", items, o));
  EXPECT_TRUE(slurp(d_ / "x.lst").starts_with("MWLST1\n"));
  EXPECT_FALSE(pathExists(d_ / "x.lst.001"));
  EXPECT_FALSE(pathExists(d_ / "x.lst.0002"));

  // When the new archive cannot take the target's place, the old one and its
  // volumes stay, and the new archive is kept in its temporary file.
  fs::create_directories(d_ / "busy.lst/inside");
  put(d_ / "busy.lst.001", "old volume");
  Error e = CreateFromEntries(d_ / "busy.lst", items, o);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("rename ")) << e.message();
  EXPECT_TRUE(fs::is_directory(d_ / "busy.lst/inside"));
  EXPECT_EQ(slurp(d_ / "busy.lst.001"), "old volume");
  auto kept = leftovers(d_.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(e.message().find(kept[0]), std::string::npos) << e.message();
  EXPECT_EQ(slurp(d_ / kept[0]), slurp(d_ / "x.lst"));
}

// Names that only look like the program's temporary items are the user's: a create
// beside them, which sweeps the folder of dead runs' leftovers first, leaves every one.
TEST_F(Create, UsersLookAlikeNamesBesideTheTargetStay) {
  auto items = gather({d_ / "src/docs"});
  fs::create_directories(d_ / "box");
  const std::vector<std::string> theirs = {
      "morwend-1-2-1a2b3c4d5e6f-linux.tar.gz",
      "morwend-backup-20261216-0830-3f9a1c2b7d4e.morwend",
      "morwend-2026-12-deadbeefcafe.log",
      ".morwend-999999-1-0123456789ab.part",  // an older version's form, its process gone
      "morwend-convert-0123456789abcdef-0123456789ab-notes",
      "morwend-0123456789abcdef-0123456789ab.tmp.bak",
  };
  for (const auto& n : theirs) put(d_ / ("box/" + n), n);
  fs::create_directories(d_ / "box/morwend-1-1-000000000000");
  put(d_ / "box/morwend-1-1-000000000000/inside", "kept");
  CreateOptions o;
  ASSERT_FALSE(CreateFromEntries(d_ / "box/x.lst", items, o));
  for (const auto& n : theirs) EXPECT_EQ(slurp(d_ / ("box/" + n)), n);
  EXPECT_EQ(slurp(d_ / "box/morwend-1-1-000000000000/inside"), "kept");
  EXPECT_TRUE(slurp(d_ / "box/x.lst").starts_with("MWLST1\n"));
}

TEST_F(Create, SplitsAndPutsVolumesBackWhenSplittingFails) {
  auto items = gather({d_ / "src/docs", d_ / "src/notes.txt"});
  CreateOptions o;
  ASSERT_FALSE(CreateFromEntries(d_ / "whole.lst", items, o));
  const std::string whole = slurp(d_ / "whole.lst");
  ASSERT_GT(whole.size(), 40u);

  std::vector<std::string> written;
  o.Volumes = &written;
  o.VolumeSize = 20;
  ASSERT_FALSE(CreateFromEntries(d_ / "x.lst", items, o));
  ASSERT_EQ(written.size(), (whole.size() + 19) / 20);
  std::string joined;
  for (const auto& v : written) joined += slurp(v);
  EXPECT_EQ(joined, whole);
  EXPECT_FALSE(pathExists(d_ / "x.lst"));
  EXPECT_FALSE(VerifyArchive(written[0], items, {}));

  o.VolumeSize = 1 << 20;
  ASSERT_FALSE(CreateFromEntries(d_ / "y.lst", items, o));
  EXPECT_EQ(written, std::vector<std::string>{d_ / "y.lst"});

  // A folder where volume 2 must go stops the split after the last volumes were
  // written: they go back, and the whole archive stays at the target path.
  o.VolumeSize = 20;
  ASSERT_EQ(::mkdir((d_ / "z.lst.002").c_str(), 0755), 0);
  written.clear();
  Error e = CreateFromEntries(d_ / "z.lst", items, o);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("splitting into volumes: ")) << e.message();
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(slurp(d_ / "z.lst"), whole);
  for (const auto& entry : fs::directory_iterator(d_.path())) {
    std::string n = entry.path().filename().string();
    if (n.starts_with("z.lst.")) {
      EXPECT_EQ(n, "z.lst.002");
    }
  }
}

TEST_F(Create, ArchiveAndVolumesGetTheModeOfANewFile) {
  auto items = gather({d_ / "src/docs", d_ / "src/notes.txt"});
  const mode_t old = ::umask(027);
  std::vector<std::string> written;
  CreateOptions o;
  o.Volumes = &written;
  Error whole = CreateFromEntries(d_ / "whole.lst", items, o);
  o.VolumeSize = 20;
  Error split = CreateFromEntries(d_ / "split.lst", items, o);
  ::umask(old);
  ASSERT_FALSE(whole) << whole.message();
  ASSERT_FALSE(split) << split.message();
  ASSERT_GE(written.size(), 3u);
  written.push_back(d_ / "whole.lst");
  for (const std::string& p : written) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << p;
  }
}

TEST_F(Create, SplittingALongNameFailsAndKeepsTheArchive) {
  // The archive's own name is as long as a name may be, so no volume name fits: the
  // split must give up with that error instead of hunting for stale volumes forever.
  auto items = gather({d_ / "src/docs", d_ / "src/notes.txt"});
  const std::string target = d_ / (std::string(251, 'n') + ".lst");
  ASSERT_FALSE(CreateFromEntries(d_ / "whole.lst", items, {}));
  CreateOptions o;
  o.VolumeSize = 20;
  Error e = CreateFromEntries(target, items, o);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("splitting into volumes: ")) << e.message();
  EXPECT_TRUE(hasErrno(e, ENAMETOOLONG)) << e.message();
  EXPECT_EQ(slurp(target), slurp(d_ / "whole.lst"));
}

TEST_F(Create, VerifyMatchesNamesThatExtractionWouldRename) {
  // Legal here, but made safe differently on the way out: the archive stores them as
  // gathered, and verification must still find each one.
  fs::create_directories(d_ / "odd/in");
  const char* odd[] = {"a:b.txt", "con", "trail.", "in/x:y", "in/aux.c", "in/sp "};
  for (const char* n : odd) put(d_ / (std::string("odd/") + n), n);
  auto items = gather({d_ / "odd/"});
  ASSERT_FALSE(CreateFromEntries(d_ / "odd.lst", items, {}));
  Error e = VerifyArchive(d_ / "odd.lst", items, {});
  EXPECT_FALSE(e) << e.message();

  // Two gathered names that are made safe alike are still told apart by their sizes.
  fs::create_directories(d_ / "pair");
  put(d_ / "pair/a:b.txt", "one");
  put(d_ / "pair/b.txt", "three");
  auto pair = gather({d_ / "pair/"});
  ASSERT_FALSE(CreateFromEntries(d_ / "pair.lst", pair, {}));
  e = VerifyArchive(d_ / "pair.lst", pair, {});
  EXPECT_FALSE(e) << e.message();
}

TEST_F(Create, VerifyAndDeleteSources) {
  auto items = gather({d_ / "src/docs", d_ / "src/notes.txt"});
  ASSERT_FALSE(CreateFromEntries(d_ / "x.lst", items, {}));
  // Sizes are what verification compares; a wrong one and a missing file are named.
  auto wrong = items;
  for (auto& e : wrong)
    if (e.Name == "docs/a.txt") e.Size = 4;
  EXPECT_EQ(VerifyArchive(d_ / "x.lst", wrong, {}).message(), "docs/a.txt: 5 bytes in the archive, 4 on disk");
  auto extra = items;
  SrcEntry ghost;
  ghost.Name = "ghost.txt";
  ghost.Size = 1;
  extra.push_back(ghost);
  EXPECT_EQ(VerifyArchive(d_ / "x.lst", extra, {}).message(), "ghost.txt is missing from the archive");

  // A file changed after gathering still verifies, but is kept.
  put(d_ / "src/docs/sub/b.txt", "changed since");
  EXPECT_FALSE(VerifyArchive(d_ / "x.lst", items, {}));
  DeleteResult r = DeleteSources(items);
  EXPECT_EQ(r.Deleted, 2);
  EXPECT_EQ(r.Kept, std::vector<std::string>{d_ / "src/docs/sub/b.txt"});
  EXPECT_FALSE(pathExists(d_ / "src/docs/a.txt"));
  EXPECT_FALSE(pathExists(d_ / "src/notes.txt"));
  EXPECT_FALSE(pathExists(d_ / "src/docs/empty"));
  EXPECT_TRUE(pathExists(d_ / "src/docs/sub/b.txt"));  // its folders stay, silently
}

}  // namespace
}  // namespace morwend::core
