// Stream codecs against their command-line peers, both directions.
#include <gtest/gtest.h>

#include "codecs/codecs.h"
#include "core/detect.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "tests/s2tool.h"

namespace morwend::codecs {
namespace {

using core::testing::haveTool;
using core::testing::slurp;
using core::testing::TempDir;

int sh(const std::string& cmd) { return std::system(("(set -e; " + cmd + ") >/dev/null 2>&1").c_str()); }

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<uint8_t> sample() {
  std::string s;
  for (int i = 0; i < 3000; i++) s += "record " + std::to_string(i * 2654435761u % 100000) + ": peer data\n";
  std::vector<uint8_t> d(s.begin(), s.end());
  auto n = core::testing::noise(30000, 5);
  d.insert(d.end(), n.begin(), n.end());
  return d;
}

const core::Codec& codec(const char* id) {
  static bool once = [] {
    core::resetRegistriesForTest();
    registerAll();
    return true;
  }();
  (void)once;
  return *core::CodecByID(id);
}

void writeWith(const core::Codec& c, const std::string& path, std::span<const uint8_t> data, int level) {
  auto f = core::File::create(path);
  ASSERT_TRUE(f);
  core::Options o;
  o.Level = level;
  auto w = c.NewWriter(**f, o);
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->write(data).err);
  ASSERT_FALSE((*w)->close());
  ASSERT_FALSE((*f)->close());
}

std::string readWith(const core::Codec& c, const std::string& path) {
  auto f = core::File::open(path);
  if (!f) return "<open failed>";
  auto r = c.NewReader(**f);
  if (!r) return "<" + r.error().message() + ">";
  auto all = core::readAll(**r);
  if (!all) return "<" + all.error().message() + ">";
  return std::string(all->begin(), all->end());
}

struct Peer {
  const char* id;
  const char* tool;
  const char* test;     // checks our file {f}
  const char* decode;   // decodes our file {f} to stdout
  const char* produce;  // makes {f} from {in} with the peer's own settings
};

std::string fill(std::string t, const std::string& f, const std::string& in) {
  for (size_t p; (p = t.find("{f}")) != std::string::npos;) t.replace(p, 3, f);
  for (size_t p; (p = t.find("{in}")) != std::string::npos;) t.replace(p, 4, in);
  return t;
}

const Peer kPeers[] = {
    {"gzip", "gzip", "gzip -t {f}", "gzip -dc {f}", "gzip -c -9 {in} > {f}; gzip -c -1 {in} >> {f}"},
    {"bzip2", "bzip2", "bzip2 -t {f}", "bzip2 -dc {f}", "bzip2 -c {in} > {f}; bzip2 -c -1 {in} >> {f}"},
    {"xz", "xz", "xz -t {f}", "xz -dc {f}", "xz -c -9e {in} > {f}; xz -c -0 {in} >> {f}"},
    {"lzma", "xz", "xz --format=lzma -t {f}", "xz --format=lzma -dc {f}", "xz --format=lzma -c {in} > {f}"},
    {"lzip", "lzip", "lzip -t {f}", "lzip -dc {f}", "lzip -c -b 100KiB {in} > {f}"},
    {"zstd", "zstd", "zstd -q -t {f}", "zstd -q -dc {f}",
     "zstd -q -c --ultra -22 {in} > {f}; zstd -q -c --long=31 {in} >> {f}"},
    {"lz4", "lz4", "lz4 -q -t {f}", "lz4 -q -dc {f}", "lz4 -q -c {in} > {f}; lz4 -q -l -c {in} >> {f}"},
    {"brotli", "brotli", "brotli -t {f}", "brotli -dc {f}", "brotli -c -q 11 {in} > {f}"},
    {"lzop", "lzop", "lzop -t {f}", "lzop -dc {f}", "lzop -9 -c {in} > {f}"},
    {"compress", "compress", "compress -dc {f} > /dev/null", "compress -dc {f}", "compress -c {in} > {f}"},
    {"base64", "base64", "base64 -d {f} > /dev/null", "base64 -d {f}", "base64 {in} > {f}"},
    {"zlib", "python3", "python3 -c 'import zlib,sys; zlib.decompress(open(sys.argv[1],\"rb\").read())' {f}",
     "python3 -c 'import zlib,sys; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],\"rb\").read()))' {f}",
     "python3 -c 'import zlib,sys; open(sys.argv[2],\"wb\").write(zlib.compress(open(sys.argv[1],\"rb\").read(),9))' "
     "{in} {f}"},
};

TEST(CodecPeers, OurOutputPassesThePeerAtEveryLevel) {
  auto data = sample();
  std::string want(data.begin(), data.end());
  TempDir d;
  for (const Peer& p : kPeers) {
    if (!haveTool(p.tool)) {
      ADD_FAILURE() << p.tool << " is not installed";
      continue;
    }
    for (int level : {-1, 0, 12}) {
      std::string f = d / (std::string("ours.") + p.id);
      writeWith(codec(p.id), f, data, level);
      EXPECT_EQ(sh(fill(p.test, f, "")), 0) << p.id << " level " << level;
      EXPECT_TRUE(capture(fill(p.decode, f, "")) == want) << p.id << " level " << level;
    }
  }
}

TEST(CodecPeers, WeReadThePeersOutput) {
  auto data = sample();
  std::string one(data.begin(), data.end());
  TempDir d;
  std::string in = d / "in.bin";
  ASSERT_FALSE(core::writeFile(in, data));
  for (const Peer& p : kPeers) {
    if (!haveTool(p.tool)) {
      ADD_FAILURE() << p.tool << " is not installed";
      continue;
    }
    std::string f = d / (std::string("peer.") + p.id);
    ASSERT_EQ(sh(fill(p.produce, f, in)), 0) << p.id;
    std::string got = readWith(codec(p.id), f);
    bool twice = std::string(p.produce).find(">>") != std::string::npos;
    EXPECT_TRUE(got == (twice ? one + one : one)) << p.id << ": " << got.substr(0, 80);
  }
}

// Legacy LZ4 frames as the tool writes them with -l, alone and at its levels: empty,
// one block, and several 8 MiB blocks; found by their magic and read whole.
TEST(CodecPeers, Lz4LegacyFramesFromTheTool) {
  if (!haveTool("lz4")) GTEST_FAIL() << "lz4 not installed (run scripts/setup)";
  TempDir d;
  auto one = sample();
  std::vector<uint8_t> several;
  while (several.size() < (size_t{19} << 20)) several.insert(several.end(), one.begin(), one.end());
  auto tail = core::testing::noise(4097, 9);
  several.insert(several.end(), tail.begin(), tail.end());
  const std::pair<const char*, std::vector<uint8_t>> inputs[] = {{"empty", {}}, {"one", one}, {"several", several}};
  for (const auto& [what, data] : inputs) {
    std::string in = d / (std::string(what) + ".bin");
    ASSERT_FALSE(core::writeFile(in, data));
    for (const char* flags : {"-l", "-l -1", "-l -9", "-l -12"}) {
      SCOPED_TRACE(std::string(what) + " " + flags);
      std::string f = d / (std::string(what) + ".lz4");
      ASSERT_EQ(sh(std::string("lz4 -q -f ") + flags + " " + in + " " + f), 0);
      std::string bytes = slurp(f);
      ASSERT_GE(bytes.size(), 4u);
      EXPECT_EQ(bytes.substr(0, 4), std::string("\x02\x21\x4C\x18", 4));
      const core::Codec& lz4 = codec("lz4");
      const core::Codec* found =
          core::DetectCodec(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->ID, "lz4");
      std::string got = readWith(lz4, f);
      EXPECT_EQ(got.size(), data.size()) << got.substr(0, 80);
      EXPECT_TRUE(got == std::string(data.begin(), data.end()));
      EXPECT_TRUE(got == capture("lz4 -q -dc " + f));
    }
  }
}

TEST(CodecPeers, Base64IsByteIdenticalToCoreutils) {
  TempDir d;
  for (size_t n : {size_t(0), size_t(1), size_t(56), size_t(57), size_t(58), size_t(1000)}) {
    auto data = core::testing::noise(n, n + 1);
    std::string in = d / "b.bin", ours = d / "b.b64";
    ASSERT_FALSE(core::writeFile(in, data));
    writeWith(codec("base64"), ours, data, -1);
    EXPECT_EQ(slurp(ours), capture("base64 " + in)) << n;
  }
}

TEST(CodecPeers, XzDictionaryFollowsTheLevel) {
  if (!haveTool("xz")) GTEST_FAIL() << "xz not installed (run scripts/setup)";
  TempDir d;
  auto data = sample();
  struct {
    int level;
    const char* dict;
  } cases[] = {{0, "256KiB"}, {-1, "8MiB"}, {9, "64MiB"}};
  for (auto c : cases) {
    std::string f = d / "d.xz";
    writeWith(codec("xz"), f, data, c.level);
    std::string info = capture("xz --robot -lvv " + f);
    EXPECT_NE(info.find(std::string("dict=") + c.dict), std::string::npos) << c.level << "\n" << info;
  }
}

TEST(CodecPeers, LzipMembersWithTrailingJunkAndZeroPaddedGzip) {
  if (!haveTool("lzip") || !haveTool("gzip")) GTEST_FAIL() << "lzip or gzip not installed (run scripts/setup)";
  TempDir d;
  auto data = sample();
  std::string in = d / "in.bin";
  ASSERT_FALSE(core::writeFile(in, data));
  ASSERT_EQ(sh("lzip -c -b 100KiB " + in + " > " + d / "m.lz" + "; printf 'JUNKJUNK' >> " + d / "m.lz"), 0);
  EXPECT_TRUE(readWith(codec("lzip"), d / "m.lz") == std::string(data.begin(), data.end()));
  ASSERT_EQ(sh("gzip -c " + in + " > " + d / "p.gz" + "; head -c 10240 /dev/zero >> " + d / "p.gz"), 0);
  EXPECT_TRUE(readWith(codec("gzip"), d / "p.gz") == std::string(data.begin(), data.end()));
}

// Bytes after an LZ4 frame that begin no other frame (junk, zero padding, a few stray
// bytes) end the stream, as they end a gzip stream: what comes out is what `lz4 -d`
// gives before it stops there. A frame after the first still counts.
TEST(CodecPeers, Lz4StopsAtTrailingGarbage) {
  if (!haveTool("lz4")) GTEST_FAIL() << "lz4 not installed (run scripts/setup)";
  TempDir d;
  auto data = sample();
  std::string in = d / "in.bin";
  ASSERT_FALSE(core::writeFile(in, data));
  const std::string whole(data.begin(), data.end());
  struct Case {
    const char* what;
    const char* after;  // shell commands appending to {f}
    std::string want;
  } cases[] = {
      {"text", "printf 'trailing garbage\\n' >> {f}", whole},
      {"two bytes", "printf 'xy' >> {f}", whole},
      {"zeros", "head -c 10000 /dev/zero >> {f}", whole},
      {"a frame, then junk", "lz4 -q -c {in} >> {f}; printf 'JUNK' >> {f}", whole + whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = d / "g.lz4";
    ASSERT_EQ(sh(fill(std::string("lz4 -q -c {in} > {f}; ") + c.after, f, in)), 0);
    std::string got = readWith(codec("lz4"), f);
    EXPECT_EQ(got.size(), c.want.size()) << got.substr(0, 80);
    EXPECT_TRUE(got == c.want);
    EXPECT_TRUE(got == capture("lz4 -q -dc " + f + " 2>/dev/null"));
  }
}

// S2 and Snappy framing against a small Go tool over Debian's S2 library.
TEST(CodecPeers, SnappyAndS2AgainstTheGoLibrary) {
  TempDir d;
  std::string tool = buildS2Tool(d);
  if (tool.empty()) {
    ADD_FAILURE() << "go or golang-github-klauspost-compress-dev is not installed";
    return;
  }
  auto data = sample();
  std::string want(data.begin(), data.end());
  std::string in = d / "in.bin";
  ASSERT_FALSE(core::writeFile(in, data));
  for (const char* id : {"s2", "snappy"}) {
    for (int level : {-1, 0, 9}) {
      std::string f = d / (std::string("ours.") + id);
      writeWith(codec(id), f, data, level);
      EXPECT_TRUE(capture(tool + " d < " + f) == want) << id << " level " << level;
    }
  }
  ASSERT_EQ(sh(tool + " c s2 < " + in + " > " + d / "go.s2"), 0);
  ASSERT_EQ(sh(tool + " c snappy < " + in + " > " + d / "go.sz"), 0);
  EXPECT_TRUE(readWith(codec("s2"), d / "go.s2") == want);
  EXPECT_TRUE(readWith(codec("snappy"), d / "go.sz") == want);
  EXPECT_TRUE(readWith(codec("s2"), d / "go.sz") == want);  // S2 reads Snappy streams too
}

}  // namespace
}  // namespace morwend::codecs
