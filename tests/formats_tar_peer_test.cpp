// tar against GNU tar and bsdtar: reading what they write in every form, writing what
// they read back, and tarballs inside every codec opened through the core.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "codecs/codecs.h"
#include "core/file.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/formats.h"
#include "formats/helpers.h"
#include "formats/peertool.h"
#include "formats/tar.h"
#include "gui/api.h"
#include "gui/apiclient_testutil.h"

namespace morwend::formats {
namespace {

using core::EntryType;
using core::Error;
using testing::findTool;
using testing::runTool;
using Got = testing::Member;
using testing::findMember;

// Members' data is read unless it is larger than this.
constexpr int64_t kReadLimit = 1 << 24;

// Opens the file at path and hands it to readTar, which calls collectMembers once per member to
// append a Got to out; members larger than readLimit are listed without their data. The input is
// always named "x.tar", whatever path is. If the open fails, its error is returned and out is left
// unchanged; otherwise readTar's result is returned.
Error listFile(const std::string& path, std::vector<Got>& out, int64_t readLimit = kReadLimit) {
  auto f = core::File::open(path);
  if (!f) return f.error();
  // Ownership of the opened File moves into a shared Reader, which is the form StreamInput takes.
  std::shared_ptr<core::Reader> src = std::move(*f);
  return readTar(core::StreamInput(src, "x.tar", {}), testing::collectMembers(out, readLimit));
}

// The fixture builds one source tree under d_/src, which every test archives or compares.
// checkTree expects names with a "./" prefix because the peer tools are run from inside src_ with
// "." as their only operand.
class TarPeer : public testing::WithFormats {
 protected:
  // The tree holds a 0640 text file, 70,000 bytes of seeded noise, a name made of non-ASCII UTF-8
  // bytes, a name longer than a tar header holds, a relative symlink and two hard-linked names.
  void SetUp() override {
    WithFormats::SetUp();
    src_ = d_ / "src";
    // A single call creates both sub and sub/deeper.
    std::filesystem::create_directories(src_ + "/sub/deeper");
    core::testing::put(src_ + "/a.txt", "alpha\n");
    // checkTree regenerates the noise from the same length and seed 3 to compare the data, so the
    // two calls must stay in step.
    auto noise = core::testing::noise(70'000, 3);
    ASSERT_FALSE(core::writeFile(src_ + "/sub/noise.bin", noise));
    core::testing::put(src_ + "/caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", "unicode\n");
    // The last component alone is 120 + 4 = 124 bytes, longer than the 100-byte name field, so a
    // ustar prefix split cannot store it; the whole name is 11 + 124 = 135 bytes.
    longName_ = "sub/deeper/" + std::string(120, 'L') + ".txt";
    core::testing::put(src_ + "/" + longName_, "long\n");
    // The target is relative and is stored as written, so checkTree expects Link to be exactly
    // "a.txt".
    std::filesystem::create_symlink("a.txt", src_ + "/link");
    core::testing::put(src_ + "/h1", "hh\n");
    // h1 and h2 now share one inode, so a tar tool stores the file once and the other name as a
    // hard-link entry; checkTree counts exactly one of these.
    std::filesystem::create_hard_link(src_ + "/h1", src_ + "/h2");
    // The mode is set after the file is written so the umask cannot change it; checkTree expects
    // exactly 0640.
    std::filesystem::permissions(src_ + "/a.txt", std::filesystem::perms(0640));
  }

  // Pass links = false to skip the symlink and hard-link checks. An ASSERT failure in this helper
  // returns only from the helper, not from the calling test.
  void checkTree(const std::vector<Got>& got, bool links = true) {
    const Got* a = findMember(got, "./a.txt");
    ASSERT_TRUE(a) << "a.txt missing";
    EXPECT_EQ(a->Data, "alpha\n");
    // Compared exactly, so the reader must report permission bits only, with no file-type bits.
    EXPECT_EQ(a->Mode, 0640u);
    EXPECT_EQ(a->Type, EntryType::File);
    const Got* n = findMember(got, "./sub/noise.bin");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Size, 70'000);
    auto want = core::testing::noise(70'000, 3);
    EXPECT_EQ(n->Data, std::string(want.begin(), want.end()));
    EXPECT_TRUE(findMember(got, "./caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt"));
    const Got* l = findMember(got, "./" + longName_);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Data, "long\n");
    // Folders are looked up with a trailing slash.
    const Got* d = findMember(got, "./sub/");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Type, EntryType::Dir);
    if (!links) return;
    const Got* s = findMember(got, "./link");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Type, EntryType::Symlink);
    EXPECT_EQ(s->Link, "a.txt");
    // GNU tar stores the second name of a file as the hard link.
    int hard = 0;
    // Counts every hard-link entry in the listing.
    for (const auto& g : got) hard += g.Type == EntryType::Hardlink;
    EXPECT_EQ(hard, 1);
  }

