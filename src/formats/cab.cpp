#include "formats/cab.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/registry.h"
#include "core/scope.h"
#include "core/text.h"
#include "core/utf8.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/legacy.h"
#include "formats/lzx.h"
#include "huff/deflate.h"

namespace morwend::formats {

using core::Error;

namespace {

const Error errCabSpans = core::sentinel("cab: file spans multiple cabinets (not supported)");
const Error errCabOrder = core::sentinel("cab: out-of-order access");
const Error errCabChecksum = core::sentinel("cab: data block checksum mismatch");
const Error errCabMszipSig = core::sentinel("cab: bad MSZIP block signature");
const Error errCabQuantum = core::sentinel("cab: Quantum compression is not supported");
const Error errCabUnknown = core::sentinel("cab: unknown compression type");
// A name has 1 to 255 bytes before its terminating zero.
const Error errCabName = core::sentinel("cab: bad file name");
const Error errCabTooMany = core::sentinel("cab: too many files (max 65535)");
const Error errCabTooBig = core::sentinel("cab: total size exceeds the 2 GiB cabinet limit");

constexpr size_t kBlock = 32768;

void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}

Error shortIsUnexpected(const Error& e) { return same(e, core::ErrEOF) ? core::ErrUnexpectedEOF : e; }

struct cabFolder {
  uint32_t dataOff = 0;
  uint16_t nData = 0;
  uint16_t compress = 0;
};

struct cabFile {
  uint32_t size = 0, offset = 0;
  uint16_t folder = 0, date = 0, time = 0, attr = 0;
  std::string name;
};

// Inflates MSZIP blocks, each with the previous block's output as its dictionary.
class mszipInflater {
 public:
  mszipInflater() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~mszipInflater() {
    if (ok_) inflateEnd(&z_);
  }
  mszipInflater(const mszipInflater&) = delete;
  mszipInflater& operator=(const mszipInflater&) = delete;

  Error inflate(std::span<const uint8_t> in, std::span<const uint8_t> dict, std::vector<uint8_t>& out, size_t n) {
    if (!ok_ || inflateReset(&z_) != Z_OK) return fail("out of memory");
    if (!dict.empty() && inflateSetDictionary(&z_, dict.data(), static_cast<uInt>(dict.size())) != Z_OK)
      return fail("bad dictionary");
    out.resize(n);
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out > 0) {
      int rc = ::inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END && z_.avail_out > 0) return fail("unexpected EOF");
      if (rc == Z_BUF_ERROR) return fail("unexpected EOF");
      if (rc != Z_OK && rc != Z_STREAM_END) return fail(z_.msg ? z_.msg : "invalid data");
    }
    return {};
  }

 private:
  static Error fail(std::string_view why) { return core::newError("cab: MSZIP: " + std::string(why)); }
  z_stream z_{};
  bool ok_ = false;
};

// The uncompressed bytes of one folder, shared by the members of that folder during
// one walk: they are handed out in folder order only.
class cabFolderStream final : public core::Reader {
 public:
  cabFolderStream(std::shared_ptr<core::ReaderAt> ra, const cabFolder& f, uint8_t dataRes)
      : ra_(std::move(ra)), pos_(f.dataOff), left_(f.nData), comp_(f.compress), dataRes_(dataRes) {}

  core::IoResult read(std::span<uint8_t> buf) override {
    while (outPos_ >= out_.size()) {
      if (left_ == 0) return {0, core::ErrEOF};
      if (Error e = nextBlock()) return {0, e};
    }
    size_t k = std::min(buf.size(), out_.size() - outPos_);
    std::memcpy(buf.data(), out_.data() + outPos_, k);
    outPos_ += k;
    consumed += static_cast<int64_t>(k);
    return {static_cast<int64_t>(k), {}};
  }

  int64_t consumed = 0;

