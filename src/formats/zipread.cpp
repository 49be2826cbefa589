// Reading ZIP archives: the end records (with Zip64), the central directory in one
// pass, local headers at open time, and member readers checked by size and CRC-32.
#include <zlib.h>

#include <fmt/format.h>

#include "core/cursor.h"
#include "core/utf8.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/zip.h"

namespace morwend::formats {

using core::Error;
using core::IoResult;
using core::ReadCloser;
using core::Result;

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr int64_t kEndLen = 22;
constexpr int64_t kLocatorLen = 20;
constexpr int64_t kMaxComment = 0xFFFF;

Error errFormat(std::string what) { return core::newError("zip: " + what); }

// MS-DOS fields read as UTC, out-of-range fields rolling over as calendar arithmetic does.
core::Time dosUTC(uint16_t date, uint16_t time) {
  if (date == 0) return {};
  int64_t y = 1980 + (date >> 9);
  int64_t m0 = ((date >> 5) & 15) - 1;  // -1 (month 0) .. 14
  if (m0 < 0) {
    m0 += 12;
    y--;
  }
  y += m0 / 12;
  m0 %= 12;
  int64_t days = core::daysFromCivil(y, static_cast<unsigned>(m0 + 1), 1) + (date & 31) - 1;
  int64_t sec = days * 86400 + int64_t(time >> 11) * 3600 + int64_t((time >> 5) & 63) * 60 + 2 * int64_t(time & 31);
  return core::Time::unix(sec);
}

// The time of a time extra field, shown in the zone that the MS-DOS fields suggest
// (they hold the writer's wall clock), when that offset is plausible.
core::Time modifiedTime(const ZipMember& m) {
  core::Time dos = dosUTC(m.DosDate, m.DosTime);
  std::optional<core::Time> t;
  core::Cursor c(m.Extra);
  while (c.remaining() >= 4) {
    uint16_t id = c.u16le(), len = c.u16le();
    if (len > c.remaining()) break;
    core::Cursor f(c.bytes(len));
    switch (id) {
      case 0x000A:  // NTFS: reserved, then tagged attributes; tag 1 holds three FILETIMEs
        if (f.remaining() < 4) break;
        f.skip(4);
        while (f.remaining() >= 4) {
          uint16_t tag = f.u16le(), size = f.u16le();
          if (size > f.remaining()) break;
          core::Cursor a(f.bytes(size));
          if (tag != 1 || size != 24) continue;
          uint64_t ft = a.u64le();
          constexpr int64_t kEpochDiff = 11644473600;  // 1601 to 1970 in seconds
          int64_t s = static_cast<int64_t>(ft / 10000000) - kEpochDiff;
          t = core::Time::unix(s, static_cast<int64_t>(ft % 10000000) * 100);
        }
        break;
      case 0x000D:  // PKWARE Unix
      case 0x5855:  // Info-ZIP Unix, type 1
        if (f.remaining() < 8) break;
        f.skip(4);  // access time
        t = core::Time::unix(f.u32le());
        break;
      case 0x5455:  // extended timestamp
        if (f.remaining() < 5) break;
        if ((f.u8() & 1) == 0) break;
        t = core::Time::unix(f.u32le());
        break;
      default: break;
    }
  }
  if (!t) return dos;
  if (dos.set) {
    int64_t off = dos.sec - t->sec;
    off = (off + (off >= 0 ? 450 : -450)) / 900 * 900;  // nearest quarter hour
    if (off >= -12 * 3600 && off <= 14 * 3600) t->offset = static_cast<int32_t>(off);
  }
  return *t;
}

// Fills the sizes and offset that a Zip64 extra field carries in place of 0xFFFFFFFF.
void applyZip64(ZipMember& m, bool needU, bool needC, bool needO) {
  core::Cursor c(m.Extra);
  while (c.remaining() >= 4) {
    uint16_t id = c.u16le(), len = c.u16le();
    if (len > c.remaining()) return;
    core::Cursor f(c.bytes(len));
    if (id != 0x0001) continue;
    if (needU) {
      if (f.remaining() < 8) return;
      m.UncompressedSize = f.u64le();
    }
    if (needC) {
      if (f.remaining() < 8) return;
      m.CompressedSize = f.u64le();
    }
    if (needO) {
      if (f.remaining() < 8) return;
      m.HeaderOffset = f.u64le();
    }
    return;
  }
}

struct End {
  uint64_t count = 0;
  uint64_t dirSize = 0;
  uint64_t dirOffset = 0;  // where the central directory really starts
  int64_t shift = 0;       // to add to every stored offset
  bool zip64 = false;
};

bool sigAt(core::ReaderAt& src, int64_t size, int64_t off, uint32_t sig) {
  uint8_t b[4];
  return off >= 0 && off <= size - 4 && !core::readFullAt(src, b, off).err && core::load32le(b) == sig;
}

Result<End> findEnd(core::ReaderAt& src, int64_t size) {
  if (size < kEndLen) return core::fail(errFormat("not a valid zip file"));
  int64_t tailLen = std::min(size, kEndLen + kMaxComment);
  std::vector<uint8_t> tail(static_cast<size_t>(tailLen));
  int64_t tailOff = size - tailLen;
  if (auto r = core::readFullAt(src, tail, tailOff); r.err) return core::fail(r.err);
  // The last end record whose comment fits inside the file.
  int64_t at = -1;
  for (int64_t i = tailLen - kEndLen; i >= 0; i--) {
    const uint8_t* p = tail.data() + i;
    if (core::load32le(p) != kEndSig) continue;
    int64_t comment = p[20] | (p[21] << 8);
    if (i + kEndLen + comment <= tailLen) {
      at = i;
      break;
    }
  }
  if (at < 0) {
    // A file that begins like a ZIP but has no end record was cut short (an
    // interrupted download or copy): say so rather than deny it is a ZIP.
    if (sigAt(src, size, 0, kLocalSig))
      return core::fail(errFormat("the archive is damaged or incomplete (its end record is missing)"));
    return core::fail(errFormat("not a valid zip file"));
  }
  core::Cursor c(std::span<const uint8_t>(tail).subspan(static_cast<size_t>(at), kEndLen));
  c.skip(4);
  uint16_t disk = c.u16le(), dirDisk = c.u16le();
  End e;
  c.u16le();  // records on this disk
  e.count = c.u16le();
  e.dirSize = c.u32le();
  e.dirOffset = c.u32le();
  int64_t endPos = tailOff + at;
  int64_t dirEnd = endPos;  // where the central directory is followed by the end records
  // A Zip64 locator right before the end record points at the Zip64 end record.
  if (endPos >= kLocatorLen) {
    uint8_t loc[kLocatorLen];
    if (auto r = core::readFullAt(src, loc, endPos - kLocatorLen); !r.err && core::load32le(loc) == kLocator64Sig) {
      uint8_t rec[56];
      // Right before the locator, where writers put it, even when a program in front
      // of the archive makes the locator's offset miss it; else where the locator says.
      int64_t recOff = endPos - kLocatorLen - static_cast<int64_t>(sizeof rec);
      if (!sigAt(src, size, recOff, kEnd64Sig)) {
        uint64_t stored = core::load64le(loc + 8);
        if (stored > static_cast<uint64_t>(size) - sizeof rec)
          return core::fail(errFormat("Zip64 end record points past the end of the file"));
        recOff = static_cast<int64_t>(stored);
      }
      if (auto r2 = core::readFullAt(src, rec, recOff); r2.err) return core::fail(r2.err);
      if (core::load32le(rec) != kEnd64Sig) return core::fail(errFormat("bad Zip64 end record"));
      disk = static_cast<uint16_t>(core::load32le(rec + 16));
      dirDisk = static_cast<uint16_t>(core::load32le(rec + 20));
      e.count = core::load64le(rec + 32);
      e.dirSize = core::load64le(rec + 40);
      e.dirOffset = core::load64le(rec + 48);
      e.zip64 = true;
      dirEnd = recOff;
    }
  }
  if (disk != 0 || dirDisk != 0) return core::fail(errFormat("multi-volume archives are not supported"));
  // Bytes joined before the archive (a program, without its offsets adjusted) move the
  // central directory from where the end record says to right before the end records:
  // the difference is added to every stored offset.
  int64_t real = dirEnd - static_cast<int64_t>(std::min<uint64_t>(e.dirSize, static_cast<uint64_t>(dirEnd)));
  if (e.dirSize > 0 && static_cast<uint64_t>(real) != e.dirOffset &&
      !(e.dirOffset <= static_cast<uint64_t>(size) &&
        sigAt(src, size, static_cast<int64_t>(e.dirOffset), kCentralSig)) &&
      sigAt(src, size, real, kCentralSig)) {
    // Modulo 2^64, as the offsets it moves: a Zip64 offset may lie anywhere below it.
    e.shift = static_cast<int64_t>(static_cast<uint64_t>(real) - e.dirOffset);
    e.dirOffset = static_cast<uint64_t>(real);
  }
  if (e.dirSize > static_cast<uint64_t>(size) || e.dirOffset > static_cast<uint64_t>(size) - e.dirSize)
    return core::fail(errFormat("truncated central directory"));
  return e;
}

uint32_t modeOf(const ZipMember& m) {
  uint32_t mode = 0;
  switch (m.CreatorVersion >> 8) {
    case 3:     // Unix
    case 19: {  // macOS
      uint32_t u = m.ExternalAttrs >> 16;
      mode = u & 0777;
      if (u & 04000) mode |= core::mode::Setuid;
      if (u & 02000) mode |= core::mode::Setgid;
      if (u & 01000) mode |= core::mode::Sticky;
      switch (u & 0170000) {
        case 0010000: mode |= core::mode::NamedPipe; break;
        case 0020000: mode |= core::mode::Device | core::mode::CharDevice; break;
        case 0040000: mode |= core::mode::Dir; break;
        case 0060000: mode |= core::mode::Device; break;
        case 0120000: mode |= core::mode::Symlink; break;
        case 0140000: mode |= core::mode::Socket; break;
        default: break;
      }
      break;
    }
    case 0:     // MS-DOS
    case 11:    // NTFS
    case 14: {  // VFAT
      if (m.ExternalAttrs & 0x10)
        mode = core::mode::Dir | 0777;
      else
        mode = 0666;
      if (m.ExternalAttrs & 0x01) mode &= ~uint32_t(0222);
      break;
    }
    default: break;
  }
  if (!m.Name.empty() && m.Name.back() == '/') mode |= core::mode::Dir;
  return mode;
}

// Counts and checksums a member's data on its way out.
class CheckedReader final : public ReadCloser {
 public:
  CheckedReader(std::unique_ptr<ReadCloser> r, ZipEndCheck check, uint64_t limit)
      : r_(std::move(r)), check_(std::move(check)), limit_(limit) {}
  IoResult read(std::span<uint8_t> buf) override {
    if (final_) return {0, final_};
    auto res = r_->read(buf);
    if (res.n > 0) {
      got_ += static_cast<uint64_t>(res.n);
      sum_ = crc32_z(sum_, buf.data(), static_cast<size_t>(res.n));
      if (got_ > limit_) {
        final_ = errFormat("member data is longer than its recorded size");
        return {res.n, final_};
      }
    }
    if (same(res.err, core::ErrEOF)) {
      Error e = check_(got_, static_cast<uint32_t>(sum_));
      final_ = e ? e : core::ErrEOF;
      res.err = final_;
    } else if (res.err) {
      final_ = res.err;
    }
    return res;
  }
  Error close() override { return r_->close(); }

