/*
 * Reads and writes ARJ archives as a chain of headers, each starting with 0x60 0xEA and a 16-bit
 * size, where a size of zero ends the archive. readARJ first requires a main header at offset 0,
 * then walks the file and folder headers. It passes each entry to the walk callback and records
 * where its packed data starts. Nothing is decoded until an entry's Open runs openMember, which
 * stacks a section reader, a decoder and a CRC-32 check that is tested on close. writeARJ writes
 * the main header, then each item's header and staged data, then the four-byte end marker, all
 * through a 4096-byte aligned writer.
 */
#include "formats/arj.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <optional>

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

const Error errBadSignature = core::sentinel("arj: bad header signature");
const Error errTooLarge = core::sentinel("arj: header too large");
const Error errHeaderCRC = core::sentinel("arj: header CRC mismatch");
const Error errBadHeader = core::sentinel("arj: bad header");
const Error errNoMain = core::sentinel("arj: missing main header");
const Error errTruncated = core::sentinel("arj: truncated archive");
const Error errGarbled = core::sentinel("arj: encrypted (garbled) files are not supported");

// The largest basic header size accepted by the reader, the writer and the magic test.
constexpr size_t kMaxBasic = 2600;
constexpr uint8_t kFileData = 0, kFileText = 1, kMainHeader = 2, kFolder = 3;
constexpr uint8_t kHostUnix = 2, kHostNeXT = 8;

// arj on Unix and NeXT hosts stores times as Unix seconds and the access mode as a
// Unix mode word; every other host stores an MS-DOS date and attribute bits.
bool unixHost(uint8_t os) { return os == kHostUnix || os == kHostNeXT; }

// A time as arj on this platform stores it: Unix seconds, within the field's range.
uint32_t unixStamp(const core::Time& t) {
  // A zero time is written as 0 rather than the epoch; other times are clamped so that negative or
  // too-late seconds still fit the 32-bit field.
  if (t.isZero()) return 0;
  return static_cast<uint32_t>(std::clamp<int64_t>(t.sec, 0, 0xFFFFFFFF));
}

uint32_t crc32Of(std::span<const uint8_t> b) {
  // zlib's CRC-32 seeded with its own initial value, used for header checks and member data.
  return static_cast<uint32_t>(::crc32(::crc32(0, nullptr, 0), b.data(), static_cast<uInt>(b.size())));
}

struct ArjHeader {
  uint8_t method = 0, ftype = 0, flags = 0, hostOS = 0;
  int64_t csize = 0, osize = 0;
  uint32_t crc = 0;
  core::Time mtime;
  uint16_t mode = 0;
  std::string name;
};

struct HeaderAt {
  std::optional<ArjHeader> h;  // none: the end-of-archive header
  int64_t next = 0;            // the offset after the header and its extended headers
};

// Reads the header at off. The buffer holds S bytes of basic header plus their 4-byte CRC-32; b[0]
// is the size of the fixed part, and the name begins there. Extended headers are skipped without
// checking their CRCs.
core::Result<HeaderAt> readARJHeader(core::ReaderAt& r, int64_t off) {
  uint8_t id[4];
  if (Error e = readAtExact(r, id, off)) return core::fail(e);
  if (id[0] != 0x60 || id[1] != 0xEA) return core::fail(errBadSignature);
  size_t S = id[2] | size_t(id[3]) << 8;
  // A zero size is the end header: four bytes long, with no CRC.
  if (S == 0) return HeaderAt{std::nullopt, off + 4};
  if (S > kMaxBasic) return core::fail(errTooLarge);
  std::vector<uint8_t> b(S + 4);
  if (Error e = readAtExact(r, b, off + 4)) return core::fail(e);
  core::Cursor c(b);
  c.seek(S);
  if (crc32Of(std::span<const uint8_t>(b).first(S)) != c.u32le()) return core::fail(errHeaderCRC);
  size_t F = b[0];
  // A fixed part under 30 bytes would leave the mode field at 26..27 unread; one past S would put
  // the name outside the header.
  if (F < 30 || F > S) return core::fail(errBadHeader);
  ArjHeader h;
  h.hostOS = b[3];
  h.flags = b[4];
  h.method = b[5];
  h.ftype = b[6];
  c.seek(8);
  uint32_t stamp = c.u32le();
  h.mtime = unixHost(h.hostOS) ? core::Time::local(stamp)
                               : dosTime(static_cast<uint16_t>(stamp >> 16), static_cast<uint16_t>(stamp));
  h.csize = c.u32le();
  h.osize = c.u32le();
  h.crc = c.u32le();
  c.seek(26);
  h.mode = c.u16le();
  // Backslashes turn into separators only after decoding: 0x5C is also a trail byte
  // of CP932 characters.
  h.name = decodeName(cstr(std::span<const uint8_t>(b).subspan(F, S - F)));
  std::replace(h.name.begin(), h.name.end(), '\\', '/');

  // Skips the 4 bytes of id and size, the S header bytes and the 4-byte CRC, which lands on the
  // first extended-header size.
  int64_t pos = off + static_cast<int64_t>(S) + 8;
  for (;;) {
    uint8_t sz[2];
    if (Error e = readAtExact(r, sz, pos)) return core::fail(e);
    int64_t E = sz[0] | int64_t(sz[1]) << 8;
    if (E == 0) return HeaderAt{std::move(h), pos + 2};
    // Each extended header is 2 size bytes, E bytes and a 4-byte CRC, so E = 10 moves pos by 16.
    pos += E + 6;
  }
}