  core::testing::TempDir d_;
  std::string src_, longName_;
};

// Writes the tree with GNU tar in each of its formats and reads it back.
TEST_F(TarPeer, ReadsEveryGnuTarForm) {
  MORWEND_NEED_TOOL(tar, "tar");
  // form is a std::string so that form + ".tar" concatenates.
  for (std::string form : {"gnu", "posix", "ustar", "v7"}) {
    SCOPED_TRACE(form);
    std::string out = d_ / (form + ".tar");
    // ustar and v7 cannot hold the long name; they are checked without it.
    bool small = form == "ustar" || form == "v7";
    std::vector<std::string> argv = {tar, "--format=" + form, "-cf", out, "-C", src_};
    // The pattern matches only the long file's base name, so sub/deeper/ itself is still stored.
    if (small) argv.push_back("--exclude=" + std::string(120, 'L') + ".txt");
    argv.push_back(".");
    auto r = runTool(argv);
    ASSERT_TRUE(r.ok()) << r.err;
    std::vector<Got> got;
    Error err = listFile(out, got);
    ASSERT_FALSE(err) << err.message();
    // checkTree would fail here on the missing long name, so the small formats get a narrower
    // check.
    if (small) {
      EXPECT_TRUE(findMember(got, "./a.txt"));
      EXPECT_EQ(findMember(got, "./a.txt")->Data, "alpha\n");
      EXPECT_TRUE(findMember(got, "./link"));
      // v7 has no folder type: "./sub/" still lists as a folder through its slash.
      ASSERT_TRUE(findMember(got, "./sub/"));
      EXPECT_EQ(findMember(got, "./sub/")->Type, EntryType::Dir);
    } else {
      // gnu and posix get the full check, including the symlink and exactly one hard link.
      checkTree(got);
    }
  }
}

// bsdtar in its default format must also pass the full check, including exactly one hard-link
// entry.
TEST_F(TarPeer, ReadsBsdtarArchives) {
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  std::string out = d_ / "bsd.tar";
  auto r = runTool({bsdtar, "-cf", out, "-C", src_, "."});
  ASSERT_TRUE(r.ok()) << r.err;
  std::vector<Got> got;
  Error err = listFile(out, got);
  ASSERT_FALSE(err) << err.message();
  checkTree(got);
}

// Each form must read back as the full 4 MiB file, with the holes as zero bytes.
TEST_F(TarPeer, SparseMembersReadAsTheirContents) {
  MORWEND_NEED_TOOL(tar, "tar");
  // Data islands in a 4 MiB hole, stored sparse in every GNU tar form that can.
  std::string sp = d_ / "sparse";
  {
    auto f = core::File::create(sp);
    ASSERT_TRUE(f);
    // The three islands go at offset 0, at 3 << 19 = 1,572,864, and at (4 << 20) - 4 = 4,194,300.
    ASSERT_FALSE((*f)->writeAt(core::bytesOf("head"), 0).err);
    ASSERT_FALSE((*f)->writeAt(core::bytesOf("middle"), 3 << 19).err);
    // "tail" ends exactly at 4,194,304, which gives the file its 4 MiB size without a truncate.
    ASSERT_FALSE((*f)->writeAt(core::bytesOf("tail"), (4 << 20) - 4).err);
    ASSERT_FALSE((*f)->close());
  }
  for (std::string form : {"gnu", "pax"}) {
    SCOPED_TRACE(form);
    std::string out = d_ / (form + "-sparse.tar");
    auto r = runTool({tar, "-S", "--format=" + form, "-cf", out, "-C", d_.path(), "sparse"});
    ASSERT_TRUE(r.ok()) << r.err;
    // A 4 MiB file stored densely would be larger than this 1 MiB bound.
    EXPECT_LT(std::filesystem::file_size(out), 1u << 20);  // really stored sparse
    std::vector<Got> got;
    // The limit is raised to 32 MiB so the 4 MiB member's expanded data is collected.
    Error err = listFile(out, got, 32 << 20);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Name, "sparse");
    ASSERT_EQ(got[0].Size, 4 << 20);
    ASSERT_EQ(got[0].Data.size(), size_t(4) << 20);
    EXPECT_EQ(got[0].Data.substr(0, 4), "head");
    EXPECT_EQ(got[0].Data.substr(3 << 19, 6), "middle");
    EXPECT_EQ(got[0].Data.substr((4 << 20) - 4), "tail");
    // The first non-zero byte after "head" must be the start of "middle", so the hole between them
    // reads as zeros.
    EXPECT_EQ(got[0].Data.find_first_not_of('\0', 4), size_t(3) << 19);
  }
  // An 8 GiB sparse file lists with its full size (its data is not streamed here).
  ASSERT_EQ(::truncate(sp.c_str(), (8ll << 30) + 5), 0);
  std::string big = d_ / "big.tar";
  // The size 8,589,934,597 is more than the 11-digit octal size field can hold (at most
  // 8,589,934,591), so pax is used to carry it in a record.
  auto r = runTool({tar, "-S", "--format=pax", "-cf", big, "-C", d_.path(), "sparse"});
  ASSERT_TRUE(r.ok()) << r.err;
  std::vector<Got> got;
  // With a limit of 0, no data is read, and only the listed size is checked.
  Error err = listFile(big, got, 0);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Size, (8ll << 30) + 5);
}

