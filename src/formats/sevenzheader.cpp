// Parsing the 7z header. Every count is checked against the bytes that must hold what
// it counts before anything is allocated for it, and every coder graph is checked to
// be a tree with each stream bound once; anything else throws core::Fault, which the
// reader reports as a corrupt header.
#include <fmt/format.h>

#include <algorithm>

#include "core/cursor.h"
#include "core/utf8.h"
#include "formats/sevenzheader.h"

namespace morwend::formats::sevenz {

using core::Cursor;
using core::Fault;

std::string methodName(uint64_t m) {
  switch (m) {
    case method::Copy: return "Copy";
    case method::Delta: return "Delta";
    case method::Swap2: return "Swap2";
    case method::Swap4: return "Swap4";
    case method::BCJ: return "BCJ";
    case method::BCJ2: return "BCJ2";
    case method::PPC: return "PPC";
    case method::IA64: return "IA64";
    case method::ARM: return "ARM";
    case method::ARMT: return "ARMT";
    case method::SPARC: return "SPARC";
    case method::ARM64: return "ARM64";
    case method::RISCV: return "RISCV";
    case method::LZMA: return "LZMA";
    case method::LZMA2: return "LZMA2";
    case method::PPMD: return "PPMD";
    case method::BZip2: return "BZip2";
    case method::Deflate: return "Deflate";
    case method::Deflate64: return "Deflate64";
    case method::AES: return "7zAES";
    default: return fmt::format("{:X}", m);
  }
}

size_t Folder::coderOfOut(uint32_t out) const {
  for (size_t i = 0; i < Coders.size(); i++)
    if (out >= Coders[i].FirstOut && out < Coders[i].FirstOut + Coders[i].NumOut) return i;
  throw Fault("7z: output of no coder");
}

int Folder::bindOfIn(uint32_t in) const {
  for (size_t i = 0; i < Binds.size(); i++)
    if (Binds[i].In == in) return static_cast<int>(i);
  return -1;
}

int Folder::packedOfIn(uint32_t in) const {
  for (size_t i = 0; i < Packed.size(); i++)
    if (Packed[i] == in) return static_cast<int>(i);
  return -1;
}

uint64_t readNumber(Cursor& c) {
  uint8_t first = c.u8();
  uint8_t mask = 0x80;
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) {
    if (!(first & mask)) return v | (uint64_t(first & (mask - 1)) << (8 * i));
    v |= uint64_t(c.u8()) << (8 * i);
    mask >>= 1;
  }
  return v;
}

namespace {

[[noreturn]] void bad(const char* what) { throw Fault(std::string("7z: ") + what); }

// A number that counts items each taking at least `each` bytes of what remains.
uint64_t readCount(Cursor& c, uint64_t each = 1) {
  uint64_t n = readNumber(c);
  if (each > 0 && n > c.remaining() / each) bad("count larger than its data");
  return n;
}

void expect(Cursor& c, uint8_t want) {
  if (c.u8() != want) bad("unexpected property");
}

std::vector<bool> readBits(Cursor& c, uint64_t n) {
  if (n / 8 > c.remaining()) bad("bit vector larger than its data");
  auto b = c.bytes((n + 7) / 8);
  std::vector<bool> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); i++) v[i] = (b[i / 8] >> (7 - i % 8)) & 1;
  return v;
}

// An "all defined" byte, else a bit vector; the values that follow take `width`
// bytes each.
std::vector<bool> readDefined(Cursor& c, uint64_t n, unsigned width) {
  if (c.u8() != 0) {
    if (n > c.remaining() / width) bad("count larger than its data");
    return std::vector<bool>(static_cast<size_t>(n), true);
  }
  return readBits(c, n);
}

size_t countTrue(const std::vector<bool>& v) { return static_cast<size_t>(std::count(v.begin(), v.end(), true)); }

void readDigests(Cursor& c, uint64_t n, std::vector<bool>& def, std::vector<uint32_t>& crc) {
  def = readDefined(c, n, 4);
  size_t k = countTrue(def);
  if (k > c.remaining() / 4) bad("digests larger than their data");
  crc.assign(def.size(), 0);
  for (size_t i = 0; i < def.size(); i++)
    if (def[i]) crc[i] = c.u32le();
}

