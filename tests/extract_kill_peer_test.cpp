// Extractions ended by SIGKILL while they write, against `morwend-gui --serve` run as a
// real process, on tar and bzip2-compressed tar archives that the tools make, into folders
// that hold older versions of some members and other files of the user's. At every kill
// point a member's name holds its original or the whole new copy, never a cut one, and
// nothing else of the user's changes. The next start and the next extraction into the
// folder clear what the killed run left, whatever the user did at the members' names in
// between, when the folder was away at that start, on a file system without birth times
// and across a mount point inside the destination.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/testutil.h"
#include "formats/peertool.h"
#include "tests/served_home.h"

namespace morwend::gui {
namespace {

using formats::testing::RunResult;
using formats::testing::runTool;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  core::testing::put(path, data);
}

// A file's bytes in one read (the members are large and the tests unoptimised).
std::string slurp(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::error_code ec;
  out.resize(fs::file_size(path, ec));
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  return out;
}

// Big enough that a kill lands inside a member, incompressible so that bzip2 keeps them so.
// A tar member is copied at the page cache's speed, so its members are large; bzip2 decodes
// far slower, so its members are smaller and still take longer each.
constexpr size_t kTarSize = 8 << 20, kBzip2Size = 3 << 19;

struct Member {
  std::string name;
  bool older;  // an older version of it stands at its name before the extraction
};
// In archive order: with and without an older version, at the top and in a sub-folder.
const std::vector<Member> kMembers = {
    {"a.bin", true}, {"d.bin", false}, {"sub/b.bin", true}, {"sub/e.bin", false}, {"c.bin", true}};

// Pseudo-random bytes (xorshift, a word at a time).
std::string noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return out;
}

// One archive the tools made, and its members' bytes.
struct Made {
  std::string path;
  std::map<std::string, std::string> fresh;
};

// The archives and the older versions, made once for the test program.
struct Corpus {
  core::testing::TempDir dir;
  Made tar, bz2;
  std::map<std::string, std::string> old;
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void makeArchive(Made& out, const std::string& folder, size_t size, uint64_t seed,
                 const std::vector<std::string>& tool) {
  std::vector<std::string> argv = tool;
  for (size_t i = 0; i < kMembers.size(); i++) {
    const std::string& n = kMembers[i].name;
    out.fresh[n] = noise(size, seed + i);
    put(folder + "/" + n, out.fresh[n]);
    argv.push_back(n);
  }
  auto r = runTool(argv, folder);
  ASSERT_TRUE(r.ok()) << r.err;
  fs::remove_all(folder);
}

void makeCorpus() {
  Corpus& k = corpus();
  if (!k.tar.path.empty()) return;
  MORWEND_NEED_TOOL(tar, "tar");
  MORWEND_NEED_TOOL(bzip2, "bzip2");
  for (size_t i = 0; i < kMembers.size(); i++)
    k.old[kMembers[i].name] = "the older " + kMembers[i].name + "\n" + std::string(700 * (i + 1), 'o');
  const std::string plain = k.dir / "plain/new.tar", packed = k.dir / "packed/new.tar.bz2";
  fs::create_directories(k.dir / "plain");
  fs::create_directories(k.dir / "packed");
  ASSERT_NO_FATAL_FAILURE(makeArchive(k.tar, k.dir / "src-plain", kTarSize, 80, {tar, "-cf", plain}));
  ASSERT_NO_FATAL_FAILURE(makeArchive(k.bz2, k.dir / "src-packed", kBzip2Size, 90,
                                      {tar, "--use-compress-program=" + bzip2, "-cf", packed}));
  k.tar.path = plain;
  k.bz2.path = packed;
}

enum class Mode { Overwrite, Skip, SmartOverwrite, SmartNew };

const char* modeName(Mode m) {
  switch (m) {
    case Mode::Overwrite: return "overwrite";
    case Mode::Skip: return "skip";
    case Mode::SmartOverwrite: return "smart, overwrite";
    case Mode::SmartNew: return "smart, into a new folder";
  }
  return "?";
}

bool smartMode(Mode m) { return m == Mode::SmartOverwrite || m == Mode::SmartNew; }

// What the user does at every member's name after the kill, before the program runs again.
enum class Action { None, CopyBackup, Append, TruncateAndWrite };

const char* actionName(Action a) {
  switch (a) {
    case Action::None: return "nothing";
    case Action::CopyBackup: return "cp of a backup over it";
    case Action::Append: return "an appended line";
    case Action::TruncateAndWrite: return "truncated and written";
  }
  return "?";
}

// One destination and what it must hold.
struct Layout {
  const Made* archive = nullptr;
  std::string dest;
  bool smart = false;
  // The user's files, by path below dest, and the bytes each must keep.
  std::map<std::string, std::string> user;
  // Where the older versions stand below dest: the destination itself, or for a smart
  // extraction the folder named after the archive.
  std::string root() const { return smart ? "new/" : ""; }
};

// Empties a folder, keeping it and any file system mounted below it.
void clearFolder(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_directory() && !e.is_symlink()) {
      clearFolder(e.path());
      fs::remove(e.path(), ec);  // a mount point stays
    } else {
      fs::remove(e.path(), ec);
    }
  }
}