// Builds four files with holes at their ends and checks each one's size and bytes after a round
// trip through each sparse form.
TEST_F(TarPeer, SparseMembersEndingInAHoleReadToTheirFullSize) {
  MORWEND_NEED_TOOL(tar, "tar");
  // Files whose stored data stops before their end: nothing but a hole, data then a
  // hole, islands of data with a hole after the last, and enough islands that the
  // old GNU form needs extension blocks after its header for the map.
  struct File {
    // data lists offset and bytes pairs that are written in place; size is then applied with
    // truncate.
    std::string name;
    std::vector<std::pair<int64_t, std::string>> data;
    int64_t size;
  } files[] = {
      {"hole", {}, 1 << 20},
      {"data-then-hole", {{0, "data"}}, 1 << 20},
      {"islands", {{5000, "first"}, {200'000, std::string(70'000, 'x')}}, 3 << 20},
      {"many-islands", {}, 2 << 20},
  };
  // Offsets run from 0 to 1,450,000 in steps of 50,000, all inside the 2 MiB size.
  for (int i = 0; i < 30; i++) files[3].data.emplace_back(i * 50'000, "island " + std::to_string(i));
  std::string dir = d_ / "sparse";
  std::filesystem::create_directories(dir);
  for (const auto& f : files) {
    auto w = core::File::create(dir + "/" + f.name);
    ASSERT_TRUE(w);
    // "hole" has no data, so it stays empty until the truncate below.
    for (const auto& [off, bytes] : f.data) ASSERT_FALSE((*w)->writeAt(core::bytesOf(bytes), off).err);
    ASSERT_FALSE((*w)->close());
    // The truncate sets the final size and leaves everything after the last island as a hole; for
    // "islands" the data ends at 270,000 of 3 MiB.
    ASSERT_EQ(::truncate((dir + "/" + f.name).c_str(), f.size), 0);
  }
  for (std::string form : {"gnu", "posix"}) {
    SCOPED_TRACE(form);
    std::string out = d_ / (form + ".tar");
    // Names are given in the order of files[], so got[i] is matched with files[i] by index.
    auto r = runTool(
        {tar, "-S", "--format=" + form, "-cf", out, "-C", dir, "hole", "data-then-hole", "islands", "many-islands"});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_LT(std::filesystem::file_size(out), 1u << 20);  // really stored sparse
    std::vector<Got> got;
    Error err = listFile(out, got);
    ASSERT_FALSE(err) << err.message();
    // The count must be exact.
    ASSERT_EQ(got.size(), std::size(files));
    for (size_t i = 0; i < got.size(); i++) {
      SCOPED_TRACE(files[i].name);
      EXPECT_EQ(got[i].Name, files[i].name);
      EXPECT_EQ(got[i].Size, files[i].size);
      // slurp reads holes as zeros. The check uses == inside EXPECT_TRUE so that a failure prints
      // only the size, not megabytes of data.
      EXPECT_TRUE(got[i].Data == core::testing::slurp(dir + "/" + files[i].name)) << got[i].Data.size() << " bytes";
    }
  }
}

