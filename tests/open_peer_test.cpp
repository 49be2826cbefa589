// Opening real bytes made by peer tools: GNU tar under codec layers, 7z archives
// inside programs and self-extractors, ZIP self-extractors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/cursor.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "testsupport/codecs.h"
#include "testsupport/formats.h"

namespace morwend::core {
namespace {

using testing::TempDir;
using testsupport::Seen;
using Bytes = std::vector<uint8_t>;

// The command runs in a subshell so that its own redirections stay its own.
int run(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }

std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

Bytes load(const std::string& path) { return readFile(path).value(); }

class OpenPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRegistriesForTest();
    testsupport::registerCodecs();
    testsupport::registerFormats();
    testing::put(d_ / "a.txt", "alpha\n");
    ASSERT_EQ(run("mkdir -p " + d_ / "sub"), 0);
    ASSERT_FALSE(writeFile(d_ / "sub/b.bin", testing::noise(20'000, 5)));
  }
  void TearDown() override { resetRegistriesForTest(); }

  // The single "payload" member that the stand-in formats list.
  std::string payload(Opened& o) {
    std::vector<Seen> seen;
    Error e = o.Walk(testsupport::collect(seen));
    EXPECT_FALSE(e) << e.message();
    return seen.size() == 1 ? seen[0].Data : std::string("<not one member>");
  }
  static std::string str(const Bytes& b) { return {b.begin(), b.end()}; }

  TempDir d_;
};

TEST_F(OpenPeer, GnuTarUnderCodecLayers) {
  if (!testing::haveTool("tar")) GTEST_FAIL() << "tar not installed (run scripts/setup)";
  ASSERT_EQ(run("cd " + d_.path() + " && tar -cf x.tar a.txt sub"), 0);
  std::string listed = output("cd " + d_.path() + " && tar -tf x.tar");

  struct Case {
    std::string tool, file, make, chain, inner;
  };
  const Case cases[] = {
      {"gzip", "x.tar.gz", "gzip -c x.tar", "TAR + gzip", "x.tar"},
      {"gzip", "x.tgz", "gzip -c x.tar", "TAR + gzip", "x.tar"},
      {"xz", "x.tar.xz", "xz -c x.tar", "TAR + xz", "x.tar"},
      {"zstd", "x.tar.zst", "zstd -q -c x.tar", "TAR + Zstandard", "x.tar"},
      // Brotli has no content test: only the name finds it.
      {"brotli", "x.tar.br", "brotli -c x.tar", "TAR + Brotli", "x.tar"},
      {"xz", "x.tar.xz.gz", "xz -c x.tar | gzip -c", "TAR + xz + gzip", "x.tar"},
      {"zstd", "blob", "zstd -q -c x.tar | gzip -c", "TAR + Zstandard + gzip", "blob.out.out"},
  };
  for (const Case& c : cases) {
    if (!testing::haveTool(c.tool)) {
      ADD_FAILURE() << c.tool << " not installed (run scripts/setup)";
      continue;
    }
    ASSERT_EQ(run("cd " + d_.path() + " && " + c.make + " > " + c.file), 0) << c.make;
    auto o = Open(d_ / c.file);
    ASSERT_TRUE(o) << c.file << ": " << o.error().message();
    EXPECT_EQ(o->Chain.String(), c.chain) << c.file;
    EXPECT_EQ(o->input->Name, c.inner) << c.file;
    EXPECT_EQ(o->input->Path, "") << c.file;
    std::vector<Seen> seen;
    Error e = o->Walk(testsupport::collect(seen));
    ASSERT_FALSE(e) << c.file << ": " << e.message();
    std::string names;
    for (const Seen& s : seen) names += s.Name + "\n";
    EXPECT_EQ(names, listed) << c.file;
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].Data, "alpha\n");
    EXPECT_EQ(seen[2].Data, str(testing::noise(20'000, 5))) << c.file;
  }
}

TEST_F(OpenPeer, FiveGzipLayersLeaveTheFifthCompressed) {
  if (!testing::haveTool("tar") || !testing::haveTool("gzip")) GTEST_FAIL() << "tar or gzip not installed (run scripts/setup)";
  ASSERT_EQ(run("cd " + d_.path() +
                " && tar -cf x.tar a.txt sub && gzip -c x.tar | gzip -c | gzip -c | gzip -c | gzip -c > deep.tar.gz"),
            0);
  auto o = Open(d_ / "deep.tar.gz");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Chain.Format, nullptr);
  EXPECT_EQ(o->Chain.String(), "gzip + gzip + gzip + gzip");
  std::vector<Seen> seen;
  ASSERT_FALSE(o->Walk(testsupport::collect(seen)));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Name, "deep.tar.out.out.out");
  EXPECT_EQ(seen[0].Size, -1);
  // What is left is one gzip layer around the very tar that GNU tar wrote.
  testing::put(d_ / "left.gz", seen[0].Data);
  EXPECT_EQ(run("cd " + d_.path() + " && gzip -dc left.gz | cmp - x.tar"), 0);
}

TEST_F(OpenPeer, SevenZipInsideAProgram) {
  if (!testing::haveTool("7zz")) GTEST_FAIL() << "7zz not installed (run scripts/setup)";
  ASSERT_EQ(run("cd " + d_.path() + " && 7zz a -mx1 a.7z a.txt sub"), 0);
  const Bytes sz = load(d_ / "a.7z");
  const Bytes prog = load("/bin/true");

  // A plain 7z under any name is found by content and keeps its path.
  testing::put(d_ / "a.bin", str(sz));
  auto plain = Open(d_ / "a.bin");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Chain.String(), "7z");
  EXPECT_EQ(plain->input->Path, d_ / "a.bin");