// The destination as it is before the extraction: the older versions at their names and
// files of the user's beside them.
void seedLayout(Layout& l) {
  fs::create_directories(l.dest);
  clearFolder(l.dest);
  for (const auto& m : kMembers)
    if (m.older) put(l.dest + "/" + l.root() + m.name, corpus().old[m.name]);
  l.user = {{"notes.txt", "the user's notes\n"}, {l.root() + "sub/keep.txt", "kept by the user\n"}};
  for (const auto& [rel, bytes] : l.user) put(l.dest + "/" + rel, bytes);
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// Checks the destination tree: each user's file holds its bytes, each original is there,
// and every other file is a member's original or its whole new copy. Gives the
// temporary items of the program's own (".morwend-*") found in it.
std::vector<std::string> checkTree(const Layout& l) {
  std::vector<std::string> temps;
  std::set<std::string> seen;
  std::error_code ec;
  fs::recursive_directory_iterator it(l.dest, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string rel = it->path().lexically_relative(l.dest).string();
    if (name.starts_with(".morwend-")) {
      temps.push_back(rel);
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      ADD_FAILURE() << rel << ": a link nobody made";
      continue;
    }
    if (it->is_directory()) continue;
    seen.insert(rel);
    const std::string got = slurp(it->path());
    if (auto u = l.user.find(rel); u != l.user.end()) {
      EXPECT_TRUE(got == u->second) << rel << ": the user's file changed (" << got.size() << " bytes, "
                                    << u->second.size() << " before)";
      continue;
    }
    const Member* m = nullptr;
    bool atRoot = false;
    for (const auto& c : kMembers) {
      if (rel == l.root() + c.name) {
        m = &c;
        atRoot = true;
      } else if (l.smart && rel.starts_with("new (") && rel.ends_with(")/" + c.name)) {
        m = &c;
      }
    }
    if (!m) {
      ADD_FAILURE() << rel << ": a file that is no member, no original and not the user's";
      continue;
    }
    const bool whole = got == l.archive->fresh.at(m->name);
    const bool original = atRoot && m->older && got == corpus().old.at(m->name);
    EXPECT_TRUE(whole || original) << rel << ": " << got.size()
                                   << " bytes, neither the original nor the whole new copy";
  }
  EXPECT_FALSE(ec) << "walking " << l.dest << ": " << ec.message();
  for (const auto& [rel, bytes] : l.user) EXPECT_TRUE(seen.contains(rel)) << rel << ": the user's file is gone";
  for (const auto& m : kMembers)
    if (m.older) {
      EXPECT_TRUE(seen.contains(l.root() + m.name)) << l.root() + m.name << ": the original is lost";
    }
  return temps;
}

// A kill point: which extraction, from which archive, in which member it is killed (the
// seed gives the delay after the member has begun), what the user then does at the
// members' names, and the policies of the extractions that follow the restart, in order.
struct KillPoint {
  Mode mode;
  bool bz2;
  std::string inside;
  uint32_t seed;
  Action action = Action::None;
  std::vector<std::string> reruns = {"skip", "", "overwrite"};
};

std::string describe(const KillPoint& k) {
  return fmt::format("{} from {}, killed in {} (seed {}), then {}", modeName(k.mode), k.bz2 ? "tar.bz2" : "tar",
                     k.inside, k.seed, actionName(k.action));
}

class KilledExtraction : public ::testing::Test, protected testing::ServedHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeCorpus());
    put(work / "mine.txt", "a file of the user's beside the destination\n");
    start();
  }
  void TearDown() override { stop(); }

  ordered_json request(const Layout& l, const std::string& policy) const {
    ordered_json body = {{"archive", l.archive->path}, {"dest", l.dest}};
    if (!policy.empty()) body["policy"] = policy;
    if (l.smart) body["smart"] = true;
    return body;
  }

  static std::string policyOf(Mode m) {
    return m == Mode::Overwrite || m == Mode::SmartOverwrite ? "overwrite" : m == Mode::Skip ? "skip" : "";
  }

  Layout layoutFor(const KillPoint& k, const std::string& dest) const {
    Layout l;
    l.archive = k.bz2 ? &corpus().bz2 : &corpus().tar;
    l.dest = dest;
    l.smart = smartMode(k.mode);
    return l;
  }

  // Waits until the job has begun the member, or one after it, or has ended.
  void reached(const std::string& id, const std::string& member) {
    std::set<std::string> atOrPast;
    for (size_t i = kMembers.size(); i-- > 0;) {
      atOrPast.insert(kMembers[i].name);
      if (kMembers[i].name == member) break;
    }
    for (int i = 0; i < 30000; i++) {
      auto st = c.get("/api/job?id=" + id).json;
      if (st.value("state", "") != "running" || atOrPast.contains(st.value("current", ""))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Starts the extraction and kills the program inside the member; gives whether the kill
  // left a temporary item in the destination, that is, landed while a member was written.
  bool extractAndKill(const KillPoint& k, const Layout& l) {
    auto r = c.post("/api/extract", request(l, policyOf(k.mode)));
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return false;
    reached(r.json.value("job", ""), k.inside);
    // A decoding member takes far longer than a copied one: the delay stays within it.
    std::mt19937 rng(k.seed);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (k.bz2 ? 40 : 12)));
    killNow();
    auto temps = checkTree(l);
    EXPECT_EQ(slurp(work / "mine.txt"), "a file of the user's beside the destination\n");
    return !temps.empty();
  }

  // The user's own writes at every member's name, each through the tool, recorded as the
  // bytes that must stay.
  void act(Layout& l, Action a) {
    if (a == Action::None) return;
    for (const auto& m : kMembers) {
      const std::string rel = l.root() + m.name, path = l.dest + "/" + rel;
      RunResult r;
      switch (a) {
        case Action::CopyBackup: {
          const std::string backup = work / ("backup/" + m.name);
          put(backup, "the user's backup of " + m.name + "\n");
          r = runTool({"cp", backup, path});
          break;
        }
        case Action::Append:
          r = runTool({"sh", "-c", "printf 'a line the user added\\n' >> \"$1\"", "sh", path});
          break;
        case Action::TruncateAndWrite:
          r = runTool(
              {"sh", "-c", "truncate -s 0 \"$1\" && printf 'the user wrote this again\\n' >> \"$1\"", "sh", path});
          break;
        case Action::None: break;
      }
      ASSERT_TRUE(r.ok()) << rel << ": " << r.err;
      l.user[rel] = slurp(path);
    }
  }

  // The same extraction with a policy ("" for the default, which stops at a name that is
  // taken), and what it must leave.
  void rerun(const Layout& l, const std::string& policy) {
    SCOPED_TRACE("re-run with " + (policy.empty() ? std::string("the default policy") : policy));
    auto r = c.post("/api/extract", request(l, policy));
    ASSERT_EQ(r.status, 200) << r.body;
    auto st = c.waitJob(r.json.value("job", ""));
    // An original is always at its name, so the default stops there; a smart extraction
    // makes a new folder instead.
    if (policy.empty() && !l.smart) {
      EXPECT_EQ(st["state"], "error") << st.dump();
      EXPECT_NE(st.value("error", "").find("already exists"), std::string::npos) << st.dump();
    } else {
      EXPECT_EQ(st["state"], "done") << st.dump();
    }
    auto temps = checkTree(l);
    EXPECT_TRUE(temps.empty()) << "left in the destination: " << joined(temps);
    for (const auto& m : kMembers) {
      const std::string rel = l.root() + m.name;
      if (l.user.contains(rel)) continue;
      if (policy == "overwrite") {
        EXPECT_TRUE(slurp(l.dest + "/" + rel) == l.archive->fresh.at(m.name)) << rel << " is not the whole new copy";
      } else if (policy == "skip" && !l.smart) {
        EXPECT_TRUE(fs::exists(l.dest + "/" + rel)) << rel << " is missing after the skip";
      }
    }
    EXPECT_EQ(slurp(work / "mine.txt"), "a file of the user's beside the destination\n");
  }

  // Runs a kill point in dest: the extraction killed, the tree checked, the user's writes,
  // the restart (whose start-up sweep runs) and the extractions that follow, each checked.
  // Gives whether the kill landed while a member was written.
  bool runKillPoint(const KillPoint& k, const std::string& dest) {
    SCOPED_TRACE(describe(k));
    Layout l = layoutFor(k, dest);
    seedLayout(l);
    const bool landed = extractAndKill(k, l);
    act(l, k.action);
    start();
    if (pid <= 0 || c.addr.empty()) return landed;
    for (const auto& policy : k.reruns) rerun(l, policy);
    return landed;
  }

  // Runs each kill point in dest, emptied in between.
  int runKillPoints(const std::vector<KillPoint>& points, const std::string& dest) {
    int landed = 0;
    for (size_t i = 0; i < points.size() && !HasFatalFailure(); i++) landed += runKillPoint(points[i], dest) ? 1 : 0;
    clearFolder(dest);
    return landed;
  }

  core::testing::TempDir work;
};

