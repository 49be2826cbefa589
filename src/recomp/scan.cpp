// The format scanners: each walks its format forward, hands every deflate stream, stored
// member or embedded image it recognises to a record maker, and stops quietly at the first
// structure it cannot follow.
#include <re2/re2.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/cursor.h"
#include "recomp/diff.h"
#include "recomp/enc.h"

namespace morwend::recomp {

namespace {

// be32 reads big-endian, le32 and le16 little-endian. None checks bounds, so callers must first
// ensure the bytes exist.
uint32_t be32(std::span<const uint8_t> d, size_t at) {
  return (uint32_t(d[at]) << 24) | (uint32_t(d[at + 1]) << 16) | (uint32_t(d[at + 2]) << 8) | d[at + 3];
}
uint32_t le32(std::span<const uint8_t> d, size_t at) {
  return d[at] | (uint32_t(d[at + 1]) << 8) | (uint32_t(d[at + 2]) << 16) | (uint32_t(d[at + 3]) << 24);
}
uint16_t le16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] | (d[at + 1] << 8)); }

// Lets std::string_view searches and RE2 work over raw bytes.
std::string_view view(std::span<const uint8_t> d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// RE2's \s is [\t\n\f\r ] and its \b ASCII, the syntax the patterns are written for.
// Latin-1 makes every byte one character, so binary stream data never hides a match.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}
struct pdfPatterns {
  // Matches the end of a dictionary, the stream keyword and its line ending, so the match ends
  // where the stream data begins.
  RE2 streamStart{R"(>>\s*stream(\r\n|\n|\r))", latin1()};
  // pdf counts these names in the object before a stream and acts only when exactly one appears.
  RE2 filter{
      R"(/(FlateDecode|DCTDecode|LZWDecode|ASCII85Decode|ASCIIHexDecode|RunLengthDecode|CCITTFaxDecode|JBIG2Decode|JPXDecode|Crypt)\b)",
      latin1()};
};

const pdfPatterns& patterns() {
  // Compiled once, on first use; a function-local static is initialised thread-safely.
  static const pdfPatterns p;
  return p;
}

}  // namespace

// Checks CM = 8 (deflate), the 16-bit header being a multiple of 31, no preset dictionary (FDICT
// bit 0x20) and CINFO ≤ 7. For example 0x78 0x9C: 0x789C = 30876 = 31 × 996, so it passes.
bool zlibHeader(uint8_t cmf, uint8_t flg) {
  return (cmf & 0x0F) == 8 && (cmf * 256 + flg) % 31 == 0 && !(flg & 0x20) && (cmf >> 4) <= 7;
}

// Maps FLEVEL, the top two bits of FLG, to zlib levels that write it: 0 → 1, 1 → 2–5, 2 → 6 and 3
// → 9, 7, 8, in the order they are tried.
std::vector<int> zlibLevels(uint8_t flg) {
  switch (flg >> 6) {
    case 0: return {1};
    case 1: return {2, 3, 4, 5};
    case 2: return {6};
    default: return {9, 7, 8};
  }
}

// Needs six bytes for the header and Adler-32 trailer. wbits is CINFO + 8 (0x78 gives 15). The
// result counts header, deflate and trailer, or 0 when deflate made no record.
int64_t enc::zlibStream(size_t pos) {
  if (in_.size() - pos < 6 || !zlibHeader(in_[pos], in_[pos + 1])) return 0;
  auto levels = zlibLevels(in_[pos + 1]);
  int64_t n = deflate(pos + 2, levels, (in_[pos] >> 4) + 8);
  return n > 0 ? n + 6 : 0;
}