 private:
  std::unique_ptr<ReadCloser> r_;
  ZipEndCheck check_;
  uint64_t limit_, got_ = 0;
  uLong sum_ = crc32_z(0, nullptr, 0);
  Error final_;
};

}  // namespace

uint32_t ZipMember::mode() const { return modeOf(*this); }

std::unique_ptr<ReadCloser> zipEndCheckedReader(std::unique_ptr<ReadCloser> r, ZipEndCheck check, uint64_t limit) {
  return std::make_unique<CheckedReader>(std::move(r), std::move(check), limit);
}

std::unique_ptr<ReadCloser> zipCheckedReader(std::unique_ptr<ReadCloser> r, uint64_t size, uint32_t crc) {
  return zipEndCheckedReader(
      std::move(r),
      [size, crc](uint64_t n, uint32_t sum) -> Error {
        if (n != size) return errFormat("member data is shorter than its recorded size");
        if (sum != crc) return errCRCMismatch;
        return {};
      },
      size);
}

Result<ZipReader> ZipReader::open(std::shared_ptr<core::ReaderAt> src, int64_t size) {
  auto end = findEnd(*src, size);
  if (!end) return core::fail(end.error());
  std::vector<uint8_t> dir(static_cast<size_t>(end->dirSize));
  if (auto r = core::readFullAt(*src, dir, static_cast<int64_t>(end->dirOffset)); r.err)
    return core::fail(errFormat("truncated central directory"));
  ZipReader zr;
  zr.src_ = std::move(src);
  zr.size_ = size;
  // Every record needs 46 bytes, which bounds what a forged count can reserve.
  zr.members_.reserve(static_cast<size_t>(std::min<uint64_t>(end->count, dir.size() / 46)));
  core::Cursor c(dir);
  while (c.remaining() >= 4) {
    ZipMember m;
    if (c.u32le() != kCentralSig) break;
    if (c.remaining() < 42) return core::fail(errFormat("truncated central directory"));
    m.CreatorVersion = c.u16le();
    m.ReaderVersion = c.u16le();
    m.Flags = c.u16le();
    m.Method = c.u16le();
    m.DosTime = c.u16le();
    m.DosDate = c.u16le();
    m.CRC32 = c.u32le();
    uint32_t csize = c.u32le(), usize = c.u32le();
    uint16_t nameLen = c.u16le(), extraLen = c.u16le(), commentLen = c.u16le();
    c.skip(4);  // disk number start, internal attributes
    m.ExternalAttrs = c.u32le();
    uint32_t off = c.u32le();
    if (c.remaining() < size_t(nameLen) + extraLen + commentLen)
      return core::fail(errFormat("truncated central directory"));
    m.Name = c.str(nameLen);
    auto extra = c.bytes(extraLen);
    m.Extra.assign(extra.begin(), extra.end());
    c.skip(commentLen);
    m.CompressedSize = csize;
    m.UncompressedSize = usize;
    m.HeaderOffset = off;
    if (csize == 0xFFFFFFFF || usize == 0xFFFFFFFF || off == 0xFFFFFFFF)
      applyZip64(m, usize == 0xFFFFFFFF, csize == 0xFFFFFFFF, off == 0xFFFFFFFF);
    // Wraps past the file's end for a header the shift puts before its start.
    m.HeaderOffset += static_cast<uint64_t>(end->shift);
    m.Modified = modifiedTime(m);
    zr.members_.push_back(std::move(m));
  }
  // Writers without Zip64 let the 16-bit count wrap past 65,535 members.
  uint64_t n = zr.members_.size();
  if (end->zip64 ? n != end->count : (n & 0xFFFF) != end->count)
    return core::fail(
        errFormat(fmt::format("central directory holds {} records, the end record says {}", n, end->count)));
  registerZipDecompressors(zr);
  return zr;
}

