// Streams made by peer tools with one byte damaged where only the codec's own checksum
// can notice: no byte of a damaged block leaves a codec reader.
#include <gtest/gtest.h>

#include "codecs/codecs.h"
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

class DamagedPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    core::resetRegistriesForTest();
    codecs::registerAll();
    formats::registerAll();
  }
  void TearDown() override { core::resetRegistriesForTest(); }
  TempDir d_;
};

struct Packer {
  std::string name;               // file name: the extension chooses the chain
  std::vector<std::string> pack;  // compresses standard input to standard output ("s2tool" is the Go tool)
  std::vector<std::string> test;  // the peer's own check, given the file's path last
  Flip flip;
  std::string want;  // what our reader says
};

// Runs argv with the Go tool's path put in for "s2tool".
formats::testing::RunResult run(std::vector<std::string> argv, const std::string& s2tool, std::string_view input = {}) {
  if (argv[0] == "s2tool") argv[0] = s2tool;
  return runTool(argv, {}, input);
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
