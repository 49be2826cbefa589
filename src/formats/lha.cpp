/*
 * Reads and writes LHA/LZH archives. Reading walks headers from offset 0: readLHAHeader parses a
 * level 0–3 header and its extension chain into an LhaHeader that gives the data's offset and the
 * next header's offset. readLHA turns each header into an Entry whose opener stacks a section of
 * the packed bytes, the method's decoder, a CRC-16 checksum limit and, for the 'm' OS byte, a
 * MacBinary strip. Writing stages each item, stores or packs it, and emits a level-2 header with
 * extensions and a header CRC; a final zero byte ends the archive. registerLha hooks the magic
 * test, reader and writer into the registry.
 */
#include "formats/lha.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/cursor.h"
#include "core/registry.h"
#include "core/text.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/legacy.h"
#include "formats/lh.h"

namespace morwend::formats {

using core::Error;

namespace {

// The method IDs accepted by isLhaMethod and lhaMagic. Being listed here does not mean lhaDecoder
// can decode the method: -lk7- is refused, and so are the -lh2-, -lh3-, -pm1- and -pm2- entries.
constexpr std::array<std::string_view, 17> kMethods = {
    "-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-", "-lh6-", "-lh7-", "-lhd-",
    "-lzs-", "-lz4-", "-lz5-", "-pm0-", "-pm1-", "-pm2-", "-lhx-", "-lk7-",
};

const Error errTruncatedHeader = core::sentinel("lha: truncated header");
const Error errBadNameLength = core::sentinel("lha: bad name length");
const Error errBadLevel3 = core::sentinel("lha: bad level-3 header");
const Error errBadExtension = core::sentinel("lha: bad extension header");
const Error errTruncatedArchive = core::sentinel("lha: truncated archive");
// Given when a header's next offset equals its own, as with a level-2 size word of 0 and no data;
// without it the walk would reread the same header forever.
const Error errSelfLink = core::sentinel("lha: header points at itself");
const Error errLHark = core::sentinel("LHark -lh7- variant is not supported");

// Upper bound on one extension header's size, so a damaged size field cannot make readChain
// allocate a huge buffer.
constexpr int64_t kMaxExtension = 1 << 20;

// One parsed header: csize and osize are the packed and original sizes, dataOff is where the
// packed bytes start, next is where the following header starts (dataOff + csize), and os is the
// header's OS byte.
struct LhaHeader {
  std::string method;
  int64_t csize = 0, osize = 0;
  core::Time mtime;
  std::string name, dir;
  uint16_t crc = 0;
  bool hasCRC = false;
  uint32_t mode = 0;
  bool hasMode = false;
  uint8_t os = 0;
  int64_t dataOff = 0, next = 0;
};

// 0xFF separates path parts in directory extensions and "\\" in MS-DOS names. 0x5C
// is also a trail byte of CP932 characters, so backslashes become separators only
// once the name is decoded.
std::string lhaPath(std::span<const uint8_t> b) {
  std::string s(b.begin(), b.end());
  std::replace(s.begin(), s.end(), '\xFF', '/');
  s = decodeName(s);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The first byte is the extension type: 0x01 name, 0x02 directory, 0x50 a 16-bit Unix mode, 0x54 a
// 32-bit Unix time. Other types, including the header CRC, are ignored, as are mode and time
// bodies too short to hold their field.
void parseLHAExt(LhaHeader& h, std::span<const uint8_t> ext) {
  if (ext.empty()) return;
  auto body = ext.subspan(1);
  core::Cursor c(body);
  switch (ext[0]) {
    case 0x01: h.name = lhaPath(body); break;
    case 0x02: h.dir = lhaPath(body); break;
    case 0x50:
      if (body.size() >= 2) {
        h.mode = c.u16le();
        h.hasMode = true;
      }
      break;
    case 0x54:
      if (body.size() >= 4) h.mtime = core::Time::local(c.u32le());
      break;
    default: break;
  }
}

// Walks an extension chain; gives the total size of its headers.
core::Result<int64_t> readChain(core::ReaderAt& r, LhaHeader& h, int64_t pos, int64_t size, unsigned width) {
  // Each extension is `size` bytes: type and body, then a `width`-byte size of the next extension;
  // a next size of 0 ends the chain. Example with width 2: size 7 gives a 5-byte type and body and
  // a 2-byte next size. A size over kMaxExtension or under width gives errBadExtension.
  int64_t total = 0;
  std::vector<uint8_t> ext;
  while (size > 0) {
    if (size > kMaxExtension || size < static_cast<int64_t>(width)) return core::fail(errBadExtension);
    ext.resize(static_cast<size_t>(size));
    if (Error e = readAtExact(r, ext, pos)) return core::fail(e);
    // The next-size field trails the extension, so only the bytes before it are parsed as type and
    // body.
    size_t body = ext.size() - width;
    parseLHAExt(h, std::span<const uint8_t>(ext).first(body));
    core::Cursor c(std::span<const uint8_t>(ext).subspan(body));
    int64_t next = static_cast<int64_t>(c.le(width));
    total += size;
    pos += size;
    size = next;
  }
  return total;
}

bool noLower(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
}

// Reads a 64-byte probe first. Nothing read or a first byte of 0 is the end of the archive
// (ErrEOF); fewer than 22 bytes cannot hold the common fields: method at 2, packed size at 7,
// original size at 11 and level at 20.
core::Result<LhaHeader> readLHAHeader(core::ReaderAt& r, int64_t off, int64_t inSize) {
  std::array<uint8_t, 64> probe{};
  auto got = r.readAt(probe, off);
  if (got.n <= 0 || probe[0] == 0) return core::fail(core::ErrEOF);
  if (got.n < 22) return core::fail(errTruncatedHeader);
  // Fields past a short probe read as zeros; the reads that follow meet the end.
  core::Cursor pc(probe);
  LhaHeader h;
  pc.seek(2);
  h.method = pc.str(5);
  h.csize = pc.u32le();
  h.osize = pc.u32le();
  uint8_t level = probe[20];
  switch (level) {
    case 0:
    case 1: {
      // Levels 0 and 1: byte 0 counts the header after its first two bytes, so the header is H+2
      // bytes; the name length is at 21, the name at 22, and a CRC follows the name when there is
      // room.
      size_t H = probe[0];
      if (H < 20) return core::fail(errTruncatedHeader);
      std::vector<uint8_t> hdr(H + 2);
      if (Error e = readAtExact(r, hdr, off)) return core::fail(e);
      core::Cursor c(hdr);
      c.seek(15);
      uint32_t dos = c.u32le();
      h.mtime = dosTime(static_cast<uint16_t>(dos >> 16), static_cast<uint16_t>(dos));
      size_t N = hdr[21];
      // The name must end within the header.
      if (N + 22 > H + 2) return core::fail(errBadNameLength);
      h.name = lhaPath(std::span<const uint8_t>(hdr).subspan(22, N));
      if (N + 24 <= H + 2) {
        c.seek(22 + N);
        h.crc = c.u16le();
        h.hasCRC = true;
      }
      // The OS byte follows the CRC only when the header reaches past it.
      if (level == 1 && N + 24 < H + 2) h.os = hdr[24 + N];
      h.dataOff = off + static_cast<int64_t>(H) + 2;
      // The 16-bit word at H, the last two bytes of the base header, is the first extension's
      // size. The level-1 packed size counts the extensions, so the data starts after them and
      // csize shrinks by their total; example: csize 1000 with 12 bytes of extensions gives 988
      // bytes of data.
      if (level == 1) {
        c.seek(H);
        auto total = readChain(r, h, h.dataOff, c.u16le(), 2);
        if (!total) return core::fail(total.error());
        h.dataOff += *total;
        h.csize -= *total;
      } else {
        // Level 0 may carry an area after the name and CRC starting with 'U' or 'K' and a 0: it
        // gives a Unix time at e+2 and, for 'U', a mode in the 16-bit word at H-4. The area needs
        // 12 bytes within the header.
        size_t e = std::min(N + 24, H + 2);
        if (H + 2 >= e + 12 && (hdr[e] == 'U' || hdr[e] == 'K') && hdr[e + 1] == 0) {
          h.os = hdr[e];
          c.seek(e + 2);
          h.mtime = core::Time::local(c.u32le());
          if (h.os == 'U') {
            c.seek(H - 4);
            h.mode = c.u16le();
            h.hasMode = true;
          }
        }
      }
      break;
    }
    case 2:
    case 3: {
      // Levels 2 and 3: the Unix time is at 15, the header CRC at 21 and the OS byte at 23. A
      // level-3 header must have a 4 in its word at 0.
      pc.seek(0);
      uint16_t word = pc.u16le();
      if (level == 3 && word != 4) return core::fail(errBadLevel3);
      pc.seek(15);
      h.mtime = core::Time::local(pc.u32le());
      pc.seek(21);
      h.crc = pc.u16le();
      h.hasCRC = true;
      h.os = pc.u8();
      // Level 2 counts its header in the 16-bit word at 0 and chains 16-bit sizes;
      // level 3 counts it in 32 bits at 24 and chains 32-bit sizes.
      unsigned width = level == 2 ? 2 : 4;
      int64_t total = level == 2 ? word : pc.u32le();
      int64_t first = static_cast<int64_t>(pc.le(width));
      // The chain begins right after the size field: at 26 for level 2, or at 32 for level 3,
      // whose total is at 24 and whose first extension size is at 28.
      if (auto t = readChain(r, h, off + (level == 2 ? 26 : 32), first, width); !t) return core::fail(t.error());
      // The data follows the whole counted header; with level 2 and OS byte 'K' it starts 2 bytes
      // later.
      h.dataOff = off + total + (level == 2 && h.os == 'K' ? 2 : 0);
      break;
    }
    default: return core::fail(core::newError(fmt::format("lha: unknown header level {}", level)));
  }
  // A negative csize, possible after level 1 subtracts its extensions, and data running past the
  // input are both refused.
  if (h.csize < 0 || h.dataOff + h.csize > inSize) return core::fail(errTruncatedArchive);
  h.next = h.dataOff + h.csize;
  // The name ends at its first NUL.
  if (size_t z = h.name.find('\0'); z != std::string::npos) h.name.resize(z);
  // This header variant is renamed so that lhaDecoder refuses it with errLHark rather than
  // decoding it as -lh7-.
  if (level == 1 && h.os == 0x20 && h.method == "-lh7-") h.method = "-lk7-";
  // For these OS bytes, names with no lowercase ASCII letters are lowered, e.g. "README.TXT"
  // becomes "readme.txt"; mixed-case names are kept.
  if ((h.os == 0 || h.os == 0x20 || h.os == '2' || h.os == 'M' || h.os == 'a') && noLower(h.name) && noLower(h.dir)) {
    h.name = core::lowerAscii(h.name);
    h.dir = core::lowerAscii(h.dir);
  }
  return h;
}

// MacLHA stores a MacBinary header before the data fork; it goes when its name field
// matches the member's and its two forks, each padded to 128 bytes, account for the
// member's size. The rest after the data fork (the resource fork) is read but dropped,
// so the CRC over everything still comes out. A member longer than its forks is handed
// out whole: dropping an unbounded tail would decode it unseen inside one read.
class MacBinaryStrip final : public core::Reader {
 public:
  MacBinaryStrip(core::Reader& r, std::string name, int64_t size) : r_(r), name_(std::move(name)), size_(size) {}
  // The first call reads up to 128 bytes. If they pass the header test and the member's size fits
  // the forks, e.g. data 300 bytes padded to 384 and no resource fork giving a bound of 512, the
  // header is dropped and only the data fork is handed out. Otherwise the bytes read are handed
  // out first, then everything else passes through.
  core::IoResult read(std::span<uint8_t> b) override {
    if (!started_) {
      started_ = true;
      auto got = core::readFull(r_, head_);
      head_.resize(static_cast<size_t>(got.n));
      // A member shorter than 128 bytes is no error: the shorter head is handed out as is.
      if (got.err && !same(got.err, core::ErrEOF) && !same(got.err, core::ErrUnexpectedEOF)) return {0, got.err};
      // rfind giving npos makes the start 0, so a name without a slash is compared whole.
      std::string base = name_.substr(name_.rfind('/') + 1);
      // Byte 0 and byte 74 must be 0, the name length at byte 1 must be 1–63, and the MacRoman
      // name must equal the member's base name case-insensitively.
      if (head_.size() == 128 && head_[0] == 0 && head_[74] == 0 && head_[1] >= 1 && head_[1] <= 63 &&
          core::lowerAscii(decodeMacRoman(std::span<const uint8_t>(head_).subspan(2, head_[1]))) ==
              core::lowerAscii(base)) {
        core::Cursor c(head_);
        c.seek(83);
        uint32_t data = c.u32be(), rsrc = c.u32be();
        auto padded = [](uint32_t n) { return (int64_t{n} + 127) / 128 * 128; };
        if (size_ <= 128 + padded(data) + padded(rsrc)) {
          mac_ = true;
          left_ = data;
          head_.clear();
        }
      }
    }
    if (headPos_ < head_.size()) {
      size_t n = std::min(b.size(), head_.size() - headPos_);
      std::copy_n(head_.begin() + static_cast<ptrdiff_t>(headPos_), n, b.begin());
      headPos_ += n;
      return {static_cast<int64_t>(n), {}};
    }
    if (!mac_) return r_.read(b);
    if (left_ > 0) {
      if (static_cast<int64_t>(b.size()) > left_) b = b.first(static_cast<size_t>(left_));
      auto got = r_.read(b);
      left_ -= got.n;
      // End-of-data that arrives with bytes is cleared so the caller reads again; end-of-data with
      // no bytes means the member ended before the declared data fork.
      if (got.n > 0 || !same(got.err, core::ErrEOF)) return {got.n, same(got.err, core::ErrEOF) ? Error() : got.err};
      return got;
    }
    // Reading the rest through the checksum layer below makes its CRC cover the whole member, not
    // just the data fork.
    if (Error e = core::drain(r_)) return {0, e};
    return {0, core::ErrEOF};
  }

 private:
  core::Reader& r_;
  std::string name_;
  std::vector<uint8_t> head_ = std::vector<uint8_t>(128);
  size_t headPos_ = 0;
  int64_t size_;
  bool started_ = false, mac_ = false;
  int64_t left_ = 0;
};

// Layers from the bottom: the packed section, the decoder (absent for stored data), a
// ChecksumLimit cutting output at osize and summing it, and the MacBinary strip for OS byte 'm'.
core::Result<std::unique_ptr<core::ReadCloser>> openMember(std::shared_ptr<core::ReaderAt> src, const LhaHeader& h) {
  auto layers = std::make_unique<MemberLayers>();
  layers->push(std::make_unique<core::SectionReader>(src, h.dataOff, h.csize));
  auto dec = lhaDecoder(h.method, layers->top(), h.osize);
  if (!dec) return core::fail(dec.error());
  if (*dec) layers->push(std::move(*dec));
  // Shared because both the update lambda and the check lambda use the sum after this function
  // returns.
  auto crc = std::make_shared<uint16_t>(0);
  layers->push(std::make_unique<ChecksumLimit>(layers->top(), h.osize,
                                               [crc](std::span<const uint8_t> b) { *crc = crc16ARC(b, *crc); }));
  if (h.os == 'm') layers->push(std::make_unique<MacBinaryStrip>(layers->top(), h.name, h.osize));
  bool hasCRC = h.hasCRC;
  uint16_t want = h.crc;
  // The check gives errCRCMismatch only when the header had a CRC and the sum differs.
  return verifyClose(std::move(layers),
                     [crc, hasCRC, want]() -> Error { return !hasCRC || *crc == want ? Error() : errCRCMismatch; });
}

// Removes only one trailing slash: "a//" becomes "a/".
std::string trimOneSlash(std::string s) {
  if (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

const std::array<std::string_view, 17>& lhaMethods() { return kMethods; }

bool isLhaMethod(std::string_view m) { return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end(); }

// A method ID at offset 2 and a level byte of at most 3 at offset 20.
bool lhaMagic(std::span<const uint8_t> head) {
  if (head.size() < 22) return false;
  std::string_view m(reinterpret_cast<const char*>(head.data()) + 2, 5);
  return isLhaMethod(m) && head[20] <= 3;
}

core::Result<std::unique_ptr<core::Reader>> lhaDecoder(std::string_view method, core::Reader& src, int64_t size) {
  std::unique_ptr<core::Reader> r;
  // Stored methods give a null reader: openMember then reads the section directly.
  if (method == "-lh0-" || method == "-lz4-" || method == "-pm0-")
    return r;
  else if (method == "-lh1-")
    r = newLH1(src, size);
  else if (method == "-lh4-")
    r = newLHStatic(src, 12, 14, 4, size);
  else if (method == "-lh5-")
    r = newLHStatic(src, 13, 14, 4, size);
  else if (method == "-lh6-")
    r = newLHStatic(src, 15, 16, 5, size);
  else if (method == "-lh7-")
    r = newLHStatic(src, 16, 17, 5, size);
  else if (method == "-lhx-")
    r = newLHStatic(src, 20, 21, 5, size);
  else if (method == "-lzs-")
    r = newLZS(src, size);
  else if (method == "-lz5-")
    r = newLZ5(src, size);
  else if (method == "-lk7-")
    return core::fail(errLHark);
  else
    return core::fail(core::newError(fmt::format("unsupported LHA method {}", method)));
  return r;
}

Error readLHA(const core::Input& in, const core::WalkFunc& fn) {
  if (!in.ReaderAt) return core::newError("lha: no data");
  const int64_t size = in.Size;
  int64_t off = 0;
  int members = 0;
  for (;;) {
    auto hr = readLHAHeader(*in.ReaderAt, off, size);
    if (!hr) {
      // A zero first byte or nothing left ends the walk without error.
      if (same(hr.error(), core::ErrEOF)) return {};
      // A single byte of junk after the last member is common enough to pass.
      if (members > 0 && off >= size - 1) return {};
      return hr.error();
    }
    const LhaHeader& h = *hr;
    if (h.next == off) return errSelfLink;

    core::Entry e;
    // Both the directory part and the joined name lose one trailing slash.
    e.Name = h.dir.empty() ? h.name : trimOneSlash(h.dir) + "/" + h.name;
    e.Name = trimOneSlash(e.Name);
    e.Size = h.osize;
    e.Packed = h.csize;
    e.ModTime = h.mtime;
    // The ID loses its dashes: "-lh5-" becomes "lh5".
    std::string_view m = h.method;
    while (!m.empty() && m.front() == '-') m.remove_prefix(1);
    while (!m.empty() && m.back() == '-') m.remove_suffix(1);
    e.Method = std::string(m);
    if (h.hasMode) {
      UnixMode um = unixMode(h.mode);
      e.Mode = um.Mode;
      e.Type = um.Type;
    }
    // A -lhd- entry is a symlink when its name holds '|' or its mode says so; the name splits at
    // the first '|', so "a|b" links "a" to "b".
    size_t bar = e.Name.find('|');
    if (h.method == "-lhd-" && (bar != std::string::npos || (h.hasMode && e.Type == core::EntryType::Symlink))) {
      e.Type = core::EntryType::Symlink;
      e.Size = 0;
      if (bar != std::string::npos) {
        e.Link = e.Name.substr(bar + 1);
        e.Name.resize(bar);
      }
    } else if (h.method == "-lhd-") {
      // Any other -lhd- entry is a directory, with mode Dir|0755 unless the header gave a
      // directory mode.
      if (!(h.hasMode && e.Type == core::EntryType::Dir)) e.Mode = core::mode::Dir | 0755;
      e.Type = core::EntryType::Dir;
      e.Size = 0;
    } else {
      e.Type = core::EntryType::File;
      e.Mode &= ~core::mode::TypeMask;
      if (e.Mode == 0) e.Mode = 0644;
      // With the MacBinary strip the output length is not known ahead, so the size is given as -1.
      if (h.os == 'm') e.Size = -1;
      // The opener holds the input and a copy of the header, so it can run after the walk has
      // moved on.
      e.Open = [src = in.ReaderAt, h] { return openMember(src, h); };
    }
    if (Error err = fn(e)) return err;
    members++;
    off = h.next;
  }
}

namespace {

// np and pbit go to the encoder; its dicbit is np - 1.
struct LhaMethod {
  std::string id;
  int np = 0, pbit = 0;
};

// Overwrites two bytes in place as a little-endian value, used to patch the finished header.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

Error writeLHA(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& o) {
  std::string want = core::lowerAscii(o.Method);
  LhaMethod method;
  if (want.empty() || want == "lh5")
    method = {"-lh5-", 14, 4};
  else if (want == "lh0" || want == "store")
    method = {"-lh0-", 0, 0};
  else if (want == "lh6")
    method = {"-lh6-", 16, 5};
  else if (want == "lh7")
    method = {"-lh7-", 17, 5};
  else
    return core::newError(fmt::format("lha: unknown method {} (lh0, lh5, lh6, lh7)", core::quote(o.Method)));
  // A negative level picks 6.
  const int level = o.Level < 0 ? 6 : static_cast<int>(o.Level);

  AlignedWriter w(dst, 4096);
  const SumFunc sum = [](uint32_t crc, std::span<const uint8_t> b) { return crc16ARC(b, static_cast<uint16_t>(crc)); };
  for (const core::SrcEntry& it : items) {
    std::string file, dir, mid = method.id;
    auto split = [&](std::string_view full) {
      size_t slash = full.rfind('/');
      dir = slash == std::string_view::npos ? "" : std::string(full.substr(0, slash + 1));
      file = std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
    };
    StagedFile data;
    if (it.Type == core::EntryType::File) {
      PackerFunc packer;
      if (mid != "-lh0-")
        packer = [&](core::Writer& out) { return newLhEncoder(out, method.np - 1, method.np, method.pbit, level, 0); };
      auto d =
          stageFile(it, sum, packer, core::newError(fmt::format("{}: LHA cannot store files over 4 GiB", it.Name)));
      if (!d) return d.error();
      data = std::move(*d);
      split(it.Name);
    } else if (it.Type == core::EntryType::Dir) {
      dir = trimOneSlash(it.Name) + "/";
      mid = "-lhd-";
    } else if (it.Type == core::EntryType::Symlink) {
      // A symlink is written as "name|link" split at its last slash, the form readLHA splits again
      // at '|'.
      split(it.Name + "|" + it.Link);
      mid = "-lhd-";
    } else {
      continue;
    }
    // Each extension size field is 16 bits and counts the type byte and the 2-byte next size,
    // hence the 3.
    if (file.size() + 3 > 0xFFFF || dir.size() + 3 > 0xFFFF)
      return core::newError(fmt::format("{}: name too long for an LHA header", it.Name));

    // Data that packing did not shorten is stored, and so is an empty file.
    if (mid != "-lhd-" && !data.Packed) mid = "-lh0-";
    // The stored size is the packed size when packing was kept, else the data's own size.
    const int64_t stored = data.Packed ? data.Packed->size() : data.Size;

    struct Xh {
      uint8_t typ;
      std::vector<uint8_t> body;
    };
    std::vector<Xh> exts;
    // The 0x00 extension holds the header CRC slot, zero until patched below.
    exts.push_back({0x00, {0, 0}});
    exts.push_back({0x01, std::vector<uint8_t>(file.begin(), file.end())});
    if (!dir.empty()) {
      std::vector<uint8_t> d(dir.begin(), dir.end());
      std::replace(d.begin(), d.end(), uint8_t('/'), uint8_t(0xFF));
      exts.push_back({0x02, std::move(d)});
    }
    uint32_t um = toUnixMode(it);
    exts.push_back({0x50, {static_cast<uint8_t>(um), static_cast<uint8_t>(um >> 8)}});

    std::vector<uint8_t> hdr;
    // The level-2 base header, 26 bytes: size placeholder, method, stored and original sizes, Unix
    // time, 0x20, level 2, data CRC, OS 'U', then the first extension's size.
    appendLE16(hdr, 0);
    hdr.insert(hdr.end(), mid.begin(), mid.end());
    appendLE32(hdr, static_cast<uint32_t>(stored));
    appendLE32(hdr, static_cast<uint32_t>(data.Size));
    appendLE32(hdr, static_cast<uint32_t>(it.ModTime.sec));
    hdr.push_back(0x20);
    hdr.push_back(2);
    appendLE16(hdr, data.Sum);
    hdr.push_back('U');
    appendLE16(hdr, static_cast<uint32_t>(exts[0].body.size() + 3));
    for (size_t i = 0; i < exts.size(); i++) {
      hdr.push_back(exts[i].typ);
      hdr.insert(hdr.end(), exts[i].body.begin(), exts[i].body.end());
      appendLE16(hdr, i + 1 < exts.size() ? static_cast<uint32_t>(exts[i + 1].body.size() + 3) : 0);
    }
    // A first byte of 0 would read as the end of the archive.
    if ((hdr.size() & 0xFF) == 0) hdr.push_back(0);
    // The size word at 0 is 16 bits, so the header, padding included, must fit it.
    if (hdr.size() > 0xFFFF) return core::newError(fmt::format("{}: header too long for an LHA archive", it.Name));
    // The size is patched before the CRC so the CRC covers it; the CRC slot is still zero while
    // summed.
    put16(hdr, 0, static_cast<uint32_t>(hdr.size()));
    // The header-CRC extension's body comes right after the 26-byte base header and its type.
    put16(hdr, 27, crc16ARC(hdr));
    if (Error e = w.put(hdr)) return e;
    if (it.Type == core::EntryType::File)
      if (Error e = writeStaged(w, it, data, sum)) return e;
  }
  // The zero byte that readLHAHeader reads as the end of the archive.
  uint8_t end = 0;
  if (Error e = w.put(std::span<const uint8_t>(&end, 1))) return e;
  return w.flush();
}

void registerLha() {
  // Built once on the first call; repeated calls register the same static Format.
  static const core::Format lha = [] {
    core::Format f;
    f.ID = "lha";
    f.Name = "LHA/LZH";
    f.Category = "Legacy archive";
    f.Types = {ft(".lzh", "LHA/LHarc archive"), ft(".lha", "LHA archive (Amiga)"), ft(".lzs", "LArc archive")};
    f.Magic = lhaMagic;
    f.Priority = 20;
    f.Read = readLHA;
    f.Write = writeLHA;
    return f;
  }();
  core::RegisterFormat(&lha);
}

}  // namespace morwend::formats