Result<int64_t> ZipReader::dataOffset(const ZipMember& m) const {
  uint8_t h[30];
  if (m.HeaderOffset > static_cast<uint64_t>(size_) - sizeof h || size_ < static_cast<int64_t>(sizeof h))
    return core::fail(errFormat("local header offset past the end of the file"));
  int64_t off = static_cast<int64_t>(m.HeaderOffset);
  if (auto r = core::readFullAt(*src_, h, off); r.err) return core::fail(r.err);
  if (core::load32le(h) != kLocalSig) return core::fail(errFormat("bad local header signature"));
  int64_t data = off + 30 + (h[26] | (h[27] << 8)) + (h[28] | (h[29] << 8));
  if (m.CompressedSize > static_cast<uint64_t>(size_) || static_cast<uint64_t>(data) > size_ - m.CompressedSize)
    return core::fail(errFormat("member data runs past the end of the file"));
  return data;
}

Result<std::unique_ptr<ReadCloser>> ZipReader::openRaw(const ZipMember& m) const {
  auto off = dataOffset(m);
  if (!off) return core::fail(off.error());
  return sectionReader(src_, *off, static_cast<int64_t>(m.CompressedSize));
}

Result<std::unique_ptr<ReadCloser>> ZipReader::open(const ZipMember& m) const {
  std::unique_ptr<ReadCloser> data;
  if (m.Method != zipm::Store) {
    auto d = dec_.find(m.Method);
    if (d == dec_.end() || !d->second)
      return core::fail(
          errFormat(fmt::format("unsupported compression method {} ({})", m.Method, zipMethodName(m.Method))));
  }
  auto raw = openRaw(m);
  if (!raw) return core::fail(raw.error());
  if (m.Method == zipm::Store) {
    data = std::move(*raw);
  } else if (m.Method == zipm::LZMA) {
    // Read by its end marker where it has one, else by its size.
    auto r = zipLZMAReaderSized(std::move(*raw), static_cast<int64_t>(m.UncompressedSize), m.lzmaEndMarker());
    if (!r) return core::fail(r.error());
    data = std::move(*r);
  } else {
    auto r = dec_.at(m.Method)(std::move(*raw));
    if (!r) return core::fail(r.error());
    data = std::move(*r);
  }
  return zipCheckedReader(std::move(data), m.UncompressedSize, m.CRC32);
}

