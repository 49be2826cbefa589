// Extraction over in-memory entries: the member steps, the overwrite policy, link
// safety, the bomb and free-space guards, cancellation and restored times.
#include "core/extract.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors.h"
#include "core/sanitize.h"
#include "core/tempname.h"
#include "core/mounts_testutil.h"
#include "core/testutil.h"
#include "core/text.h"
#include "platform/fsops.h"
#include "testsupport/linktar.h"

namespace morwend::core {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;
using testing::kNoMounts;
using testing::mountOrGiveUp;
using testing::withOwnMounts;

constexpr int64_t MiB = int64_t{1} << 20;

Entry file(std::string name, std::string data, uint32_t mode = 0644, Time t = {}) {
  Entry e;
  e.Name = std::move(name);
  e.Size = static_cast<int64_t>(data.size());
  e.Mode = mode;
  e.ModTime = t;
  auto shared = std::make_shared<std::string>(std::move(data));
  e.Open = [shared]() -> Result<std::unique_ptr<ReadCloser>> {
    return std::unique_ptr<ReadCloser>(std::make_unique<BytesReader>(*shared));
  };
  return e;
}
Entry withSize(Entry e, int64_t size) {
  e.Size = size;
  return e;
}
Entry dir(std::string name, Time t = {}) {
  Entry e;
  e.Name = std::move(name);
  e.Type = EntryType::Dir;
  e.Mode = 0755;
  e.ModTime = t;
  return e;
}
Entry link(std::string name, std::string target, EntryType type = EntryType::Symlink) {
  Entry e;
  e.Name = std::move(name);
  e.Type = type;
  e.Link = std::move(target);
  return e;
}
Entry hardlink(std::string name, std::string source) {
  return link(std::move(name), std::move(source), EntryType::Hardlink);
}

// Zeros without end (or up to n), produced as they are read.
class Zeros final : public ReadCloser {
 public:
  explicit Zeros(int64_t n) : left_(n) {}
  IoResult read(std::span<uint8_t> buf) override {
    if (left_ == 0) return {0, ErrEOF};
    auto n = std::min<int64_t>(left_, static_cast<int64_t>(buf.size()));
    std::fill_n(buf.begin(), n, 0);
    left_ -= n;
    return {n, {}};
  }
  Error close() override { return {}; }

 private:
  int64_t left_;
};
Entry zeros(std::string name, int64_t n, int64_t declared) {
  Entry e;
  e.Name = std::move(name);
  e.Size = declared;
  e.Mode = 0644;
  e.Open = [n]() -> Result<std::unique_ptr<ReadCloser>> {
    return std::unique_ptr<ReadCloser>(std::make_unique<Zeros>(n));
  };
  return e;
}

// Keeps the fake format alive for as long as the opened archive reads it.
struct Arc {
  std::unique_ptr<Format> format;
  Opened opened;
};
std::unique_ptr<Arc> archive(std::vector<Entry> entries, int64_t size = 1 * MiB) {
  auto a = std::make_unique<Arc>();
  a->format = testsupport::entriesFormat(std::move(entries));
  a->opened.Chain.Format = a->format.get();
  a->opened.input = std::make_shared<Input>();
  a->opened.size = size;
  return a;
}

ExtractResult run(std::vector<Entry> entries, const std::string& dest, const ExtractOptions& opts = {},
                  int64_t size = 1 * MiB, ExtractGuards guards = {}) {
  auto a = archive(std::move(entries), size);
  return extractGuarded(a->opened, dest, opts, guards);
}

// Every path below root with a short description of what it is.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Lexically: a link is listed under its own name, not where it leads.
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = slurp(it->path().string());
    }
  }
  return out;
}