 private:
  Error nextBlock() {
    uint8_t h[8];
    if (auto r = core::readFullAt(*ra_, h, pos_); r.err) return shortIsUnexpected(r.err);
    pos_ += 8 + dataRes_;
    uint16_t cbData = le16(h + 4), cbUncomp = le16(h + 6);
    data_.resize(cbData);
    if (auto r = core::readFullAt(*ra_, data_, pos_); r.err) return shortIsUnexpected(r.err);
    pos_ += cbData;
    left_--;
    if (uint32_t sum = le32(h); sum != 0 && sum != cabChecksum({h + 4, 4}, cabChecksum(data_, 0)))
      return errCabChecksum;
    outPos_ = 0;
    switch (comp_ & 0xF) {
      case 0: out_.assign(data_.begin(), data_.end()); return {};
      case 1: {
        if (cbData < 2 || data_[0] != 'C' || data_[1] != 'K') return errCabMszipSig;
        if (Error e = zip_.inflate(std::span(data_).subspan(2), dict_, out_, cbUncomp)) {
          out_.clear();
          return e;
        }
        dict_.assign(out_.begin(), out_.end());
        return {};
      }
      case 2: return errCabQuantum;
      case 3: {
        if (!lzx_) {
          auto d = newLZX((comp_ >> 8) & 0x1F);
          if (!d) return d.error();
          lzx_ = std::move(*d);
        }
        if (Error e = lzx_->decodeFrame(data_, cbUncomp, out_)) {
          out_.clear();
          return e;
        }
        return {};
      }
      default: return errCabUnknown;
    }
  }

  std::shared_ptr<core::ReaderAt> ra_;
  int64_t pos_;
  uint32_t left_;
  uint16_t comp_;
  uint8_t dataRes_;
  std::vector<uint8_t> data_, out_, dict_;
  size_t outPos_ = 0;
  mszipInflater zip_;
  std::unique_ptr<lzxDecoder> lzx_;
};

// One member's bytes of a shared folder stream: its size exactly, or an error.
class cabMemberReader final : public core::ReadCloser {
 public:
  cabMemberReader(std::shared_ptr<cabFolderStream> s, int64_t n) : s_(std::move(s)), left_(n) {}
  core::IoResult read(std::span<uint8_t> buf) override {
    if (left_ == 0) return {0, core::ErrEOF};
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    auto r = s_->read(buf);
    left_ -= r.n;
    if (same(r.err, core::ErrEOF)) r.err = left_ > 0 ? core::ErrUnexpectedEOF : Error{};
    if (!r.err && left_ == 0 && r.n == 0) r.err = core::ErrEOF;
    return r;
  }
  Error close() override { return {}; }

 private:
  std::shared_ptr<cabFolderStream> s_;
  int64_t left_;
};

const char* methodName(uint16_t comp) {
  switch (comp & 0xF) {
    case 0: return "Store";
    case 1: return "MSZIP";
    case 2: return "Quantum";
    case 3: return "LZX";
    default: return "";
  }
}

}  // namespace

uint32_t cabChecksum(std::span<const uint8_t> b, uint32_t seed) {
  uint32_t sum = seed;
  size_t i = 0;
  for (; i + 4 <= b.size(); i += 4) sum ^= le32(b.data() + i);
  uint32_t tail = 0;
  for (; i < b.size(); i++) tail = tail << 8 | b[i];
  return sum ^ tail;
}