// Walks the chunks after the 8-byte signature and gathers the first run of consecutive IDATs. It
// joins their data and accepts only a zlib stream that fills the joined data exactly, with a
// matching Adler-32 and every chunk CRC.
void enc::png() {
  size_t at = 8, first = 0, end = 0;
  std::vector<std::pair<size_t, uint32_t>> chunks;  // data offset, length
  while (in_.size() - at >= 12) {
    uint32_t len = be32(in_, at);
    // Each chunk takes 12 + len bytes; written this way the test cannot overflow.
    if (len > in_.size() - at - 12) return;
    bool idat = std::memcmp(in_.data() + at + 4, "IDAT", 4) == 0;
    if (idat) {
      if (chunks.empty()) first = at;
      chunks.push_back({at + 8, len});
      end = at + 12 + len;
    } else if (!chunks.empty()) {
      break;
    }
    at += 12 + size_t(len);
  }
  if (chunks.empty()) return;
  std::vector<uint8_t> z;
  for (auto [off, len] : chunks) z.insert(z.end(), in_.begin() + off, in_.begin() + off + len);
  if (z.size() < 8 || !zlibHeader(z[0], z[1])) return;
  auto def = std::span(z).subspan(2);
  if (stopped()) return;
  auto inf = inflateLen(def, plan_->cancel());
  // The deflate must end exactly four bytes before the joined data ends, leaving room for the
  // trailer.
  if (!inf.ok || z.size() != 2 + static_cast<size_t>(inf.consumed) + 4) return;
  if (be32(z, z.size() - 4) != adler32_z(adler32(0, nullptr, 0), inf.data.data(), inf.data.size())) return;
  int wbits = (z[0] >> 4) + 8;
  auto levels = zlibLevels(z[1]);
  for (auto [off, len] : chunks) {
    // The CRC covers the four type bytes just before off, plus the data.
    uLong crc = crc32(0, in_.data() + off - 4, 4 + len);
    if (crc != be32(in_, off + len)) return;
  }
  auto raw = def.first(static_cast<size_t>(inf.consumed));
  // On the collecting pass only the question is recorded; no output is written.
  if (collecting()) {
    plan_->ask(false, raw, levels, wbits);
    changed_ = true;
    return;
  }
  question a = settle(inf.data, raw, levels, wbits);
  if ((!a.found && !a.diffOk) || stopped()) return;
  if (a.found) plan_->proven().add(a.p, inf.data, raw, false);
  flushLit(first);
  if (!room(inf.data.size() + a.body.size() + 16 + 10 * chunks.size())) return;
  out_.push_back(recPNG);
  if (a.found) {
    auto pb = paramBytes(a.p, 0);
    put(pb);
  } else {
    // Four zero bytes mark the diff form that restorePNG reads back.
    for (int i = 0; i < 4; i++) out_.push_back(0);
    uvar(a.body.size());
    put(a.body);
  }
  out_.push_back(z[0]);
  out_.push_back(z[1]);
  uvar(chunks.size());
  for (auto [off, len] : chunks) uvar(len);
  uvar(inf.data.size());
  put(inf.data);
  // The record starts at the first IDAT's length field. Chunks after the last IDAT stay literal.
  lit_ = end;
  changed_ = true;
}

// Searches back over the last 66000 bytes, which covers the 22-byte end record plus a comment of
// up to 65535 bytes. It reads the entry count and directory offset, then maps each local header
// offset to its compressed size. A bad signature ends the walk with whatever was gathered so far.
std::optional<std::map<uint64_t, uint64_t>> zipSizes(std::span<const uint8_t> data) {
  size_t from = data.size() > 66000 ? data.size() - 66000 : 0;
  size_t eocd = SIZE_MAX;
  // Starts at size − 4 so the four-byte compare stays inside the data.
  for (size_t i = data.size() >= 4 ? data.size() - 4 + 1 : 0; i-- > from;) {
    if (std::memcmp(data.data() + i, "PK\x05\x06", 4) == 0) {
      eocd = i;
      break;
    }
  }
  if (eocd == SIZE_MAX || data.size() - eocd < 22) return std::nullopt;
  uint16_t count = le16(data, eocd + 10);
  size_t at = le32(data, eocd + 16);
  std::map<uint64_t, uint64_t> m;
  for (unsigned i = 0; i < count && at <= data.size() && data.size() - at >= 46; i++) {
    if (std::memcmp(data.data() + at, "PK\x01\x02", 4) != 0) break;
    m[le32(data, at + 42)] = le32(data, at + 20);
    at += 46 + size_t(le16(data, at + 28)) + le16(data, at + 30) + le16(data, at + 32);
  }
  return m;
}

// Walks local headers from start. An encrypted entry (flag bit 0) or a bad signature stops the
// walk. Deflate entries go to deflate, and stored entries go to sub so images or archives inside
// them can become records. With flag bit 3 the sizes come after the data, so a stored entry's size
// is taken from the central directory instead.
void enc::zip(size_t start, size_t end) {
  std::optional<std::map<uint64_t, uint64_t>> sizes;
  // The central directory is looked up only when the walk starts at offset 0.
  if (start == 0) sizes = zipSizes(in_.first(end));
  size_t at = start;
  while (!over_ && !stopped() && end - at >= 30) {
    if (std::memcmp(in_.data() + at, "PK\x03\x04", 4) != 0) return;
    uint16_t flags = le16(in_, at + 6), method = le16(in_, at + 8);
    uint32_t csize = le32(in_, at + 18);
    // The 30-byte fixed header is followed by the name and extra field, whose lengths sit at
    // offsets 26 and 28.
    size_t dataStart = at + 30 + le16(in_, at + 26) + le16(in_, at + 28);
    if (dataStart > end || (flags & 1)) return;
    size_t len;
    if (method == 8) {
      std::vector<int> levels;
      // Flag bits 1–2 of a deflate entry hint at normal, maximum, fast or super-fast compression;
      // each hint maps to the levels tried first.
      switch ((flags >> 1) & 3) {
        case 0: levels = {6, 9}; break;
        case 1: levels = {9, 8}; break;
        case 2: levels = {2, 1}; break;
        default: levels = {1};
      }
      int64_t n = deflate(dataStart, levels, 15);
      // When no record is made, the inflated length is still needed to step over the entry.
      if (n == 0) {
        auto inf = inflateLen(in_.subspan(dataStart, end - dataStart), plan_->cancel());
        if (!inf.ok) return;
        n = inf.consumed;
      }
      len = static_cast<size_t>(n);
    } else if (method != 0) {
      if ((flags & 8) || csize > end - dataStart) return;
      len = csize;
    } else {
      if (flags & 8) {
        if (!sizes) return;
        auto it = sizes->find(at);
        if (it == sizes->end()) return;
        len = static_cast<size_t>(it->second);
      } else {
        len = csize;
      }
      if (len > end - dataStart) return;
      sub(dataStart, dataStart + len);
    }
    at = dataStart + len;
    // A data descriptor follows: an optional signature, then 12 bytes of CRC and the two sizes.
    if (flags & 8) {
      if (end - at >= 4 && std::memcmp(in_.data() + at, "PK\x07\x08", 4) == 0) at += 4;
      if (end - at < 12) return;
      at += 12;
    }
  }
}