std::string captureWarnings(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

TEST(Extract, FilesFoldersModesAndTimes) {
  TempDir tmp;
  std::string dest = tmp / "out/deeper";  // made with its parents
  Time t1 = Time::unix(1000000000), t2 = Time::unix(1200000000, 500), t3 = Time::unix(1300000000);
  auto r = run({dir("a", t1), dir("a/b", t2), file("a/b/f.txt", "hello", 0640, t3), file("a/x", "", 0),
                file("exec", "#!", 04755)},
               dest);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Stats.Files, 3);
  EXPECT_EQ(r.Stats.Dirs, 2);
  EXPECT_EQ(r.Stats.Bytes, 7);
  EXPECT_EQ(slurp(dest + "/a/b/f.txt"), "hello");

  struct stat st {};
  ASSERT_EQ(::stat((dest + "/a/b/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, t3.sec);
  ASSERT_EQ(::stat((dest + "/a/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // no permission bits: the default
  ASSERT_EQ(::stat((dest + "/exec").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-user-ID is never restored
  // Folder times survive the files written into them afterwards, the inner first.
  ASSERT_EQ(::stat((dest + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, t2.sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  ASSERT_EQ(::stat((dest + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, t1.sec);
}

TEST(Extract, NamesAreSanitisedFilteredAndReported) {
  TempDir tmp;
  std::vector<std::string> progress, matched;
  ExtractOptions o;
  o.Match = [&](const std::string& n) {
    matched.push_back(n);
    return n != "skip.me";
  };
  o.Progress = [&](const Entry&, const std::string& target) { progress.push_back(target); };
  // A file whose name cleans to nothing is not dropped: the walk names it after the
  // archive (this one has no name) and says so.
  ExtractResult r;
  std::string warned = captureWarnings([&] {
    r = run({file("../../evil", "1"), file("C:\\win\\con", "2"), file("./", "x"), file("skip.me", "3")}, tmp.path(), o);
  });
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Stats.Files, 3);
  EXPECT_EQ(slurp(tmp / "evil"), "1");
  EXPECT_EQ(slurp(tmp / "win/_con"), "2");
  EXPECT_EQ(slurp(tmp / "unnamed"), "x");
  EXPECT_EQ(warned, "warning: member \"./\" has no usable name; it is named \"unnamed\" after the archive\n");
  EXPECT_EQ(matched, (std::vector<std::string>{"evil", "win/_con", "unnamed", "skip.me"}));
  EXPECT_EQ(progress, (std::vector<std::string>{tmp / "evil", tmp / "win/_con", tmp / "unnamed"}));
}

// The policy meets what stands at a member's name before its copy is written, or what
// another program puts there meanwhile (here: while the member before is extracted, in a
// folder the extraction made, where the name is not looked at first): the copy is then
// placed or kept back by the same rule, and nothing is left beside it. (Members after a
// name so taken may have been written already when the refusal stops the extraction.)
TEST(Extract, ExistingTargetPolicy) {
  struct Case {
    bool overwrite, skip;
    std::string want;
    int skipped;
    bool fails;
  };
  const Case cases[] = {
      {false, false, "old", 0, true},
      {false, true, "old", 1, false},
      {true, true, "old", 1, false},
      {true, false, "new", 0, false},
  };
  for (bool meanwhile : {false, true}) {
    for (const Case& c : cases) {
      TempDir tmp;
      const std::string dir = meanwhile ? "d/" : "";
      const std::string f = tmp / (dir + "f");
      if (!meanwhile) put(f, "old");
      ExtractOptions o;
      o.Overwrite = c.overwrite;
      o.Skip = c.skip;
      o.Progress = [&](const Entry& e, const std::string&) {
        if (meanwhile && e.Name == dir + "before") put(f, "old");
      };
      auto r = run({file(dir + "before", "b"), file(dir + "f", "new"), file(dir + "after", "a")}, tmp.path(), o);
      SCOPED_TRACE(::testing::Message() << "overwrite=" << c.overwrite << " skip=" << c.skip
                                        << " meanwhile=" << meanwhile);
      EXPECT_EQ(slurp(f), c.want);
      EXPECT_EQ(r.Stats.Skipped, c.skipped);
      EXPECT_EQ(slurp(tmp / (dir + "before")), "b");
      if (c.fails) {
        EXPECT_EQ(r.Err.message(), f + " already exists (use --overwrite or --skip)");
        const auto* exists = core::as<TargetExistsError>(r.Err);
        ASSERT_TRUE(exists);
        EXPECT_EQ(exists->Path, f);
        // A member after it is not extracted, unless it was written already while the
        // name was being taken meanwhile; then it is whole.
        const std::string after = tmp / (dir + "after");
        if (!meanwhile) {
          EXPECT_FALSE(fs::exists(after));
        } else if (fs::exists(after)) {
          EXPECT_EQ(slurp(after), "a");
        }
      } else {
        EXPECT_FALSE(r.Err) << r.Err.message();
        EXPECT_EQ(slurp(tmp / (dir + "after")), "a");
      }
      // No temporary file is left behind.
      for (const auto& [path, data] : tree(tmp.path())) EXPECT_FALSE(path.find(".morwend-") != std::string::npos) << path;
      if (!meanwhile) {
        EXPECT_EQ(tree(tmp.path()).size(), c.fails ? 2u : 3u);
      }
    }
  }
}

TEST(Extract, SymbolicLinks) {
  struct Case {
    std::string name, target;
    bool made;
  };
  const Case cases[] = {
      {"sub/l", "../x", true},
      {"sub/l", "../../x", false},
      {"sub/l", "/x", false},
      {"sub/l", "\\x", false},
      {"sub/l", "D:x", false},
      {"sub/l", "D:\\x", false},
      {"sub/l", "a\\..\\..\\..\\x", false},
      {"sub/l", "y/z", true},
      // Climbs out of names that are not there yet but stay inside.
      {"l", "sub/../file", true},
      {"a/l", "../b/c/../../d", true},
      {"l", "sub/../../x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A caller with a warning callback is told; standard error stays quiet.
    TempDir tmp;
    ExtractResult r;
    std::vector<std::string> told;
    ExtractOptions o;
    o.Warn = [&](const std::string& name, const Error& e) { told.push_back(name + ": " + e.message()); };
    std::string printed = captureWarnings([&] { r = run({link(c.name, c.target)}, tmp.path(), o); });
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Stats.Links, c.made ? 1 : 0);
    EXPECT_EQ(r.Stats.Refused, c.made ? 0 : 1);
    EXPECT_EQ(r.Stats.Skipped, 0);
    EXPECT_EQ(fs::is_symlink(tmp / c.name), c.made);
    EXPECT_EQ(printed, "");
    if (c.made) {
      EXPECT_TRUE(told.empty());
    } else {
      EXPECT_EQ(told, std::vector<std::string>{c.name + ": symbolic link to " + quote(c.target) +
                                               " left out: it points outside the destination"});
    }
    // One without (a console) gets the line on standard error.
    TempDir plain;
    printed = captureWarnings([&] { r = run({link(c.name, c.target)}, plain.path()); });
    EXPECT_EQ(r.Stats.Refused, c.made ? 0 : 1);
    EXPECT_EQ(
        printed,
        c.made ? "" : "warning: skipping symlink " + c.name + " -> " + c.target + " (points outside destination)\n");
  }
}

// A refused link is not an existing file kept: into an empty folder, nothing is kept.
TEST(Extract, RefusedLinksCountApartFromKeptFiles) {
  TempDir tmp;
  std::vector<std::string> told;
  ExtractOptions o;
  o.Skip = true;
  o.Warn = [&](const std::string& name, const Error& e) { told.push_back(name + ": " + e.message()); };
  auto r = run({file("a.txt", "hello!"), link("dangling", "/nonexistent")}, tmp.path(), o);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Stats.Files, 1);
  EXPECT_EQ(r.Stats.Skipped, 0);
  EXPECT_EQ(r.Stats.Refused, 1);
  EXPECT_EQ(told, std::vector<std::string>{
                      "dangling: symbolic link to \"/nonexistent\" left out: it points outside the destination"});
}

// Every link left out is counted and told to Warn by name: one whose target is missing
// or longer than a link holds (as Link, or as the Size of a reader that left Link
// empty), and one pointing outside.
TEST(Extract, LinksLeftOutAreWarnedByName) {
  auto sized = [](std::string name, int64_t size) {
    Entry e = link(std::move(name), "");
    e.Size = size;
    return e;
  };
  struct Case {
    Entry e;
    std::string warning;
  };
  const Case cases[] = {
      {sized("l", 5000), "l: symbolic link target of 5000 bytes is longer than 4096 bytes"},
      {link("l", std::string(4097, 'a')), "l: symbolic link target of 4097 bytes is longer than 4096 bytes"},
      {sized("l", 0), "l: symbolic link without a target"},
      {sized("l", -1), "l: symbolic link without a target"},
      {link("sub/l", "../../x"), "sub/l: symbolic link to \"../../x\" left out: it points outside the destination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    TempDir tmp;
    std::vector<std::string> warned;
    ExtractOptions o;
    o.Warn = [&](const std::string& name, const Error& err) { warned.push_back(name + ": " + err.message()); };
    ExtractResult r;
    captureWarnings([&] { r = run({link("before", "x"), c.e, file("after", "a")}, tmp.path(), o); });
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Stats.Refused, 1);
    EXPECT_EQ(r.Stats.Skipped, 0);
    EXPECT_EQ(r.Stats.Links, 1);
    EXPECT_EQ(warned, std::vector<std::string>{c.warning});
    EXPECT_EQ(slurp(tmp / "after"), "a");
  }
}

TEST(Extract, RefusesToWriteThroughALinkedParent) {
  TempDir tmp;
  auto r = run({dir("sub"), link("d", "sub"), file("d/file", "x")}, tmp.path());
  EXPECT_EQ(r.Err.message(), "refusing to extract d/file: parent " + tmp / "d" + " is a symlink");
  EXPECT_FALSE(fs::exists(tmp / "sub/file"));
}

// Chains of links that each look harmless alone must not reach outside.
TEST(Extract, LinkChainsCannotEscape) {
  TempDir outer;
  std::string dest = outer / "dest";
  put(outer / "secret", "outside");
  fs::create_directories(dest);

  struct Case {
    std::string what;
    std::vector<Entry> entries;
    bool overwrite = false;
  };
  std::vector<Case> cases;
  cases.push_back({"dot then climb through it", {link("x", "."), link("y", "x/x/../..")}});
  cases.push_back({"dot then one level", {link("x", "."), link("y", "x/..")}});
  cases.push_back({"climb through a name made a link afterwards", {link("y", "p/../secret"), link("p", ".")}});
  cases.push_back({"climb through a deeper name made a link afterwards",
                   {link("y", "p/q/../secret"), dir("p"), link("p/q", "..")}});
  cases.push_back({"climb through a link to a link", {link("x", "."), link("w", "x"), link("y", "w/../secret")}});
  cases.push_back({"link to a link outside", {link("x", "."), link("y", "x/../secret")}});
  cases.push_back({"climb through a link replaced afterwards",
                   {dir("p/q"), link("w", "p/q"), link("y", "w/../secret"), link("w", ".")},
                   true});
  cases.push_back({"climb through an empty folder replaced by a link",
                   {dir("sub"), link("y", "sub/../secret"), link("sub", ".")},
                   true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    ExtractOptions o;
    o.Overwrite = c.overwrite;
    ExtractResult r;
    captureWarnings([&] { r = run(c.entries, dest, o); });
    ASSERT_FALSE(r.Err) << r.Err.message();
    // Whatever was made, nothing below dest resolves outside it.
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
      std::error_code ec;
      auto real = fs::weakly_canonical(it->path(), ec);
      std::string rs = real.string();
      EXPECT_TRUE(rs.starts_with(fs::canonical(dest).string())) << it->path() << " resolves to " << rs;
    }
  }

  // A hard link copies nothing in through a linked folder or from a link.
  fs::remove_all(dest);
  fs::create_directories(dest);
  fs::create_directory_symlink(outer.path(), dest + "/up");
  fs::create_symlink(outer / "secret", dest + "/s");
  auto r = run({hardlink("h1", "up/secret")}, dest);
  EXPECT_EQ(r.Err.message(), "refusing to extract h1: parent " + dest + "/up is a symlink");
  r = run({hardlink("h2", "s")}, dest);
  EXPECT_EQ(r.Err.message(), "refusing to extract h2: link source " + dest + "/s is a symlink");
  // The archive's own escape chain, then a hard link through it.
  fs::remove(dest + "/up");
  fs::remove(dest + "/s");
  captureWarnings([&] { r = run({link("x", "."), link("y", "x/x/../.."), hardlink("h3", "y/secret")}, dest); });
  EXPECT_FALSE(fs::exists(dest + "/h1") || fs::exists(dest + "/h2") || fs::exists(dest + "/h3"));
  EXPECT_FALSE(fs::is_symlink(dest + "/y"));
  EXPECT_TRUE(r.Err.message().starts_with("hardlink h3: ")) << r.Err.message();
}

TEST(Extract, HardLinks) {
  TempDir tmp;
  auto r = run({file("a/src", "data"), hardlink("b/h", "./a/src")}, tmp.path());
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Stats.Links, 1);
  EXPECT_TRUE(fs::equivalent(tmp / "a/src", tmp / "b/h"));

  TempDir tmp2;
  r = run({hardlink("h", "later"), file("later", "x")}, tmp2.path());
  EXPECT_TRUE(r.Err.message().starts_with("hardlink h: link " + tmp2 / "later")) << r.Err.message();
  EXPECT_EQ(r.Stats.Links, 0);
}

// On a volume that refuses hard links each one becomes a copy, and a copy is written
// like a member: through the bomb, free-space and cancel guards, and removed after a
// bomb stop.
TEST(Extract, HardLinkCopiesPassTheGuards) {
  constexpr int64_t KiB = 1024;
  auto links = [](std::vector<Entry> es, int n) {
    for (int i = 1; i <= n; i++) es.push_back(hardlink(fmt::format("h{}", i), "src"));
    return es;
  };
  auto refuse = [](const std::string&, const std::string& target) { return osError("link", target, EPERM); };
  auto unknownSpace = [](const std::string&) -> int64_t { return -1; };
  std::stop_source stop;

  struct Case {
    std::string what;
    std::vector<Entry> entries;
    ExtractGuards guards;
    std::string err;  // how the error begins; empty: none
    std::set<std::string> left;
  };
  std::set<std::string> all = {"src"};
  for (int i = 1; i <= 10; i++) all.insert(fmt::format("h{}", i));
  const std::string bomb = "this archive expands to more than ";
  const Case cases[] = {
      {"ten copies", links({zeros("src", 600 * KiB, 600 * KiB)}, 10), {unknownSpace, bombFloor, refuse}, "", all},
      {"ten copies past the limit",  // the third copy passes it
       links({zeros("src", 600 * KiB, 600 * KiB)}, 10),
       {unknownSpace, 2 * MiB, refuse},
       bomb,
       {}},
      {"copies made before a later bomb",
       [&] {
         auto es = links({zeros("src", 600 * KiB, 600 * KiB)}, 2);
         es.push_back(zeros("late", 4 * MiB, -1));
         return es;
       }(),
       {unknownSpace, 4 * MiB, refuse},
       bomb,
       {}},
      {"no room for a copy",
       links({zeros("src", 600 * KiB, 600 * KiB)}, 1),
       {[calls = 0](const std::string&) mutable -> int64_t { return calls++ == 0 ? int64_t{1} << 40 : 0; }, bombFloor,
        refuse},
       "not enough disk space: 600.0 KiB needed, 0 B free",
       {"src"}},
      {"cancelled during a copy",
       links({zeros("src", 600 * KiB, 600 * KiB)}, 1),
       {unknownSpace, bombFloor,
        [&](const std::string& s, const std::string& t) {
          stop.request_stop();
          return refuse(s, t);
        }},
       "h1: cancelled",
       {"src"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    ExtractOptions o;
    o.Cancel = stop.get_token();
    auto r = run(c.entries, tmp.path(), o, 1000, c.guards);
    if (c.err.empty()) {
      EXPECT_FALSE(r.Err) << r.Err.message();
    } else {
      EXPECT_TRUE(r.Err.message().starts_with(c.err)) << r.Err.message();
      EXPECT_EQ(is(r.Err, ErrCancelled), stop.stop_requested());
    }
    std::set<std::string> left;
    for (const auto& [path, data] : tree(tmp.path())) {
      left.insert(path);
      EXPECT_EQ(data.size(), static_cast<size_t>(600 * KiB)) << path;
    }
    EXPECT_EQ(left, c.left);
    if (c.left == all) {
      EXPECT_EQ(r.Stats.Links, 10);
    }
  }
}

TEST(Extract, BombLimits) {
  // The declared size alone decides; nothing of these sizes is written. The one byte
  // of the first member counts too.
  struct Case {
    int64_t archive, ratio, declared;
    bool bomb;
  };
  const Case cases[] = {
      {1 * MiB, 0, 1024 * MiB - 1, false}, {1 * MiB, 0, 1024 * MiB, true},         {2 * MiB, 0, 2000 * MiB - 1, false},
      {2 * MiB, 0, 2000 * MiB, true},      {1024 * MiB, 5, 5120 * MiB - 1, false}, {1024 * MiB, 5, 5120 * MiB, true},
      {1 * MiB, 0, 3072 * MiB, true},
  };
  ExtractGuards unknownSpace{.FreeSpace = [](const std::string&) -> int64_t { return -1; }};
  for (const Case& c : cases) {
    TempDir tmp;
    ExtractOptions o;
    o.BombRatio = c.ratio;
    auto r =
        run({file("first", "1"), withSize(file("big", "tiny"), c.declared)}, tmp.path(), o, c.archive, unknownSpace);
    SCOPED_TRACE(c.declared);
    const BombError* b = as<BombError>(r.Err);
    ASSERT_EQ(b != nullptr, c.bomb) << r.Err.message();
    if (c.bomb) {
      EXPECT_EQ(b->Expanded, c.declared + 1);
      EXPECT_EQ(b->ArchiveSize, c.archive);
      EXPECT_TRUE(tree(tmp.path()).empty());
      EXPECT_EQ(r.Stats.Files, 0);
    }
  }
  // NoBombCheck lifts the limit: the member is written, and only then found short of
  // the size it declared.
  TempDir tmp;
  ExtractOptions o;
  o.NoBombCheck = true;
  auto r = run({withSize(file("big", "tiny"), 3072 * MiB)}, tmp.path(), o, 1 * MiB, unknownSpace);
  EXPECT_EQ(r.Err.message(), "big: size mismatch (4 of 3221225472 bytes)");
}

TEST(Extract, BombStopPutsTheFolderBack) {
  TempDir tmp;
  put(tmp / "keep.txt", "user's file");
  fs::create_directories(tmp / "userdir");
  put(tmp / "userdir/doc", "user's doc");
  put(tmp / "userdir/big", "user's big file");
  auto before = tree(tmp.path());

  ExtractOptions o;
  o.Overwrite = true;
  // A small floor stands in for the real 1 GiB so the guard is reached cheaply.
  ExtractGuards g{.FreeSpace = FreeSpace, .BombFloor = 4 * MiB};
  auto r = run({file("new/a", "aaa"), file("keep.txt", "replaced"), file("userdir/doc", "replaced too"),
                link("ln", "new/a"), dir("new/deep"), zeros("userdir/big", 64 * MiB, -1)},
               tmp.path(), o, 1000, g);
  const BombError* b = as<BombError>(r.Err);
  ASSERT_NE(b, nullptr) << r.Err.message();
  EXPECT_EQ(b->ArchiveSize, 1000);
  EXPECT_GT(b->Expanded, 4 * MiB);
  EXPECT_EQ(r.Err.message(), fmt::format("this archive expands to more than {} times its size ({} from 1000 B); it "
                                         "may be a decompression bomb. Extraction was stopped",
                                         b->Expanded / 1000, humanBytes(b->Expanded)));
  EXPECT_EQ(r.Stats.Files, 0);
  EXPECT_EQ(r.Stats.Links, 0);
  // The link stays (links are never removed) but every file and folder made is gone
  // and the originals are back.
  auto after = tree(tmp.path());
  after.erase("ln");
  EXPECT_EQ(after, before);
}

// A declared size near the top of the 64-bit range is refused by the guards; the sums
// with the running total and the margin must not wrap around.
TEST(Extract, HugeDeclaredSizes) {
  struct Case {
    std::string what;
    int64_t declared;
    bool noBombCheck;
    int64_t free;
    std::string err;
  };
  const Case cases[] = {
      {"bomb", INT64_MAX, false, -1,
       "this archive expands to more than 8796093022207 times its size (8.0 EiB from 1.0 MiB); it may be a "
       "decompression bomb. Extraction was stopped"},
      {"bomb, one byte less, space known", INT64_MAX - 1, false, 100 * MiB, ""},
      {"no room", INT64_MAX, true, 100 * MiB, "not enough disk space: 8.0 EiB needed, 100.0 MiB free"},
      {"no room, one byte less", INT64_MAX - 1, true, 100 * MiB,
       "not enough disk space: 8.0 EiB needed, 100.0 MiB free"},
      {"nothing known, nothing stops it", INT64_MAX, true, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    ExtractOptions o;
    o.NoBombCheck = c.noBombCheck;
    ExtractGuards g{.FreeSpace = [&](const std::string&) { return c.free; }};
    auto r = run({file("first", "1"), withSize(file("huge", "tiny"), c.declared)}, tmp.path(), o, 1 * MiB, g);
    if (!c.noBombCheck) {
      const BombError* b = as<BombError>(r.Err);
      ASSERT_NE(b, nullptr) << r.Err.message();
      EXPECT_EQ(b->Expanded, INT64_MAX);
      EXPECT_TRUE(tree(tmp.path()).empty());
      if (!c.err.empty()) {
        EXPECT_EQ(r.Err.message(), c.err);
      }
    } else if (!c.err.empty()) {
      EXPECT_NE(as<DiskFullError>(r.Err), nullptr);
      EXPECT_EQ(r.Err.message(), c.err);
      EXPECT_FALSE(fs::exists(tmp / "huge"));
    } else {
      // Let through by the guards and written; only then found short of its size.
      EXPECT_EQ(r.Err.message(), "huge: size mismatch (4 of 9223372036854775807 bytes)");
      EXPECT_FALSE(as<BombError>(r.Err) || as<DiskFullError>(r.Err));
    }
  }
}

TEST(Extract, StreamedMemberStopsAtTheLimit) {
  TempDir tmp;
  ExtractGuards g{.FreeSpace = FreeSpace, .BombFloor = 2 * MiB};
  auto r = run({zeros("z", 8 * MiB, -1)}, tmp.path(), {}, 1000, g);
  const BombError* b = as<BombError>(r.Err);
  ASSERT_NE(b, nullptr) << r.Err.message();
  // Stopped at the first write past the limit, not at the end of the data.
  EXPECT_LE(b->Expanded, 2 * MiB + 256 * 1024);
  EXPECT_TRUE(tree(tmp.path()).empty());
}

TEST(Extract, DiskFull) {
  struct Case {
    int64_t free, declared;
    bool full;
  };
  const Case cases[] = {{100 * MiB, 50 * MiB, true}, {100 * MiB, 30 * MiB, false}, {-1, 50 * MiB, false}};
  for (const Case& c : cases) {
    TempDir tmp;
    put(tmp / "f", "original");
    ExtractOptions o;
    o.Overwrite = true;
    ExtractGuards g{.FreeSpace = [&](const std::string& dir) {
      EXPECT_EQ(dir, tmp.path());
      return c.free;
    }};
    auto r =
        run({file("first", "1"), zeros("f", c.declared, c.declared), file("last", "2")}, tmp.path(), o, 1 * MiB, g);
    SCOPED_TRACE(c.declared);
    const DiskFullError* d = as<DiskFullError>(r.Err);
    ASSERT_EQ(d != nullptr, c.full) << r.Err.message();
    if (c.full) {
      EXPECT_EQ(r.Err.message(), "not enough disk space: 50.0 MiB needed, 100.0 MiB free");
      EXPECT_EQ(slurp(tmp / "f"), "original");  // put back, not lost
      EXPECT_EQ(slurp(tmp / "first"), "1");     // earlier members stay
      EXPECT_FALSE(fs::exists(tmp / "last"));
      EXPECT_EQ(r.Stats.Files, 1);
    } else {
      EXPECT_EQ(fs::file_size(tmp / "f"), static_cast<uintmax_t>(c.declared));
    }
    EXPECT_EQ(tree(tmp.path()).size(), c.full ? 2u : 3u);  // no temporary file left
  }
}

// A volume that reports no size at all (ramfs, some FUSE file systems) has unknown
// free space, not none.
TEST(FreeSpace, FromReportedCounts) {
  struct Case {
    uint64_t total, avail, fragment;
    int64_t want;
  };
  const Case cases[] = {
      {0, 0, 4096, -1},    // no size reported
      {1000, 0, 4096, 0},  // a full volume
      {1000, 10, 4096, 40960},
      {1000, 10, 0, -1},                                        // no block size reported
      {uint64_t{1} << 62, uint64_t{1} << 62, 4096, INT64_MAX},  // more than a signed count holds
      {UINT64_MAX, UINT64_MAX, 1, INT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::freeSpaceFromCounts(c.total, c.avail, c.fragment), c.want)
        << c.total << " " << c.avail << " " << c.fragment;
  }
}

// Extraction onto a real ramfs with the real free-space query.
TEST(Extract, OntoAVolumeWithoutSize) {
  TempDir tmp;
  std::string mnt = tmp / "ramfs";
  fs::create_directory(mnt);
  auto got = withOwnMounts([&] {
    mountOrGiveUp("ramfs", mnt);
    auto r = run({file("a", "data"), withSize(file("b", "more"), 4)}, mnt);
    return fmt::format("{} | {} | {} {}", FreeSpace(mnt), r.Err ? r.Err.message() : "ok", slurp(mnt + "/a"),
                       slurp(mnt + "/b"));
  });
  if (!got) GTEST_SKIP() << "no mount namespace on this machine";
  EXPECT_EQ(*got, "-1 | ok | data more");
}

// Under Overwrite an empty folder in the way gives way and one that holds anything stays;
// a member folder that is another volume takes its new copy like any other, since the
// copy is made beside its target.
// In a shared folder with the sticky bit, the system refuses to replace another user's
// file: the member fails, and nothing of this run stays there (no second link to that
// user's file, which no sweep could remove), however often it is tried.
TEST(Extract, RefusedOverwriteInAStickyFolderLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  TempDir tmp;
  const std::string shared = tmp / "shared", tempFolder = tmp / "tmp";
  fs::create_directories(shared);
  fs::create_directories(tempFolder);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(tempFolder.c_str(), 01777), 0);
  put(shared + "/f", "the other user's");
  ASSERT_EQ(::chown((shared + "/f").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((shared + "/f").c_str(), 0666), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", tempFolder.c_str(), 1);
    if (::setgid(65533) != 0 || ::setuid(65533) != 0) ::_exit(3);
    ExtractOptions o;
    o.Overwrite = true;
    for (int i = 0; i < 3; i++) {
      auto r = run({file("f", "mine")}, shared, o);
      if (!hasErrno(r.Err, EPERM)) {
        std::fprintf(stderr, "%s\n", r.Err.message().c_str());
        ::_exit(4);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no other user; 4: the overwrite was not refused";
  EXPECT_EQ(tree(shared), (std::map<std::string, std::string>{{"f", "the other user's"}}));
}

TEST(Extract, OverwriteReplacesEmptyFoldersAndFilesOnOtherVolumes) {
  Time t1 = Time::unix(1000000000), t2 = Time::unix(1300000000);
  struct Case {
    std::string what;
    std::vector<std::string> before;  // folders end in "/"; files hold "k"
    std::vector<Entry> entries;
    std::map<std::string, std::string> want;
    bool fails = false;
  };
  const Case cases[] = {
      {"a file over an empty folder", {"f/"}, {file("f", "new")}, {{"f", "new"}}},
      {"a link over an empty folder", {"f/"}, {link("f", "x")}, {{"f", "-> x"}}},
      {"a hard link over an empty folder", {"f/", "s"}, {hardlink("f", "s")}, {{"f", "k"}, {"s", "k"}}},
      {"a file over a folder that holds a file",
       {"f/", "f/kept"},
       {file("f", "new")},
       {{"f", "dir"}, {"f/kept", "k"}},
       true},
      {"a file with its time over a folder the archive made",
       {},
       {dir("f", t1), file("f", "new", 0644, t2)},
       {{"f", "new"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    for (const std::string& b : c.before) {
      if (b.ends_with('/')) {
        fs::create_directories(tmp / b);
      } else {
        put(tmp / b, "k");
      }
    }
    ExtractOptions o;
    o.Overwrite = true;
    auto r = run(c.entries, tmp.path(), o);
    EXPECT_EQ(static_cast<bool>(r.Err), c.fails) << r.Err.message();
    EXPECT_EQ(tree(tmp.path()), c.want);
    struct stat st {};
    if (c.entries.back().ModTime.sec != 0 && ::lstat((tmp / "f").c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mtim.tv_sec, t2.sec);
    }
  }

  // A file on another volume inside the destination.
  TempDir tmp;
  std::string mnt = tmp / "mnt";
  fs::create_directory(mnt);
  auto got = withOwnMounts([&] {
    mountOrGiveUp("tmpfs", mnt);
    put(mnt + "/f", "old");
    ExtractOptions o;
    o.Overwrite = true;
    auto r = run({file("mnt/f", "new"), file("g", "g")}, tmp.path(), o);
    std::string names;
    for (const auto& [path, data] : tree(tmp.path())) names += path + "=" + data + " ";
    return fmt::format("{} | {}", r.Err ? r.Err.message() : "ok", names);
  });
  if (!got) GTEST_SKIP() << "no mount namespace on this machine";
  EXPECT_EQ(*got, "ok | g=g mnt=dir mnt/f=new ");

  // A member folder where no new copy can be made (a read-only volume): the member fails
  // with an error that says so, and the user's file stays as it was.
  TempDir ro;
  std::string at = ro / "ro";
  fs::create_directory(at);
  got = withOwnMounts([&] {
    mountOrGiveUp("tmpfs", at);
    put(at + "/f", "old");
    if (::mount("none", at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) ::_exit(kNoMounts);
    ExtractOptions o;
    o.Overwrite = true;
    auto r = run({file("ro/f", "new")}, ro.path(), o);
    return fmt::format("{} | {}", r.Err ? r.Err.message() : "ok", slurp(at + "/f"));
  });
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("ro/f: its new copy can't be made in " + at + ": ")) << *got;
  EXPECT_TRUE(got->ends_with(" | old")) << *got;
}

// Small members at free names are made without a name and linked at it through /proc
// where the volume allows; a volume that refuses unnamed files (ramfs), or a system
// without /proc (hidden here under an empty tmpfs), gets the named copies instead, with
// every member whole and nothing left beside them.
TEST(Extract, SmallMembersComeOutWholeWhereNoUnnamedFileCanBeNamed) {
  for (const char* hide : {"/proc", ""}) {
    SCOPED_TRACE(*hide ? "no /proc" : "ramfs");
    TempDir tmp;
    const std::string dest = tmp / "out";
    fs::create_directory(dest);
    auto got = withOwnMounts([&] {
      if (*hide)
        mountOrGiveUp("tmpfs", hide);
      else
        mountOrGiveUp("ramfs", dest);
      std::vector<Entry> es;
      for (int i = 0; i < 200; i++)
        es.push_back(file(fmt::format("d{}/f{:03d}", i % 2, i), fmt::format("member {} ", i) + std::string(i, 'x'),
                          0644, Time::unix(1'600'000'000 + i)));
      auto r = run(es, dest);
      int whole = 0, left = 0;
      for (const auto& [path, data] : tree(dest)) {
        if (path.find(".morwend-") != std::string::npos) left++;
        int i = path.size() == 7 && path[3] == 'f' ? std::stoi(path.substr(4)) : -1;
        struct stat st {};
        if (i >= 0 && data == fmt::format("member {} ", i) + std::string(i, 'x') &&
            ::stat((dest + "/" + path).c_str(), &st) == 0 && st.st_mtime == 1'600'000'000 + i)
          whole++;
      }
      return fmt::format("{} | {} whole | {} left", r.Err ? r.Err.message() : "ok", whole, left);
    });
    if (!got) GTEST_SKIP() << "no mount namespace on this machine";
    EXPECT_EQ(*got, "ok | 200 whole | 0 left");
  }
}

// Small members are written on worker threads while the walk reads on. Many of them,
// over several folders and more than are ever given out at once, come out whole with
// their modes and times, fresh and over the same tree; a member whose data runs past its
// declared size is still written whole. A copy the file system refuses on a worker (here:
// past the file-size limit) stops the extraction with that member's own error, every
// member before it placed, no temporary file left, and the count the same as the files on
// disk (another worker may have placed a later member before the failure was known).
TEST(Extract, SmallMembersWrittenAlongsideKeepTheArchivesOrder) {
  auto members = [](const std::string& tag, std::map<std::string, std::string>& want) {
    std::vector<Entry> es;
    for (int i = 0; i < 2600; i++) {
      std::string name = fmt::format("d{}/f{:04d}.txt", i % 3, i);
      std::string data = fmt::format("{} {} ", tag, i) + std::string(static_cast<size_t>(50 + i % 300), 'a' + i % 26);
      es.push_back(file(name, data, i % 7 == 0 ? 0755 : 0644, Time::unix(1'600'000'000 + i)));
      want[name] = data;
    }
    std::string longer(5000, 'x');
    es.insert(es.begin() + 1350, withSize(file("d0/longer.txt", longer), 100));
    want["d0/longer.txt"] = longer;
    return es;
  };
  TempDir tmp;
  // Fresh, then over the tree just made: every file replaced, none of the originals kept
  // for a bomb stop left behind.
  for (const char* tag : {"member", "again"}) {
    SCOPED_TRACE(tag);
    std::map<std::string, std::string> want;
    ExtractOptions o;
    o.Overwrite = true;
    auto r = run(members(tag, want), tmp.path(), o);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Stats.Files, 2601);
    auto got = tree(tmp.path());
    for (const auto& [name, data] : want) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(got.contains(name));
      ASSERT_EQ(slurp(tmp / name), data);
      if (name == "d0/longer.txt") continue;
      int i = std::stoi(name.substr(name.find('f') + 1, 4));
      struct stat st {};
      ASSERT_EQ(::stat((tmp / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, 1'600'000'000 + i);
      EXPECT_EQ(st.st_mode & 0111, i % 7 == 0 ? 0111u : 0u);
    }
    EXPECT_EQ(got.size(), want.size() + 3);  // and the three folders: no temporary file
  }

  // The refusal, in a child process whose file-size limit only the big member passes.
  std::vector<Entry> stopped;
  for (int i = 0; i < 300; i++) stopped.push_back(file(fmt::format("s/a{:03d}", i), std::string(100, 'a')));
  stopped.push_back(file("s/big", std::string(5000, 'b')));
  for (int i = 0; i < 300; i++) stopped.push_back(file(fmt::format("s/z{:03d}", i), std::string(100, 'z')));
  TempDir out;
  const std::string said = out / "said";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto rr = run(stopped, out / "x");
    FILE* f = std::fopen(said.c_str(), "w");
    std::fputs(fmt::format("{}\n{}", rr.Err.message(), rr.Stats.Files).c_str(), f);
    std::fclose(f);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  std::string text = slurp(said);
  EXPECT_TRUE(text.starts_with("s/big: ")) << text;
  const size_t nl = text.rfind('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  const size_t counted = std::stoul(text.substr(nl + 1));
  auto left = tree(out / "x");
  EXPECT_EQ(left.size(), counted + 1) << text;  // "s" and the files counted, nothing else
  EXPECT_GE(counted, 300u);
  EXPECT_FALSE(left.contains("s/big"));
  for (int i = 0; i < 300; i++) EXPECT_TRUE(left.contains(fmt::format("s/a{:03d}", i))) << i;
  for (const auto& [name, data] : left)
    if (name != "s") {
      EXPECT_TRUE(name.starts_with("s/a") || name.starts_with("s/z")) << name;
    }
}

// A run killed at any point of an overwrite leaves each member's name holding the user's
// original or the member's whole new copy, never a cut one: the copy being written is a
// temporary file beside it. Whatever the user then does at those names is theirs: the
// next run, whatever its policy, removes only the dead run's temporary files (the next
// extraction into a folder sweeps it; the desktop program's start-up sweeps every folder
// a dead run listed), and a skip keeps only whole files.
TEST(Extract, KilledOverwriteLeavesOriginalOrWholeCopy) {
  // A temporary folder of the test's own holds the dead runs' lock files, so that no other
  // program's start-up sweep meets their leftovers first.
  TempDir ownTemp;
  testing::EnvScope ownTmp("TMPDIR", ownTemp.path());
  const auto na = testing::noise(12 * MiB, 7), nn = testing::noise(2 * MiB, 9), nb = testing::noise(1 * MiB, 8);
  const std::string newA(na.begin(), na.end()), newN(nn.begin(), nn.end()), newB(nb.begin(), nb.end());
  const std::string origA = "the user's a, " + std::string(5000, 'a'), origB = "the user's b";
  std::mt19937_64 rng(20261217);
  // Large contents as their size and a hash, so that a failure prints a readable tree.
  auto shortly = [](std::map<std::string, std::string> m) {
    for (auto& [path, data] : m)
      if (data.size() > 64) data = fmt::format("{} bytes, hash {:x}", data.size(), std::hash<std::string>{}(data));
    return m;
  };
  // a.bin and b.bin replace the user's files; sub/n.bin, between them, is new.
  const auto members = [&] {
    return std::vector<Entry>{file("a.bin", newA), file("sub/n.bin", newN), file("b.bin", newB)};
  };
  const int64_t endA = 12 * MiB, endN = 14 * MiB;
  const std::map<std::string, std::string> whole = {{"a.bin", newA}, {"sub/n.bin", newN}, {"b.bin", newB}};
  const std::map<std::string, std::string> originals = {{"a.bin", origA}, {"b.bin", origB}};
  struct Kill {
    std::string what;
    int64_t at;          // bytes read when the run is killed
    std::string member;  // the member cut short
  };
  const Kill kills[] = {
      {"inside the first member", static_cast<int64_t>(1 * MiB + rng() % (10 * MiB)), "a.bin"},
      {"inside the new member", static_cast<int64_t>(endA + 1 + rng() % (2 * MiB - 2)), "sub/n.bin"},
      {"inside the last member", static_cast<int64_t>(endN + 1 + rng() % (MiB - 2)), "b.bin"},
  };
  // What the user does at a member's name between the kill and the next run.
  struct UserStep {
    std::string what;
    std::function<void(const std::string& path)> step;
  };
  const UserStep steps[] = {
      {"nothing", nullptr},
      {"copies a backup over it in place",
       [](const std::string& p) {
         put(p + ".backup", "the user's backup");
         ASSERT_EQ(std::system(fmt::format("cp '{}.backup' '{}'", p, p).c_str()), 0);
         fs::remove(p + ".backup");
       }},
      {"appends to it",
       [](const std::string& p) {
         FILE* f = std::fopen(p.c_str(), "ab");
         ASSERT_NE(f, nullptr);
         std::fputs(" and more", f);
         std::fclose(f);
       }},
      {"truncates it and writes",
       [](const std::string& p) {
         FILE* f = std::fopen(p.c_str(), "r+b");
         if (!f) f = std::fopen(p.c_str(), "wb");
         ASSERT_NE(f, nullptr);
         ASSERT_EQ(::ftruncate(::fileno(f), 0), 0);
         std::fputs("rewritten", f);
         std::fclose(f);
       }},
  };
  // The run after the kill: an overwrite of another file, or the same extraction again
  // skipping what exists or refusing it.
  struct Rerun {
    std::string what;
    bool overwrite, skip;
  };
  const Rerun reruns[] = {{"overwrite of c.txt", true, false},
                          {"the same, skipping what exists", false, true},
                          {"the same, refusing what exists", false, false}};
  for (const Kill& k : kills) {
    for (const UserStep& u : steps) {
      for (const Rerun& again : reruns) {
        SCOPED_TRACE(k.what + " at " + std::to_string(k.at) + ", the user " + u.what + ", then " + again.what);
        TempDir d;
        put(d / "a.bin", origA);
        put(d / "b.bin", origB);
        put(d / "c.txt", "the user's c");
        pid_t pid = ::fork();
        if (pid == 0) {
          ExtractOptions o;
          o.Overwrite = true;
          int64_t seen = 0;
          o.OnBytes = [&](int64_t n) {
            if ((seen += n) >= k.at) ::kill(::getpid(), SIGKILL);
          };
          (void)run(members(), d.path(), o);
          ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // At the kill: every name holds its original or its whole new copy, and the
        // copy in flight is a temporary file beside it.
        auto atKill = tree(d.path());
        // (A replaced original also stays linked under a temporary name until the run ends.)
        std::vector<std::string> copies;
        for (const auto& [path, data] : atKill) {
          std::string leaf = fs::path(path).filename().string();
          if (!leaf.starts_with(".morwend-")) continue;
          if (leaf.ends_with(".part")) {
            copies.push_back(path);
          } else {
            EXPECT_TRUE(leaf.ends_with(".tmp") && (data == origA || data == origB)) << path;
          }
        }
        ASSERT_EQ(copies.size(), 1u) << "the copy in flight";
        EXPECT_EQ(fs::path(copies[0]).parent_path(), fs::path(k.member).parent_path()) << "beside its target";
        std::map<std::string, std::string> want = {{"c.txt", "the user's c"}};
        for (const auto& [name, data] : whole) {
          auto it = atKill.find(name);
          bool isOriginal = it != atKill.end() && originals.contains(name) && it->second == originals.at(name);
          bool isWhole = it != atKill.end() && it->second == data;
          EXPECT_TRUE(it == atKill.end() ? !originals.contains(name) : isOriginal || isWhole)
              << name << " holds " << (it == atKill.end() ? "nothing" : shortly({*it}).begin()->second);
          if (it != atKill.end()) want[name] = it->second;
        }
        if (atKill.contains("sub")) want["sub"] = "dir";
        // The user acts at the name of the member that was cut short.
        if (u.step) {
          fs::create_directories(fs::path(d / k.member).parent_path());
          u.step(d / k.member);
          want[k.member] = slurp(d / k.member);
          if (k.member.starts_with("sub/")) want.try_emplace("sub", "dir");
        }

        std::vector<std::string> warned;
        ExtractOptions o;
        o.Overwrite = again.overwrite;
        o.Skip = again.skip;
        o.Warn = [&](const std::string& path, const Error& e) { warned.push_back(path + ": " + e.message()); };
        if (again.overwrite) {
          auto r = run({file("c.txt", "new c")}, d.path(), o);
          ASSERT_FALSE(r.Err) << r.Err.message();
          want["c.txt"] = "new c";
        } else {
          auto r = run(members(), d.path(), o);
          if (again.skip) {
            ASSERT_FALSE(r.Err) << r.Err.message();
            // What is there is kept; a member with nothing at its name is written whole.
            for (const auto& [name, data] : whole) want.try_emplace(name, data);
            want.try_emplace("sub", "dir");
          } else {
            EXPECT_TRUE(as<TargetExistsError>(r.Err)) << r.Err.message();
          }
        }
        // The desktop program's start-up sweep, for the folders this run did not write in.
        (void)sweepDeadTemps(tempDir());
        EXPECT_EQ(shortly(tree(d.path())), shortly(want)) << "no temporary file stays and nothing of the user's changed";
        EXPECT_EQ(warned, std::vector<std::string>{});
      }
    }
  }
}

// A run killed while a bomb stop puts the user's files back, at points seeded across the
// put-back (before the first, between two, after the last): every original is at its name
// or, where the archive's copy still stands there, beside it as "X (original)"; one whose
// name the user freed meanwhile is back at it. The next job's warnings say which: the next
// extraction's (which sweeps each folder it writes in), or the program start's sweep.
TEST(Extract, KilledBombStopKeepsEveryOriginal) {
  std::vector<std::string> names;  // the user's files the archive replaces, in its order
  for (const std::string folder : {"", "sub/", "sub/deep/"})
    for (int i = 0; i < 100; i++) names.push_back(fmt::format("{}f{:03}.txt", folder, i));
  const int total = static_cast<int>(names.size());
  auto original = [](const std::string& n) { return "the user's " + n; };
  auto copy = [](const std::string& n) { return "the archive's " + n; };
  auto beside = [](const std::string& n) { return n.substr(0, n.size() - 4) + " (original).txt"; };
  const std::string stop = "an extraction stopped as a possible decompression bomb was interrupted while putting back "
                           "the files it had replaced; ";
  // A temporary folder of the test's own holds the dead runs' lock files, so that no other
  // program's start-up sweep meets their leftovers first.
  TempDir tmp;
  testing::EnvScope ownTmp("TMPDIR", tmp.path());
  std::mt19937_64 rng(20270311);
  // How many originals are back when the run is killed.
  std::vector<int> points = {0, 1, total - 1, total};
  for (int i = 0; i < 4; i++) points.push_back(2 + static_cast<int>(rng() % (total - 3)));
  for (int at : points) {
    for (bool nextIsExtraction : {true, false}) {
      SCOPED_TRACE(fmt::format("killed with {} of {} back, then {}", at, total,
                               nextIsExtraction ? "an extraction" : "the program's start"));
      TempDir d;
      put(d / "notes.txt", "the user's notes");
      fs::create_directories(d / "sub/deep");
      for (const auto& n : names) put(d / n, original(n));
      pid_t pid = ::fork();
      if (pid == 0) {
        std::vector<Entry> members;
        for (const auto& n : names) {
          members.push_back(file(n, copy(n)));
          if (n.ends_with("0.txt")) members.push_back(file("new/" + n, "a new file"));
        }
        members.push_back(zeros("sub/deep/zz.bin", 64 * MiB, -1));
        int done = 0;
        ExtractGuards g{.FreeSpace = FreeSpace, .BombFloor = 4 * MiB};
        g.PutBack = [&](const std::string& kept, const std::string& target) -> Error {
          if (done == at) ::kill(::getpid(), SIGKILL);
          if (::rename(kept.c_str(), target.c_str()) != 0) return osError("rename", target);
          if (++done == at) ::kill(::getpid(), SIGKILL);
          return {};
        };
        ExtractOptions o;
        o.Overwrite = true;
        auto r = run(std::move(members), d.path(), o, 1000, g);
        ::_exit(as<BombError>(r.Err) ? 3 : 4);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      // The stop puts the originals back last first: those still to come hold the
      // archive's copy.
      auto atKill = tree(d.path());
      std::set<std::string> pending;
      for (int i = 0; i < total; i++) {
        bool back = i >= total - at;
        ASSERT_EQ(atKill[names[i]], back ? original(names[i]) : copy(names[i])) << names[i];
        if (!back) pending.insert(names[i]);
      }
      // The user deletes the archive's copy of one of them.
      const std::string freed = names[0];
      if (pending.contains(freed)) fs::remove(d / freed);

      std::vector<std::string> warned;
      auto tell = [&](const std::string& path, const std::string& what) {
        warned.push_back(fs::path(path).lexically_relative(d.path()).string() + ": " + what);
      };
      std::map<std::string, std::string> want;
      if (nextIsExtraction) {
        ExtractOptions o;
        o.Warn = [&](const std::string& path, const Error& e) { tell(path, e.message()); };
        auto r = run({file("next.txt", "next"), file("sub/next.txt", "next"), file("sub/deep/next.txt", "next")},
                     d.path(), o);
        ASSERT_FALSE(r.Err) << r.Err.message();
        for (const char* n : {"next.txt", "sub/next.txt", "sub/deep/next.txt"}) want[n] = "next";
      } else {
        SweepReport report(tell);
        (void)sweepDeadTemps(tempDir());
      }
      for (const auto& [path, what] : atKill)
        if (what == "dir" && path.find(".morwend-") == std::string::npos) want[path] = "dir";
      want["notes.txt"] = "the user's notes";
      std::set<std::string> wantWarned;
      for (const auto& n : names) {
        want[n] = original(n);
        if (!pending.contains(n)) continue;
        if (n == freed) {
          wantWarned.insert(n + ": " + stop + "the original of this file is back in its place");
          continue;
        }
        want[n] = copy(n);
        want[beside(n)] = original(n);
        wantWarned.insert(beside(n) + ": " + stop + "the original of " + (d / n) + " is kept under this name");
      }
      auto after = tree(d.path());
      EXPECT_EQ(after, want) << "every original at its name or beside it, nothing of the program's left";
      EXPECT_EQ(std::set<std::string>(warned.begin(), warned.end()), wantWarned);
      EXPECT_EQ(warned.size(), wantWarned.size()) << fmt::format("{}", fmt::join(warned, "\n"));
    }
  }
}

// What an earlier version left after a kill: originals set aside in a ".morwend-aside-*"
// folder, with records of where they belong, and a record of the member it was writing
// at its own name. An original goes back where its name is free and is kept beside what
// stands there otherwise; nothing at a member's name is removed or replaced, a file the
// dead run may have left cut short is only named in a warning.
TEST(Extract, EarlierVersionsSetAsideOriginalsComeBackBeside) {
  struct Case {
    std::string what;
    bool setAside;                     // a.bin's original was set aside
    std::string records;               // ".made" (its identity) or ".whole" written too
    std::optional<std::string> there;  // what stands at a.bin at the next run
    std::map<std::string, std::string> want;
    std::vector<std::string> warned;   // paths warned of, each with a word of the warning
  } cases[] = {
      {"an original, its name free", true, "", std::nullopt, {{"a.bin", "the user's a"}}, {"a.bin back in its place"}},
      {"an original, the dead run's empty copy there",
       true,
       "",
       "",
       {{"a.bin", ""}, {"a (original).bin", "the user's a"}},
       {"a (original).bin may be unfinished"}},
      {"an original, a finished copy there",
       true,
       ".whole",
       "the new a",
       {{"a.bin", "the new a"}, {"a (original).bin", "the user's a"}},
       {"a (original).bin after replacing"}},
      {"an original, the user's file there",
       true,
       ".made",
       "the user's fix",
       {{"a.bin", "the user's fix"}, {"a (original).bin", "the user's a"}},
       {"a (original).bin after replacing"}},
      {"a new member in flight, its file there", false, "", "the ne", {{"a.bin", "the ne"}}, {"a.bin may be unfinished"}},
      {"a new member in flight, nothing there", false, "", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    if (c.setAside) put(d / "a.bin", "the user's a");
    pid_t pid = ::fork();
    if (pid == 0) {
      // The records as the earlier version wrote them, under a writer that then dies.
      auto aside = createTempDir(d.path(), ".morwend-aside-*");
      if (!aside) ::_exit(1);
      if (c.setAside) {
        put(*aside + "/0.name", "a.bin");
        if (::rename((d / "a.bin").c_str(), (*aside + "/0").c_str()) != 0) ::_exit(1);
        if (c.records == ".whole") put(*aside + "/0.whole", "");
        if (c.records == ".made") put(*aside + "/0.made", "1 2.3");  // not the file there
      } else {
        put(*aside + "/writing", std::string("a.bin\0", 6));
      }
      if (c.there) put(d / "a.bin", *c.there);
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ExtractOptions o;
    o.Skip = true;
    std::vector<std::string> warned;
    o.Warn = [&](const std::string& path, const Error& e) {
      warned.push_back(fs::relative(path, d.path()).string() + " " + e.message());
    };
    auto r = run({file("b.bin", "the new b")}, d.path(), o);
    ASSERT_FALSE(r.Err) << r.Err.message();
    auto want = c.want;
    want["b.bin"] = "the new b";
    EXPECT_EQ(tree(d.path()), want);
    ASSERT_EQ(warned.size(), c.warned.size()) << fmt::format("{}", fmt::join(warned, "\n"));
    for (size_t i = 0; i < warned.size(); i++) {
      std::string path = c.warned[i].substr(0, c.warned[i].find(".bin") + 4);
      std::string word = c.warned[i].substr(path.size() + 1);
      EXPECT_TRUE(warned[i].starts_with(path + " ")) << warned[i];
      EXPECT_NE(warned[i].find(word), std::string::npos) << warned[i];
      EXPECT_NE(warned[i].find("interrupted"), std::string::npos) << warned[i];
    }
  }
}

TEST(Extract, Cancel) {
  TempDir tmp;
  std::stop_source stop;
  stop.request_stop();
  ExtractOptions o;
  o.Cancel = stop.get_token();
  auto r = run({file("a", "x")}, tmp.path(), o);
  EXPECT_TRUE(same(r.Err, ErrCancelled));

  // Fired during a copy: the member's name and "cancelled", the partial file gone,
  // and a replaced original put back.
  std::stop_source mid;
  put(tmp / "z", "mine");
  o.Cancel = mid.get_token();
  o.Overwrite = true;
  int64_t seen = 0;
  o.OnBytes = [&](int64_t n) {
    seen += n;
    if (seen > MiB) mid.request_stop();
  };
  r = run({file("b", "bb"), zeros("z", 4 * MiB, -1)}, tmp.path(), o);
  EXPECT_EQ(r.Err.message(), "z: cancelled");
  EXPECT_TRUE(is(r.Err, ErrCancelled));
  EXPECT_EQ(r.Stats.Files, 1);
  EXPECT_EQ(slurp(tmp / "z"), "mine");
  EXPECT_GT(seen, 0);

  // Fired while many small members are being written alongside: the run stops without
  // writing the copies not begun, every file it counts stands whole, and nothing of its
  // own is left.
  TempDir many;
  std::vector<Entry> es;
  for (int i = 0; i < 3000; i++) es.push_back(file(fmt::format("d{}/f{:04d}", i % 4, i), fmt::format("member {}", i)));
  std::stop_source soon;
  ExtractOptions mo;
  mo.Cancel = soon.get_token();
  int written = 0;
  mo.OnWritten = [&](const Entry&) {
    if (++written == 100) soon.request_stop();
  };
  r = run(es, many.path(), mo);
  EXPECT_TRUE(is(r.Err, ErrCancelled)) << r.Err.message();
  EXPECT_LT(r.Stats.Files, 3000);
  EXPECT_EQ(r.Stats.Files, written);
  const auto left = testing::regularFiles(many.path());
  EXPECT_EQ(static_cast<int64_t>(left.size()), r.Stats.Files);
  for (const auto& [path, data] : left) {
    EXPECT_EQ(path.find(".morwend-"), std::string::npos) << path;
    EXPECT_EQ(data, "member " + std::to_string(std::stoi(path.substr(path.size() - 4)))) << path;
  }
}

TEST(Extract, MemberOpenFailureNamesTheMember) {
  TempDir tmp;
  Entry e = file("m", "x");
  e.Open = []() -> Result<std::unique_ptr<ReadCloser>> { return fail(newError("bad password")); };
  auto r = run({e}, tmp.path());
  EXPECT_EQ(r.Err.message(), "m: bad password");
}

// A member whose data ends before the size its header gives fails, as a test of it does,
// and leaves no partial file; a size the reader doesn't know (-1) is not held against it.
TEST(Extract, MemberShorterThanItsSizeFails) {
  struct Case {
    int64_t declared;
    std::string err;
  } cases[] = {
      {10, "m: size mismatch (8 of 10 bytes)"},
      {9, "m: size mismatch (8 of 9 bytes)"},
      {8, ""},
      {-1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    TempDir tmp;
    auto r = run({file("before", "b"), withSize(file("m", "12345678"), c.declared), file("after", "a")}, tmp.path());
    EXPECT_EQ(r.Err ? r.Err.message() : "", c.err);
    EXPECT_EQ(fs::exists(tmp / "m"), c.err.empty());
    EXPECT_EQ(r.Stats.Files, c.err.empty() ? 3 : 1);
    EXPECT_EQ(slurp(tmp / "before"), "b");
  }
}

// A name component longer than the volume takes is cut to fit with its extension kept:
// a long folder maps to the same short folder for every member below it, two names that
// cut alike are told apart by a number, a hard link finds its shortened source, and each
// shortening is told once, naming the member.
TEST(Extract, LongNameComponentsAreShortened) {
  TempDir tmp;
  std::string cjk;
  for (int i = 0; i < 100; i++) cjk += "\u6F22";  // 3 bytes each
  std::string a(300, 'a'), dirName(280, 'd');
  std::vector<std::pair<std::string, std::string>> warned;
  ExtractOptions o;
  o.Warn = [&](const std::string& name, const Error& e) { warned.emplace_back(name, e.message()); };
  auto r = run(
      {
          file(cjk + ".txt", "cjk"),
          file(a + "1.log", "first"),
          file(a + "2.log", "second"),
          dir(dirName),
          file(dirName + "/in.txt", "inside"),
          file(dirName + "/" + cjk, "deep"),
          hardlink("hard", a + "2.log"),
          file("short.txt", "short"),
      },
      tmp.path(), o);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Stats.Files, 6);
  EXPECT_EQ(r.Stats.Links, 1);

  std::string cjkCut;  // 83 whole characters: 249 bytes, and ".txt" after them
  for (int i = 0; i < 83; i++) cjkCut += "\u6F22";
  std::string aCut = std::string(251, 'a');
  std::string aCut2 = std::string(247, 'a');
  std::string dCut(255, 'd');
  std::string deepCut;
  for (int i = 0; i < 85; i++) deepCut += "\u6F22";
  std::map<std::string, std::string> want = {
      {cjkCut + ".txt", "cjk"},
      {aCut + ".log", "first"},
      {aCut2 + " (2).log", "second"},
      {dCut, "dir"},
      {dCut + "/in.txt", "inside"},
      {dCut + "/" + deepCut, "deep"},
      {"hard", "second"},
      {"short.txt", "short"},
  };
  EXPECT_EQ(tree(tmp.path()), want);
  std::vector<std::pair<std::string, std::string>> told = {
      {cjk + ".txt", "name too long for the file system; extracted as " + quote(cjkCut + ".txt")},
      {a + "1.log", "name too long for the file system; extracted as " + quote(aCut + ".log")},
      {a + "2.log", "name too long for the file system; extracted as " + quote(aCut2 + " (2).log")},
      {dirName, "name too long for the file system; extracted as " + quote(dCut)},
      {dirName + "/" + cjk, "name too long for the file system; extracted as " + quote(dCut + "/" + deepCut)},
  };
  EXPECT_EQ(warned, told);
}

// Members whose different stored names clean to one path each get a file: the first
// keeps the path, each later one the first free "stem (N).ext" among this extraction's
// names, with a warning naming it. The numbers come from the archive alone, so a run
// repeated over the first one, overwriting or skipping, meets the same names.
TEST(Extract, NamesThatCleanAlikeGetFilesOfTheirOwn) {
  struct Case {
    std::vector<std::string> names;  // stored, in archive order
    std::vector<std::string> paths;  // where each lands
  };
  const Case cases[] = {
      {{"a?b.txt", "a_b.txt"}, {"a_b.txt", "a_b (2).txt"}},
      {{"a_b.txt", "a?b.txt"}, {"a_b.txt", "a_b (2).txt"}},
      {{"ab.txt.", "ab.txt", "ab.txt "}, {"ab.txt", "ab (2).txt", "ab (3).txt"}},
      {{"x*y", "x|y", "x_y"}, {"x_y", "x_y (2)", "x_y (3)"}},
      {{"CON.txt", "_CON.txt"}, {"_CON.txt", "_CON (2).txt"}},
      {{"a:b.txt", "b.txt"}, {"b.txt", "b (2).txt"}},
      {{"d\\e?f.tar.gz", "d/e_f.tar.gz"}, {"d/e_f.tar.gz", "d/e_f.tar (2).gz"}},
      // A name that is a numbered one already takes the next number free, and the number
      // goes after a leading dot, which begins no extension.
      {{"a_b.txt", "a_b (2).txt", "a?b.txt", ".rc", ".rc."},
       {"a_b.txt", "a_b (2).txt", "a_b (3).txt", ".rc", ".rc (2)"}},
      {{"a?b.txt", "a_b.txt", "a_b (2).txt"}, {"a_b.txt", "a_b (2).txt", "a_b (2) (2).txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    TempDir tmp;
    std::vector<Entry> es;
    std::map<std::string, std::string> want;
    int renamed = 0;
    for (size_t i = 0; i < c.names.size(); i++) {
      es.push_back(file(c.names[i], c.names[i]));
      want[c.paths[i]] = c.names[i];
      renamed += c.paths[i] != SanitizeName(c.names[i]);
    }
    ASSERT_EQ(want.size(), c.names.size());
    struct Policy {
      bool overwrite, skip;
      int skipped;  // on the second run
    } policies[] = {{false, false, 0}, {true, false, 0}, {false, true, static_cast<int>(c.names.size())}};
    for (const Policy& p : policies) {
      SCOPED_TRACE(fmt::format("overwrite={} skip={}", p.overwrite, p.skip));
      std::string dest = tmp / fmt::format("out{}{}", p.overwrite, p.skip);
      for (int pass = 0; pass < (p.overwrite || p.skip ? 2 : 1); pass++) {
        std::vector<std::string> told;
        ExtractOptions o;
        o.Overwrite = p.overwrite;
        o.Skip = p.skip;
        o.Warn = [&](const std::string& name, const Error& e) { told.push_back(name + ": " + e.message()); };
        auto r = run(es, dest, o);
        ASSERT_FALSE(r.Err) << r.Err.message();
        EXPECT_EQ(r.Stats.Files, pass == 1 && p.skip ? 0 : static_cast<int64_t>(c.names.size()));
        EXPECT_EQ(r.Stats.Skipped, pass == 0 ? 0 : p.skipped);
        auto got = tree(dest);
        std::erase_if(got, [](const auto& kv) { return kv.second == "dir"; });
        EXPECT_EQ(got, want);
        ASSERT_EQ(told.size(), static_cast<size_t>(renamed)) << ::testing::PrintToString(told);
      }
    }
    // The warning names the member, its stored name and the name it has on disk.
    std::vector<std::string> told;
    ExtractOptions o;
    o.Warn = [&](const std::string& name, const Error& e) { told.push_back(name + ": " + e.message()); };
    auto r = run(es, tmp / "told", o);
    ASSERT_FALSE(r.Err) << r.Err.message();
    size_t at = 0;
    for (size_t i = 0; i < c.names.size(); i++) {
      if (c.paths[i] == SanitizeName(c.names[i])) continue;
      ASSERT_LT(at, told.size());
      EXPECT_EQ(told[at++], SanitizeName(c.names[i]) + ": " + quote(c.names[i]) + " is given the name " +
                                quote(c.paths[i]) + ": another member's name cleans to the same file name");
    }
  }
}

// One name stored twice, however it is spelled as a path, is one file: the later copy's.
// A hard link goes to the file its source member was given; a member the walk names after
// the archive is not the member stored under that name; symbolic links claim names too;
// a numbered name that the volume can't hold is cut to fit.
TEST(Extract, NamesThatCleanAlikeBesideLinksAndRepeats) {
  TempDir tmp;
  std::string longStem(248, 'l');
  std::vector<std::string> told;
  ExtractOptions o;
  o.Overwrite = true;
  o.Warn = [&](const std::string& name, const Error&) { told.push_back(name); };
  auto r = run(
      {
          file("f", "first"),
          file("./f", "second"),
          file("d/a_b", "plain"),
          file("d/a?b", "odd"),
          hardlink("h1", "d/a?b"),
          hardlink("h2", "d/./a_b"),
          file("unnamed", "real"),
          file("..", "nameless"),
          link("s?", "f"),
          file("s_", "beside the link"),
          file(longStem + "?.txt", "long 1"),
          file(longStem + "_.txt", "long 2"),
      },
      tmp.path(), o);
  ASSERT_FALSE(r.Err) << r.Err.message();
  std::string cut = std::string(247, 'l');
  std::map<std::string, std::string> want = {
      {"f", "second"},
      {"d", "dir"},
      {"d/a_b", "plain"},
      {"d/a_b (2)", "odd"},
      {"h1", "odd"},
      {"h2", "plain"},
      {"unnamed", "real"},
      {"unnamed (2)", "nameless"},
      {"s_", "-> f"},
      {"s_ (2)", "beside the link"},
      {longStem + "_.txt", "long 1"},
      {cut + " (2).txt", "long 2"},
  };
  EXPECT_EQ(tree(tmp.path()), want);
  EXPECT_TRUE(fs::equivalent(tmp / "h1", tmp / "d/a_b (2)"));
  EXPECT_EQ(told, (std::vector<std::string>{"d/a_b", "unnamed", "s_", longStem + "_.txt"}));
}

// A later copy of a member replaces the copy this extraction wrote under every policy,
// rather than stopping on it or being skipped for it.
TEST(Extract, LaterCopyOfAMemberReplacesTheEarlierUnderEveryPolicy) {
  for (auto [overwrite, skip] : {std::pair{false, false}, {true, false}, {false, true}}) {
    SCOPED_TRACE(fmt::format("overwrite={} skip={}", overwrite, skip));
    TempDir tmp;
    int warned = 0;
    ExtractOptions o;
    o.Overwrite = overwrite;
    o.Skip = skip;
    o.Warn = [&](const std::string&, const Error&) { warned++; };
    auto r = run({file("d/f", "first"), file("x", "x"), file("./d//f", "second")}, tmp.path(), o);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Stats.Skipped, 0);
    EXPECT_EQ(tree(tmp.path()), (std::map<std::string, std::string>{{"d", "dir"}, {"d/f", "second"}, {"x", "x"}}));
    EXPECT_EQ(warned, 0);
  }
}

// The counts say what is on disk at the end: a name stored twice is one file (with the
// later copy's bytes), whether the copies go through the workers (small), through the
// walk (large), or one is a link.
TEST(Extract, NamesStoredTwiceAreCountedOnce) {
  const std::string big(200 << 10, 'b');
  std::vector<Entry> es;
  for (int i = 0; i < 300; i++) es.push_back(file(fmt::format("f{:03}", i), "small"));
  es.push_back(file("f007", "again"));
  es.push_back(file("f100", big));
  es.push_back(file("large", big));
  es.push_back(file("large", "now small"));
  es.push_back(link("f200", "f001"));
  es.push_back(link("l", "f002"));
  es.push_back(file("l", "a file at last"));
  TempDir tmp;
  auto r = run(es, tmp.path());
  ASSERT_FALSE(r.Err) << r.Err.message();
  int64_t files = 0, links = 0, bytes = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    if (e.is_symlink()) {
      links++;
    } else {
      files++;
      bytes += static_cast<int64_t>(e.file_size());
    }
  }
  EXPECT_EQ(files, 301);  // f000-f299 but f200 (a link), large and l
  EXPECT_EQ(links, 1);
  EXPECT_EQ(slurp(tmp / "f007"), "again");
  EXPECT_EQ(r.Stats.Files, files);
  EXPECT_EQ(r.Stats.Links, links);
  EXPECT_EQ(r.Stats.Bytes, bytes);
}

// Another program that can write in the destination (a shared folder) renames each
// folder the run has just made and puts a link to a folder outside in its place. Nothing
// goes through the link: the members written after the move go where the folder went,
// none outside, no file there is replaced, and the run doesn't end as a success.
TEST(Extract, FolderSwappedForALinkMidRunWritesNothingOutside) {
  constexpr int kFolders = 30, kFiles = 150;
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "skip");
    TempDir tmp;
    const std::string dest = tmp / "dest", outside = tmp / "outside";
    fs::create_directories(dest);
    fs::create_directories(outside);
    for (int i = 0; i < kFiles; i++) put(fmt::format("{}/f{:03}", outside, i), "the user's");
    const auto before = tree(outside);
    std::vector<Entry> es;
    for (int d = 0; d < kFolders; d++)
      for (int i = 0; i < kFiles; i++) es.push_back(file(fmt::format("d{:02}/f{:03}", d, i), "member bytes"));
    std::atomic<bool> done{false};
    std::atomic<int> swapped{0};
    std::thread racer([&] {
      std::vector<bool> gone(kFolders);
      while (!done.load()) {
        for (int d = 0; d < kFolders; d++) {
          const std::string p = fmt::format("{}/d{:02}", dest, d);
          struct stat st {};
          if (gone[d] || ::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
          if (::rename(p.c_str(), (p + ".moved").c_str()) != 0) continue;
          (void)::symlink(outside.c_str(), p.c_str());
          gone[d] = true;
          swapped++;
        }
      }
    });
    ExtractOptions o;
    o.Overwrite = overwrite;
    o.Skip = !overwrite;
    auto r = run(es, dest, o);
    done = true;
    racer.join();
    EXPECT_EQ(tree(outside), before);
    ASSERT_GT(swapped.load(), 0);
    ASSERT_TRUE(r.Err) << "a run whose folders were swapped ended as a success";
    EXPECT_NE(r.Err.message().find(dest + "/d"), std::string::npos) << r.Err.message();
    // Whatever was written is inside the destination, and whole.
    for (const auto& [name, data] : tree(dest))
      if (data != "dir" && !data.starts_with("-> ")) {
        EXPECT_EQ(data, "member bytes") << name;
      }
  }
}

TEST(RemoveEmptyDirs, KeepsRootFilesAndLinks) {
  TempDir tmp;
  fs::create_directories(tmp / "a/b/c");
  fs::create_directories(tmp / "d/e");
  put(tmp / "d/f", "x");
  fs::create_directories(tmp / "g");
  fs::create_directory_symlink(tmp / "a", tmp / "g/l");
  removeEmptyDirs(tmp.path());
  EXPECT_EQ(tree(tmp.path()),
            (std::map<std::string, std::string>{{"d", "dir"}, {"d/f", "x"}, {"g", "dir"}, {"g/l", "-> " + tmp / "a"}}));
}

}  // namespace
}  // namespace morwend::core
