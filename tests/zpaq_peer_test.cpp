// The ZPAQ block engine against zpaq 7.15: archives it writes are found, decoded and
// checked block by block and segment by segment, plain and encrypted; and a block our
// compressor writes is extracted by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/io.h"
#include "core/testutil.h"
#include "zpaq/compressor.h"
#include "zpaq/crypt.h"
#include "zpaq/decompresser.h"
#include "zpaq/hash.h"
#include "zpaq/method.h"

namespace morwend::zpaq {
namespace {

using core::testing::TempDir;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Text with some repetition plus a stretch of noise: small, but every model has work.
std::string sample() {
  std::string s;
  for (int i = 0; i < 400; i++) s += "line " + std::to_string(i * 7919 % 1000) + ": the quick brown fox jumps\n";
  auto n = core::testing::noise(3000, 5);
  s.append(n.begin(), n.end());
  return s;
}

struct Walked {
  int blocks = 0, segments = 0, digests = 0;
  std::vector<std::string> dataBlocks;  // decoded output of each journaling data block
};

// Walks every block and segment, checking each stored SHA-1 against the output.
Walked walk(core::Reader& r, int64_t off, int64_t portion) {
  Walked w;
  auto d = NewDecompresser(r, off);
  for (;;) {
    auto b = d->FindBlock();
    EXPECT_FALSE(b.err) << b.err.message();
    if (b.err || !b.found) break;
    EXPECT_GT(b.memory, 0);
    w.blocks++;
    for (;;) {
      auto s = d->FindFilename();
      EXPECT_FALSE(s.err) << s.err.message();
      if (s.err || !s.found) break;
      w.segments++;
      auto comment = d->ReadComment();
      EXPECT_TRUE(comment) << comment.error().message();
      core::VectorWriter out;
      Sha1 hash;
      d->SetOutput(&out, &hash);
      for (;;) {
        auto p = d->Decompress(portion);
        EXPECT_FALSE(p.err) << p.err.message();
        if (p.err || !p.more) break;
      }
      auto digest = d->ReadSegmentEnd();
      EXPECT_TRUE(digest) << digest.error().message();
      if (digest && *digest) {
        EXPECT_EQ(**digest, hash.sum()) << s.name;
        w.digests++;
      }
      if (s.name.size() > 17 && s.name.compare(0, 3, "jDC") == 0 && s.name[17] == 'd') {
        w.dataBlocks.emplace_back(out.data.begin(), out.data.end());
      }
    }
  }
  return w;
}

class ZpaqPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::testing::haveTool("zpaq")) GTEST_FAIL() << "zpaq not installed (run scripts/setup)";
  }
};

TEST_F(ZpaqPeer, DecodesEveryMethod) {
  TempDir d;
  const std::string data = sample();
  core::testing::put(d / "a.txt", data);
  const std::vector<std::string> methods = {"-m0",
                                            "-m1",
                                            "-m2",
                                            "-m3",
                                            "-m4",
                                            "-m51",
                                            "-m14",
                                            "-m26",
                                            "-method x4,3ci1",
                                            "-method x4,0w2c0,1010,255i1c256ci1,1,1,1,1,1,2am"};
  for (const auto& m : methods) {
    SCOPED_TRACE(m);
    std::string arc = d / "t.zpaq";
    std::remove(arc.c_str());
    ASSERT_EQ(sh("cd " + d.path() + " && zpaq a t.zpaq a.txt " + m), 0);
    auto bytes = core::readFile(arc);
    ASSERT_TRUE(bytes);
    // Decoding in portions is checked on the fast methods only.
    const bool fast = m.size() == 3 && m[2] <= '3';
    for (int64_t portion : {int64_t(-1), int64_t(1000)}) {
      if (portion > 0 && !fast) continue;
      core::BytesReader r(*bytes);
      auto w = walk(r, 0, portion);
      EXPECT_GE(w.blocks, 4);  // transaction header, data, fragment table, index
      EXPECT_GE(w.digests, 1);
      ASSERT_EQ(w.dataBlocks.size(), 1u);
      EXPECT_EQ(w.dataBlocks[0].substr(0, data.size()), data);
    }
  }
}