void readPackInfo(Cursor& c, Streams& s, uint64_t archiveSize) {
  s.PackPos = readNumber(c);
  uint64_t n = readCount(c);
  bool sized = false;
  for (;;) {
    uint8_t t = c.u8();
    if (t == id::End) break;
    if (t == id::Size) {
      s.PackSizes.reserve(static_cast<size_t>(n));
      for (uint64_t i = 0; i < n; i++) s.PackSizes.push_back(readNumber(c));
      sized = true;
    } else if (t == id::CRC) {
      std::vector<bool> def;
      std::vector<uint32_t> crc;
      readDigests(c, n, def, crc);
    } else {
      bad("unexpected property in pack information");
    }
  }
  if (!sized && n > 0) bad("packed streams without sizes");
  // Every packed stream lies inside the archive, after the start header.
  uint64_t off = s.PackPos;
  uint64_t limit = archiveSize < 32 ? 0 : archiveSize - 32;
  if (off > limit) bad("packed streams past the end");
  for (uint64_t size : s.PackSizes) {
    if (size > limit - off) bad("packed streams past the end");
    s.PackOffsets.push_back(32 + off);
    off += size;
  }
}

Folder readFolder(Cursor& c) {
  Folder f;
  uint64_t numCoders = readNumber(c);
  if (numCoders == 0 || numCoders > kMaxCoders) bad("bad coder count");
  uint64_t totalIn = 0, totalOut = 0;
  for (uint64_t i = 0; i < numCoders; i++) {
    Coder cd;
    uint8_t flags = c.u8();
    if (flags & 0xC0) bad("alternative methods are not supported");
    auto idb = c.bytes(flags & 0x0F);
    if (idb.size() > 8) bad("method identifier too long");
    for (uint8_t b : idb) cd.Method = cd.Method << 8 | b;
    if (flags & 0x10) {
      uint64_t in = readNumber(c), out = readNumber(c);
      if (in == 0 || out == 0 || in > kMaxStreams || out > kMaxStreams) bad("bad stream count");
      cd.NumIn = static_cast<uint32_t>(in);
      cd.NumOut = static_cast<uint32_t>(out);
    }
    if (flags & 0x20) {
      auto p = c.bytes(readNumber(c));
      cd.Props.assign(p.begin(), p.end());
    }
    cd.FirstIn = static_cast<uint32_t>(totalIn);
    cd.FirstOut = static_cast<uint32_t>(totalOut);
    totalIn += cd.NumIn;
    totalOut += cd.NumOut;
    if (totalIn > kMaxStreams || totalOut > kMaxStreams) bad("too many streams in a folder");
    if (cd.Method == method::AES) f.HasAES = true;
    f.Coders.push_back(std::move(cd));
  }
  uint64_t numBinds = totalOut - 1;
  if (numBinds >= totalIn) bad("no packed stream in a folder");
  std::vector<bool> inUsed(totalIn), outUsed(totalOut);
  for (uint64_t i = 0; i < numBinds; i++) {
    uint64_t in = readNumber(c), out = readNumber(c);
    if (in >= totalIn || out >= totalOut || inUsed[in] || outUsed[out]) bad("bad bind pair");
    inUsed[in] = outUsed[out] = true;
    f.Binds.push_back({static_cast<uint32_t>(in), static_cast<uint32_t>(out)});
  }
  uint64_t numPacked = totalIn - numBinds;
  if (numPacked == 1) {
    for (uint32_t i = 0; i < totalIn; i++)
      if (!inUsed[i]) f.Packed.push_back(i);
  } else {
    for (uint64_t i = 0; i < numPacked; i++) {
      uint64_t in = readNumber(c);
      if (in >= totalIn || inUsed[in]) bad("bad packed stream index");
      inUsed[in] = true;
      f.Packed.push_back(static_cast<uint32_t>(in));
    }
  }
  if (f.Packed.size() != numPacked) bad("bad packed stream index");
  for (uint32_t i = 0; i < totalOut; i++)
    if (!outUsed[i]) f.MainOut = i;
  // The graph from the main output must reach each coder once: a tree, no cycles.
  std::vector<int> seen(f.Coders.size(), 0);
  std::vector<uint32_t> todo = {f.MainOut};
  while (!todo.empty()) {
    uint32_t out = todo.back();
    todo.pop_back();
    size_t ci = f.coderOfOut(out);
    if (seen[ci]++) bad("coder graph has a cycle");
    const Coder& cd = f.Coders[ci];
    for (uint32_t in = cd.FirstIn; in < cd.FirstIn + cd.NumIn; in++)
      if (int b = f.bindOfIn(in); b >= 0) todo.push_back(f.Binds[static_cast<size_t>(b)].Out);
  }
  return f;
}