Error readZip(const core::Input& in, const core::WalkFunc& fn) {
  if (!in.ReaderAt || in.Size < 0) return errFormat("the archive needs random access");
  std::shared_ptr<core::ReaderAt> src = in.ReaderAt;
  int64_t size = in.Size;
  // A Chrome extension: its header and signatures come before the ZIP data.
  uint8_t h[16] = {};
  auto got = src->readAt(h, 0);
  if (got.n >= 12 && std::equal(h, h + 4, "Cr24")) {
    uint64_t skip = core::load32le(h + 4) == 2 ? 16 + uint64_t(core::load32le(h + 8)) + core::load32le(h + 12)
                                               : 12 + uint64_t(core::load32le(h + 8));
    if (skip > static_cast<uint64_t>(size)) return errFormat("Chrome extension header runs past the end of the file");
    auto section = std::make_shared<core::SectionReader>(src, static_cast<int64_t>(skip), size - int64_t(skip));
    src = section;
    size -= static_cast<int64_t>(skip);
  }
  auto zr = ZipReader::open(src, size);
  if (!zr) return zr.error();
  const auto& members = zr->members();

  const Charset* cs = CharsetByID(in.Opts.Charset);
  bool chosen = cs != nullptr;
  if (!cs) {
    std::vector<std::string> names;
    names.reserve(members.size());
    for (const auto& m : members) names.push_back(m.Name);
    cs = DetectCharset(names);
  }
  // Names kept as stored go first, so that a legacy name that reads like one of them,
  // wherever it stands, is the one shown apart.
  NameDecoder decoder;
  decoder.setCharset(cs, chosen);
  std::vector<std::string> names(members.size());
  auto legacy = [&](const ZipMember& m) { return cs && !m.utf8() && (chosen || !core::validUtf8(m.Name)); };
  for (size_t i = 0; i < members.size(); i++)
    if (!legacy(members[i])) names[i] = decoder.kept(members[i].Name);
  for (size_t i = 0; i < members.size(); i++)
    if (legacy(members[i])) names[i] = decoder.decoded(members[i].Name);

  auto proof = std::make_shared<ZipPasswordProof>();
  for (size_t i = 0; i < members.size(); i++) {
    const ZipMember& m = members[i];
    core::Entry e;
    e.Name = std::move(names[i]);
    e.Size = static_cast<int64_t>(m.UncompressedSize);
    e.Packed = static_cast<int64_t>(m.CompressedSize);
    e.Mode = m.mode();
    e.ModTime = m.Modified;
    if (e.Mode & core::mode::Dir)
      e.Type = core::EntryType::Dir;
    else if (e.Mode & core::mode::Symlink)
      e.Type = core::EntryType::Symlink;
    e.Method = zipMethodName(m.Method);
    const ZipReader* r = &*zr;
    const ZipMember* mp = &m;
    if (m.encrypted()) {
      e.Method += " (encrypted)";
      std::string pw = in.Opts.Password;
      e.Open = [r, mp, pw, proof]() { return openEncryptedZip(*r, *mp, pw, proof); };
    } else {
      e.Open = [r, mp]() { return r->open(*mp); };
    }
    // A target longer than a link may hold lists without it, for extraction to refuse.
    if (e.Type == core::EntryType::Symlink && e.Size <= kMaxLinkTarget) e.Link = linkFromContent(e.Open);
    if (Error err = fn(e)) return err;
  }
  return {};
}

}  // namespace morwend::formats
