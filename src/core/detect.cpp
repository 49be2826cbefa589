/*
 * Decides what a piece of data is. It checks for network schemes, runs the registered format and
 * codec magics in priority order, reads a self-extractor's 16-byte trailer, and searches
 * executables and file tails for archives stored inside them. The helpers read only bounded
 * windows (the first 8 MiB, the first 1 MiB of that, the last 66,000 bytes), so detection cost
 * does not grow with the file. A read error only shortens a window, so it makes a match fail
 * rather than raise an error.
 */
#include "core/detect.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/cursor.h"
#include "core/registry.h"
#include "core/text.h"

namespace morwend::core {
namespace {

// Only the first 8 MiB of an executable are searched, so a 7z or RAR signature beyond that is not
// found.
constexpr int64_t kExeScan = 8 * 1024 * 1024;
constexpr int64_t kRarScan = 1024 * 1024;
// A ZIP end record is 22 bytes plus a comment of at most 65,535 bytes, so it always starts within
// the last 65,557 bytes; 66,000 covers that.
constexpr int64_t kZipTail = 66'000;

bool startsWith(std::span<const uint8_t> b, std::initializer_list<uint8_t> sig) {
  return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
}

// Matches any of three executable header signatures; other data skips the 7z and RAR searches in
// detectSFX.
bool isExecutable(std::span<const uint8_t> head) {
  return startsWith(head, {'M', 'Z'}) || startsWith(head, {0x7F, 'E', 'L', 'F'}) ||
         startsWith(head, {0xCF, 0xFA, 0xED, 0xFE});
}

// The bytes actually read from off (read errors only shorten the result).
std::vector<uint8_t> readSome(ReaderAt& r, int64_t off, int64_t n) {
  // A negative n gives an empty buffer instead of a huge allocation; a short read (near the end of
  // data, or on error) trims the buffer to what arrived.
  std::vector<uint8_t> buf(static_cast<size_t>(std::max<int64_t>(n, 0)));
  IoResult res = readFullAt(r, buf, off);
  buf.resize(static_cast<size_t>(res.n));
  return buf;
}

bool contains(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A 7z signature counts only where the start header's CRC matches, so stray copies
// of the six bytes inside the program are passed over.
int64_t find7z(std::span<const uint8_t> buf) {
  static constexpr std::array<uint8_t, 6> sig = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  auto it = buf.begin();
  for (;;) {
    it = std::search(it, buf.end(), sig.begin(), sig.end());
    if (it == buf.end()) return -1;
    size_t p = static_cast<size_t>(it - buf.begin());
    // The CRC covers the 20 bytes after the stored CRC, so a candidate needs 32 bytes in the
    // buffer; one too near the end is skipped, never read past.
    if (p + 32 <= buf.size()) {
      uint32_t want = load32le(buf.data() + p + 8);
      uint32_t got = static_cast<uint32_t>(::crc32(0L, buf.data() + p + 12, 20));
      if (got == want) return static_cast<int64_t>(p);
    }
    // Resumes one byte past the rejected match, so overlapping candidates are still tried.
    ++it;
  }
}

}  // namespace

bool IsURL(std::string_view text) {
  static constexpr std::string_view schemes[] = {"https", "http", "s3", "webdav", "webdavs", "dav", "davs", "sftp"};
  std::string lower = lowerAscii(text);
  for (std::string_view s : schemes) {
    if (lower.size() > s.size() + 2 && lower.starts_with(s) && std::string_view(lower).substr(s.size(), 3) == "://") {
      return true;
    }
  }
  return false;
}

const Format* DetectFormat(std::span<const uint8_t> head) {
  for (const Format* f : Formats()) {
    // The first match wins, so priority order decides between formats whose magics overlap;
    // formats without a reader are never chosen.
    if (f->Magic && f->Read && f->Magic(head)) return f;
  }
  return nullptr;
}

const Codec* DetectCodec(std::span<const uint8_t> head) {
  for (const Codec* c : Codecs()) {
    if (c->Magic && c->NewReader && c->Magic(head)) return c;
  }
  return nullptr;
}

SFXPayloadResult SFXPayload(ReaderAt& r, int64_t size) {
  if (size < kSFXTrailerSize) return {};
  uint8_t t[kSFXTrailerSize];
  if (readFullAt(r, t, size - kSFXTrailerSize).n != kSFXTrailerSize) return {};
  // The trailer is the offset as 8 little-endian bytes, then the 8 magic bytes.
  if (std::memcmp(t + 8, kSFXMagic, 8) != 0) return {};
  auto off = static_cast<int64_t>(load64le(t));
  // The offset must point inside the data and before the trailer, so the payload is never empty
  // and never overlaps the trailer.
  if (off <= 0 || off >= size - kSFXTrailerSize) return {};
  return {off, size - kSFXTrailerSize, true};
}

EmbeddedArchive detectSFX(ReaderAt& data, int64_t size, std::span<const uint8_t> head) {
  if (isExecutable(head)) {
    std::vector<uint8_t> buf = readSome(data, 0, std::min(size, kExeScan));
    if (const Format* f = FormatByID("7z")) {
      // A 7z is reported at its verified signature offset, because its reader needs to start
      // there.
      if (int64_t p = find7z(buf); p >= 0) return {f, p};
    }
    if (const Format* f = FormatByID("rar")) {
      static constexpr uint8_t rar[] = {'R', 'a', 'r', '!', 0x1A, 0x07};
      auto scan = std::span<const uint8_t>(buf).first(std::min<size_t>(buf.size(), kRarScan));
      // For RAR only presence is checked, and offset 0 is returned because the RAR reader finds
      // the archive itself.
      if (contains(scan, rar)) return {f, 0};
    }
  }
  // This ZIP tail check runs for every input, executable or not, and reports offset 0 because the
  // ZIP reader locates its own end record.
  if (const Format* f = FormatByID("zip")) {
    static constexpr uint8_t eocd[] = {0x50, 0x4B, 0x05, 0x06};
    int64_t tail = std::min(size, kZipTail);
    if (contains(readSome(data, size - tail, tail), eocd)) return {f, 0};
  }
  return {};
}

}  // namespace morwend::core