// Archives a.txt and sub as a labeled incremental dump and expects only the three regular files to
// be listed.
TEST_F(TarPeer, DumpdirsAndVolumeLabelsAreNotListed) {
  MORWEND_NEED_TOOL(tar, "tar");
  // An incremental dump stores each folder as a "D" member whose data lists its
  // contents, and a volume label as a "V" header; neither is a member to list.
  std::string out = d_ / "inc.tar";
  // The snapshot file does not exist yet, so this is a full dump; -V writes the label header
  // before the first member.
  auto r = runTool({tar, "--format=gnu", "--listed-incremental=" + (d_ / "snar"), "-V", "LABEL", "-cf", out, "-C", src_,
                    "a.txt", "sub"});
  ASSERT_TRUE(r.ok()) << r.err;
  auto listed = runTool({tar, "-tvf", out});
  // GNU tar's own listing confirms the label was written, so the check below is not passing for
  // lack of one.
  ASSERT_NE(listed.out.find("LABEL--Volume Header--"), std::string::npos) << listed.out;
  std::vector<Got> got;
  Error err = listFile(out, got);
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> names;
  for (const auto& g : got) {
    names.push_back(g.Name);
    // The names have no "./" prefix because a.txt and sub were named directly.
    EXPECT_EQ(g.Type, EntryType::File) << g.Name;
  }
  // Sorting makes the check independent of the order in which tar stored the members.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"a.txt", "sub/deeper/" + std::string(120, 'L') + ".txt", "sub/noise.bin"}));
  EXPECT_EQ(findMember(got, "sub/noise.bin")->Size, 70'000);
}

// Removes the archive's zero end blocks, appends noise, and expects all members to be listed, with
// a warning instead of an error.
TEST_F(TarPeer, JunkAfterTheLastHeaderIsTolerated) {
  MORWEND_NEED_TOOL(tar, "tar");
  std::string out = d_ / "j.tar";
  ASSERT_TRUE(runTool({tar, "--format=gnu", "-cf", out, "-C", src_, "a.txt", "sub"}).ok());
  auto bytes = core::readFile(out).value();
  // Drop the end blocks and the record padding, then add random bytes.
  size_t end = bytes.size();
  // Trims 512-byte blocks that are all zero, from the end backwards, which removes both the
  // end-of-archive blocks and the record padding. The loop stops at the first block holding a
  // non-zero byte.
  while (end >= 512 && std::all_of(bytes.begin() + static_cast<ptrdiff_t>(end - 512),
                                   bytes.begin() + static_cast<ptrdiff_t>(end), [](uint8_t b) { return b == 0; }))
    end -= 512;
  bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(end), bytes.end());
  // The 5,000 bytes of seed-11 noise are not a whole number of blocks.
  auto junk = core::testing::noise(5000, 11);
  bytes.insert(bytes.end(), junk.begin(), junk.end());
  ASSERT_FALSE(core::writeFile(out, bytes));
  std::vector<Got> got;
  ::testing::internal::CaptureStderr();
  // No Warn is passed, so the warning must appear in the captured standard error.
  Error err = listFile(out, got);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(err) << err.message();
  // Five members come before the junk.
  EXPECT_EQ(got.size(), 5u);  // a.txt, sub/, sub/deeper/, its long-named file, sub/noise.bin
  // Without a Warn of the caller's, the note goes to the standard error stream.
  EXPECT_NE(said.find("warning: tar: ignoring unreadable data after the last tar entry ("),
            std::string::npos)
      << said;
}