// Files containing /Encrypt are left alone. For each stream start, up to 2000 bytes before it, cut
// back to the last " obj", are searched for filter names. pos moves past a stream's data only when
// a record was made; otherwise it resumes just after the stream keyword.
void enc::pdf() {
  auto text = view(in_);
  if (text.find("/Encrypt") != std::string_view::npos) return;
  const auto& pat = patterns();
  size_t pos = 0;
  while (!over_ && !stopped() && pos <= in_.size()) {
    re2::StringPiece m[1];
    if (!pat.streamStart.Match(text, pos, text.size(), RE2::UNANCHORED, m, 1)) return;
    size_t dictEnd = static_cast<size_t>(m[0].data() - text.data());
    size_t dataStart = dictEnd + m[0].size();
    size_t wstart = dictEnd > 2000 ? dictEnd - 2000 : 0;
    auto window = text.substr(wstart, dictEnd - wstart);
    if (size_t o = window.rfind(" obj"); o != std::string_view::npos) window = window.substr(o);
    re2::StringPiece name, found;
    int count = 0;
    re2::StringPiece w(window.data(), window.size());
    // Stops at two, since any count other than one is skipped anyway.
    while (count < 2 && RE2::FindAndConsume(&w, pat.filter, &name)) {
      found = name;
      count++;
    }
    pos = dataStart;
    if (count != 1) continue;
    size_t es = text.find("endstream", dataStart);
    if (es == std::string_view::npos) return;
    if (found == "DCTDecode") {
      size_t imgEnd = es;
      while (imgEnd > dataStart && (text[imgEnd - 1] == '\r' || text[imgEnd - 1] == '\n')) imgEnd--;
      if (jpeg(dataStart, imgEnd)) pos = imgEnd;
    } else if (found == "FlateDecode") {
      if (int64_t n = zlibStream(dataStart); n > 0) pos = dataStart + static_cast<size_t>(n);
    }
  }
}

// Needs at least 18 bytes: the 10-byte header plus the 8-byte trailer. FEXTRA adds a 2-byte length
// and that many bytes, FNAME and FCOMMENT are zero-terminated, and FHCRC adds 2 bytes.
void enc::gzip() {
  if (in_.size() < 18) return;
  uint8_t flg = in_[3];
  size_t at = 10;
  if (flg & 4) at = 12 + le16(in_, 10);
  for (uint8_t bit : {uint8_t(8), uint8_t(16)}) {
    if (!(flg & bit)) continue;
    if (at >= in_.size()) return;
    const void* z = std::memchr(in_.data() + at, 0, in_.size() - at);
    if (!z) return;
    at = static_cast<size_t>(static_cast<const uint8_t*>(z) - in_.data()) + 1;
  }
  if (flg & 2) at += 2;
  if (at >= in_.size()) return;
  // XFL 2 marks maximum compression, so level 9 is tried; XFL 4 marks fastest, so level 1;
  // otherwise level 6.
  std::vector<int> levels = in_[8] == 2 ? std::vector<int>{9} : in_[8] == 4 ? std::vector<int>{1} : std::vector<int>{6};
  deflate(at, levels, 15);
}

// Walks 512-byte ustar headers. The size field at offset 124 is octal, padded with spaces or NULs,
// and a sign is accepted only for zero. Regular files (type '0' or NUL) go to sub. The next header
// follows the data rounded up to 512 bytes, so a size of 700 advances 512 + 1024.
void enc::tar() {
  size_t h = 0;
  while (!over_ && !stopped() && h + 512 <= in_.size()) {
    if (std::memcmp(in_.data() + h + 257, "ustar", 5) != 0) return;
    std::string_view f = view(in_.subspan(h + 124, 12));
    while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
    while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
    bool neg = false;
    if (!f.empty() && (f.front() == '+' || f.front() == '-')) {
      neg = f.front() == '-';
      f.remove_prefix(1);
    }
    if (f.empty()) return;
    uint64_t size = 0;
    for (char c : f) {
      if (c < '0' || c > '7') return;
      size = size * 8 + static_cast<uint64_t>(c - '0');
    }
    if (neg && size != 0) return;
    if (size > in_.size() - h - 512) return;
    uint8_t type = in_[h + 156];
    if (type == '0' || type == 0) sub(h + 512, h + 512 + size);
    h += 512 + (size + 511) / 512 * 512;
  }
}

}  // namespace morwend::recomp
