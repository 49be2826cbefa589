// Split volumes against GNU split and 7zz.
#include <gtest/gtest.h>

#include "core/testutil.h"
#include "core/volumes.h"

namespace morwend::core {
namespace {

using testing::TempDir;

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST(SplitPeer, VolumesMatchGnuSplitByteForByte) {
  if (!testing::haveTool("split")) GTEST_FAIL() << "split not installed (run scripts/setup)";
  TempDir d;
  auto data = testing::noise(100'000, 7);
  for (int64_t vol : {1000, 30'000, 99'999}) {
    std::string ours = d / "ours.bin", theirs = d / "theirs.bin";
    ASSERT_FALSE(writeFile(ours, data));
    ASSERT_FALSE(writeFile(theirs, data));
    auto vols = SplitFile(ours, vol);
    ASSERT_TRUE(vols) << vols.error().message();
    ASSERT_EQ(run("cd " + d.path() + " && split -d --numeric-suffixes=1 -a 3 -b " + std::to_string(vol) +
                  " theirs.bin theirs.bin."),
              0);
    auto peers = VolumePaths(d / "theirs.bin.001");
    ASSERT_EQ(peers.size(), vols->size()) << vol;
    for (size_t i = 0; i < peers.size(); i++) EXPECT_EQ(testing::slurp((*vols)[i]), testing::slurp(peers[i]));
    RemoveVolumes(ours);
    RemoveVolumes(theirs);
    std::remove(theirs.c_str());
  }
}

TEST(SplitPeer, SevenZipTestsASetWeSplit) {
  if (!testing::haveTool("7zz")) GTEST_FAIL() << "7zz not installed (run scripts/setup)";
  TempDir d;
  auto a = testing::noise(200'000, 3);
  ASSERT_FALSE(writeFile(d / "a.bin", a));
  testing::put(d / "b.txt", std::string(50'000, 'b'));
  ASSERT_EQ(run("cd " + d.path() + " && 7zz a -mx1 x.7z a.bin b.txt"), 0);
  auto vols = SplitFile(d / "x.7z", 64 * 1024);
  ASSERT_TRUE(vols);
  ASSERT_GE(vols->size(), 3u);
  EXPECT_EQ(run("cd " + d.path() + " && 7zz t x.7z.001"), 0);

  // And our reader sees the same bytes 7zz wrote.
  auto m = openVolumes(VolumePaths(d / "x.7z.002"));
  ASSERT_TRUE(m);
  std::vector<uint8_t> all(static_cast<size_t>((*m)->size()));
  EXPECT_FALSE(readFullAt(**m, all, 0).err);
  EXPECT_EQ(all[0], '7');
  EXPECT_EQ(all[1], 'z');
}

}  // namespace
}  // namespace morwend::core