// Builds the reader stack over h.csize bytes at dataOff; method 0 reads that section directly. The
// CRC accumulator is a shared_ptr because the checksum callback and the close check are separate
// lambdas that must see the same running value.
core::Result<std::unique_ptr<core::ReadCloser>> openMember(std::shared_ptr<core::ReaderAt> src, const ArjHeader& h,
                                                           int64_t dataOff) {
  // Flag bit 0x01 marks a garbled member, which is refused before any layer is built.
  if (h.flags & 0x01) return core::fail(errGarbled);
  auto layers = std::make_unique<MemberLayers>();
  core::Reader& sec = layers->push(std::make_unique<core::SectionReader>(src, dataOff, h.csize));
  switch (h.method) {
    case 0: break;
    case 1:
    case 2:
    case 3: layers->push(newLHStatic(sec, 15, 17, 5, h.osize)); break;
    case 4: layers->push(newArjFastest(sec, h.osize)); break;
    default: return core::fail(core::newError(fmt::format("arj: unsupported method {}", h.method)));
  }
  auto crc = std::make_shared<uint32_t>(0);
  layers->push(std::make_unique<ChecksumLimit>(layers->top(), h.osize, [crc](std::span<const uint8_t> b) {
    *crc = static_cast<uint32_t>(::crc32(*crc, b.data(), static_cast<uInt>(b.size())));
  }));
  uint32_t want = h.crc;
  return verifyClose(std::move(layers), [crc, want]() -> Error { return *crc == want ? Error() : errCRCMismatch; });
}

// Method 4: lengths and distances as unary-prefixed numbers, over a 26,624-byte window.
class ArjFastest final : public LhDecoder {
  static constexpr size_t kWindow = 26624;

 public:
  ArjFastest(core::Reader& src, int64_t size) : LhDecoder(kWindow, 0, size), b_(src) {}

 private:
  // A unary prefix of up to limit-start one bits adds 1<<start, 1<<(start+1) and so on, and each
  // bit widens the trailing field by one. No stop bit is read once width reaches limit. For
  // example, varint(0, 7) with the bits 1 0 1 gives 1 + 1 = 2.
  uint32_t varint(unsigned start, unsigned limit) {
    uint32_t value = 0, weight = 1u << start;
    unsigned width = start;
    while (width < limit) {
      if (!b_.bits(1)) break;
      value += weight;
      weight <<= 1;
      width++;
    }
    return value + b_.bits(width);
  }

  Error step() override {
    if (b_.overrun()) return core::ErrUnexpectedEOF;
    // A count of 0 is a literal byte; any other count n copies n+2 bytes, so the shortest match is
    // 3. The seven-bit limit caps n at 127 + 127 = 254.
    uint32_t n = varint(0, 7);
    if (n == 0) {
      emit(static_cast<uint8_t>(b_.bits(8)));
      return {};
    }
    // Distances start with 9 bits (0..511), and each prefix bit adds 512, 1024 and so on. The
    // distance counts back from pos_ minus one and wraps around the window.
    uint32_t d = varint(9, 13);
    int64_t src = static_cast<int64_t>(pos_) - d - 1;
    if (src < 0) src += kWindow;
    copyFrom(static_cast<size_t>(src), n + 2);
    return {};
  }