// The kill points of the extractions from each archive, and the extractions with each
// policy that follow the restart (the first sees what the start-up sweep left; those after
// it what the first made). The tar's first member is left out: a job is often past it
// before its status is first read.
std::vector<KillPoint> killPoints(bool bz2) {
  if (!bz2)
    return {
        {Mode::Overwrite, false, "d.bin", 11, Action::None, {"skip", "", "overwrite"}},
        {Mode::Overwrite, false, "sub/b.bin", 12, Action::None, {"", "skip"}},
        {Mode::Overwrite, false, "c.bin", 13, Action::None, {"overwrite"}},
        {Mode::Skip, false, "sub/e.bin", 14, Action::None, {"skip", ""}},
        {Mode::SmartOverwrite, false, "sub/b.bin", 15, Action::None, {"overwrite"}},
        {Mode::SmartOverwrite, false, "d.bin", 16, Action::None, {""}},
        {Mode::SmartNew, false, "sub/e.bin", 17, Action::None, {"skip"}},
    };
  return {
      {Mode::Overwrite, true, "a.bin", 21, Action::None, {"skip", "", "overwrite"}},
      {Mode::Overwrite, true, "sub/e.bin", 22, Action::None, {""}},
      {Mode::Overwrite, true, "sub/b.bin", 23, Action::None, {"overwrite"}},
      {Mode::Skip, true, "d.bin", 24, Action::None, {"skip"}},
      {Mode::SmartOverwrite, true, "c.bin", 25, Action::None, {"skip"}},
      {Mode::SmartNew, true, "a.bin", 26, Action::None, {"overwrite"}},
  };
}