// A header damaged after the tenth member of a GNU tar: the ten before it are listed and
// extracted as before, but through the desktop's endpoints the listing warns, the
// extraction's result says it, and a test fails.
TEST_F(TarPeer, DamagedHeaderInTheMiddleIsWarnedOfAndFailsATest) {
  // Fifteen 1000-byte members are archived, then the checksum of the eleventh header is broken.
  MORWEND_NEED_TOOL(tar, "tar");
  // Names are pushed in the loop below, so tar stores them in order from m00.txt to m14.txt.
  std::vector<std::string> argv = {tar, "--format=gnu", "-cf", d_ / "mid.tar", "-C", d_ / "many"};
  std::filesystem::create_directories(d_ / "many");
  for (int i = 0; i < 15; i++) {
    // {:02} gives m00.txt to m14.txt. Member i is filled with the letter 'a' + i, so m09.txt holds
    // 'j'.
    std::string name = fmt::format("m{:02}.txt", i);
    core::testing::put(d_ / ("many/" + name), std::string(1000, static_cast<char>('a' + i)));
    argv.push_back(name);
  }
  ASSERT_TRUE(runTool(argv).ok());
  // Each member is a header and two blocks of data; the eleventh header's checksum is
  // made wrong.
  auto bytes = core::readFile(d_ / "mid.tar").value();
  // 1000 bytes of data fill two 512-byte blocks, so each member spans 1536 bytes. The eleventh
  // header therefore starts at 10 * 1536 = 15,360, with its name field at the start.
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 10 * 1536, 7), "m10.txt");
  // Byte 150 lies in the header's 8-byte checksum field at offsets 148 to 155, so the stored sum
  // no longer matches.
  bytes[10 * 1536 + 150] ^= 0x07;
  ASSERT_FALSE(core::writeFile(d_ / "mid.tar", bytes));

  core::testing::TempDir cfg, home;
  // A real server with the API routes, using throwaway config and home folders, drives the same
  // open, test and extract paths that the desktop uses.
  gui::Server srv{"0.1.0", {}};
  gui::Api api(srv, gui::defaultCoreOps(), cfg.path(), home.path());
  srv.addRoutes(gui::routes(api));
  ASSERT_FALSE(srv.Start());
  // The client authenticates with the token the started server issued.
  gui::testing::ApiClient c{srv.Addr(), srv.Token()};
  // The warning names m09.txt, the last member read before the damaged header.
  const std::string warning =
      "tar: ignoring unreadable data after the last tar entry (m09.txt): a damaged header, or bytes after the end "
      "of the archive";
  ::testing::internal::CaptureStderr();
  auto r = c.post("/api/open", {{"path", d_ / "mid.tar"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Only m00 to m09 are counted.
  EXPECT_EQ(r.json["files"], 10);
  EXPECT_EQ(r.json["warnings"], nlohmann::ordered_json::array({warning})) << r.body;

  // A test job turns the warning into an error state with the "the archive is damaged: " prefix.
  auto job = c.post("/api/test", {{"archive", d_ / "mid.tar"}});
  ASSERT_EQ(job.status, 200) << job.body;
  auto st = c.waitJob(job.json["job"].get<std::string>());
  EXPECT_EQ(st["state"], "error") << st.dump();
  EXPECT_EQ(st["error"], "the archive is damaged: " + warning);

  // Extraction still finishes as done, writes the ten good members, and reports the same warning.
  job = c.post("/api/extract", {{"archive", d_ / "mid.tar"}, {"dest", d_ / "out"}});
  ASSERT_EQ(job.status, 200) << job.body;
  st = c.waitJob(job.json["job"].get<std::string>());
  EXPECT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["result"]["files"], 10);
  EXPECT_EQ(st["result"]["warnings"], nlohmann::ordered_json::array({warning})) << st.dump();
  EXPECT_EQ(core::testing::slurp(d_ / "out/m09.txt"), std::string(1000, 'j'));
  EXPECT_FALSE(std::filesystem::exists(d_ / "out/m10.txt"));
  ::testing::internal::GetCapturedStderr();
  // The server is stopped before its temp folders go out of scope.
  srv.Shutdown();
}

// Walks root recursively and describes each path as a SrcEntry named relative to root, with no
// "./" prefix. lstat is used, so a symlink is described rather than followed. The permission bits
// and the mtime in nanoseconds are copied, and the result is put in SortEntries order.
std::vector<core::SrcEntry> sourceItems(const std::string& root) {
  std::vector<core::SrcEntry> items;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    const auto& p = it->path();
    std::string rel = p.lexically_relative(root).string();
    core::SrcEntry e;
    e.Name = rel;
    e.Path = p.string();
    struct stat st;
    ::lstat(p.c_str(), &st);
    // The mask keeps only the rwx bits and drops the file type, setuid, setgid and sticky bits.
    e.Mode = st.st_mode & 0777;
    e.ModTime = core::Time::unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (S_ISDIR(st.st_mode)) {
      e.Type = EntryType::Dir;
    } else if (S_ISLNK(st.st_mode)) {
      e.Type = EntryType::Symlink;
      // The link target is kept exactly as stored, relative or not.
      e.Link = std::filesystem::read_symlink(p).string();
    } else {
      // Anything that is not a folder or symlink is treated as a regular file; hard links are not
      // detected, so every name gets its own data.
      e.Size = st.st_size;
      std::string path = p.string();
      // path is captured by value, so the opener stays valid after the loop moves on; the file is
      // opened only when the writer calls Open.
      e.Open = [path]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
        auto f = core::File::open(path);
        if (!f) return core::fail(f.error());
        return std::unique_ptr<core::ReadCloser>(std::move(*f));
      };
    }
    items.push_back(std::move(e));
  }
  // SortEntries orders the entries before they are returned.
  core::SortEntries(items);
  return items;
}