TEST_F(ZpaqPeer, DecodesEncryptedArchive) {
  TempDir d;
  const std::string data = sample();
  core::testing::put(d / "a.txt", data);
  const std::string pw = "p\xC3\xA4ss w\xC3\xB6rd";  // UTF-8
  ASSERT_EQ(sh("cd " + d.path() + " && zpaq a e.zpaq a.txt -m2 -key '" + pw + "'"), 0);
  auto bytes = core::readFile(d / "e.zpaq");
  ASSERT_TRUE(bytes);
  auto src = std::make_shared<core::BytesReader>(*bytes);
  std::span<const uint8_t> salt(bytes->data(), 32);

  {  // Without the key nothing is found.
    core::BytesReader r(*bytes);
    auto dec = NewDecompresser(r, 0);
    auto b = dec->FindBlock();
    EXPECT_FALSE(b.err);
    EXPECT_FALSE(b.found);
  }
  for (const std::string& tryPw : {std::string("wrong"), pw}) {
    auto key = Key(tryPw, salt);
    ASSERT_TRUE(key);
    auto cipher = NewCipher(*key, salt);
    ASSERT_TRUE(cipher);
    auto plain = std::make_shared<DecryptReaderAt>(src, *cipher);
    uint8_t magic[4];
    ASSERT_FALSE(core::readFullAt(*plain, magic, 32).err);
    const bool tagged = std::string(reinterpret_cast<char*>(magic), 4) == "7kSt";
    EXPECT_EQ(tagged, tryPw == pw);
    if (!tagged) continue;
    core::SectionReader section(plain, 32, -1);
    auto w = walk(section, 32, -1);
    EXPECT_GE(w.blocks, 4);
    ASSERT_EQ(w.dataBlocks.size(), 1u);
    EXPECT_EQ(w.dataBlocks[0].substr(0, data.size()), data);
  }
}

// Real files: C++ headers and a stretch of an x86 executable, so that the text models,
// the LZ77 finders and the x86 transform all have work.
std::vector<uint8_t> realInput(const std::string& dir, size_t codeBytes) {
  const std::string tar = dir + "/in.tar";
  EXPECT_EQ(sh("tar cf " + tar + " -C /usr/include/c++/12 bits/stl_vector.h bits/stl_tree.h bits/basic_string.h"), 0);
  auto bytes = core::readFile(tar);
  EXPECT_TRUE(bytes);
  std::vector<uint8_t> d = bytes ? *bytes : std::vector<uint8_t>{};
  auto exe = core::readFile("/usr/bin/cmake");
  if (exe && exe->size() > 300000 + codeBytes)
    d.insert(d.end(), exe->begin() + 300000, exe->begin() + 300000 + codeBytes);
  return d;
}

// One block of input per method, written by us into one archive that zpaq extracts: each
// restored file must equal the input.
void expectPeerRestores(const std::string& dir, const std::vector<uint8_t>& input,
                        const std::vector<std::string>& methods) {
  std::vector<uint8_t> archive;
  for (size_t i = 0; i < methods.size(); i++) {
    SCOPED_TRACE(methods[i]);
    auto data = input;
    auto block = CompressBlock(data, methods[i], "m" + std::to_string(i) + ".bin", "");
    ASSERT_TRUE(block) << block.error().message();
    archive.insert(archive.end(), block->begin(), block->end());
  }
  ASSERT_FALSE(core::writeFile(dir + "/s.zpaq", archive));
  ASSERT_EQ(sh("cd " + dir + " && mkdir x && cd x && zpaq x ../s.zpaq"), 0);
  const std::string want(input.begin(), input.end());
  for (size_t i = 0; i < methods.size(); i++) {
    EXPECT_TRUE(core::testing::slurp(dir + "/x/m" + std::to_string(i) + ".bin") == want) << methods[i];
  }
}

// Every numeric level (with and without statistics) and explicit methods for every
// pre-pass: both LZ77 token formats, hash and suffix-array finders, the x86 transform on
// and off, lazy2 with 0 to 5 low offset bits, and block sorting of both widths. (Six and
// seven bits need 1 and 2 GiB blocks, too slow here under the sanitizers; the native test
// decodes them through our program on the interpreter.)
TEST_F(ZpaqPeer, ExtractsBlocksOfEveryMethod) {
  const std::vector<std::string> methods = {"0",
                                            "1",
                                            "2",
                                            "3",
                                            "4",
                                            "5,100,3",
                                            "1,40,2",
                                            "2,20,2",
                                            "3,30,1",
                                            "4,30,2",
                                            "4,100,3",
                                            "x4,1,4,0,3,20",
                                            "x4,5,4,0,3,20",
                                            "x4,1,4,0,2,25,1",
                                            "x4,5,5,0,3,25,2",
                                            "x4,1,4,4,2,18,2",
                                            "x5,1,4,0,3,20",
                                            "x6,5,4,0,3,20",
                                            "x7,1,4,0,3,20",
                                            "x8,1,4,0,3,20",
                                            "x9,5,4,0,3,20",
                                            "x4,2,1,0,3,20",
                                            "x4,2,4,0,3,20",
                                            "x4,6,12,0,7,25,1",
                                            "x4,2,5,4,3,18,2",
                                            "x4,2,255,0,2,16",
                                            "x4,3",
                                            "x4,7",
                                            "x5,3",
                                            "x5,7",
                                            "x4,4ci1",
                                            "x4,2,12,0,7,25,1c0,0,511i2"};
  TempDir d;
  const auto input = realInput(d.path(), 60000);
  expectPeerRestores(d.path(), input, methods);
}

