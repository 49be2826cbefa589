// Smart extraction over the test-support formats: placement, clashes, merging without
// loss, and the outcomes that place nothing.
#include "core/smart.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "core/errors.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/mounts_testutil.h"
#include "core/testutil.h"
#include "testsupport/codecs.h"
#include "testsupport/formats.h"
#include "testsupport/lockformat.h"

namespace morwend::core {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;
using testsupport::fakeArchive;
using testsupport::Members;

// Every path under root, relative, with "/" after folders and the file contents.
std::map<std::string, std::string> tree(const std::string& root) {
  // Directories are keyed with a trailing "/" and files by their contents.
  // recursive_directory_iterator doesn't follow links to folders by default, so a link stays one
  // entry and the walk never leaves root.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // is_directory follows a link, so the is_symlink test keeps a link to a folder from being
    // keyed as a folder.
    if (e.is_directory() && !e.is_symlink())
      out[rel + "/"] = "";
    else
      out[rel] = slurp(e.path().string());
  }
  return out;
}

// Looks only at the top level of dir, so callers check each folder that matters. It looks for the
// ".morwend-" prefix used by smart.cpp's temporary, ".part" and aside items.
bool leftovers(const std::string& dir) {
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".morwend-")) return true;
  return false;
}

class SmartTest : public ::testing::Test {
 protected:
  // Resetting the registries first keeps formats from other tests out. out_ is only named here,
  // because extractSmartWith makes it with makeDirs.
  void SetUp() override {
    resetRegistriesForTest();
    testsupport::registerCodecs();
    testsupport::registerFormats();
    RegisterFormat(&lock_);
    out_ = dir_ / "out";
  }
  void TearDown() override { resetRegistriesForTest(); }

  // Writes the archive under its name and extracts it smartly into out_.
  SmartResult run(const std::string& name, const std::vector<uint8_t>& bytes, ExtractOptions eo = {},
                  const SmartSeams& seams = {}) {
    // The archive's file name is also passed as archiveName, so it decides the folder that several
    // top-level items go into.
    std::string p = dir_ / name;
    put(p, std::string(bytes.begin(), bytes.end()));
    auto a = Open(p);
    // A failed Open comes back as the result's error with nothing placed.
    if (!a) return {{}, {}, a.error()};
    SmartResult r = extractSmartWith(*a, out_, name, eo, seams);
    (void)a->Close();
    return r;
  }
  std::string in(const std::string& rel) { return out_ + "/" + rel; }

  // A member, so the Format handed to RegisterFormat lives as long as the test.
  Format lock_ = testsupport::lockFormat("lock", "MWLOCK01");
  TempDir dir_;
  std::string out_;
};

