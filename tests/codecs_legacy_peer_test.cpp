// Unix compress, pack and lzop against the real tools: compress (ncompress), gzip, lzop.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "codecs/lzop.h"
#include "codecs/lzw.h"
#include "codecs/pack.h"
#include "core/testutil.h"

namespace morwend::codecs {
namespace {

using core::testing::TempDir;
using V = std::vector<uint8_t>;

int run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()); }

// compress exits with 2 when the result is no smaller than the input; the file is written.
bool compressed(const std::string& cmd) {
  int rc = run(cmd);
  return rc == 0 || (WIFEXITED(rc) && WEXITSTATUS(rc) == 2);
}

V text(size_t n) {
  V d;
  for (int i = 0; d.size() < n; i++) {
    std::string w = "record " + std::to_string(i * 7919 % 10007) + ": the same words again and again\n";
    d.insert(d.end(), w.begin(), w.end());
  }
  d.resize(n);
  return d;
}

// Inputs that reach the interesting states: a full 16-bit table (noise), long runs, text.
std::vector<V> inputs() {
  V mixed = text(50'000);
  auto nz = core::testing::noise(90'000, 3);
  mixed.insert(mixed.end(), nz.begin(), nz.end());
  return {V{}, V{'a'}, V(100'000, 'z'), text(150'000), mixed};
}

using ReaderMaker = core::Result<std::unique_ptr<core::ReadCloser>> (*)(core::Reader&);
using WriterMaker = core::Result<std::unique_ptr<core::WriteCloser>> (*)(core::Writer&, const core::Options&);

V ours(WriterMaker make, const V& data) {
  core::VectorWriter dst;
  auto w = make(dst, core::Options{});
  EXPECT_TRUE(w);
  EXPECT_FALSE((*w)->write(data).err);
  EXPECT_FALSE((*w)->close());
  return dst.data;
}

core::Result<V> decode(ReaderMaker make, const V& file) {
  core::BytesReader src(file);
  auto r = make(src);
  if (!r) return core::fail(r.error());
  return core::readAll(**r);
}

V slurpV(const std::string& path) {
  auto s = core::testing::slurp(path);
  return V(s.begin(), s.end());
}

TEST(CompressPeer, WeReadCompress) {
  if (!core::testing::haveTool("compress")) GTEST_FAIL() << "compress not installed (run scripts/setup)";
  TempDir d;
  auto big = inputs();
  // compress -b 9 cannot read back its own output once the 9-bit table is full, so 9-bit
  // files are only taken from inputs that stay below that.
  std::vector<V> small = {V{'a'}, text(600), V(20'000, 'z'), core::testing::noise(200, 2)};
  for (int bits : {9, 12, 16}) {
    for (auto& in : bits == 9 ? small : big) {
      ASSERT_FALSE(core::writeFile(d / "in", in));
      ASSERT_TRUE(compressed("compress -c -b " + std::to_string(bits) + " < " + d / "in" + " > " + d / "in.Z"));
      auto back = decode(newLZWReader, slurpV(d / "in.Z"));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(*back == in) << in.size() << " bytes at " << bits << " bits";
    }
  }
}

// Until the table fills (where compress clears by a ratio test and we clear at once) the
// two code streams are the same, width changes and group padding included.
TEST(CompressPeer, SameBytesUntilTheTableFills) {
  if (!core::testing::haveTool("compress")) GTEST_FAIL() << "compress not installed (run scripts/setup)";
  TempDir d;
  for (auto& in : {V{}, V{'a'}, V(300'000, 'z'), text(60'000), core::testing::noise(20'000, 8)}) {
    ASSERT_FALSE(core::writeFile(d / "in", in));
    ASSERT_TRUE(compressed("compress -c -b 16 < " + d / "in" + " > " + d / "in.Z"));
    EXPECT_EQ(ours(newCompressWriter, in), slurpV(d / "in.Z")) << in.size();
  }
}

TEST(CompressPeer, CompressAndGzipReadOurs) {
  if (!core::testing::haveTool("compress") || !core::testing::haveTool("gzip")) GTEST_FAIL() << "tools missing (run scripts/setup)";
  TempDir d;
  for (auto& in : inputs()) {
    ASSERT_FALSE(core::writeFile(d / "ours.Z", ours(newCompressWriter, in)));
    ASSERT_EQ(run("compress -dc < " + d / "ours.Z" + " > " + d / "out1"), 0) << in.size();
    EXPECT_EQ(slurpV(d / "out1"), in);
    ASSERT_EQ(run("gzip -dc < " + d / "ours.Z" + " > " + d / "out2"), 0) << in.size();
    EXPECT_EQ(slurpV(d / "out2"), in);
  }
}

TEST(PackPeer, GzipReadsOurPack) {
  if (!core::testing::haveTool("gzip")) GTEST_FAIL() << "gzip not installed (run scripts/setup)";
  TempDir d;
  auto cases = inputs();
  V all;
  for (int b = 0; b < 256; b++) all.insert(all.end(), static_cast<size_t>(b % 7 + 1), static_cast<uint8_t>(b));
  cases.push_back(all);
  V skewed;  // Fibonacci counts: lengths limited to 24 bits by halving
  uint64_t f1 = 1, f2 = 1;
  for (int s = 0; s < 27; s++) {
    skewed.insert(skewed.end(), f1, static_cast<uint8_t>(s * 9));
    uint64_t f3 = f1 + f2;
    f1 = f2;
    f2 = f3;
  }
  cases.push_back(skewed);
  for (auto& in : cases) {
    if (in.empty()) continue;  // gzip refuses a pack file of nothing
    ASSERT_FALSE(core::writeFile(d / "ours.z", ours(newPackWriter, in)));
    ASSERT_EQ(run("gzip -dc < " + d / "ours.z" + " > " + d / "out"), 0) << in.size();
    EXPECT_EQ(slurpV(d / "out"), in) << in.size();
  }
}

TEST(LzopPeer, LzopTestsAndReadsOurs) {
  if (!core::testing::haveTool("lzop")) GTEST_FAIL() << "lzop not installed (run scripts/setup)";
  TempDir d;
  for (auto& in : inputs()) {
    ASSERT_FALSE(core::writeFile(d / "ours.lzo", ours(newLzopWriter, in)));
    EXPECT_EQ(run("lzop -t " + d / "ours.lzo"), 0) << in.size();
    ASSERT_EQ(run("lzop -dc < " + d / "ours.lzo" + " > " + d / "out"), 0) << in.size();
    EXPECT_EQ(slurpV(d / "out"), in);
  }
}

TEST(LzopPeer, WeReadLzop) {
  if (!core::testing::haveTool("lzop")) GTEST_FAIL() << "lzop not installed (run scripts/setup)";
  TempDir d;
  for (auto& in : inputs()) {
    ASSERT_FALSE(core::writeFile(d / "in", in));
    // From a pipe (no name), from a file (with its name), best compression, CRC-32 checksums.
    for (std::string cmd : {"lzop -c < " + d / "in", "lzop -c " + d / "in", "lzop -9 -c < " + d / "in",
                            "lzop --crc32 -c < " + d / "in", "lzop -1 --crc32 -c " + d / "in"}) {
      ASSERT_EQ(run(cmd + " > " + d / "in.lzo"), 0) << cmd;
      auto back = decode(newLzopReader, slurpV(d / "in.lzo"));
      ASSERT_TRUE(back) << cmd << ": " << back.error().message();
      EXPECT_EQ(*back, in) << cmd << " on " << in.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace morwend::codecs