// Long runs drive the mixers' and ISSEs' weights to their limits and the counters to their
// extremes, and a wide mixer sums many inputs at once: the peer's decoder still restores
// every block, so the model's arithmetic matches it bit for bit at its bounds.
TEST_F(ZpaqPeer, ExtractsBlocksWhoseModelsSaturate) {
  std::vector<uint8_t> input(40000, 0);
  uint32_t x = 12345;
  for (int i = 0; i < 20000; i++) input.push_back(static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24));
  for (int i = 0; i < 30000; i++) input.push_back(static_cast<uint8_t>("period7"[i % 7]));
  input.insert(input.end(), 10000, 0xFF);
  const std::vector<std::string> methods = {
      "5", "x0,0ci1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1m8,64t4s12",
      "x0,0w3c0,0,1007,255i1,2,3am16,4ts12t"};
  TempDir d;
  expectPeerRestores(d.path(), input, methods);
}

// The same explicit method over the same block bytes: our block is within half a
// percent of the one the peer writes.
TEST_F(ZpaqPeer, BlockSizesMatchThePeer) {
  const std::vector<std::string> methods = {"x4,1,4,0,3,20",
                                            "x4,1,6,0,3,22",
                                            "x4,5,4,0,3,20",
                                            "x4,2,12,0,7,25,1",
                                            "x4,2,4,0,3,20",
                                            "x4,1,4,0,2,25,1",
                                            "x6,1,4,0,3,22",
                                            "x4,3",
                                            "x4,7",
                                            "x4,0ci1",
                                            "x4,3ci1",
                                            "x4,4ci1,1,1,1,2am",
                                            "x4,2,12,0,7,25,1c0,0,511i2"};
  TempDir d;
  const auto input = realInput(d.path(), 100000);
  ASSERT_FALSE(core::writeFile(d / "in.bin", input));
  for (const auto& m : methods) {
    SCOPED_TRACE(m);
    std::remove((d / "p.zpaq").c_str());
    ASSERT_EQ(sh("cd " + d.path() + " && zpaq a p.zpaq in.bin -method " + m), 0);
    auto bytes = core::readFile(d / "p.zpaq");
    ASSERT_TRUE(bytes);
    // The data block: its bytes decoded, and its size from its locator tag to the next.
    core::BytesReader r(*bytes);
    auto w = walk(r, 0, -1);
    ASSERT_EQ(w.dataBlocks.size(), 1u);
    static constexpr uint8_t tag[13] = {0x37, 0x6B, 0x53, 0x74, 0xA0, 0x31, 0x83, 0xD3, 0x8C, 0xB2, 0x28, 0xB0, 0xD3};
    std::vector<size_t> starts;
    for (auto it = bytes->begin(); (it = std::search(it, bytes->end(), tag, tag + 13)) != bytes->end(); ++it) {
      starts.push_back(static_cast<size_t>(it - bytes->begin()));
    }
    starts.push_back(bytes->size());
    size_t theirs = 0;
    for (size_t k = 0; k + 1 < starts.size(); k++) theirs = std::max(theirs, starts[k + 1] - starts[k]);
    std::vector<uint8_t> data(w.dataBlocks[0].begin(), w.dataBlocks[0].end());
    auto ours = CompressBlock(data, m, "jDC20260101000000d0000000001", "jDC\x01");
    ASSERT_TRUE(ours) << ours.error().message();
    const double ratio = double(ours->size()) / double(theirs);
    EXPECT_LE(std::abs(ratio - 1), 0.005) << "ours " << ours->size() << " theirs " << theirs;
  }
}

TEST_F(ZpaqPeer, ExtractsABlockWeWrite) {
  // Every component type and a post-processor, coded by our compressor and restored by
  // the peer's decoder: the model and coder agree bit for bit.
  const char* config =
      "comp 3 3 0 0 9 0 const 160 1 cm 12 20 2 icm 10 3 match 12 14 4 avg 1 2 128 5 isse 10 2 "
      "6 mix2 4 3 5 20 255 7 mix 6 0 7 24 255 8 sse 8 7 32 255 "
      "hcomp c++ *c=a b=c a=0 d= 1 hash *d=a b-- hash d++ *d=a b-- hash d++ *d=a d++ *d=a d++ *d=a "
      "d++ *d=a d++ *d=a d++ *d=a halt "
      "pcomp xor ; a> 255 if halt endif a^= 85 out halt end";
  TempDir d;
  const std::string data = sample();
  std::vector<uint8_t> coded(data.begin(), data.end());
  for (auto& b : coded) b ^= 0x55;
  compressor c;
  c.writeTag();
  c.startBlock(config, {});
  c.setVerify();
  c.startSegment("out.txt", std::to_string(data.size()));
  c.compress(coded);
  auto digest = sha1Of(core::bytesOf(data));
  c.endSegment(&digest);
  c.endBlock();
  EXPECT_EQ(c.verifyDigest(), digest);
  ASSERT_FALSE(core::writeFile(d / "s.zpaq", c.out));
  ASSERT_EQ(sh("cd " + d.path() + " && mkdir x && cd x && zpaq x ../s.zpaq"), 0);
  EXPECT_EQ(core::testing::slurp(d / "x/out.txt"), data);
}

}  // namespace
}  // namespace morwend::zpaq