// The steps run in order against the same out_, so each sees what the earlier ones left. The
// second "photos" clashes and is numbered. The third has Overwrite set, so it merges into
// "photos". "report.pdf" is one item, so it keeps its own name, and its clashes are numbered
// before the extension. "data" trims to itself, so it gets "_extracted".
TEST_F(SmartTest, PlacesOneItemAsItselfAndSeveralInANamedFolder) {
  const Members photos = {{"photos/a.jpg", "new"}};
  const Members report = {{"report.pdf", "pdf"}};
  const Members two = {{"a.txt", "A"}, {"b.txt", "B"}};
  struct Step {
    std::string archive;
    Members members;
    bool overwrite;
    std::string placed;
  } steps[] = {
      {"photos.fake", photos, false, "photos"},         {"photos.fake", photos, false, "photos (2)"},
      {"photos.fake", photos, true, "photos"},  // merged
      {"report.fake", report, false, "report.pdf"},     {"report.fake", report, false, "report (2).pdf"},
      {"report.fake", report, false, "report (3).pdf"}, {"backup.fake", two, false, "backup"},
      {"data", two, false, "data_extracted"},           {".fake", two, false, ".fake_extracted"},
  };
  for (const auto& s : steps) {
    auto bytes = fakeArchive(s.members);
    ExtractOptions eo;
    eo.Overwrite = s.overwrite;
    SmartResult r = run(s.archive, bytes, eo);
    ASSERT_FALSE(r.Err) << s.archive << ": " << r.Err.message();
    EXPECT_EQ(r.Placed, in(s.placed)) << s.archive;
  }
  EXPECT_EQ(slurp(in("backup/a.txt")), "A");
  EXPECT_EQ(slurp(in("data_extracted/b.txt")), "B");
  // The several-items folder is set to 0755 by fchmodat after the move, whatever mode its
  // temporary folder was made with.
  EXPECT_EQ(fs::status(in("backup")).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(leftovers(out_));
}

// a.jpg goes over the old file in one rename. "sub" is new, so it is placed whole. z.txt isn't in
// the archive, so nothing touches it.
TEST_F(SmartTest, MergeKeepsWhatTheArchiveLacks) {
  fs::create_directories(in("photos"));
  put(in("photos/a.jpg"), "old");
  put(in("photos/z.txt"), "mine");
  ExtractOptions eo;
  eo.Overwrite = true;
  SmartResult r = run("photos.fake", fakeArchive({{"photos/a.jpg", "new"}, {"photos/sub/b", "b"}}), eo);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(tree(in("photos")),
            (std::map<std::string, std::string>{{"a.jpg", "new"}, {"sub/", ""}, {"sub/b", "b"}, {"z.txt", "mine"}}));
}

// With no top-level items, Placed is the destination itself. The ScopeGuard removes the temporary
// folder, so out_ ends empty.
TEST_F(SmartTest, EmptyArchiveReportsTheDestination) {
  SmartResult r = run("empty.fake", fakeArchive({}));
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Placed, out_);
  EXPECT_TRUE(fs::is_empty(out_));
}

// Each of these errors makes stopsPlacement true. extractSmartWith then returns before listing the
// temporary folder, and the guard removes that folder, so out_ holds nothing afterwards.
TEST_F(SmartTest, CancelBombAndPasswordPlaceNothing) {
  std::stop_source stop;
  stop.request_stop();
  ExtractOptions cancelled;
  cancelled.Cancel = stop.get_token();
  ExtractOptions ratio1;
  ratio1.BombRatio = 2;
  SmartSeams tinyFloor;
  tinyFloor.Guards.BombFloor = 1;
  auto zeros = testsupport::gzip(fakeArchive({{"a", "x"}, {"big", std::string(1 << 20, '\0')}}));
  auto locked = testsupport::lockArchive("MWLOCK01", false, "pw", {{"a", false, "x"}, {"b", true, "secret"}});

  struct {
    const char* what;
    std::string name;
    std::vector<uint8_t> bytes;
    ExtractOptions eo;
    SmartSeams seams;
    std::function<bool(const Error&)> expect;
  } cases[] = {
      {"cancel",
       "c.fake",
       fakeArchive({{"a", "1"}, {"b", "2"}}),
       cancelled,
       {},
       [](const Error& e) { return is(e, ErrCancelled); }},
      {"bomb", "z.fake.gz", zeros, ratio1, tinyFloor, [](const Error& e) { return as<BombError>(e) != nullptr; }},
      {"password",
       "l.lock",
       std::vector<uint8_t>(locked.begin(), locked.end()),
       {},
       {},
       [](const Error& e) { return is(e, ErrEncrypted); }},
  };
  for (auto& c : cases) {
    SmartResult r = run(c.name, c.bytes, c.eo, c.seams);
    EXPECT_TRUE(c.expect(r.Err)) << c.what << ": " << r.Err.message();
    EXPECT_EQ(r.Placed, "") << c.what;
    EXPECT_TRUE(fs::is_empty(out_)) << c.what;
  }
}

// Cutting 50 bytes off the end damages the last member. That error doesn't stop placement, so the
// members before it go into "set" and the error is still returned.
TEST_F(SmartTest, DamagedMemberPlacesWhatCameBefore) {
  auto bytes = fakeArchive({{"a.txt", "A"}, {"b.txt", "B"}, {"c.txt", std::string(100, 'c')}});
  bytes.resize(bytes.size() - 50);
  SmartResult r = run("set.fake", bytes);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Placed, in("set"));
  EXPECT_EQ(slurp(in("set/a.txt")), "A");
  EXPECT_EQ(slurp(in("set/b.txt")), "B");
  EXPECT_FALSE(leftovers(out_));
}

