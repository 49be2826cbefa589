// Streams made by peer tools with one byte damaged where only the codec's own checksum
// can notice: no byte of a damaged block leaves a codec reader, and a tarball whose
// compressed data is damaged fails to walk and to extract rather than yielding a
// damaged file as if it were whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "codecs/codecs.h"
#include "core/extract.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/formats.h"
#include "formats/peertool.h"
#include "tests/s2tool.h"

namespace morwend {
namespace {

using core::Error;
using core::testing::TempDir;
using formats::testing::findTool;
using formats::testing::runTool;

// Where the stored checksum to damage lies, when no data byte can be reached.
enum class Flip {
  Content,    // a byte of the file's content, found stored verbatim (a stored block or a literal run)
  At10,       // bzip2: the first block's CRC, right after the stream and block magics
  Trailer20,  // lzip: the member trailer's CRC-32, 20 bytes before the end
};

// Flips one byte of packed: a content byte, preferably from about 80% into content on,
// where a run of the content stands verbatim in packed; or the given checksum byte.
// False when nothing fitted.
bool damage(std::string& packed, const std::string& content, Flip how) {
  size_t at = 0;
  switch (how) {
    case Flip::Content: {
      // From 80% on first, so that the damage lies in the stream's last block; then anywhere.
      for (size_t i = 0, n = content.size() - 64; i < n; i += 97) {
        size_t p = packed.find(content.substr((n * 8 / 10 + i) % n, 32));
        if (p != std::string::npos) {
          at = p + 16;
          break;
        }
      }
      if (at == 0) return false;
      break;
    }
    case Flip::At10: at = 10; break;
    case Flip::Trailer20: at = packed.size() - 20; break;
  }
  if (at >= packed.size()) return false;
  packed[at] = static_cast<char>(packed[at] ^ 0x55);
  return true;
}

class DamagedPeer : public formats::testing::WithFormats {
 protected:
  TempDir d_;
};

struct Packer {
  std::string name;               // file name: the extension chooses the chain
  std::vector<std::string> pack;  // compresses standard input to standard output ("s2tool" is the Go tool)
  std::vector<std::string> test;  // the peer's own check, given the file's path last
  Flip flip;
  std::string want;  // what our reader says
};

// A test run's walk: every member read to its end.
Error readEvery(const core::Entry& e) {
  if (!e.Open) return {};
  auto r = e.Open();
  if (!r) return r.error();
  core::CountingWriter sink;
  return core::copy(sink, **r).err;
}

// Runs argv with the Go tool's path put in for "s2tool".
formats::testing::RunResult run(std::vector<std::string> argv, const std::string& s2tool, std::string_view input = {}) {
  if (argv[0] == "s2tool") argv[0] = s2tool;
  return runTool(argv, {}, input);
}

// A tarball of one file of noise, compressed by each peer tool with its checksum on and
// one byte flipped that its decoder reads without complaint: every peer rejects the file,
// and so must a walk that reads every member, an extraction, and a walk of a Debian
// package holding the tarball as its data.
TEST_F(DamagedPeer, TarballFailsToWalkAndExtract) {
  MORWEND_NEED_TOOL(tar, "tar");
  const std::string zlib = "import zlib,sys; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))";
  const std::string unzlib = "import zlib,sys; zlib.decompress(open(sys.argv[1],'rb').read())";
  const Packer cases[] = {
      {"x.tar.gz", {"gzip", "-1", "-c"}, {"gzip", "-t"}, Flip::Content, "gzip: incorrect data check"},
      {"x.tar.bz2", {"bzip2", "-c"}, {"bzip2", "-t"}, Flip::At10, "bzip2: corrupt data"},
      {"x.tar.xz", {"xz", "-c"}, {"xz", "-t"}, Flip::Content, "xz: corrupt data"},
      {"x.tar.lz", {"lzip", "-c"}, {"lzip", "-t"}, Flip::Trailer20, "lzip: CRC mismatch"},
      {"x.tar.zst",
       {"zstd", "-q", "--check", "-c"},
       {"zstd", "-q", "-t"},
       Flip::Content,
       "zstd: Restored data doesn't match checksum"},
      {"x.tar.lz4", {"lz4", "-q", "-c"}, {"lz4", "-q", "-t"}, Flip::Content, "lz4: ERROR_contentChecksum_invalid"},
      {"x.tar.lzo", {"lzop", "-1", "-c"}, {"lzop", "-t"}, Flip::Content, "lzop: data checksum mismatch"},
      {"x.tar.zz", {"python3", "-c", zlib}, {"python3", "-c", unzlib}, Flip::Content, "zlib: incorrect data check"},
      {"x.tar.sz",
       {"s2tool", "c", "snappy"},
       {"sh", "-c", "\"$0\" d < \"$1\"", "s2tool"},
       Flip::Content,
       "snappy: CRC mismatch"},
      {"x.tar.s2",
       {"s2tool", "c", "s2"},
       {"sh", "-c", "\"$0\" d < \"$1\"", "s2tool"},
       Flip::Content,
       "s2: CRC mismatch"},
  };
  std::string s2tool = buildS2Tool(d_);
  auto noise = core::testing::noise(100'000, 11);
  std::string content(noise.begin(), noise.end());
  core::testing::put(d_ / "f.bin", content);
  // In records of 20 blocks the read that brings the end blocks also meets the checksum;
  // records of 2048 blocks put a MiB of padding after them, which the tar reader never
  // reads, between them and the checksum.
  for (std::string blocks : {"20", "2048"}) {
    auto tarred = runTool({tar, "-b", blocks, "-cf", "-", "-C", d_.path(), "f.bin"});
    ASSERT_TRUE(tarred.ok()) << tarred.err;
    std::string dir = d_ / ("records-" + blocks);
    std::filesystem::create_directories(dir);

    for (const Packer& c : cases) {
      SCOPED_TRACE(c.name + " in records of " + blocks + " blocks");
      std::string tool = c.pack[0] == "s2tool" ? s2tool : findTool({c.pack[0]});
      if (tool.empty()) {
        ADD_FAILURE() << "peer tool missing: " << c.pack[0];
        continue;
      }
      auto packed = run(c.pack, s2tool, tarred.out);
      ASSERT_TRUE(packed.ok()) << packed.err;
      std::string file = dir + "/" + c.name;

      // Whole, the tarball reads back: the damage below is all that goes wrong.
      core::testing::put(file, packed.out);
      {
        auto o = core::Open(file);
        ASSERT_TRUE(o) << o.error().message();
        ASSERT_TRUE(o->Chain.Format && o->Chain.Format->ID == "tar");
        std::string got;
        Error err = o->Walk([&](const core::Entry& e) -> Error {
          auto r = e.Open();
          if (!r) return r.error();
          auto all = core::readAll(**r);
          if (!all) return all.error();
          got.assign(all->begin(), all->end());
          return {};
        });
        EXPECT_FALSE(err) << err.message();
        EXPECT_TRUE(got == content);
      }

      ASSERT_TRUE(damage(packed.out, content, c.flip)) << "no byte of the content is stored verbatim";
      core::testing::put(file, packed.out);
      std::vector<std::string> test = c.test;
      for (auto& a : test)
        if (a == "s2tool") a = s2tool;
      test.push_back(file);
      EXPECT_FALSE(runTool(test).ok()) << "the peer accepts the damaged file";

      // A test run: every member read to its end.
      auto o = core::Open(file);
      ASSERT_TRUE(o) << o.error().message();
      Error err = o->Walk(readEvery);
      EXPECT_TRUE(err && err.message().find(c.want) != std::string::npos) << (err ? err.message() : "success");
      (void)o->Close();

      // An extraction.
      o = core::Open(file);
      ASSERT_TRUE(o) << o.error().message();
      std::string dest = dir + "/out-" + c.name;
      core::ExtractResult x = core::Extract(*o, dest, {});
      (void)o->Close();
      EXPECT_TRUE(x.Err && x.Err.message().find(c.want) != std::string::npos) << (x.Err ? x.Err.message() : "success");

      // The same tarball as a package's data, where the package reader undoes the codec.
      std::string pkg = dir + "/pkg-" + c.name, data = "data" + c.name.substr(1);
      std::filesystem::create_directories(pkg);
      core::testing::put(pkg + "/" + data, packed.out);
      auto made = runTool({"sh", "-c",
                           "printf '2.0\\n' > debian-binary && printf 'Package: x\\n' > control && "
                           "tar -czf control.tar.gz control && ar rc p.deb debian-binary control.tar.gz " +
                               data},
                          pkg);
      ASSERT_TRUE(made.ok()) << made.err;
      o = core::Open(pkg + "/p.deb");
      ASSERT_TRUE(o) << o.error().message();
      ASSERT_TRUE(o->Chain.Format && o->Chain.Format->ID == "deb");
      err = o->Walk(readEvery);
      EXPECT_TRUE(err && err.message().find(c.want) != std::string::npos) << (err ? err.message() : "success");
      (void)o->Close();
    }
  }
}

// Codecs that check each block on its own: reading a damaged stream in small pieces,
// and reading on after the error, never hands out a byte of the damaged block. The
// bytes that do come out are the content's first bytes, unchanged.
TEST_F(DamagedPeer, NoByteOfADamagedBlockLeavesTheReader) {
  const Packer cases[] = {
      // Several 256 KiB blocks, each stored or compressed with literal runs.
      {"lzop", {"lzop", "-1", "-c"}, {}, Flip::Content, "lzop: data checksum mismatch"},
      // 64 KiB blocks with block checksums only, so nothing but the block's own check
      // can catch the damage; then linked blocks with the content checksum as well.
      {"lz4",
       {"lz4", "-q", "-B4", "-BX", "--no-frame-crc", "-c"},
       {},
       Flip::Content,
       "lz4: ERROR_blockChecksum_invalid"},
      {"lz4", {"lz4", "-q", "-B4", "-BD", "-BX", "-c"}, {}, Flip::Content, "lz4: ERROR_blockChecksum_invalid"},
      {"snappy", {"s2tool", "c", "snappy"}, {}, Flip::Content, "snappy: CRC mismatch"},
      {"s2", {"s2tool", "c", "s2"}, {}, Flip::Content, "s2: CRC mismatch"},
  };
  // Reads in pieces of 1000 bytes, on for three reads after the first error.
  auto readInPieces = [](const core::Codec& codec, const std::string& packed) -> std::pair<std::string, Error> {
    core::BytesReader src(std::string_view{packed});
    auto r = codec.NewReader(src);
    if (!r) return {"", r.error()};
    std::string out;
    Error first;
    uint8_t buf[1000];
    for (int reads = 0, afterError = 0; afterError < 3 && reads < 100'000; reads++) {
      auto res = (*r)->read(buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(res.n));
      if (!res.err) continue;
      if (core::same(res.err, core::ErrEOF)) break;
      if (!first) first = res.err;
      afterError++;
    }
    return {out, first};
  };
  std::string s2tool = buildS2Tool(d_);
  auto noise = core::testing::noise(700'000, 12);
  std::string content(noise.begin(), noise.end());
  for (const Packer& c : cases) {
    std::string trace;
    for (const auto& a : c.pack) trace += a + " ";
    SCOPED_TRACE(trace);
    std::string tool = c.pack[0] == "s2tool" ? s2tool : findTool({c.pack[0]});
    if (tool.empty()) {
      ADD_FAILURE() << "peer tool missing: " << c.pack[0];
      continue;
    }
    auto packed = run(c.pack, s2tool, content);
    ASSERT_TRUE(packed.ok()) << packed.err;
    const core::Codec& codec = *core::CodecByID(c.name);
    auto [whole, wholeErr] = readInPieces(codec, packed.out);
    EXPECT_FALSE(wholeErr) << wholeErr.message();
    EXPECT_TRUE(whole == content);

    ASSERT_TRUE(damage(packed.out, content, Flip::Content)) << "no byte of the content is stored verbatim";
    auto [out, err] = readInPieces(codec, packed.out);
    ASSERT_TRUE(err) << "the damage went unnoticed";
    EXPECT_EQ(err.message(), c.want);
    EXPECT_LT(out.size(), content.size());
    EXPECT_TRUE(content.starts_with(out)) << "a damaged byte came out after " << out.size() << " bytes";
  }
}

}  // namespace
}  // namespace morwend