Error readCab(const core::Input& in, const core::WalkFunc& fn) {
  auto& ra = *in.ReaderAt;
  uint8_t h[36];
  if (auto r = core::readFullAt(ra, h, 0); r.err) return shortIsUnexpected(r.err);
  uint32_t coffFiles = le32(h + 16);
  uint16_t cFolders = le16(h + 26), cFiles = le16(h + 28), flags = le16(h + 30);
  int64_t off = 36;
  uint8_t folderRes = 0, dataRes = 0;
  if (flags & 4) {
    uint8_t r[4] = {};
    (void)core::readFullAt(ra, r, 36);
    folderRes = r[2];
    dataRes = r[3];
    off = 40 + le16(r);
  }
  if (int strings = ((flags & 1) ? 2 : 0) + ((flags & 2) ? 2 : 0); strings > 0) {
    std::vector<uint8_t> buf(1024);
    auto r = ra.readAt(buf, off);
    buf.resize(static_cast<size_t>(r.n));
    size_t p = 0;
    for (; strings > 0; strings--) {
      auto z = std::find(buf.begin() + static_cast<ptrdiff_t>(p), buf.end(), 0);
      if (z == buf.end()) break;
      p = static_cast<size_t>(z - buf.begin()) + 1;
    }
    off += static_cast<int64_t>(p);
  }

  std::vector<cabFolder> folders(cFolders);
  for (auto& f : folders) {
    uint8_t b[8];
    if (auto r = core::readFullAt(ra, b, off); r.err) return shortIsUnexpected(r.err);
    f = {le32(b), le16(b + 4), le16(b + 6)};
    off += 8 + folderRes;
  }

  std::vector<cabFile> files(cFiles);
  core::SectionReader sec(in.ReaderAt, coffFiles, -1);
  core::BufferedReader br(sec, 4096);
  for (auto& f : files) {
    uint8_t b[16];
    if (auto r = core::readFull(br, b); r.err) return shortIsUnexpected(r.err);
    f.size = le32(b);
    f.offset = le32(b + 4);
    f.folder = le16(b + 8);
    f.date = le16(b + 10);
    f.time = le16(b + 12);
    f.attr = le16(b + 14);
    std::string name;
    for (;;) {
      auto pk = br.peek(1);
      if (pk.data.empty()) return pk.err ? shortIsUnexpected(pk.err) : core::ErrUnexpectedEOF;
      (void)br.discard(1);
      if (pk.data[0] == 0) break;
      if (name.size() == 255) return errCabName;
      name += static_cast<char>(pk.data[0]);
    }
    if (name.empty()) return errCabName;
    if (!((f.attr & 0x80) && core::validUtf8(name))) name = decodeName(name);
    std::replace(name.begin(), name.end(), '\\', '/');
    f.name = std::move(name);
  }
  std::stable_sort(files.begin(), files.end(), [](const cabFile& a, const cabFile& b) {
    return a.folder != b.folder ? a.folder < b.folder : a.offset < b.offset;
  });

  std::shared_ptr<cabFolderStream> stream;
  int prevFolder = -1;
  for (const auto& f : files) {
    core::Entry e;
    e.Name = f.name;
    e.Type = core::EntryType::File;
    e.Size = f.size;
    e.Packed = -1;
    e.Mode = (f.attr & 1) ? 0444 : 0644;
    e.ModTime = dosTime(f.date, f.time);
    if (f.folder < cFolders) {
      e.Method = methodName(folders[f.folder].compress);
      if (f.folder != prevFolder) {
        stream = std::make_shared<cabFolderStream>(in.ReaderAt, folders[f.folder], dataRes);
        prevFolder = f.folder;
      }
      e.Open = [stream, off = int64_t{f.offset},
                size = int64_t{f.size}]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
        if (off < stream->consumed) return core::fail(errCabOrder);
        core::CountingWriter sink;
        if (auto r = core::copyN(sink, *stream, off - stream->consumed); r.err) return core::fail(r.err);
        return std::make_unique<cabMemberReader>(stream, size);
      };
    } else {
      e.Method = "continued in another cabinet";
      e.Open = []() -> core::Result<std::unique_ptr<core::ReadCloser>> { return core::fail(errCabSpans); };
    }
    if (Error err = fn(e)) return err;
  }
  return {};
}