TEST_F(KilledExtraction, EveryNameHoldsTheOriginalOrTheWholeCopyFromTar) {
  int landed = runKillPoints(killPoints(false), work / "dest");
  EXPECT_GT(landed, 0) << "no kill landed while a member was written, so nothing was tested";
}

TEST_F(KilledExtraction, EveryNameHoldsTheOriginalOrTheWholeCopyFromBzip2Tar) {
  int landed = runKillPoints(killPoints(true), work / "dest");
  EXPECT_GT(landed, 0) << "no kill landed while a member was written, so nothing was tested";
}

// What the user writes at a member's name after a kill is theirs: no sweep and no skipping
// extraction takes, moves or covers it, whether an original stood there, a copy was being
// written in its place, or no file was there.
TEST_F(KilledExtraction, TheUsersWritesAfterAKillStay) {
  std::vector<KillPoint> points;
  uint32_t seed = 30;
  // Killed inside a member with an older version and inside one without.
  for (Action a : {Action::CopyBackup, Action::Append, Action::TruncateAndWrite}) {
    points.push_back({Mode::Overwrite, false, "sub/b.bin", seed++, a, {"skip", ""}});
    points.push_back({Mode::Overwrite, true, "d.bin", seed++, a, {"skip", ""}});
  }
  int landed = runKillPoints(points, work / "dest");
  EXPECT_GT(landed, 0) << "no kill landed while a member was written, so nothing was tested";
}

