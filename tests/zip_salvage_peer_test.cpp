// ZIP salvage on archives damaged after zip, bsdtar and 7zz made them; every new
// archive must pass unzip -t and 7zz t.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/errors.h"
#include "core/testutil.h"
#include "formats/peertool.h"
#include "formats/zipsalvage.h"

namespace morwend::formats {
namespace {

namespace fs = std::filesystem;
using core::testing::put;
using core::testing::slurp;
using core::testing::TempDir;
using testing::runTool;

// Bytes this process has read through system calls so far; -1 when the count is unknown.
int64_t bytesRead() {
  std::string io = slurp("/proc/self/io");
  size_t at = io.find("rchar: ");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

class ZipSalvage : public testing::WithFormats {
 protected:
  void SetUp() override {
    WithFormats::SetUp();
    fs::create_directories(d / "t/sub");
    for (int i = 0; i < 6; i++) {
      std::string t;
      for (int j = 0; j < 400; j++) t += "file " + std::to_string(i) + " line " + std::to_string(j * 7 % 101) + "\n";
      put(d / ("t/f" + std::to_string(i) + ".txt"), t);
    }
    put(d / "t/sub/deep.txt", "deep\n");
  }
  std::string sh(const std::string& cmd) {
    auto r = runTool({"sh", "-c", cmd}, d.path());
    EXPECT_TRUE(r.ok()) << cmd << "\n" << r.err << r.out;
    return r.out;
  }
  // Salvages name into fixed.zip and has both peers test the result.
  RepairZipResult fix(const std::string& name) {
    fs::remove(d / "fixed.zip");
    RepairZipResult r = RepairZip(d / name, d / "fixed.zip", {});
    if (!r.Err) {
      EXPECT_TRUE(runTool({"unzip", "-tq", "fixed.zip"}, d.path()).ok()) << name;
      EXPECT_TRUE(runTool({"7zz", "t", "fixed.zip"}, d.path()).ok()) << name;
    }
    for (auto& e : fs::directory_iterator(d.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".morwend-zipfix-")) << name;
    return r;
  }
  // f0.txt alone in a stored zip made by bsdtar.
  std::string storedF0() {
    sh("cd t && bsdtar --format zip --options zip:compression=store -cf - f0.txt | cat > ../one.zip");
    return slurp(d / "one.zip");
  }
  // Salvages bytes, put at name, into fixed.zip; read is what the salvage read of files.
  RepairZipResult repairCounted(const std::string& name, const std::string& bytes, int64_t& read) {
    put(d / name, bytes);
    int64_t before = bytesRead();
    RepairZipResult r = RepairZip(d / name, d / "fixed.zip", {});
    read = bytesRead() - before;
    return r;
  }
  std::set<std::string> names(const std::string& zip) {
    std::set<std::string> out;
    std::string l = sh("zipinfo -1 " + zip);
    for (size_t i = 0, j; i < l.size(); i = j + 1) {
      j = l.find('\n', i);
      if (j == std::string::npos) j = l.size();
      std::string n = l.substr(i, j - i);
      if (!n.empty() && n.back() == '/') n.pop_back();
      if (!n.empty()) out.insert(n);
    }
    return out;
  }
  TempDir d;
};

TEST_F(ZipSalvage, CutArchiveGivesEverythingBack) {
  MORWEND_NEED_TOOL(zip, "zip");
  sh("cd t && zip -q -r ../good.zip . && cd .. && head -c -200 good.zip > cut.zip");
  auto r = fix("cut.zip");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Rescued, 7);
  EXPECT_TRUE(r.Damaged.empty());
  // The same names zip's own fixer rescues.
  sh("printf 'y\\n' | zip -FF cut.zip --out peer.zip >/dev/null 2>&1 || true");
  EXPECT_EQ(names("fixed.zip"), names("peer.zip"));
  sh("mkdir x && cd x && unzip -q ../fixed.zip && diff -r ../t .");
}

TEST_F(ZipSalvage, DamagedMembersAndLaterCopies) {
  MORWEND_NEED_TOOL(zip, "zip");
  sh("cd t && zip -q ../a.zip f0.txt f1.txt f2.txt");
  auto bytes = slurp(d / "a.zip");
  // A flipped byte in f1.txt's data (the second member).
  size_t second = bytes.find("PK\3\4", 4);
  bytes[second + 30 + 6 + 40] ^= 0x55;
  put(d / "flipped.zip", bytes);
  auto r = fix("flipped.zip");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Rescued, 2);
  EXPECT_EQ(r.Damaged, std::vector<std::string>{"f1.txt"});
  EXPECT_EQ(names("fixed.zip"), (std::set<std::string>{"f0.txt", "f2.txt"}));

  // An intact later copy of the same name wins, and the name is not damaged.
  sh("cd t && echo changed > f1.txt && zip -q ../update.zip f1.txt && cd .. && cat flipped.zip update.zip > both.zip");
  r = fix("both.zip");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_TRUE(r.Damaged.empty());
  EXPECT_EQ(sh("unzip -p fixed.zip f1.txt"), "changed\n");
}

TEST_F(ZipSalvage, DeferredSizesAndMethods) {
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  MORWEND_NEED_TOOL(sz, "7zz");
  // Stored members with data descriptors, one holding a whole ZIP (signatures inside).
  sh("cd t && zip -q -r ../inner.zip . && cd .. && cp inner.zip t/inner.zip");
  sh("cd t && bsdtar --format zip --options zip:compression=store -cf - f0.txt inner.zip | cat > ../stored.zip");
  auto r = fix("stored.zip");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Rescued, 2);
  EXPECT_EQ(sh("unzip -p fixed.zip f0.txt"), slurp(d / "t/f0.txt"));
  EXPECT_TRUE(sh("unzip -p fixed.zip inner.zip") == slurp(d / "inner.zip"));