Error writeCab(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts) {
  std::vector<const core::SrcEntry*> files;
  for (const auto& it : items)
    if (it.Type == core::EntryType::File) files.push_back(&it);
  warnLeftOut(opts, "cab", "cabinets", items, false);
  if (files.size() > 65535) return errCabTooMany;
  int64_t total = 0;
  for (const auto* f : files) total += std::max<int64_t>(f->Size, 0);
  if (total > 2147450880) return errCabTooBig;
  int64_t level = opts.Level < 0 ? 6 : opts.Level;
  bool store = level == 0 || core::lowerAscii(opts.Method) == "store";

  std::vector<uint8_t> table;
  uint32_t folderOff = 0;
  for (const auto* f : files) {
    auto dt = toDosTime(f->ModTime);
    std::string name = f->Name;
    std::replace(name.begin(), name.end(), '/', '\\');
    bool high = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<uint8_t>(c) > 0x7F; });
    put32(table, static_cast<uint32_t>(f->Size));
    put32(table, folderOff);
    put16(table, 0);
    put16(table, dt.Date);
    put16(table, dt.Time);
    put16(table, high ? 0xA0 : 0x20);
    table.insert(table.end(), name.begin(), name.end());
    table.push_back(0);
    folderOff += static_cast<uint32_t>(f->Size);
  }

  auto tmp = tempFile();
  if (!tmp) return tmp.error();
  core::ScopeGuard cleanup(tmp->Cleanup);
  AlignedWriter scratch(*tmp->File, 4096);
  std::vector<uint8_t> block;
  block.reserve(kBlock);
  uint32_t nBlocks = 0;
  auto emit = [&]() -> Error {
    std::vector<uint8_t> packed;
    std::span<const uint8_t> data = block;
    if (!store) {
      packed = {'C', 'K'};
      auto d = huff::Deflate(block, static_cast<int>(level));
      packed.insert(packed.end(), d.begin(), d.end());
      data = packed;
    }
    std::vector<uint8_t> hdr;
    uint8_t sizes[4] = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8),
                        static_cast<uint8_t>(block.size()), static_cast<uint8_t>(block.size() >> 8)};
    put32(hdr, cabChecksum(sizes, cabChecksum(data, 0)));
    hdr.insert(hdr.end(), sizes, sizes + 4);
    nBlocks++;
    block.clear();
    if (Error e = scratch.put(hdr)) return e;
    return scratch.put(data);
  };
  for (const auto* f : files) {
    auto r =
        f->Open ? f->Open() : core::Result<std::unique_ptr<core::ReadCloser>>(std::make_unique<core::BytesReader>(""));
    if (!r) return r.error();
    auto& src = **r;
    // One byte past the declared size is enough to see that the file grew.
    core::LimitReader lim(src, std::max<int64_t>(f->Size, 0) + 1);
    int64_t got = 0;
    std::vector<uint8_t> buf(kBlock);
    for (;;) {
      size_t room = kBlock - block.size();
      auto n = lim.read(std::span(buf.data(), room));
      block.insert(block.end(), buf.begin(), buf.begin() + n.n);
      got += n.n;
      if (block.size() == kBlock)
        if (Error e = emit()) {
          (void)src.close();
          return e;
        }
      if (same(n.err, core::ErrEOF)) break;
      if (n.err) {
        (void)src.close();
        return n.err;
      }
    }
    (void)src.close();
    if (got != f->Size) return errChangedSize(f->Name);
  }
  if (!block.empty())
    if (Error e = emit()) return e;
  if (Error e = scratch.flush()) return e;

  std::vector<uint8_t> hdr;
  hdr.insert(hdr.end(), {'M', 'S', 'C', 'F'});
  put32(hdr, 0);
  put32(hdr, static_cast<uint32_t>(44 + table.size() + static_cast<size_t>(scratch.count)));
  put32(hdr, 0);
  put32(hdr, 44);
  put32(hdr, 0);
  hdr.push_back(3);
  hdr.push_back(1);
  put16(hdr, 1);
  put16(hdr, static_cast<uint32_t>(files.size()));
  put16(hdr, 0);
  put16(hdr, 0);
  put16(hdr, 0);
  put32(hdr, static_cast<uint32_t>(44 + table.size()));
  put16(hdr, nBlocks);
  put16(hdr, store ? 0 : 1);
  if (Error e = core::writeAll(dst, hdr)) return e;
  if (Error e = core::writeAll(dst, table)) return e;
  core::SectionReader back(tmp->File, 0, scratch.count);
  if (auto r = core::copy(dst, back); r.err) return r.err;
  return {};
}

void registerCab() {
  static const core::Format cab = [] {
    core::Format f;
    f.ID = "cab";
    f.Name = "Microsoft Cabinet";
    f.Category = "Archive";
    f.Types = {ft(".cab", "Microsoft Cabinet (store, MSZIP, LZX)"), ft(".msu", "Windows update package (Cabinet)")};
    f.Magic = prefix(std::string("MSCF\0\0\0\0", 8));
    f.Priority = 40;
    f.Read = readCab;
    f.Write = writeCab;
    return f;
  }();
  core::RegisterFormat(&cab);
}

}  // namespace morwend::formats