// A destination that isn't there when the program starts again (a disk unplugged, a
// folder renamed) keeps what the killed run left until it is back: a later start, or the
// next extraction into it, clears it then, and no cut file is ever kept for a member.
TEST_F(KilledExtraction, AFolderAwayAtTheStartIsClearedOnceBack) {
  struct Case {
    const char* what;
    bool restartOnceBack;  // else the next extraction into it is the first to see it again
    KillPoint kill;
  } cases[] = {
      {"a later start", true, {Mode::Overwrite, true, "sub/b.bin", 41}},
      // The last member, in the destination's own folder, which the extraction begins with.
      {"the next extraction into it", false, {Mode::Overwrite, false, "c.bin", 42}},
      {"a later start, after a smart extraction", true, {Mode::SmartOverwrite, false, "c.bin", 43}},
  };
  int landed = 0;
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& k = cases[i];
    SCOPED_TRACE(std::string(k.what) + ": " + describe(k.kill));
    Layout l = layoutFor(k.kill, work / ("dest-" + std::to_string(i)));
    seedLayout(l);
    landed += extractAndKill(k.kill, l) ? 1 : 0;
    const std::string away = l.dest + " away";
    fs::rename(l.dest, away);
    start();
    ASSERT_GT(pid, 0);
    // Meanwhile an extraction elsewhere.
    Layout other = l;
    other.archive = &corpus().tar;
    other.dest = work / ("elsewhere-" + std::to_string(i));
    seedLayout(other);
    auto st = c.waitJob(c.post("/api/extract", request(other, "overwrite")).json.value("job", ""));
    EXPECT_EQ(st["state"], "done") << st.dump();
    EXPECT_TRUE(checkTree(other).empty());
    fs::remove_all(other.dest);
    fs::rename(away, l.dest);
    if (k.restartOnceBack) {
      stop();
      start();
      ASSERT_GT(pid, 0);
      auto temps = checkTree(l);
      EXPECT_TRUE(temps.empty()) << "left after the start: " << joined(temps);
    }
    rerun(l, "skip");
    rerun(l, "");
    fs::remove_all(l.dest);
  }
  EXPECT_GT(landed, 0) << "no kill landed while a member was written, so nothing was tested";
}

