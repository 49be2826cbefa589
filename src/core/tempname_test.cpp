#include "core/tempname.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <set>

#include "core/testutil.h"

namespace morwend::core {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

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
    ::_exit(0);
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

TEST(TempName, NamesCarryTheirWriter) {
  testing::TempDir d;
  auto f = createTemp(d.path(), ".morwend-*.part");
  ASSERT_TRUE(f) << f.error().message();
  std::string name = fs::path((*f)->path()).filename().string();
  EXPECT_TRUE(name.starts_with(".morwend-" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_TRUE(name.ends_with(".part")) << name;
  auto o = tempOwner(name);
  ASSERT_TRUE(o) << name;
  EXPECT_EQ(o->pid, ::getpid());
  EXPECT_TRUE(tempOwnerAlive(*o));

  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {"morwend-12-345-0123456789ab.tmp", true},
      {"morwend-drop-12-345-0123456789ab", true},
      {".morwend-edit-12-345-0123456789ab", true},
      {".morwend-x-12-345-0123456789ab", true},
      {"morwend-0123456789ab.tmp", false},            // the form of older runs: no writer in it
      {"morwend-12-345-0123456789AB.tmp", false},     // not our hex
      {"morwend-12-345-0123456789a.tmp", false},      // too short
      {"report-12-345-0123456789ab.tmp", false},      // not our prefix
      {"xmorwend-12-345-0123456789ab.tmp", false},
      {"morwend-0-345-0123456789ab.tmp", false},      // no process 0
      {"morwend-a-345-0123456789ab.tmp", false},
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
  // A dead run's file, folder (with contents) and a link named like ours.
  std::string made = inDeadChild([&] {
    auto f = createTemp(d.path(), ".morwend-*.part", 0666);
    auto dir = createTempDir(d.path(), ".morwend-edit-*");
    if (!f || !dir) ::_exit(1);
    testing::put(*dir + "/inner.bin", "copy");
    fs::create_directory_symlink(outside.path(), *dir + "/link");
    return (*f)->path() + "\n" + *dir;
  });
  ASSERT_NE(made.find('\n'), std::string::npos) << made;
  std::string deadFile = made.substr(0, made.find('\n'));
  auto deadOwner = tempOwner(fs::path(deadFile).filename().string());
  ASSERT_TRUE(deadOwner);
  EXPECT_FALSE(tempOwnerAlive(*deadOwner));
  std::string deadLink = d / ("morwend-" + std::to_string(deadOwner->pid) + "-" +
                              std::to_string(deadOwner->start) + "-00000000000a");
  fs::create_directory_symlink(outside.path(), deadLink);
  // Someone else's files, and an older run's untagged name.
  testing::put(d / "archive.zip", "original");
  testing::put(d / "movie.part", "a download");
  testing::put(d / "morwend-0123456789ab.tmp", "untagged");
  // The same process id, started at another time: a later process that reused it.
  std::string reused = d / (".morwend-" + std::to_string(::getpid()) + "-1-0123456789ab.part");
  testing::put(reused, "dead");

  EXPECT_EQ(sweepDeadTemps(d.path()), 4);
  std::set<std::string> want = {fs::path((*live)->path()).filename().string(),
                                fs::path(*liveDir).filename().string(), "archive.zip", "movie.part",
                                "morwend-0123456789ab.tmp"};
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

}  // namespace
}  // namespace morwend::core