  // Appended to an ELF program: found at its start header, read from there on.
  ASSERT_EQ(run("cd " + d_.path() + " && cat /bin/true a.7z > x"), 0);
  auto o = Open(d_ / "x");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Chain.String(), "7z");
  EXPECT_EQ(o->input->Path, "");
  EXPECT_EQ(o->input->Size, static_cast<int64_t>(sz.size()));
  EXPECT_EQ(o->DiskSize(), static_cast<int64_t>(prog.size() + sz.size()));
  EXPECT_EQ(payload(*o), str(sz));

  // A signature whose start-header CRC fails is passed over for the next good one.
  Bytes bad = sz;
  bad[12] ^= 0x55;
  Bytes both = prog;
  both.insert(both.end(), bad.begin(), bad.end());
  both.insert(both.end(), sz.begin(), sz.end());
  ASSERT_FALSE(writeFile(d_ / "y", both));
  o = Open(d_ / "y");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->input->Size, static_cast<int64_t>(sz.size())) << "read from the second signature";
  EXPECT_EQ(payload(*o), str(sz));
}

TEST_F(OpenPeer, SelfExtractorTrailerAroundA7z) {
  if (!testing::haveTool("7zz")) GTEST_FAIL() << "7zz not installed (run scripts/setup)";
  ASSERT_EQ(run("cd " + d_.path() + " && 7zz a -mx1 a.7z a.txt sub"), 0);
  const Bytes sz = load(d_ / "a.7z");
  Bytes file = load("/bin/true");
  const auto offset = static_cast<int64_t>(file.size());
  file.insert(file.end(), sz.begin(), sz.end());
  putLE(file, static_cast<uint64_t>(offset), 8);
  for (char ch : std::string_view("ZURORUZA")) file.push_back(static_cast<uint8_t>(ch));
  const auto sfxSize = static_cast<int64_t>(file.size());

  // The same file with a recovery record's shape after it: cut first, then the trailer.
  Bytes protectedFile = file;
  const uint32_t h = 64;
  protectedFile.resize(protectedFile.size() + 2 * h, 0);
  for (char ch : std::string_view("MWRTAIL1")) protectedFile.push_back(static_cast<uint8_t>(ch));
  putLE(protectedFile, static_cast<uint64_t>(sfxSize), 8);
  putLE(protectedFile, static_cast<uint64_t>(sfxSize), 8);
  putLE(protectedFile, static_cast<uint64_t>(sfxSize + h), 8);
  putLE(protectedFile, h, 4);
  putLE(protectedFile, 0, 4);

  for (const Bytes* b : {&file, &protectedFile}) {
    ASSERT_FALSE(writeFile(d_ / "setup.exe", *b));
    auto o = Open(d_ / "setup.exe");
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->Chain.String(), "7z");
    EXPECT_EQ(o->input->Path, "");
    EXPECT_EQ(o->DiskSize(), sfxSize);
    // Exactly the archive: neither the program nor the trailer.
    EXPECT_EQ(o->input->Size, static_cast<int64_t>(sz.size()));
    EXPECT_EQ(payload(*o), str(sz));
  }
}

TEST_F(OpenPeer, ZipSelfExtractorOpensAtOffsetZero) {
  if (!testing::haveTool("zip")) GTEST_FAIL() << "zip not installed (run scripts/setup)";
  ASSERT_EQ(run("cd " + d_.path() + " && zip -q -r a.zip a.txt sub && cat /bin/true a.zip > x && zip -q -A x"), 0);
  auto o = Open(d_ / "x");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Chain.String(), "ZIP");
  EXPECT_EQ(o->input->Path, d_ / "x") << "the ZIP reader gets the plain file";
  EXPECT_EQ(payload(*o), str(load(d_ / "x")));
  EXPECT_EQ(run("cd " + d_.path() + " && unzip -tq x || 7zz t x"), 0) << "a valid self-extractor shape";

  // A ZIP under a name of no known type is found by its content.
  ASSERT_EQ(run("cd " + d_.path() + " && cp a.zip mystery"), 0);
  o = Open(d_ / "mystery");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Chain.String(), "ZIP");

  // A program with nothing inside is no archive.
  ASSERT_EQ(run("cd " + d_.path() + " && cp /bin/true prog"), 0);
  o = Open(d_ / "prog");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "prog: unrecognised archive format");
}

}  // namespace
}  // namespace morwend::core
