#include "core/tempname.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/testutil.h"
#include "platform/signals.h"

namespace morwend::core {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string base(const std::string& path) { return fs::path(path).filename().string(); }

// Sets TMPDIR for one scope.
class TmpScope {
 public:
  explicit TmpScope(const std::string& dir) {
    if (const char* t = std::getenv("TMPDIR")) old_ = t;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpScope() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  TmpScope(const TmpScope&) = delete;
  TmpScope& operator=(const TmpScope&) = delete;

 private:
  std::optional<std::string> old_;
};

using core::testing::EnvScope;

// Runs f in a child process that then dies without cleaning up; gives what f printed
// to the pipe (the paths it made).
std::string inDeadChild(const std::function<std::string()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = f();
    (void)!::write(fds[1], out.data(), out.size());
    ::kill(::getpid(), SIGKILL);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  for (size_t at = 0; at < s.size();) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

TEST(TempName, OnlyOwnPatternsWholeAreOurs) {
  testing::TempDir d;
  auto f = createTemp(d.path(), ".morwend-*.part");
  ASSERT_TRUE(f) << f.error().message();
  std::string name = base((*f)->path());
  EXPECT_EQ(name.size(), std::string(".morwend-.part").size() + 16 + 1 + 12) << name;
  auto o = tempOwner(name);
  ASSERT_TRUE(o) << name;
  EXPECT_EQ(o->writer, writerId());
  EXPECT_EQ(o->pattern, ".morwend-*.part");
  EXPECT_TRUE(tempOwnerAlive(*o));

  const std::string tag = "0123456789abcdef-0123456789ab";
  struct Case {
    std::string name;
    bool ours;
  } cases[] = {
      {".morwend-" + tag + ".part", true},
      {"morwend-" + tag + ".tmp", true},
      {"morwend-convert-" + tag, true},
      {".morwend-aside-" + tag, true},
      {".morwend-x-" + tag, true},
      {".vault.key-" + tag + ".tmp", true},
      {".port-" + tag, true},
      // Users' names that only look like ours.
      {"morwend-1-2-1a2b3c4d5e6f-linux.tar.gz", false},
      {"morwend-backup-20261216-0830-3f9a1c2b7d4e.morwend", false},
      {"morwend-2026-12-deadbeefcafe.log", false},
      {"morwend-convert-" + tag + "-linux", false},  // more after the tag
      {"morwend-" + tag + ".tmp.bak", false},
      {"copy of .morwend-" + tag + ".part", false},  // more before the prefix
      {"morwend-" + tag, false},                     // no pattern of ours is bare
      {"morwend-holiday-" + tag, false},             // not a pattern of ours
      {"morwend-0123456789ABCDEF-0123456789ab.tmp", false},
      {"morwend-0123456789abcde-0123456789ab.tmp", false},
      {"morwend-0123456789abcdef_0123456789ab.tmp", false},
      // An earlier version's form is never taken for ours.
      {".morwend-12-345-0123456789ab.part", false},
      {"morwend-drop-12-345-0123456789ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tempOwner(c.name).has_value(), c.ours) << c.name;
}

TEST(TempName, SweepRemovesOnlyTheDeadsOwn) {
  testing::TempDir d;
  testing::TempDir outside;
  testing::put(outside / "keep.txt", "not ours");
  // A live writer's items (made first: the dead run below sweeps the folder too).
  auto live = createTemp(d.path(), ".morwend-*.part");
  ASSERT_TRUE(live);
  auto liveDir = createTempDir(d.path(), "morwend-convert-*");
  ASSERT_TRUE(liveDir);
  // A dead run's files, folder (with contents and a link out) and a link named like ours.
  std::string made = inDeadChild([&] {
    auto f = createTemp(d.path(), ".morwend-*.part", 0666);
    auto dir = createTempDir(d.path(), ".morwend-edit-*");
    auto port = createTemp(d.path(), ".port-*");
    auto key = createTemp(d.path(), ".vault.key-*.tmp");
    if (!f || !dir || !port || !key) return std::string();
    testing::put(*dir + "/inner.bin", "copy");
    fs::create_directory_symlink(outside.path(), *dir + "/link");
    return (*f)->path() + "\n" + *dir + "\n" + writerId();
  });
  auto got = lines(made);
  ASSERT_EQ(got.size(), 3u) << made;
  auto deadOwner = tempOwner(base(got[0]));
  ASSERT_TRUE(deadOwner);
  EXPECT_FALSE(tempOwnerAlive(*deadOwner));
  fs::create_directory_symlink(outside.path(), d / ("morwend-spill-" + got[2] + "-00000000000a"));
  // Someone else's files, an older run's names, and a name of ours whose writer no lock
  // file tells of (a run with another temporary folder): none is known dead.
  testing::put(d / "archive.zip", "original");
  testing::put(d / "movie.part", "a download");
  testing::put(d / "morwend-0123456789ab.tmp", "untagged");
  testing::put(d / ".morwend-999999-1-0123456789ab.part", "an older version's");
  testing::put(d / ".morwend-fedcba9876543210-0123456789ab.part", "unknown writer");

  EXPECT_EQ(sweepDeadTemps(d.path()), 5);
  std::set<std::string> want = {base((*live)->path()),
                                base(*liveDir),
                                "archive.zip",
                                "movie.part",
                                "morwend-0123456789ab.tmp",
                                ".morwend-999999-1-0123456789ab.part",
                                ".morwend-fedcba9876543210-0123456789ab.part"};
  EXPECT_EQ(names(d.path()), want);
  EXPECT_EQ(testing::slurp(outside / "keep.txt"), "not ours") << "a link is removed, never followed";
  EXPECT_EQ(sweepDeadTemps(d.path()), 0);
}

// The first temporary item a process makes in a folder clears that folder's dead
// leftovers: a new write beside an archive cleans what a killed one left there.
TEST(TempName, WritingBesideAnArchiveSweepsItsFolder) {
  testing::TempDir d;
  std::string dead = inDeadChild([&] {
    auto f = createTemp(d.path(), ".morwend-*.part");
    return f ? (*f)->path() : std::string();
  });
  ASSERT_FALSE(dead.empty());
  ASSERT_TRUE(fs::exists(dead));
  auto f = createTemp(d.path(), ".morwend-*.part");
  ASSERT_TRUE(f);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists((*f)->path()));
}

// The sweep of the temporary folder (at start-up) also clears the folders a dead writer
// wrote in, and then its lock file; a live writer's lock file stays.
TEST(TempName, DeadWritersLockFileGoesWithItsItems) {
  testing::TempDir tmp, beside;
  TmpScope scope(tmp.path());
  auto live = createTemp(beside.path(), ".morwend-*.part");
  ASSERT_TRUE(live);
  std::string made = inDeadChild([&] {
    auto f = createTemp(beside.path(), ".morwend-*.part");
    auto t = createTempDir(tempDir(), "morwend-convert-*");
    if (!f || !t) return std::string();
    return (*f)->path() + "\n" + *t + "\n" + writerId();
  });
  auto got = lines(made);
  ASSERT_EQ(got.size(), 3u) << made;
  const std::string locks = tmp / ("morwend-writers-" + std::to_string(::geteuid()));
  ASSERT_TRUE(fs::exists(locks + "/" + got[2] + ".lock"));
  ASSERT_TRUE(fs::exists(got[0]));
  ASSERT_TRUE(fs::exists(got[1]));

  EXPECT_EQ(sweepDeadTemps(tempDir()), 1);
  EXPECT_FALSE(fs::exists(got[0])) << "the folder the dead writer listed is swept too";
  EXPECT_FALSE(fs::exists(got[1]));
  EXPECT_FALSE(fs::exists(locks + "/" + got[2] + ".lock"));
  EXPECT_TRUE(fs::exists((*live)->path()));
}

// The random part of item names comes in batches: many items in one folder, past several
// batches and from several threads, never share a name, and a forked child, which starts
// with its parent's unused batch in memory, does not draw the names its parent draws next.
TEST(TempName, BatchedNamesNeverRepeat) {
  testing::TempDir tmp;
  auto digits = [](const std::string& path) {
    std::string n = base(path);
    return n.substr(n.rfind('-') + 1, 12);
  };
  std::set<std::string> seen;
  std::vector<std::string> made;
  for (int i = 0; i < 1000; i++) {
    auto f = createTemp(tmp.path(), ".morwend-*.part");
    ASSERT_TRUE(f) << f.error().message();
    made.push_back((*f)->path());
    EXPECT_TRUE(seen.insert(digits(made.back())).second) << made.back();
  }
  std::vector<std::string> fromThreads[2];
  {
    std::vector<std::jthread> threads;
    for (auto& out : fromThreads)
      threads.emplace_back([&] {
        for (int i = 0; i < 300; i++)
          if (auto p = createTempAs(tmp.path(), ".morwend-*.tmp", [](const std::string& p) { return writeFile(p, {}); }))
            out.push_back(*p);
      });
  }
  for (const auto& out : fromThreads) {
    EXPECT_EQ(out.size(), 300u);
    for (const auto& p : out) EXPECT_TRUE(seen.insert(digits(p)).second) << p;
  }
  EXPECT_EQ(names(tmp.path()).size(), 1600u);
  // What the child draws next against what the parent draws next; the child's lock file
  // goes into a temporary folder of the test's.
  testing::TempDir locks;
  TmpScope scope(locks.path());
  std::string child = inDeadChild([&] {
    std::string out;
    for (int i = 0; i < 20; i++)
      if (auto p = createTempAs(tmp.path(), ".morwend-*.tmp", [](const std::string& p) { return writeFile(p, {}); }))
        out += digits(*p) + "\n";
    return out;
  });
  auto got = lines(child);
  ASSERT_GE(got.size(), 20u) << child;
  for (int i = 0; i < 20; i++) {
    auto p = createTemp(tmp.path(), ".morwend-*.part");
    ASSERT_TRUE(p);
    EXPECT_EQ(std::count(got.begin(), got.end(), digits((*p)->path())), 0) << (*p)->path();
  }
}

// A process that ends by a signal runs no atexit handler: its way out removes its lock
// file itself, but only when nothing it made is left, in the temporary folder or in a
// folder its lock file names. Whatever is left keeps the lock file, so that the next sweep
// knows it for a dead run's and removes it with the lock file; an item of another writer's
// doesn't count. A signal's own handler (endOnSignals) does the same.
TEST(TempName, EndBySignalDropsTheLockFileOnlyWhenNothingIsLeft) {
  enum Left { Nothing, InTemp, Beside, FolderGone };
  struct Case {
    const char* what;
    Left left;
    bool handler;  // ended by raising SIGTERM with endOnSignals' handler in place
  } cases[] = {
      {"its items removed", Nothing, false},
      {"its items removed, ended by the signal's handler", Nothing, true},
      {"an item left in the temporary folder", InTemp, false},
      {"an item left in the temporary folder, ended by the signal's handler", InTemp, true},
      {"an item left in another folder", Beside, false},
      {"the other folder gone with its item", FolderGone, false},
  };
  // This process's own lock file stays in the usual temporary folder, out of the way.
  (void)writerId();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp, work;
    TmpScope scope(tmp.path());
    const std::string beside = work / "beside";
    fs::create_directories(beside);
    // Another writer's item beside: not the dying process's, so it keeps nothing.
    auto other = createTemp(beside, ".morwend-*.part");
    ASSERT_TRUE(other);
    std::string made = inDeadChild([&] {
      auto t = createTempDir(tempDir(), "morwend-convert-*");
      auto b = createTemp(beside, ".morwend-*.part");
      if (!t || !b) return std::string();
      std::string out = *t + "\n" + (*b)->path() + "\n" + writerId();
      std::error_code ec;
      if (c.left != InTemp) fs::remove_all(*t, ec);
      if (c.left != Beside) fs::remove((*b)->path(), ec);
      // The lock file names the other folder; it is gone by the end.
      if (c.left == FolderGone) fs::rename(beside, work / "gone", ec);
      if (c.handler) {
        platform::setBeforeSignalEnd(endWriterBySignal);
        platform::endOnSignals({SIGTERM});
        ::raise(SIGTERM);
        return std::string("survived the signal");
      }
      endWriterBySignal();
      return out;
    });
    auto got = lines(made);
    if (c.handler) {
      // The child was ended by its signal before it could print: its id comes from its lock
      // file or from its items.
      EXPECT_TRUE(made.empty()) << made;
    } else {
      ASSERT_EQ(got.size(), 3u) << made;
    }
    const std::string locks = tmp / ("morwend-writers-" + std::to_string(::geteuid()));
    std::set<std::string> lockFiles = fs::exists(locks) ? names(locks) : std::set<std::string>{};
    std::set<std::string> tempItems = names(tmp.path());
    tempItems.erase(base(locks));
    if (c.left == Nothing || c.left == FolderGone) {
      EXPECT_EQ(lockFiles, std::set<std::string>{}) << "nothing left: the lock file goes";
      EXPECT_EQ(tempItems, std::set<std::string>{});
      EXPECT_FALSE(fs::exists(locks)) << "an empty lock folder goes too";
    } else {
      ASSERT_EQ(lockFiles.size(), 1u) << "an item is left: its lock file stays";
      if (!c.handler) {
        EXPECT_EQ(*lockFiles.begin(), got[2] + ".lock");
      }
      // The next start's sweep takes the item and then the lock file.
      (void)sweepDeadTemps(tempDir());
      EXPECT_EQ(names(tmp.path()), std::set<std::string>{base(locks)});
      EXPECT_EQ(names(locks), std::set<std::string>{});
    }
    std::set<std::string> besideNow = names(c.left == FolderGone ? work / "gone" : beside);
    EXPECT_EQ(besideNow, std::set<std::string>{base((*other)->path())}) << "another writer's item stays";
  }
}

// Anyone may make "morwend-writers-<uid>" in the shared temporary folder before the user
// does. Such a folder is not used: the lock file goes into a folder only the user can own
// (the runtime folder, else the cache folder), and a dead writer's leftovers are swept
// all the same. The folder in the way is left as it is.
TEST(TempName, LockFolderNotPlainlyOursGivesWayToOneOfOurOwn) {
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    std::string what;
    std::function<void(const std::string& locks, const std::string& spare)> make;
    bool runtime;  // a runtime folder is set; else the cache folder serves
  } cases[] = {
      {"another user's",
       [](const std::string& l, const std::string&) {
         ASSERT_EQ(::mkdir(l.c_str(), 0700), 0);
         ASSERT_EQ(::chown(l.c_str(), 65534, 65534), 0) << "the tests run as root";
       },
       true},
      {"open to all",
       [](const std::string& l, const std::string&) {
         ASSERT_EQ(::mkdir(l.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(l.c_str(), 0777), 0);
       },
       true},
      {"a link to a folder of the user's",
       [](const std::string& l, const std::string& spare) {
         fs::create_directory(spare);
         ::chmod(spare.c_str(), 0700);
         fs::create_directory_symlink(spare, l);
       },
       false},
      {"a file", [](const std::string& l, const std::string&) { testing::put(l, "not a folder"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp, home, beside;
    const std::string run = home / "run", locks = tmp / ("morwend-writers-" + uid);
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    EnvScope t("TMPDIR", tmp.path()), r("XDG_RUNTIME_DIR", c.runtime ? std::optional(run) : std::nullopt),
        x("XDG_CACHE_HOME", home / "cache");
    c.make(locks, home / "spare");
    if (HasFatalFailure()) return;
    struct stat before {};
    ASSERT_EQ(::lstat(locks.c_str(), &before), 0);

    std::string made = inDeadChild([&] {
      auto f = createTemp(beside.path(), ".morwend-*.part");
      auto d = createTempDir(tempDir(), "morwend-convert-*");
      if (!f || !d) return std::string();
      return (*f)->path() + "\n" + *d + "\n" + writerId();
    });
    auto got = lines(made);
    ASSERT_EQ(got.size(), 3u) << made;
    const std::string lock =
        (c.runtime ? run + "/morwend-writers" : home / "cache/morwend/writers") + "/" + got[2] + ".lock";
    EXPECT_TRUE(fs::exists(lock)) << "the lock file is kept in a folder only the user can own";

    EXPECT_EQ(sweepDeadTemps(tempDir()), 1);
    EXPECT_FALSE(fs::exists(got[0])) << "the folder the dead writer listed is swept";
    EXPECT_FALSE(fs::exists(got[1]));
    EXPECT_FALSE(fs::exists(lock));
    struct stat after {};
    ASSERT_EQ(::lstat(locks.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

// When no folder serves for lock files, the first sweep that can tell the user says so,
// once; temporary items are still made.
TEST(TempName, NoFolderForLockFilesIsSaidOnce) {
  testing::TempDir tmp, home, beside;
  const std::string locks = tmp / ("morwend-writers-" + std::to_string(::geteuid()));
  testing::put(locks, "not a folder");
  testing::put(home / "file", "not a folder either");
  EnvScope t("TMPDIR", tmp.path()), r("XDG_RUNTIME_DIR", std::nullopt), x("XDG_CACHE_HOME", home / "file/cache");
  std::string said = inDeadChild([&] {
    std::string out;
    SweepReport report([&](const std::string& path, const std::string& what) { out += path + ": " + what + "\n"; });
    (void)sweepDeadTemps(tempDir());
    (void)sweepDeadTemps(tempDir());
    auto f = createTemp(beside.path(), ".morwend-*.part");
    return out + (f ? "made" : "failed");
  });
  auto got = lines(said);
  ASSERT_EQ(got.size(), 2u) << said;
  EXPECT_TRUE(got[0].starts_with(locks + ": ")) << got[0];
  EXPECT_NE(got[0].find("lock files"), std::string::npos) << got[0];
  EXPECT_EQ(got[1], "made");
}

// A FIFO named like a lock file, of a writer whose folder lies in the temporary folder,
// holds up neither the start-up sweep nor the next item; nothing of that writer is taken
// for a dead run's.
TEST(TempName, FifoNamedLikeALockFileHoldsNothingUp) {
  testing::TempDir tmp, beside;
  EnvScope t("TMPDIR", tmp.path());
  const std::string locks = tmp / ("morwend-writers-" + std::to_string(::geteuid()));
  const std::string id = "0123456789abcdef";
  ASSERT_EQ(::mkdir(locks.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((locks + "/" + id + ".lock").c_str(), 0600), 0);
  const std::string item = tmp / ("morwend-convert-" + id + "-0123456789ab");
  fs::create_directory(item);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Should an open wait on the FIFO, the alarm ends the child and the test fails.
    ::alarm(60);
    int removed = sweepDeadTemps(tempDir());
    auto f = createTemp(beside.path(), ".morwend-*.part");
    ::_exit(removed == 0 && f ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "held up until the alarm" : "failed");
  EXPECT_TRUE(fs::exists(item));
}

// What a run that died while a stopped extraction put originals back leaves: the links that
// keep the originals not yet back and the record naming them. No sweep removes one of those
// links; a sweep that can tell the user puts each original back where its name is free and
// keeps it beside what stands there otherwise. A link the record can't place stays, told;
// the links of a dead run that never stopped are removed as ever.
TEST(TempName, StoppedExtractionsOriginalsAreKeptBesideOrPutBack) {
  // The dead runs' lock files in a folder of the test's own: no other program's sweep
  // comes first.
  testing::TempDir tmp;
  TmpScope scope(tmp.path());
  testing::TempDir d;
  testing::put(d / "taken.txt", "the archive's copy");
  testing::put(d / "done.txt", "its original, put back before the kill");
  std::string made = inDeadChild([&] {
    auto keep = [&](const std::string& bytes) {
      auto f = createTemp(d.path(), ".morwend-*.tmp");
      if (!f) std::abort();
      testing::put((*f)->path(), bytes);
      return base((*f)->path());
    };
    std::string free = keep("the original of free.txt"), taken = keep("the original of taken.txt"),
                badName = keep("an original under a name that is not one"), unlisted = keep("an unlisted original");
    auto aside = createTempDir(d.path(), ".morwend-aside-*");
    if (!aside) std::abort();
    std::vector<KeptOriginal> kept = {{free, "free.txt"},
                                      {taken, "taken.txt"},
                                      {".morwend-" + writerId() + "-000000000000.tmp", "done.txt"},  // back already
                                      {badName, "../elsewhere.txt"}};
    if (markStopped(*aside, kept)) std::abort();
    return base(*aside) + "\n" + badName + "\n" + unlisted;
  });
  auto got = lines(made);
  ASSERT_EQ(got.size(), 3u) << made;
  const std::string aside = got[0], badName = got[1], unlisted = got[2];
  // A run that died in an ordinary overwrite: its kept link goes, as before.
  std::string plain = inDeadChild([&] {
    auto f = createTemp(d.path(), ".morwend-*.tmp");
    return f ? base((*f)->path()) : std::string();
  });
  ASSERT_FALSE(plain.empty());
  const auto before = names(d.path());

  // A sweep that can't tell anyone leaves the stopped run's links alone.
  EXPECT_EQ(sweepDeadTemps(d.path()), 1);
  auto want = before;
  want.erase(plain);
  EXPECT_EQ(names(d.path()), want);

  std::vector<std::string> told;
  {
    SweepReport report([&](const std::string& path, const std::string& what) { told.push_back(base(path) + ": " + what); });
    EXPECT_EQ(sweepDeadTemps(d.path()), 0);
  }
  EXPECT_EQ(testing::slurp(d / "free.txt"), "the original of free.txt");
  EXPECT_EQ(testing::slurp(d / "taken.txt"), "the archive's copy");
  EXPECT_EQ(testing::slurp(d / "taken (original).txt"), "the original of taken.txt");
  EXPECT_EQ(testing::slurp(d / "done.txt"), "its original, put back before the kill");
  EXPECT_EQ(testing::slurp(d / badName), "an original under a name that is not one");
  EXPECT_EQ(testing::slurp(d / unlisted), "an unlisted original");
  EXPECT_FALSE(fs::exists(d.path() + "/../elsewhere.txt"));
  std::set<std::string> wantNames = {"free.txt", "taken.txt", "taken (original).txt", "done.txt", badName, unlisted, aside};
  EXPECT_EQ(names(d.path()), wantNames) << "the record stays while links it can't place do";
  const std::string stop = "an extraction stopped as a possible decompression bomb was interrupted while putting "
                           "back the files it had replaced; ";
  const std::set<std::string> wantTold = {
      "free.txt: " + stop + "the original of this file is back in its place",
      "taken (original).txt: " + stop + "the original of " + d.path() + "/taken.txt is kept under this name",
      badName + ": " + stop + "an original whose name is not known is kept here",
      unlisted + ": " + stop + "an original whose name is not known is kept here",
  };
  EXPECT_EQ(std::set<std::string>(told.begin(), told.end()), wantTold);
  EXPECT_EQ(told.size(), wantTold.size());
  for (const auto& t : told) EXPECT_EQ(t.find("unfinished"), std::string::npos) << t;

  // Once the user has moved those two away, the record goes with the next sweep.
  fs::rename(d / badName, d / "found 1.txt");
  fs::rename(d / unlisted, d / "found 2.txt");
  told.clear();
  {
    SweepReport report([&](const std::string& path, const std::string& what) { told.push_back(base(path) + ": " + what); });
    (void)sweepDeadTemps(d.path());
  }
  EXPECT_EQ(told, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(d / aside));
}

// A running copy of the program started by `unshare --pid --fork`, talked to through
// its standard input and output.
class Writer {
 public:
  Writer(const std::string& tmp) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("TMPDIR", tmp.c_str(), 1);
      // The writer runs under a shell, not as the namespace's first process, which
      // signals from inside its namespace (its own SIGKILL too) cannot end.
      ::execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", "sh", "-c", "\"$0\"; exit $?",
               MORWEND_TEMPWRITER_BIN, nullptr);
      std::perror("unshare");
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~Writer() {
    close();
    if (from_) std::fclose(from_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Sends one command and gives the answer line ("" when the process has gone).
  std::string ask(const std::string& cmd) {
    std::string line = cmd + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, from_)) return {};
    std::string got = buf;
    if (!got.empty() && got.back() == '\n') got.pop_back();
    return got;
  }
  // Kills the writer where it stands; gives its status as its starter saw it.
  int die() {
    std::string line = "die\n";
    (void)!::write(to_, line.data(), line.size());
    return wait();
  }
  int close() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    return wait();
  }

 private:
  int wait() {
    if (pid_ <= 0) return status_;
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  int status_ = -1;
};

// Two copies of the program, each in a process-id namespace of its own (so each may see
// itself as the same process id), write in the same folders: neither takes the other's
// items for a dead run's, and the one left sweeps only the dead one's.
TEST(TempName, WritersInOtherPidNamespacesAreSeenAlive) {
  testing::TempDir tmp, work;
  for (const char* user : {"morwend-1-2-1a2b3c4d5e6f-linux.tar.gz", "morwend-backup-20261216-0830-3f9a1c2b7d4e.morwend",
                           "morwend-2026-12-deadbeefcafe.log"})
    testing::put(work / user, user);
  const std::set<std::string> users = names(work.path());

  Writer a(tmp.path()), b(tmp.path());
  std::string pidA = a.ask("pid"), pidB = b.ask("pid");
  ASSERT_FALSE(pidA.empty()) << "unshare (util-linux) must be installed and allowed to make a pid namespace";
  ASSERT_FALSE(pidB.empty());
  EXPECT_EQ(pidA, pidB) << "each the first child of its namespace's first process";
  std::string partA = a.ask("file " + work.path() + " .morwend-*.part");
  std::string convA = a.ask("folder " + tmp.path() + " morwend-convert-*");
  ASSERT_TRUE(fs::exists(partA)) << partA;
  ASSERT_TRUE(fs::exists(convA)) << convA;

  // b starts as the program does (a sweep of the temporary folder) and writes in the same
  // folder (which sweeps it first).
  EXPECT_EQ(b.ask("sweep " + tmp.path()), "0");
  std::string partB = b.ask("file " + work.path() + " .morwend-*.part");
  std::string convB = b.ask("folder " + tmp.path() + " morwend-convert-*");
  ASSERT_TRUE(fs::exists(partB)) << partB;
  EXPECT_EQ(b.ask("sweep " + work.path()), "0");
  EXPECT_TRUE(fs::exists(partA)) << "a live writer's item beside the archive";
  EXPECT_TRUE(fs::exists(convA)) << "a live writer's conversion folder";
  EXPECT_EQ(a.ask("sweep " + work.path()), "0");
  EXPECT_EQ(a.ask("sweep " + tmp.path()), "0");
  EXPECT_TRUE(fs::exists(partB));
  EXPECT_TRUE(fs::exists(convB));

  // Once a is killed, its items are a dead run's.
  int st = a.die();
  EXPECT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) != 0)) << st;
  ASSERT_TRUE(fs::exists(partA));
  EXPECT_EQ(b.ask("sweep " + tmp.path()), "1");
  EXPECT_FALSE(fs::exists(convA));
  EXPECT_FALSE(fs::exists(partA)) << "the dead writer listed the folder in its lock file";
  EXPECT_TRUE(fs::exists(partB));
  EXPECT_TRUE(fs::exists(convB));
  EXPECT_EQ(b.close(), 0);
  EXPECT_FALSE(fs::exists(partB)) << "b removes its own on the way out";
  for (const auto& n : users) EXPECT_TRUE(fs::exists(work / n)) << n;
  EXPECT_EQ(names(work.path()), users);
}

}  // namespace
}  // namespace morwend::core