  // bzip2 with descriptors, written to a pipe.
  sh("seq 1 10000 | zip -q -Z bzip2 - - | cat > bz.zip");
  r = fix("bz.zip");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Rescued, 1);
  EXPECT_EQ(sh("unzip -p fixed.zip -"), sh("seq 1 10000"));

  // Deflate64 can't be decoded here: damaged; an encrypted member is listed apart.
  sh("7zz a -bd -tzip -mm=Deflate64 d64.zip t/f0.txt >/dev/null && zip -q -P pw enc.zip t/f1.txt && "
     "cd t && zip -q ../plain.zip f2.txt && cd .. && cat d64.zip enc.zip plain.zip > mixed.zip");
  r = fix("mixed.zip");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Rescued, 1);
  EXPECT_EQ(r.Damaged, std::vector<std::string>{"t/f0.txt"});
  EXPECT_EQ(r.Encrypted, std::vector<std::string>{"t/f1.txt"});
}

TEST_F(ZipSalvage, HeadersPackedTightlyAreReadOnce) {
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  if (bytesRead() < 0) GTEST_SKIP() << "needs /proc/self/io";
  // Two thousand bare headers with deferred sizes and no descriptor, then a stored
  // member whose descriptor ends it.
  std::string junk;
  for (int i = 0; i < 2000; i++)
    junk += std::string("PK\3\4\x14\0\x08\0\0\0\x21\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1\0\0\0", 30) + "a";
  std::string packed = junk + storedF0();
  int64_t read = 0;
  RepairZipResult r = repairCounted("packed.zip", packed, read);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Rescued, 1);
  EXPECT_EQ(r.Damaged.size(), 2000u);
  EXPECT_EQ(sh("unzip -p fixed.zip f0.txt"), slurp(d / "t/f0.txt"));
  // Reading on from each header to the end of the file read some 160 MB here.
  EXPECT_LT(read, 16 * static_cast<int64_t>(packed.size()));
}

// Headers laid inside each other's deflate streams: each stored block holds the next
// header and a stored block of its own that ends where the outer one does, so the
// stream behind every header runs on through all the later ones to the end of the file.
TEST_F(ZipSalvage, StreamsThroughLaterHeadersAreReadOnBudget) {
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  if (bytesRead() < 0) GTEST_SKIP() << "needs /proc/self/io";
  const std::string header("PK\3\4\x14\0\x08\0\x08\0\x21\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1\0\0\0a", 31);
  auto stored = [](size_t len) {
    return std::string{'\0', static_cast<char>(len & 0xff), static_cast<char>(len >> 8),
                       static_cast<char>(~len & 0xff), static_cast<char>((~len >> 8) & 0xff)};
  };
  const size_t filler = 100, block = header.size() + 5 + filler;
  std::string nested = header;
  const int blocks = 4000;
  for (int i = 0; i < blocks; i++) nested += stored(block) + header + stored(filler) + std::string(filler, 'x');
  std::string whole = storedF0() + nested;
  int64_t read = 0;
  RepairZipResult r = repairCounted("nested.zip", whole, read);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Rescued, 1);
  EXPECT_EQ(r.Damaged.size(), static_cast<size_t>(blocks + 1));
  EXPECT_EQ(sh("unzip -p fixed.zip f0.txt"), slurp(d / "t/f0.txt"));
  // Each stream read to the end of the file would come to some 1.1 GB here.
  EXPECT_LT(read, 64 * static_cast<int64_t>(whole.size()));
}

TEST_F(ZipSalvage, ParentsAreAdded) {
  MORWEND_NEED_TOOL(zip, "zip");
  sh("mkdir -p a/b && echo c > a/b/c.txt && zip -q -D only.zip a/b/c.txt");
  auto r = fix("only.zip");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(names("fixed.zip"), (std::set<std::string>{"a", "a/b", "a/b/c.txt"}));
}

TEST_F(ZipSalvage, NothingToRescueAndCancel) {
  auto noise = core::testing::noise(300000, 9);
  put(d / "noise.zip", std::string(noise.begin(), noise.end()));
  auto r = fix("noise.zip");
  EXPECT_EQ(r.Err.message(), "no intact files were found");
  EXPECT_FALSE(fs::exists(d / "fixed.zip"));

  MORWEND_NEED_TOOL(zip, "zip");
  sh("cd t && zip -q -r ../good.zip .");
  std::stop_source stop;
  stop.request_stop();
  r = RepairZip(d / "good.zip", d / "fixed.zip", stop.get_token());
  EXPECT_TRUE(core::is(r.Err, core::ErrCancelled)) << r.Err.message();
  EXPECT_FALSE(fs::exists(d / "fixed.zip"));
  for (auto& e : fs::directory_iterator(d.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".morwend-zipfix-"));
}

// Headers that lie: sizes past the end, a 4 GiB declared size, a cut header.
TEST_F(ZipSalvage, LyingHeaders) {
  MORWEND_NEED_TOOL(zip, "zip");
  sh("cd t && zip -q -0 ../s.zip f0.txt f1.txt");
  auto bytes = slurp(d / "s.zip");
  size_t second = bytes.find("PK\3\4", 4);
  std::string huge = bytes;
  huge[18] = huge[19] = huge[20] = huge[21] = '\xfe';  // first member: ~4 GiB compressed
  put(d / "huge.zip", huge);
  auto r = fix("huge.zip");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Rescued, 1);
  EXPECT_EQ(r.Damaged, std::vector<std::string>{"f0.txt"});
  put(d / "cuthead.zip", bytes.substr(0, second + 20));
  r = fix("cuthead.zip");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Rescued, 1);
}

}  // namespace
}  // namespace morwend::formats