  MsbBits b_;
};

// The values arjBasicHeader lays out; extra goes between the 30 fixed bytes and the name, and
// firstSize must count it.
struct BasicFields {
  uint8_t firstSize, hostOS, flags, method, ftype;
  core::Time time;
  uint32_t csize, osize, crc;
  uint16_t mode;
  std::span<const uint8_t> extra;
  std::string_view name;
};

// One complete header, from the id to the zero extended-header size; empty when the
// basic header would pass the size every reader accepts.
std::vector<uint8_t> arjBasicHeader(const BasicFields& f) {
  // Offsets 0..7 of the basic header. The time goes at 8, then csize, osize and crc at 12, 16 and
  // 20, zero at 24, the mode at 26 and zero at 28, matching what readARJHeader reads back.
  std::vector<uint8_t> b = {f.firstSize, 11, 1, f.hostOS, f.flags, f.method, f.ftype, 0};
  if (unixHost(f.hostOS)) {
    appendLE32(b, unixStamp(f.time));
  } else {
    DosTime t = toDosTime(f.time);
    appendLE32(b, t.Time | uint32_t(t.Date) << 16);
  }
  appendLE32(b, f.csize);
  appendLE32(b, f.osize);
  appendLE32(b, f.crc);
  appendLE16(b, 0);
  appendLE16(b, f.mode);
  appendLE16(b, 0);
  b.insert(b.end(), f.extra.begin(), f.extra.end());
  b.insert(b.end(), f.name.begin(), f.name.end());
  // The first zero ends the name, and the second is an empty string after it.
  b.push_back(0);
  b.push_back(0);
  // The size check runs before framing, so an empty result tells the caller the name made the
  // header too large.
  if (b.size() > kMaxBasic) return {};
  std::vector<uint8_t> out = {0x60, 0xEA};
  appendLE16(out, static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  appendLE32(out, crc32Of(b));
  appendLE16(out, 0);
  return out;
}

}  // namespace

std::unique_ptr<core::Reader> newArjFastest(core::Reader& src, int64_t size) {
  return std::make_unique<ArjFastest>(src, size);
}

Error readARJ(const core::Input& in, const core::WalkFunc& fn) {
  if (!in.ReaderAt) return core::newError("arj: no data");
  auto main = readARJHeader(*in.ReaderAt, 0);
  if (!main) return main.error();
  // Offset 0 must hold a main header with file type 2; an end header there counts as missing.
  if (!main->h || main->h->ftype != kMainHeader) return errNoMain;
  int64_t off = main->next;
  for (;;) {
    auto hr = readARJHeader(*in.ReaderAt, off);
    if (!hr) return hr.error();
    if (!hr->h) return {};
    const ArjHeader& h = *hr->h;
    const int64_t dataOff = hr->next;
    if (dataOff + h.csize > in.Size) return errTruncated;
    // The offset moves past the data before the callback and the type checks, so skipped header
    // types still step over their data.
    off = dataOff + h.csize;

    core::Entry e;
    e.Name = h.name;
    e.Size = h.osize;
    e.Packed = h.csize;
    e.ModTime = h.mtime;
    e.Method = fmt::format("method {}", h.method);
    // Unix hosts keep the permission bits. On other hosts attribute bit 0x01 gives 0444, and files
    // that still have no mode get 0644 below.
    if (unixHost(h.hostOS))
      e.Mode = h.mode & 0777;
    else if (h.mode & 0x01)
      e.Mode = 0444;
    if (h.ftype == kFileData || h.ftype == kFileText) {
      e.Type = core::EntryType::File;
      if (e.Mode == 0) e.Mode = 0644;
      // The closure holds the shared reader and its own copy of the header, so Open stays usable
      // after this loop moves on.
      e.Open = [src = in.ReaderAt, h, dataOff] { return openMember(src, h, dataOff); };
    } else if (h.ftype == kFolder) {
      e.Type = core::EntryType::Dir;
      e.Size = 0;
      e.Mode |= core::mode::Dir | 0755;
    } else {
      continue;
    }
    if (Error err = fn(e)) return err;
  }
}

