// The ZPAQ block engine against zpaq 7.15: archives it writes are found, decoded and
// checked block by block and segment by segment, plain and encrypted; and a block our
// compressor writes is extracted by it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io.h"
#include "core/testutil.h"
#include "zpaq/compressor.h"
#include "zpaq/crypt.h"
#include "zpaq/decompresser.h"
#include "zpaq/hash.h"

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
    if (!core::testing::haveTool("zpaq")) GTEST_SKIP() << "zpaq not installed";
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
