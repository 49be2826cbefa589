// The codec table: fifteen records appended to the core's registry in a fixed order.
#include "codecs/codecs.h"
#include "codecs/lzop.h"
#include "codecs/lzw.h"
#include "codecs/pack.h"
#include "codecs/pump.h"
#include "core/cursor.h"
#include "core/registry.h"

namespace morwend::codecs {
namespace {

using core::Codec;
using core::FileType;
using Bytes = std::span<const uint8_t>;

// Every file type built here has false as its third field.
FileType ft(std::string ext, std::string desc) { return {std::move(ext), std::move(desc), false}; }

// Builds a detector that accepts data starting with want; data shorter than want never matches.
std::function<bool(Bytes)> prefix(std::vector<uint8_t> want) {
  return [want = std::move(want)](Bytes b) {
    return b.size() >= want.size() && std::equal(want.begin(), want.end(), b.begin());
  };
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Needs at least 10 bytes: the letters BZh, a digit 1 to 9, then either of the two six-byte
// markers at offset 4.
bool bzip2Magic(Bytes b) {
  static const uint8_t block[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  static const uint8_t eos[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  if (b.size() < 10 || b[0] != 'B' || b[1] != 'Z' || b[2] != 'h' || b[3] < '1' || b[3] > '9') return false;
  return std::equal(block, block + 6, b.begin() + 4) || std::equal(eos, eos + 6, b.begin() + 4);
}

// Reads the first four bytes little-endian and accepts one fixed value or any of a contiguous
// range of sixteen.
bool zstdMagic(Bytes b) {
  if (b.size() < 4) return false;
  uint32_t w = core::load32le(b.data());
  return w == 0xFD2FB528 || (w >= 0x184D2A50 && w <= 0x184D2A5F);
}

// Needs 0x78 followed by one of four second bytes.
bool zlibMagic(Bytes b) {
  return b.size() >= 2 && b[0] == 0x78 && (b[1] == 0x01 || b[1] == 0x5E || b[1] == 0x9C || b[1] == 0xDA);
}

}  // namespace

// Registers every record of the table, in the order written.
void registerAll() {
  // Static storage keeps the records alive for the whole program, so the addresses handed to the
  // registry stay valid.
  static const Codec table[] = {
      {.ID = "gzip",
       .Name = "gzip",
       .Types = {ft(".gz", "gzip compressed file"), ft(".gzip", "gzip compressed file")},
       .TarTypes = {ft(".tgz", "gzip-compressed tarball"), ft(".taz", "gzip-compressed tarball (legacy name)")},
       .Magic = prefix({0x1F, 0x8B}),
       .NewReader = newGzipReader,
       .NewWriter = newGzipWriter,
       .Priority = 50,
       .TarCommon = true},
      {.ID = "bzip2",
       .Name = "bzip2",
       .Types = {ft(".bz2", "bzip2 compressed file"), ft(".bz", "bzip2 compressed file (short name)"),
                 ft(".bzip2", "bzip2 compressed file")},
       .TarTypes = {ft(".tbz", "bzip2-compressed tarball"), ft(".tbz2", "bzip2-compressed tarball"),
                    ft(".tb2", "bzip2-compressed tarball")},
       .Magic = bzip2Magic,
       .NewReader = newBzip2Reader,
       .NewWriter = newBzip2Writer,
       .Priority = 50,
       .TarCommon = true},
      {.ID = "xz",
       .Name = "xz",
       .Types = {ft(".xz", "xz (LZMA2) compressed file")},
       .TarTypes = {ft(".txz", "xz-compressed tarball")},
       .Magic = prefix({0xFD, '7', 'z', 'X', 'Z', 0x00}),
       .NewReader = newXzReader,
       .NewWriter = newXzWriter,
       .Priority = 50,
       .TarCommon = true},
      {.ID = "lzma",
       .Name = "LZMA (alone)",
       .Types = {ft(".lzma", "LZMA-alone compressed file (lzma-utils)")},
       .TarTypes = {ft(".tlz", "LZMA-compressed tarball")},
       .Magic = lzmaAloneMagic,
       .NewReader = newLzmaReader,
       .NewWriter = newLzmaWriter,
       .Priority = 5,
       .TarCommon = true},
      {.ID = "lzip",
       .Name = "lzip",
       .Types = {ft(".lz", "lzip compressed file")},
       .TarTypes = {},
       .Magic = prefix(bytes("LZIP")),
       .NewReader = newLzipReader,
       .NewWriter = newLzipWriter,
       .Priority = 50,
       .TarCommon = true},
      {.ID = "zstd",
       .Name = "Zstandard",
       .Types = {ft(".zst", "Zstandard compressed file"), ft(".zstd", "Zstandard compressed file")},
       .TarTypes = {ft(".tzst", "Zstandard-compressed tarball"), ft(".tzs", "Zstandard-compressed tarball")},
       .Magic = zstdMagic,
       .NewReader = newZstdReader,
       .NewWriter = newZstdWriter,
       .Priority = 50,
       .TarCommon = true},
      {.ID = "lz4",
       .Name = "LZ4",
       .Types = {ft(".lz4", "LZ4 frame compressed file")},
       .TarTypes = {ft(".tlz4", "LZ4-compressed tarball")},
       .Magic =
           [](Bytes b) {
             // Accepts either of two four-byte prefixes.
             return prefix({0x04, 0x22, 0x4D, 0x18})(b) || prefix({0x02, 0x21, 0x4C, 0x18})(b);
           },
       .NewReader = newLz4Reader,
       .NewWriter = newLz4Writer,
       .Priority = 50,
       .TarCommon = true},
      {.ID = "brotli",
       .Name = "Brotli",
       .Types = {ft(".br", "Brotli compressed file")},
       .TarTypes = {},
       .Magic = nullptr,
       .NewReader = newBrotliReader,
       .NewWriter = newBrotliWriter,
       .Priority = 1,
       .TarCommon = true},
      {.ID = "snappy",
       .Name = "Snappy (framed)",
       .Types = {ft(".sz", "Snappy framed compressed file"), ft(".snappy", "Snappy framed compressed file")},
       .TarTypes = {},
       .Magic = prefix({0xFF, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'}),
       .NewReader = newSnappyReader,
       .NewWriter = newSnappyWriter,
       .Priority = 50,
       .TarCommon = true},
      {.ID = "s2",
       .Name = "S2",
       .Types = {ft(".s2", "S2 (Snappy-compatible) compressed file")},
       .TarTypes = {},
       .Magic = prefix({0xFF, 0x06, 0x00, 0x00, 'S', '2', 's', 'T', 'w', 'O'}),
       .NewReader = newS2Reader,
       .NewWriter = newS2Writer,
       .Priority = 50,
       .TarCommon = true},
      {.ID = "compress",
       .Name = "Unix compress (LZW)",
       .Types = {ft(".Z", "Unix compress (LZW) file")},
       .TarTypes = {ft(".tZ", "compress-ed tarball")},
       .Magic = prefix({0x1F, 0x9D}),
       .NewReader = newLZWReader,
       .NewWriter = newCompressWriter,
       .Priority = 50,
       .TarCommon = true},
      {.ID = "pack",
       .Name = "Unix pack (Huffman)",
       .Types = {ft(".z", "Unix pack (Huffman) file")},
       .TarTypes = {},
       .Magic = prefix({0x1F, 0x1E}),
       .NewReader = newPackReader,
       .NewWriter = newPackWriter,
       .Priority = 50,
       .TarCommon = false},
      {.ID = "zlib",
       .Name = "zlib",
       .Types = {ft(".zz", "zlib stream"), ft(".zlib", "zlib stream")},
       .TarTypes = {},
       .Magic = zlibMagic,
       .NewReader = newZlibReader,
       .NewWriter = newZlibWriter,
       .Priority = 2,
       .TarCommon = false},
      {.ID = "lzop",
       .Name = "lzop (LZO)",
       .Types = {ft(".lzo", "lzop compressed file")},
       .TarTypes = {ft(".tzo", "lzop-compressed tarball")},
       .Magic = prefix({0x89, 'L', 'Z', 'O', 0x00, 0x0D, 0x0A, 0x1A, 0x0A}),
       .NewReader = newLzopReader,
       .NewWriter = newLzopWriter,
       .Priority = 50,
       .TarCommon = true},
      {.ID = "base64",
       .Name = "Base64",
       .Types = {ft(".b64", "Base64-encoded file"), ft(".base64", "Base64-encoded file")},
       .TarTypes = {},
       .Magic = nullptr,
       .NewReader = newBase64Reader,
       .NewWriter = newBase64Writer,
       .Priority = 0,
       .TarCommon = false},
  };
  // Passes each record's address, not a copy.
  for (const Codec& c : table) core::RegisterCodec(&c);
}

}  // namespace morwend::codecs
