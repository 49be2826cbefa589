#include "core/volumes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/registry.h"
#include "core/testutil.h"

namespace morwend::core {
namespace {

using testing::put;
using testing::slurp;
using testing::TempDir;

TEST(Volumes, VolumeBase) {
  struct {
    const char* path;
    const char* base;
    int64_t num;
    bool ok;
  } cases[] = {
      {"x.zip.001", "x.zip", 1, true},
      {"/a/b.7z.0042", "/a/b.7z", 42, true},
      {"x.001.002", "x.001", 2, true},
      {"x.zip.000", "", 0, false},
      {"x.zip.01", "", 0, false},
      {"x.zip.1a3", "", 0, false},
      {"x.zip.99999999999999999999", "", 0, false},  // beyond int64
      {"x.zip.9223372036854775807", "x.zip", INT64_MAX, true},
      {"noext", "", 0, false},
  };
  for (const auto& c : cases) {
    VolumeName v = VolumeBase(c.path);
    EXPECT_EQ(v.OK, c.ok) << c.path;
    EXPECT_EQ(v.Base, c.base) << c.path;
    EXPECT_EQ(v.Num, c.num) << c.path;
  }
}

TEST(Volumes, VolumePathsStopsAtTheFirstGapAndKeepsWidth) {
  TempDir d;
  for (const char* n : {"x.zip.001", "x.zip.002", "x.zip.004", "y.zip.002", "z.zip.0001", "z.zip.0002", "z.zip.001"})
    put(d / n, "v");
  EXPECT_EQ(VolumePaths(d / "x.zip.002"), (std::vector<std::string>{d / "x.zip.001", d / "x.zip.002"}));
  EXPECT_TRUE(VolumePaths(d / "y.zip.002").empty());
  EXPECT_EQ(VolumePaths(d / "z.zip.0002"), (std::vector<std::string>{d / "z.zip.0001", d / "z.zip.0002"}));
  EXPECT_EQ(VolumePaths(d / "z.zip.001"), (std::vector<std::string>{d / "z.zip.001"}));
  EXPECT_TRUE(VolumePaths(d / "x.zip").empty());
}

TEST(Volumes, IsVolumeNameNeedsNumberOneAndAKnownType) {
  resetRegistriesForTest();
  Format zip;
  zip.ID = "zip";
  zip.Types = {{".zip", "ZIP"}};
  RegisterFormat(&zip);
  EXPECT_TRUE(isVolumeName("/dir/x.zip.001"));
  EXPECT_FALSE(isVolumeName("/dir/x.zip.002"));
  EXPECT_FALSE(isVolumeName("/dir/x.bin.001"));
  EXPECT_FALSE(isVolumeName("/dir.zip/.zip.001"));  // the extension may not be the whole name
  resetRegistriesForTest();
}

TEST(Volumes, MultiFileReadsAcrossBoundariesAndSkipsEmptyVolumes) {
  TempDir d;
  put(d / "s.001", "abcde");
  put(d / "s.002", "");
  put(d / "s.003", "fghij");
  put(d / "s.004", "kl");
  auto m = openVolumes({d / "s.001", d / "s.002", d / "s.003", d / "s.004"});
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->size(), 12);
  uint8_t buf[10];
  IoResult r = (*m)->readAt(buf, 3);
  EXPECT_EQ(r.n, 9);
  EXPECT_TRUE(same(r.err, ErrEOF));
  EXPECT_EQ(std::string(buf, buf + r.n), "defghijkl");
  r = (*m)->readAt(std::span(buf, 4), 4);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, buf + 4), "efgh");
  r = (*m)->readAt(buf, 12);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(same(r.err, ErrEOF));
  r = (*m)->readAt(buf, -1);
  EXPECT_EQ(r.err.message(), "negative offset");
  EXPECT_FALSE((*m)->close());
  EXPECT_FALSE((*m)->close());

  auto missing = openVolumes({d / "s.001", d / "nope.002"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
}

TEST(Volumes, SplitFileSizesAndNames) {
  TempDir d;
  std::string path = d / "ten.bin";
  put(path, "0123456789");
  auto vols = SplitFile(path, 4);
  ASSERT_TRUE(vols) << vols.error().message();
  EXPECT_EQ(*vols, (std::vector<std::string>{d / "ten.bin.001", d / "ten.bin.002", d / "ten.bin.003"}));
  EXPECT_EQ(slurp(d / "ten.bin.001"), "0123");
  EXPECT_EQ(slurp(d / "ten.bin.002"), "4567");
  EXPECT_EQ(slurp(d / "ten.bin.003"), "89");
  EXPECT_FALSE(pathExists(path));

  for (int64_t size : {10, 11}) {
    put(d / "whole.bin", "0123456789");
    auto one = SplitFile(d / "whole.bin", size);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, std::vector<std::string>{d / "whole.bin"});
    EXPECT_EQ(slurp(d / "whole.bin"), "0123456789");
  }
}

TEST(Volumes, SplitFileReplacesStaleVolumesAndWidensForLargeSets) {
  TempDir d;
  std::string path = d / "a.bin";
  put(d / "a.bin.002", "stale stale stale");
  put(path, std::string(1000, 'x') + "y");
  auto vols = SplitFile(path, 1);
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->size(), 1001u);
  EXPECT_EQ(vols->front(), d / "a.bin.0001");
  EXPECT_EQ(vols->back(), d / "a.bin.1001");
  EXPECT_EQ(slurp(d / "a.bin.1001"), "y");
  EXPECT_EQ(VolumePaths(d / "a.bin.0001").size(), 1001u);
  RemoveVolumes(path);
  EXPECT_TRUE(VolumePaths(d / "a.bin.0001").empty());
  EXPECT_FALSE(pathExists(d / "a.bin.002"));
}

TEST(Volumes, SplitFileDropsStaleVolumesPastTheNewCount) {
  TempDir d;
  for (const char* n : {"b.bin.003", "b.bin.004"}) put(d / n, "stale");
  put(d / "b.bin", "01234567");
  auto vols = SplitFile(d / "b.bin", 4);
  ASSERT_TRUE(vols);
  EXPECT_EQ(VolumePaths(d / "b.bin.001"), *vols);
  EXPECT_EQ(vols->size(), 2u);
}

TEST(Volumes, SplitFileFailingPartWayKeepsEveryByte) {
  TempDir d;
  std::string path = d / "data.bin";
  auto data = testing::noise(10000);
  ASSERT_FALSE(writeFile(path, data));
  // A folder where volume 2 must go makes its creation fail after volume 3 is written.
  ASSERT_EQ(::mkdir((d / "data.bin.002").c_str(), 0755), 0);
  auto vols = SplitFile(path, 4000);
  ASSERT_FALSE(vols);
  std::string joined = slurp(path) + slurp(d / "data.bin.003");
  EXPECT_EQ(joined, std::string(data.begin(), data.end()));
}

TEST(Volumes, RemoveVolumesTouchesOnlyThatPath) {
  TempDir d;
  for (const char* n : {"r.zip.001", "r.zip.002", "r.zip.0003", "r.zip.01", "r.zip.x01", "rr.zip.001", "r.zip"})
    put(d / n, "v");
  RemoveVolumes(d / "r.zip");
  for (const char* gone : {"r.zip.001", "r.zip.002", "r.zip.0003"}) EXPECT_FALSE(pathExists(d / gone)) << gone;
  for (const char* kept : {"r.zip.01", "r.zip.x01", "rr.zip.001", "r.zip"}) EXPECT_TRUE(pathExists(d / kept)) << kept;
}

}  // namespace
}  // namespace morwend::core
