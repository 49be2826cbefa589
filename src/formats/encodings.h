// Text and Mac encodings of files read and written as archives: uuencode, xxencode,
// yEnc, BinHex 4.0, MacBinary and AppleSingle/AppleDouble.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io.h"
#include "core/model.h"
#include "core/time.h"

namespace morwend::formats {

// A text line longer than the 1 MiB the section scanner holds.
inline const core::Error errLineTooLong = core::sentinel("line too long");

inline constexpr std::string_view kUUAlphabet = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
inline constexpr std::string_view kXXAlphabet = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

struct uuFile {
  std::string name;
  uint32_t mode = 0;  // permission bits only
  std::vector<uint8_t> data;
};

// Writes one "begin ... end" section; write failures are left to the caller's buffer.
void uuEncode(core::Writer& w, std::string_view name, uint32_t mode, std::span<const uint8_t> data,
              std::string_view alphabet);
// Writes each file as a section named by its base name (numbered when two share one); a
// name that differs from the member's is told to o.Warn as "ID: NAME stored as ...".
// `kind` names the files in those warnings ("uuencoded files").
core::Error writeUU(core::Writer& dst, std::span<const core::SrcEntry> items, std::string_view alphabet,
                    const core::Options& o, std::string_view id, std::string_view kind);

struct UUCharValue {
  int value = 0;
  bool ok = false;
};
using UUCharDecoder = std::function<UUCharValue(uint8_t)>;
struct UULine {
  std::vector<uint8_t> bytes;
  bool valid = false;
};
UULine uuDecodeLine(std::string_view line, const UUCharDecoder& dec);

struct UUDecoded {
  std::vector<uuFile> files;
  core::Error err;  // a scan failure; files holds the sections decoded before it
};
// An empty alphabet name detects the alphabet; "xx" is xxencode; anything else uu.
UUDecoded uuDecodeAllAs(std::string_view text, std::string_view alphabet);
UUDecoded uuDecodeAll(std::string_view text);

core::Error readUU(const core::Input& in, const core::WalkFunc& fn);
core::Error readUUWith(const core::Input& in, const core::WalkFunc& fn, std::string_view alphabet);
// The uu magic test: a begin line in the first 8192 bytes and no shell-archive delimiter.
bool uuMagic(std::span<const uint8_t> b);

std::string yencAttr(std::string_view line, std::string_view key);
core::Error readYenc(const core::Input& in, const core::WalkFunc& fn);
core::Error writeYenc(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& o);

// CRC-16/XMODEM (0x1021, initial 0, not reflected), stored big-endian by its users.
uint16_t crcXmodem(std::span<const uint8_t> data, uint16_t crc = 0);

// 1904-01-01T00:00:00Z, the origin of classic Mac dates.
core::Time macEpoch();

core::Error readBinHex(const core::Input& in, const core::WalkFunc& fn);
core::Error writeBinHex(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& o);

bool macBinaryMagic(std::span<const uint8_t> b);
core::Error readMacBinary(const core::Input& in, const core::WalkFunc& fn);
core::Error writeMacBinary(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& o);

core::Error readAppleSingle(const core::Input& in, const core::WalkFunc& fn);

// Builds the uu begin-line pattern and the Mac epoch.
void initEncodings();
// "uu", "xx", "yenc", "binhex", "macbinary", "applesingle", in that order.
void registerEncodings();

}  // namespace morwend::formats