void readUnpackInfo(Cursor& c, Streams& s) {
  expect(c, id::Folder);
  uint64_t n = readCount(c, 2);  // a folder takes at least two bytes
  if (c.u8() != 0) bad("external folders are not supported");
  s.Folders.reserve(static_cast<size_t>(n));
  uint64_t firstPack = 0;
  for (uint64_t i = 0; i < n; i++) {
    s.Folders.push_back(readFolder(c));
    s.Folders.back().FirstPack = firstPack;
    firstPack += s.Folders.back().Packed.size();
  }
  expect(c, id::CodersUnpackSize);
  for (auto& f : s.Folders) {
    uint64_t outs = 0;
    for (const auto& cd : f.Coders) outs += cd.NumOut;
    for (uint64_t i = 0; i < outs; i++) f.UnpackSizes.push_back(readNumber(c));
  }
  for (;;) {
    uint8_t t = c.u8();
    if (t == id::End) break;
    if (t != id::CRC) bad("unexpected property in unpack information");
    std::vector<bool> def;
    std::vector<uint32_t> crc;
    readDigests(c, n, def, crc);
    for (size_t i = 0; i < s.Folders.size(); i++) {
      s.Folders[i].HasCRC = def[i];
      s.Folders[i].CRC = crc[i];
    }
  }
}

// A count of members or substreams that the archive's size cannot account for.
bool tooManyForArchive(uint64_t n, uint64_t archiveSize) { return n / kMaxMembersPerByte > archiveSize; }

void readSubStreams(Cursor& c, Streams& s, uint64_t archiveSize) {
  s.NumSubstreams.assign(s.Folders.size(), 1);
  uint8_t t = c.u8();
  uint64_t total = s.Folders.size();
  if (t == id::NumUnpackStream) {
    total = 0;
    for (auto& n : s.NumSubstreams) {
      // Every substream but a folder's last needs a size of at least one byte below.
      uint64_t v = readNumber(c);
      if (v > c.remaining() + 1 || v > UINT32_MAX) bad("substream count larger than its data");
      n = static_cast<uint32_t>(v);
      total += v;
      if (total > c.remaining() + s.Folders.size() || tooManyForArchive(total, archiveSize))
        bad("substream count larger than its data");
    }
    t = c.u8();
  }
  s.SubSizes.reserve(static_cast<size_t>(total));
  bool sized = t == id::Size;
  for (size_t i = 0; i < s.Folders.size(); i++) {
    uint32_t n = s.NumSubstreams[i];
    if (n == 0) continue;
    uint64_t size = s.Folders[i].unpackSize(), sum = 0;
    if (n > 1 && !sized) bad("substreams without sizes");
    for (uint32_t j = 0; j + 1 < n; j++) {
      uint64_t v = readNumber(c);
      if (v > size - sum) bad("substreams larger than their folder");
      sum += v;
      s.SubSizes.push_back(v);
    }
    s.SubSizes.push_back(size - sum);
  }
  if (sized) t = c.u8();
  // A folder's CRC stands for its one substream; the others come here.
  s.SubHasCRC.assign(s.SubSizes.size(), false);
  s.SubCRC.assign(s.SubSizes.size(), 0);
  uint64_t unknown = 0;
  for (size_t i = 0; i < s.Folders.size(); i++) {
    uint32_t n = s.NumSubstreams[i];
    if (!(n == 1 && s.Folders[i].HasCRC)) unknown += n;
  }
  for (;;) {
    if (t == id::End) break;
    if (t != id::CRC) bad("unexpected property in substreams information");
    std::vector<bool> def;
    std::vector<uint32_t> crc;
    readDigests(c, unknown, def, crc);
    size_t k = 0, sub = 0;
    for (size_t i = 0; i < s.Folders.size(); i++) {
      uint32_t n = s.NumSubstreams[i];
      if (n == 1 && s.Folders[i].HasCRC) {
        sub++;
        continue;
      }
      for (uint32_t j = 0; j < n; j++, sub++, k++) {
        s.SubHasCRC[sub] = def[k];
        s.SubCRC[sub] = crc[k];
      }
    }
    t = c.u8();
  }
  size_t sub = 0;
  for (size_t i = 0; i < s.Folders.size(); i++) {
    uint32_t n = s.NumSubstreams[i];
    if (n == 1 && s.Folders[i].HasCRC) {
      s.SubHasCRC[sub] = true;
      s.SubCRC[sub] = s.Folders[i].CRC;
    }
    sub += n;
  }
}