// A failed rename while replacing must leave what the user had exactly as it was.
TEST_F(SmartTest, FailedReplaceKeepsTheOriginal) {
  fs::create_directories(out_);
  put(in("b.txt"), "file");
  fs::create_directories(in("set"));
  put(in("set/b.txt"), "inner");
  fs::create_directories(in("e.txt"));
  auto before = tree(out_);
  SmartSeams failing;
  // The seam gets the items' shown paths, so it can tell moves into or out of a ".morwend-aside-"
  // folder from the move of extracted data.
  failing.Rename = [](const std::string& from, const std::string& to) -> Error {
    // Only the move of extracted data fails; setting aside and putting back work.
    if (from.find("/.morwend-aside-") != std::string::npos || to.find("/.morwend-aside-") != std::string::npos)
      return std::rename(from.c_str(), to.c_str()) == 0 ? Error() : osError("rename", from);
    return osError("rename", from, EIO);
  };
  ExtractOptions eo;
  eo.Overwrite = true;
  // The three cases cover different paths through Merge::into. b.txt is a file over a file: place
  // fails and nothing was set aside. e.txt is a file over an empty folder: the folder is set
  // aside, place fails, and it is moved back. set.fake merges into "set", and the inner b.txt
  // replacement fails there.
  for (auto [name, members] : {std::pair<std::string, Members>{"b.fake", {{"b.txt", "new"}}},
                               {"e.fake", {{"e.txt", "new"}}},
                               {"set.fake", {{"b.txt", "new"}, {"c", "c"}}}}) {
    SmartResult r = run(name, fakeArchive(members), eo, failing);
    EXPECT_TRUE(hasErrno(r.Err, EIO)) << name << ": " << r.Err.message();
    EXPECT_EQ(r.Placed, "") << name;
    EXPECT_EQ(tree(out_), before) << name;
    // The aside folder's ScopeGuard removes it once the old item is back, so no ".morwend-" names
    // remain.
    EXPECT_FALSE(leftovers(out_)) << name;
  }
}

// A folder of the user's that holds anything is never replaced by a file or link of the
// archive: that member is not placed and the error says why, as plain extraction's does,
// while the rest of the archive is placed.
TEST_F(SmartTest, OverwriteNeverRemovesAFolderThatHoldsAnything) {
  fs::create_directories(in("a.txt/deep"));
  put(in("a.txt/deep/keep"), "tree");
  fs::create_directories(in("set/b.txt"));
  put(in("set/b.txt/mine"), "mine");
  fs::create_directories(in("set/empty"));
  ExtractOptions eo;
  eo.Overwrite = true;
  SmartResult one = run("a.fake", fakeArchive({{"a.txt", "new"}}), eo);
  EXPECT_TRUE(hasErrno(one.Err, ENOTEMPTY)) << one.Err.message();
  EXPECT_EQ(one.Placed, "");
  EXPECT_EQ(slurp(in("a.txt/deep/keep")), "tree");

  SmartResult several = run("set.fake", fakeArchive({{"b.txt", "new"}, {"c", "c"}, {"empty", "was empty"}}), eo);
  EXPECT_TRUE(hasErrno(several.Err, ENOTEMPTY)) << several.Err.message();
  EXPECT_NE(several.Err.message().find(in("set/b.txt")), std::string::npos) << several.Err.message();
  EXPECT_EQ(several.Placed, in("set"));
  EXPECT_EQ(tree(in("set")), (std::map<std::string, std::string>{
                                 {"b.txt/", ""}, {"b.txt/mine", "mine"}, {"c", "c"}, {"empty", "was empty"}}));
  EXPECT_FALSE(leftovers(out_));
  EXPECT_FALSE(leftovers(in("set")));
}