Error writeARJ(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& o) {
  // A negative level means the default of 6. Level 0 or the method name "store", in any case,
  // leaves the packer unset.
  const int level = o.Level < 0 ? 6 : static_cast<int>(o.Level);
  const bool storeOnly = level == 0 || core::lowerAscii(o.Method) == "store";
  AlignedWriter w(dst, 4096);
  warnLeftOut(o, "arj", "ARJ archives", items, true);
  static constexpr uint8_t kMainExtra[4] = {0, 0, 0, 0};
  // arj keeps the archive's modification time where members keep their packed size.
  const core::Time now = core::Time::now();
  if (Error e = w.put(arjBasicHeader(
          {34, kHostUnix, 0x10, 0, kMainHeader, now, unixStamp(now), 0, 0, 0, kMainExtra, "morwend.arj"})))
    return e;
  const SumFunc sum = [](uint32_t crc, std::span<const uint8_t> b) {
    return static_cast<uint32_t>(::crc32(crc, b.data(), static_cast<uInt>(b.size())));
  };
  for (const core::SrcEntry& it : items) {
    std::vector<uint8_t> hdr;
    StagedFile data;
    if (it.Type == core::EntryType::File) {
      PackerFunc packer;
      if (!storeOnly) packer = [&](core::Writer& out) { return newLhEncoder(out, 15, 17, 5, level, 26000); };
      auto d =
          stageFile(it, sum, packer, core::newError(fmt::format("{}: ARJ cannot store files over 4 GiB", it.Name)));
      if (!d) return d.error();
      data = std::move(*d);
      uint32_t perm = it.Mode & 0777;
      // With no permission bits the mode becomes 0x81A4, which is 0x8000 | 0644.
      uint16_t mode = static_cast<uint16_t>(perm ? 0x8000 | perm : 0x81A4);
      // The method byte is 1 only when staging produced packed bytes, and csize then counts those
      // bytes instead of the original size.
      hdr = arjBasicHeader({30,
                            kHostUnix,
                            0x10,
                            static_cast<uint8_t>(data.Packed ? 1 : 0),
                            kFileData,
                            it.ModTime,
                            static_cast<uint32_t>(data.Packed ? data.Packed->size() : data.Size),
                            static_cast<uint32_t>(data.Size),
                            data.Sum,
                            mode,
                            {},
                            it.Name});
    } else if (it.Type == core::EntryType::Dir) {
      hdr = arjBasicHeader({30,
                            kHostUnix,
                            0x10,
                            0,
                            kFolder,
                            it.ModTime,
                            0,
                            0,
                            0,
                            static_cast<uint16_t>((it.Mode & 0777) + 0x4000),
                            {},
                            it.Name});
    } else {
      continue;
    }
    // This one check covers both the file and the folder headers, because arjBasicHeader returns
    // nothing for an oversized header.
    if (hdr.empty()) return core::newError(fmt::format("{}: name too long for an ARJ header", it.Name));
    if (Error e = w.put(hdr)) return e;
    // Only files have data after their header; folder headers are followed directly by the next
    // header.
    if (it.Type == core::EntryType::File)
      if (Error e = writeStaged(w, it, data, sum)) return e;
  }
  static constexpr uint8_t kEnd[4] = {0x60, 0xEA, 0, 0};
  if (Error e = w.put(kEnd)) return e;
  return w.flush();
}

void registerArj() {
  static const core::Format arj = [] {
    core::Format f;
    f.ID = "arj";
    f.Name = "ARJ";
    f.Category = "Legacy archive";
    f.Types = {ft(".arj", "ARJ archive")};
    // h[10] is the file-type byte (offset 6 past the 4-byte id and size), so only a main header at
    // the start matches.
    f.Magic = [](std::span<const uint8_t> h) {
      if (h.size() < 12 || h[0] != 0x60 || h[1] != 0xEA) return false;
      unsigned s = h[2] | unsigned(h[3]) << 8;
      return s >= 1 && s <= kMaxBasic && h[10] == kMainHeader;
    };
    f.Priority = 20;
    f.Read = readARJ;
    f.Write = writeARJ;
    return f;
  }();
  core::RegisterFormat(&arj);
}

}  // namespace morwend::formats