void finishStreams(Streams& s) {
  uint64_t packs = 0;
  for (const auto& f : s.Folders) packs += f.Packed.size();
  if (packs > s.PackSizes.size()) bad("folders need more packed streams than there are");
  if (s.NumSubstreams.empty()) {
    // No substreams information: one stream per folder.
    s.NumSubstreams.assign(s.Folders.size(), 1);
    for (const auto& f : s.Folders) {
      s.SubSizes.push_back(f.unpackSize());
      s.SubHasCRC.push_back(f.HasCRC);
      s.SubCRC.push_back(f.CRC);
    }
  }
}

struct TimesOrAttrs {
  std::vector<bool> def;
  std::vector<uint64_t> v;
};

TimesOrAttrs readVector(Cursor& c, uint64_t n, unsigned width) {
  TimesOrAttrs r;
  r.def = readDefined(c, n, width);
  if (c.u8() != 0) bad("external data is not supported");
  size_t k = countTrue(r.def);
  if (k > c.remaining() / width) bad("values larger than their data");
  r.v.assign(r.def.size(), 0);
  for (size_t i = 0; i < r.def.size(); i++)
    if (r.def[i]) r.v[i] = c.le(width);
  return r;
}

std::vector<std::string> readNames(Cursor& c, uint64_t n) {
  if (c.u8() != 0) bad("external names are not supported");
  if (n > c.remaining() / 2) bad("names larger than their data");
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; i++) {
    std::string s;
    for (;;) {
      char32_t u = c.u16le();
      if (u == 0) break;
      if (u >= 0xD800 && u < 0xDC00 && c.remaining() >= 2) {
        size_t at = c.pos();
        char32_t lo = c.u16le();
        if (lo >= 0xDC00 && lo < 0xE000) {
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        } else {
          c.seek(at);
          u = core::ReplacementChar;
        }
      } else if (u >= 0xD800 && u < 0xE000) {
        u = core::ReplacementChar;
      }
      core::appendRune(s, u);
    }
    names.push_back(std::move(s));
  }
  // One name per file and nothing after the last: a spare name would shift every
  // later one onto the wrong member.
  if (c.remaining() != 0) bad("more names than files");
  return names;
}