// A volume mounted inside the destination: merging with overwrite places members on both
// sides of the mount point, over files, into folders and as new folders there.
TEST_F(SmartTest, OverwriteMergesAcrossAMountPoint) {
  fs::create_directories(in("set/mnt"));
  auto got = testing::withOwnMounts([&] {
    testing::mountOrGiveUp("tmpfs", in("set/mnt"));
    put(in("set/mnt/old.txt"), "old");
    put(in("set/mnt/mine.txt"), "mine");
    ExtractOptions eo;
    eo.Overwrite = true;
    SmartResult r = run("set.fake",
                        fakeArchive({{"top.txt", "top"},
                                     {"mnt/old.txt", "new"},
                                     {"mnt/deeper/inner.txt", "inner"},
                                     {"mnt/deeper/more/x", "x"}}),
                        eo);
    std::string out = r.Err ? r.Err.message() : "ok";
    for (const auto& [path, data] : tree(in("set"))) out += " " + path + "=" + data;
    struct stat st {};
    ::lstat(in("set/mnt/deeper/inner.txt").c_str(), &st);
    out += leftovers(in("set/mnt")) || leftovers(in("set/mnt/deeper")) || leftovers(out_) ? " leftovers" : "";
    // copyMeta puts the source file's mode on each copy. Here 0644 is expected on inner.txt even
    // though the temporary copy was created 0600.
    out += (st.st_mode & 0777) == 0644 ? "" : fmt::format(" mode {:o}", st.st_mode & 0777);
    return out;
  });
  // An empty result means no mount namespace could be had, so the test skips instead of failing.
  if (!got) GTEST_SKIP() << "no mount namespace on this machine";
  EXPECT_EQ(*got,
            "ok mnt/= mnt/deeper/= mnt/deeper/inner.txt=inner mnt/deeper/more/= mnt/deeper/more/x=x "
            "mnt/mine.txt=mine mnt/old.txt=new top.txt=top");
}

// The merge into the user's folders meets another program that can write there: as soon
// as items start going into one of them, it is renamed and a link to a folder outside is
// put in its place. Nothing goes through the link, nothing outside is replaced, and the
// run doesn't end as a success.
TEST_F(SmartTest, FolderSwappedForALinkMidMergeTakesNothingOutside) {
  constexpr int kFolders = 12, kFiles = 200;
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside);
  for (int i = 0; i < kFiles; i++) put(fmt::format("{}/f{:03}", outside, i), "the user's");
  const auto before = tree(outside);
  Members members;
  for (int d = 0; d < kFolders; d++) {
    fs::create_directories(in(fmt::format("set/d{:02}", d)));
    put(in(fmt::format("set/d{:02}/mine", d)), "mine");
    for (int i = 0; i < kFiles; i++) members.emplace_back(fmt::format("d{:02}/f{:03}", d, i), "member");
  }
  std::atomic<bool> done{false};
  std::atomic<int> swapped{0};
  std::thread racer([&] {
    for (int d = 0; d < kFolders && !done.load(); d++) {
      const std::string p = in(fmt::format("set/d{:02}", d));
      // Waits for the merge to begin placing into this folder.
      while (!done.load() && ::access((p + "/f000").c_str(), F_OK) != 0) std::this_thread::yield();
      // If the rename fails, the racer skips that folder and moves on to the next.
      if (done.load() || ::rename(p.c_str(), (p + ".moved").c_str()) != 0) continue;
      (void)::symlink(outside.c_str(), p.c_str());
      swapped++;
    }
  });
  ExtractOptions eo;
  eo.Overwrite = true;
  SmartResult r = run("set.fake", fakeArchive(members), eo);
  done = true;
  racer.join();
  EXPECT_EQ(tree(outside), before);
  ASSERT_GT(swapped.load(), 0);
  ASSERT_TRUE(r.Err) << "a merge whose folders were swapped ended as a success";
  EXPECT_NE(r.Err.message().find(in("set/d")), std::string::npos) << r.Err.message();
}

// r.tar.gz is a file, so it splits at its last dot: "r.tar" + " (2)" + ".gz". v1.2 is a folder and
// keeps its dots. "v1.2 (2)" already exists, so n goes on to 3.
TEST(UniqueName, SplitsTheExtensionOfFilesOnly) {
  TempDir d;
  put(d / "r.tar.gz", "");
  fs::create_directories(d / "v1.2");
  put(d / "v1.2 (2)", "");
  EXPECT_EQ(uniqueName(d / "r.tar.gz"), d / "r.tar (2).gz");
  EXPECT_EQ(uniqueName(d / "v1.2"), d / "v1.2 (3)");
}

}  // namespace
}  // namespace morwend::core
