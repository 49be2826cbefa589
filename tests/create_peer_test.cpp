// Archive creation end to end with the real tar and ZIP writers and stream codecs,
// checked by GNU tar, gzip, zstd, unzip and cmp; and a recovery record after a 7z archive that 7zz
// still tests as sound.
#include <gtest/gtest.h>

#include <filesystem>

#include "codecs/codecs.h"
#include "core/create.h"
#include "core/file.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/formats.h"
#include "formats/peertool.h"
#include "recovery/record.h"

namespace morwend::core {
namespace {

namespace fs = std::filesystem;
using formats::testing::runTool;
using testing::put;
using testing::TempDir;

class CreatePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRegistriesForTest();
    codecs::registerAll();
    formats::registerAll();
    fs::create_directories(d_ / "src/sub");
    put(d_ / "src/a.txt", "alpha\n");
    ASSERT_FALSE(writeFile(d_ / "src/sub/noise.bin", testing::noise(150'000, 5)));
    fs::create_symlink("a.txt", d_ / "src/link");
    sources_ = {d_ / "src"};
  }
  void TearDown() override { resetRegistriesForTest(); }
  // Names GNU tar lists, one a line.
  std::string tarList(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"tar"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runTool(argv, d_.path());
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
  }
  TempDir d_;
  std::vector<std::string> sources_;
};

constexpr const char* kListing = "src/\nsrc/a.txt\nsrc/link\nsrc/sub/\nsrc/sub/noise.bin\n";

TEST_F(CreatePeer, TarballsUnderCodecs) {
  MORWEND_NEED_TOOL(tar, "tar");
  MORWEND_NEED_TOOL(gzip, "gzip");
  MORWEND_NEED_TOOL(zstd, "zstd");
  auto items = Gather(sources_);
  ASSERT_TRUE(items);
  ASSERT_FALSE(CreateFromEntries(d_ / "x.tar.gz", *items, {}));
  EXPECT_EQ(tarList({"-tzf", "x.tar.gz"}), kListing);
  EXPECT_TRUE(runTool({gzip, "-t", d_ / "x.tar.gz"}).ok());
  EXPECT_FALSE(VerifyArchive(d_ / "x.tar.gz", *items, {}));

  ASSERT_FALSE(CreateFromEntries(d_ / "x.tar.zst", *items, {}));
  EXPECT_TRUE(runTool({zstd, "-t", d_ / "x.tar.zst"}).ok());
  EXPECT_EQ(tarList({"--zstd", "-tf", "x.tar.zst"}), kListing);
  // Two layers: the outer xz holds the gzip stream of the tarball.
  ASSERT_FALSE(CreateFromEntries(d_ / "x.tar.gz.xz", *items, {}));
  auto r = runTool({"sh", "-c", "xz -dc x.tar.gz.xz | gzip -dc | tar -tf -"}, d_.path());
  EXPECT_EQ(r.out, kListing) << r.err;

  // The contents come out as they went in.
  fs::create_directories(d_ / "out");
  ASSERT_TRUE(runTool({tar, "-xzf", "../x.tar.gz"}, d_ / "out").ok());
  EXPECT_TRUE(runTool({"cmp", d_ / "src/sub/noise.bin", d_ / "out/src/sub/noise.bin"}).ok());
  EXPECT_EQ(fs::read_symlink(d_ / "out/src/link"), "a.txt");
}

TEST_F(CreatePeer, ZipCheckedByUnzip) {
  MORWEND_NEED_TOOL(unzip, "unzip");
  auto items = Gather(sources_);
  ASSERT_TRUE(items);
  ASSERT_FALSE(CreateFromEntries(d_ / "x.zip", *items, {}));
  EXPECT_TRUE(runTool({unzip, "-tq", d_ / "x.zip"}).ok());
  auto r = runTool({unzip, "-Z1", d_ / "x.zip"});
  EXPECT_EQ(r.out, kListing) << r.err;
  EXPECT_FALSE(VerifyArchive(d_ / "x.zip", *items, {}));
  fs::create_directories(d_ / "out");
  ASSERT_TRUE(runTool({unzip, "-q", "../x.zip"}, d_ / "out").ok());
  EXPECT_TRUE(runTool({"cmp", d_ / "src/sub/noise.bin", d_ / "out/src/sub/noise.bin"}).ok());
}

TEST_F(CreatePeer, FilteredSplitSetJoinsToTheWholeArchive) {
  MORWEND_NEED_TOOL(cmp, "cmp");
  CreateOptions o;
  Filter f{{}, {"*.txt"}};
  o.Filter = &f;
  ASSERT_FALSE(Create(d_ / "whole.tar", sources_, o));
  std::vector<std::string> vols;
  o.Volumes = &vols;
  o.VolumeSize = 50'000;
  ASSERT_FALSE(Create(d_ / "x.tar", sources_, o));
  ASSERT_EQ(vols.size(), 4u);
  std::string cat = "cat";
  for (const auto& v : vols) cat += " '" + v + "'";
  ASSERT_TRUE(runTool({"sh", "-c", cat + " > joined.tar"}, d_.path()).ok());
  auto r = runTool({cmp, "joined.tar", "whole.tar"}, d_.path());
  EXPECT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_EQ(tarList({"-tf", "joined.tar"}), "src/\nsrc/link\nsrc/sub/\nsrc/sub/noise.bin\n");
  auto items = GatherFiltered(sources_, &f);
  ASSERT_TRUE(items);
  EXPECT_FALSE(VerifyArchive(vols[0], *items, {}));
  EXPECT_TRUE(testing::slurp(d_ / "x.tar") == "<missing>");
}

TEST_F(CreatePeer, SevenZipStillTestsWithARecordAfterIt) {
  MORWEND_NEED_TOOL(sevenzip, "7zz");
  ASSERT_TRUE(runTool({sevenzip, "a", "-bd", "x.7z", "src"}, d_.path()).ok());
  const int64_t before = *fileSize(d_ / "x.7z");
  ASSERT_FALSE(recovery::Append(d_ / "x.7z", {}, 0.05));
  EXPECT_GT(*fileSize(d_ / "x.7z"), before);
  auto r = runTool({sevenzip, "t", "-bd", "x.7z"}, d_.path());
  EXPECT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_NE(r.out.find("Everything is Ok"), std::string::npos) << r.out;
  auto f = File::open(d_ / "x.7z");
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(recovery::Percent(**f, *(*f)->size()), 0.05);
}

}  // namespace
}  // namespace morwend::core