std::vector<File> readFilesInfo(Cursor& c, const Streams& s, uint64_t archiveSize) {
  uint64_t numFiles = readNumber(c);
  size_t numStreams = s.SubSizes.size();
  std::vector<bool> emptyStream, emptyFile, anti;
  bool haveEmpty = false;
  std::vector<std::string> names;
  bool haveNames = false;
  TimesOrAttrs mtime, attrs;
  size_t numEmpty = 0;
  // Files without names need no bytes at all; bound them by the header all the same.
  if (numFiles > c.remaining() + numStreams || tooManyForArchive(numFiles, archiveSize))
    bad("file count larger than its data");
  for (;;) {
    // A property's type is a 7z number, as in the archive properties: from 0x80 up it
    // takes more than one byte.
    uint64_t t = readNumber(c);
    if (t == id::End) break;
    Cursor d(c.bytes(readNumber(c)));
    switch (t) {
      case id::EmptyStream:
        emptyStream = readBits(d, numFiles);
        numEmpty = countTrue(emptyStream);
        haveEmpty = true;
        emptyFile.clear();
        anti.clear();
        break;
      // Before the empty-stream vector there are no empty streams: these vectors are
      // then empty.
      case id::EmptyFile: emptyFile = readBits(d, numEmpty); break;
      case id::Anti: anti = readBits(d, numEmpty); break;
      case id::Name:
        names = readNames(d, numFiles);
        haveNames = true;
        break;
      case id::MTime: mtime = readVector(d, numFiles, 8); break;
      case id::WinAttributes: attrs = readVector(d, numFiles, 4); break;
      // Read for their length alone.
      case id::CTime:
      case id::ATime:
      case id::StartPos: (void)readVector(d, numFiles, 8); break;
      case id::Dummy:
        // Padding that aligns what follows: zeros, or a writer gone wrong.
        while (d.remaining() > 0)
          if (d.u8() != 0) bad("padding that is not zeros");
        break;
      default: d.skip(d.remaining()); break;  // a comment, or a property of a later version
    }
    // A property holds exactly what its length says: bytes to spare mean the writer
    // and this reader disagree on what the header says, and every later member would
    // be taken for its neighbour.
    if (d.remaining() != 0) bad("property longer than its contents");
  }
  if (numFiles - numEmpty != numStreams) bad("file count does not match the streams");
  std::vector<File> files(static_cast<size_t>(numFiles));
  size_t stream = 0, empty = 0, folder = 0, inFolder = 0;
  uint64_t offset = 0;
  for (size_t i = 0; i < files.size(); i++) {
    File& f = files[i];
    if (haveNames) f.Name = std::move(names[i]);
    if (i < mtime.def.size() && mtime.def[i]) f.MTime = fromFiletime(mtime.v[i]);
    if (i < attrs.def.size() && attrs.def[i]) {
      f.HasAttrib = true;
      f.Attrib = static_cast<uint32_t>(attrs.v[i]);
    }
    if (haveEmpty && emptyStream[i]) {
      f.IsDir = !(empty < emptyFile.size() && emptyFile[empty]);
      f.IsAnti = empty < anti.size() && anti[empty];
      empty++;
      continue;
    }
    while (folder < s.Folders.size() && inFolder >= s.NumSubstreams[folder]) {
      folder++;
      inFolder = 0;
      offset = 0;
    }
    if (folder >= s.Folders.size()) bad("file count does not match the streams");
    f.HasStream = true;
    f.Size = s.SubSizes[stream];
    f.HasCRC = s.SubHasCRC[stream];
    f.CRC = s.SubCRC[stream];
    f.Folder = static_cast<uint32_t>(folder);
    f.Offset = offset;
    f.IndexInFolder = static_cast<uint32_t>(inFolder);
    f.Encrypted = s.Folders[folder].HasAES;
    offset += f.Size;
    inFolder++;
    stream++;
  }
  return files;
}

}  // namespace

Streams parseStreams(Cursor& c, uint64_t archiveSize) {
  Streams s;
  uint8_t t = c.u8();
  if (t == id::PackInfo) {
    readPackInfo(c, s, archiveSize);
    t = c.u8();
  }
  if (t == id::UnpackInfo) {
    readUnpackInfo(c, s);
    t = c.u8();
  }
  if (t == id::SubStreamsInfo) {
    if (s.Folders.empty()) bad("substreams without folders");
    readSubStreams(c, s, archiveSize);
    t = c.u8();
  }
  if (t != id::End) bad("unexpected property in streams information");
  finishStreams(s);
  return s;
}

Header parseHeader(Cursor& c, uint64_t archiveSize) {
  Header h;
  uint8_t t = c.u8();
  if (t == id::ArchiveProperties) {
    // Each property: its type and its size as numbers (a type from 0x80 up takes more than
    // one byte), then that many bytes; a type of 0 ends them.
    while (readNumber(c) != 0) c.skip(readNumber(c));
    t = c.u8();
  }
  if (t == id::AdditionalStreamsInfo) {
    (void)parseStreams(c, archiveSize);
    t = c.u8();
  }
  if (t == id::MainStreamsInfo) {
    h.Main = parseStreams(c, archiveSize);
    t = c.u8();
  }
  if (t == id::FilesInfo) {
    h.Files = readFilesInfo(c, h.Main, archiveSize);
    t = c.u8();
  } else if (!h.Main.SubSizes.empty()) {
    bad("streams without files");
  }
  if (t != id::End) bad("unexpected property in header");
  // Bytes after the header's end are a header read wrong, or a damaged one.
  if (c.remaining() != 0) bad("bytes after the end of the header");
  return h;
}

core::Time fromFiletime(uint64_t ft) {
  constexpr int64_t kEpochDiff = 11644473600;  // 1601 to 1970 in seconds
  if (ft == 0) return {};
  return core::Time::unix(static_cast<int64_t>(ft / 10000000) - kEpochDiff, static_cast<int64_t>(ft % 10000000) * 100);
}

}  // namespace morwend::formats::sevenz
