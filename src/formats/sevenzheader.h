// The 7z header as parsed from its bytes: streams information (packed streams,
// folders with their coder graphs, substreams) and the files list. Internal to the
// 7z reader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/cursor.h"
#include "formats/sevenz.h"

namespace morwend::formats::sevenz {

// Property identifiers of the header.
namespace id {
inline constexpr uint8_t End = 0x00, Header = 0x01, ArchiveProperties = 0x02, AdditionalStreamsInfo = 0x03,
                         MainStreamsInfo = 0x04, FilesInfo = 0x05, PackInfo = 0x06, UnpackInfo = 0x07,
                         SubStreamsInfo = 0x08, Size = 0x09, CRC = 0x0A, Folder = 0x0B, CodersUnpackSize = 0x0C,
                         NumUnpackStream = 0x0D, EmptyStream = 0x0E, EmptyFile = 0x0F, Anti = 0x10, Name = 0x11,
                         CTime = 0x12, ATime = 0x13, MTime = 0x14, WinAttributes = 0x15, Comment = 0x16,
                         EncodedHeader = 0x17, StartPos = 0x18, Dummy = 0x19;
}

// Method identifiers, as the big-endian value of the coder's identifier bytes.
namespace method {
inline constexpr uint64_t Copy = 0x00, Delta = 0x03, Swap2 = 0x020302, Swap4 = 0x020304, BCJ = 0x03030103,
                          BCJ2 = 0x0303011B, PPC = 0x03030205, IA64 = 0x03030401, ARM = 0x03030501, ARMT = 0x03030701,
                          SPARC = 0x03030805, ARM64 = 0x0A, RISCV = 0x0B, LZMA = 0x030101, LZMA2 = 0x21,
                          PPMD = 0x030401, BZip2 = 0x040202, Deflate = 0x040108, Deflate64 = 0x040109, AES = 0x06F10701;
}
// A method's name ("LZMA2", "BCJ2"), or its identifier in hexadecimal.
std::string methodName(uint64_t id);

// The most coders and streams one folder may have: far beyond any real chain, and
// small enough that checking a graph costs nothing.
inline constexpr uint64_t kMaxCoders = 32;
inline constexpr uint64_t kMaxStreams = 64;
// The most members (and substreams) per byte of the archive. An LZMA-packed header
// lists empty files with sequential names at about seven per byte; a header that
// claims far more would only make a small file hold gigabytes of member records.
inline constexpr uint64_t kMaxMembersPerByte = 16;

struct Coder {
  uint64_t Method = 0;
  uint32_t NumIn = 1, NumOut = 1;      // decoder inputs (packed side) and outputs
  uint32_t FirstIn = 0, FirstOut = 0;  // their indices among the folder's streams
  std::vector<uint8_t> Props;
};

struct BindPair {
  uint32_t In = 0, Out = 0;  // the decoder input In reads the output Out
};

struct Folder {
  std::vector<Coder> Coders;
  std::vector<BindPair> Binds;
  std::vector<uint32_t> Packed;       // the unbound inputs, in packed-stream order
  std::vector<uint64_t> UnpackSizes;  // one per output
  uint32_t MainOut = 0;               // the one output no bind pair reads
  bool HasCRC = false;
  uint32_t CRC = 0;
  uint64_t FirstPack = 0;  // index of its first packed stream
  bool HasAES = false;

  uint64_t unpackSize() const { return UnpackSizes[MainOut]; }
  // The coder whose outputs include out.
  size_t coderOfOut(uint32_t out) const;
  // The bind pair reading into input in, or -1.
  int bindOfIn(uint32_t in) const;
  // The position of input in among Packed, or -1.
  int packedOfIn(uint32_t in) const;
};

struct Streams {
  uint64_t PackPos = 0;  // from the end of the start header
  std::vector<uint64_t> PackSizes;
  std::vector<uint64_t> PackOffsets;  // absolute, in the archive
  std::vector<Folder> Folders;
  // Substreams of all folders in order.
  std::vector<uint32_t> NumSubstreams;  // per folder
  std::vector<uint64_t> SubSizes;
  std::vector<bool> SubHasCRC;
  std::vector<uint32_t> SubCRC;
};

struct Header {
  Streams Main;
  std::vector<File> Files;
};

// 7z variable-length numbers: a first byte whose leading one bits count the bytes
// that follow (low byte first), the rest of it holding the value's high bits.
uint64_t readNumber(core::Cursor& c);

// Parses streams information (after its identifier) for an encoded header. archiveSize
// bounds where packed streams may lie. Throws core::Fault on anything malformed.
Streams parseStreams(core::Cursor& c, uint64_t archiveSize);
// Parses a plain header (after its 0x01). Throws core::Fault.
Header parseHeader(core::Cursor& c, uint64_t archiveSize);

}  // namespace morwend::formats::sevenz