// A file system mounted for one test, unmounted (lazily, should anything still hold it)
// at its end.
class Mount {
 public:
  Mount(const std::vector<std::string>& argv, std::string at) : at_(std::move(at)) {
    fs::create_directories(at_);
    auto r = runTool(argv);
    ok_ = r.ok();
    err_ = r.err + r.out;
  }
  ~Mount() {
    if (ok_) (void)runTool({"umount", "-l", at_});
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool ok() const { return ok_; }
  const std::string& err() const { return err_; }

 private:
  std::string at_;
  bool ok_ = false;
  std::string err_;
};

// Why this machine can't mount a file system (root with CAP_SYS_ADMIN is needed), or
// empty when it can.
std::string cannotMount(const std::string& mount, const std::string& scratch) {
  Mount trial({mount, "-t", "tmpfs", "-o", "size=1m", "tmpfs", scratch}, scratch);
  if (trial.ok()) return {};
  return "mounting a file system needs root with CAP_SYS_ADMIN, which this run lacks: " + trial.err();
}

// ext2 with 128-byte inodes keeps no birth times.
TEST_F(KilledExtraction, OnAFileSystemWithoutBirthTimes) {
  MORWEND_NEED_TOOL(mount, "mount");
  if (auto why = cannotMount(mount, work / "trial"); !why.empty()) GTEST_SKIP() << why;
  // The system folders hold it, which a PATH may leave out.
  std::string mkfs = formats::testing::findTool({"mkfs.ext2"});
  for (const char* at : {"/usr/sbin/mkfs.ext2", "/sbin/mkfs.ext2"})
    if (mkfs.empty() && ::access(at, X_OK) == 0) mkfs = at;
  ASSERT_FALSE(mkfs.empty()) << "peer tool not on PATH: mkfs.ext2 (run scripts/setup)";
  const std::string image = work / "dest.img";
  auto r = runTool({"truncate", "-s", "512M", image});
  ASSERT_TRUE(r.ok()) << r.err;
  r = runTool({mkfs, "-q", "-F", "-I", "128", image});
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string dest = work / "ext2";
  Mount mounted({mount, "-o", "loop", image, dest}, dest);
  if (!mounted.ok()) GTEST_SKIP() << "no loop device can be set up here: " << mounted.err();
  put(dest + "/probe", "x");
  EXPECT_EQ(runTool({"stat", "-c", "%W", dest + "/probe"}).out, "0\n") << "the file system keeps birth times";
  fs::remove(dest + "/probe");

  const std::vector<KillPoint> points = {
      {Mode::Overwrite, true, "a.bin", 51, Action::None, {"skip"}},
      {Mode::Overwrite, false, "d.bin", 52, Action::CopyBackup, {"skip", ""}},
      {Mode::Skip, true, "sub/e.bin", 53, Action::TruncateAndWrite, {"skip", ""}},
      {Mode::Overwrite, false, "sub/b.bin", 54, Action::None, {"", "skip", "overwrite"}},
      {Mode::SmartOverwrite, false, "sub/b.bin", 55, Action::None, {"overwrite"}},
  };
  // Each kill point in the image's root, emptied in between.
  int landed = runKillPoints(points, dest);
  EXPECT_GT(landed, 0) << "no kill landed while a member was written, so nothing was tested";
}

// A member folder that is another file system: the sub-folder of the destination is a
// tmpfs mounted there.
TEST_F(KilledExtraction, AcrossAMountPointInTheDestination) {
  MORWEND_NEED_TOOL(mount, "mount");
  if (auto why = cannotMount(mount, work / "trial"); !why.empty()) GTEST_SKIP() << why;
  const std::string dest = work / "dest";
  Mount mounted({mount, "-t", "tmpfs", "-o", "size=512m", "tmpfs", dest + "/sub"}, dest + "/sub");
  ASSERT_TRUE(mounted.ok()) << mounted.err();
  const std::vector<KillPoint> points = {
      {Mode::Overwrite, true, "sub/b.bin", 61, Action::None, {"skip"}},
      {Mode::Overwrite, false, "sub/b.bin", 62, Action::CopyBackup, {"skip", ""}},
      {Mode::Overwrite, false, "sub/e.bin", 63, Action::Append, {"skip", ""}},
      {Mode::Skip, false, "sub/e.bin", 64, Action::None, {"", "overwrite"}},
  };
  int landed = runKillPoints(points, dest);
  EXPECT_GT(landed, 0) << "no kill landed while a member was written, so nothing was tested";
}

}  // namespace
}  // namespace morwend::gui