// Writes the tree with writeTar and checks that GNU tar lists it and that both tools extract it
// identically to the source.
TEST_F(TarPeer, WrittenArchivesExtractWithGnuTarAndBsdtar) {
  MORWEND_NEED_TOOL(tar, "tar");
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  MORWEND_NEED_TOOL(diff, "diff");
  // sourceItems writes every name as its own file, so h2 is removed, leaving no hard link in the
  // tree for diff to compare.
  std::filesystem::remove(src_ + "/h2");
  auto items = sourceItems(src_);
  std::string out = d_ / "ours.tar";
  {
    auto f = core::File::create(out);
    ASSERT_TRUE(f);
    // Empty options: the writer's defaults decide the format details.
    Error err = writeTar(**f, items, {});
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE((*f)->close());
  }
  auto size = std::filesystem::file_size(out);
  // The written archive must be a whole number of 512-byte blocks.
  EXPECT_EQ(size % 512, 0u);
  auto r = runTool({tar, "-tvf", out});
  ASSERT_TRUE(r.ok()) << r.err;
  // The verbose listing shows a.txt's 0640 mode and owner ids written as 0/0.
  EXPECT_NE(r.out.find("-rw-r----- 0/0"), std::string::npos) << r.out;
  // The symlink is listed with mode 0777 and a size of 0.
  EXPECT_NE(r.out.find("lrwxrwxrwx 0/0               0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(longName_), std::string::npos);
  EXPECT_TRUE(runTool({bsdtar, "-tvf", out}).ok());
  // Each tool extracts into its own folder, named after the tool's file name.
  for (std::string tool : {tar, bsdtar}) {
    std::string x = d_ / ("x-" + std::filesystem::path(tool).filename().string());
    std::filesystem::create_directories(x);
    r = runTool({tool, "-xf", out, "-C", x});
    ASSERT_TRUE(r.ok()) << r.err;
    // --no-dereference makes diff compare symlinks as links, not their targets.
    r = runTool({diff, "-r", "--no-dereference", src_, x});
    EXPECT_TRUE(r.ok()) << tool << ": " << r.out << r.err;
  }
}

// A destination that keeps the first bytes and then refuses, so an 8 GiB member's
// header can be checked without writing its data.
class HeadWriter final : public core::Writer {
 public:
  // Accepts whole buffers until at least 64 KiB are held, then refuses every write with full. The
  // check comes before the insert, so data can exceed 64 KiB by up to one buffer.
  core::IoResult write(std::span<const uint8_t> buf) override {
    if (data.size() >= 64 * 1024) return {0, full};
    data.insert(data.end(), buf.begin(), buf.end());
    return {static_cast<int64_t>(buf.size()), {}};
  }
  std::vector<uint8_t> data;
  // The test compares the writer's returned error against this sentinel with is().
  const Error full = core::sentinel("enough");
};

TEST_F(TarPeer, PaxRecordsForLongNamesAndHugeSizes) {
  MORWEND_NEED_TOOL(tar, "tar");
  // 8 GiB + 1 = 8,589,934,593 is over the octal size limit, and the 130-byte name is over the
  // 100-byte name field, so both need pax records.
  const int64_t huge = (8ll << 30) + 1;
  core::SrcEntry big;
  big.Name = std::string(130, 'b');
  big.Size = huge;
  big.ModTime = core::Time::unix(1700000000);
  // The opener yields 1 MiB of zeros, far less than Size, but HeadWriter refuses writes after 64
  // KiB, so the write fails first.
  big.Open = []() -> core::Result<std::unique_ptr<core::ReadCloser>> {
    return std::make_unique<core::BytesReader>(std::string(1 << 20, '\0'));
  };
  HeadWriter w;
  Error err = writeTar(w, std::vector{big}, {});
  // The refusal from the destination must come back from writeTar unchanged.
  EXPECT_TRUE(is(err, w.full)) << err.message();
  std::string head(w.data.begin(), w.data.end());
  // Each pax record ends in a newline, so the search includes it to match the whole value.
  EXPECT_NE(head.find("size=8589934593\n"), std::string::npos);
  EXPECT_NE(head.find("path=" + big.Name + "\n"), std::string::npos);
  // GNU tar lists the member from those first bytes (and then finds the data cut short).
  std::string cut = d_ / "cut.tar";
  ASSERT_FALSE(core::writeFile(cut, w.data));
  // r.ok() is not checked, because tar fails on the cut data; only the listing it prints matters,
  // with the date taken from ModTime.
  auto r = runTool({tar, "-tvf", cut});
  EXPECT_NE(r.out.find("8589934593 2023-11-14"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find(big.Name), std::string::npos);
}

// Compresses one tarball with each codec's own tool and opens it through core::Open, which must
// find tar inside.
TEST_F(TarPeer, TarballsInsideEveryCodecOpenThroughTheCore) {
  MORWEND_NEED_TOOL(tar, "tar");
  struct Case {
    std::string name, tool;
    std::vector<std::string> cmd;  // compresses standard input to standard output
  } cases[] = {
      {"x.tar.gz", "gzip", {"gzip", "-c"}},
      {"x.tgz", "gzip", {"gzip", "-c"}},
      {"x.tar.xz", "xz", {"xz", "-c"}},
      {"x.txz", "xz", {"xz", "-c"}},
      {"x.tar.zst", "zstd", {"zstd", "-q", "-c"}},
      {"x.tar.bz2", "bzip2", {"bzip2", "-c"}},
      {"x.tar.lz", "lzip", {"lzip", "-c"}},
      {"x.tar.lz4", "lz4", {"lz4", "-q", "-c"}},
      {"x.tar.br", "brotli", {"brotli", "-c"}},
      {"x.tar.lzma", "xz", {"xz", "--format=lzma", "-c"}},
  };
  std::string plain = d_ / "x.tar";
  // A plain default-format tarball of a.txt and sub is the shared input for every case.
  ASSERT_TRUE(runTool({tar, "-cf", plain, "-C", src_, "a.txt", "sub"}).ok());
  std::string tarBytes = core::testing::slurp(plain);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing codec tool counts as a failure but does not stop the remaining cases.
    if (findTool({c.tool}).empty()) {
      ADD_FAILURE() << "peer tool missing: " << c.tool;
      continue;
    }
    // tarBytes is fed to the tool's standard input; r.out holds the compressed bytes.
    auto r = runTool(c.cmd, {}, tarBytes);
    ASSERT_TRUE(r.ok()) << r.err;
    core::testing::put(d_ / c.name, r.out);
    // core::Open works out the codec and the format from the file alone.
    auto o = core::Open(d_ / c.name);
    ASSERT_TRUE(o) << o.error().message();
    // If no format was found, the check compares against "" instead of dereferencing.
    EXPECT_EQ(o->Chain.Format ? o->Chain.Format->ID : "", "tar");
    std::vector<Got> got;
    Error err = o->Walk(testing::collectMembers(got, kReadLimit));
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(findMember(got, "a.txt"));
    EXPECT_EQ(findMember(got, "a.txt")->Data, "alpha\n");
    EXPECT_EQ(findMember(got, "sub/noise.bin")->Size, 70'000);
    // Close must succeed once the walk is done.
    EXPECT_FALSE(o->Close());
  }
}

}  // namespace
}  // namespace morwend::formats
