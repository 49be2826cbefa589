// The ISO 9660 reader: volume descriptors, Rock Ridge (SUSP) entries, Joliet names,
// multi-extent files and zisofs members, each inflated on a task of its own.
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "core/registry.h"
#include "core/utf8.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/iso.h"

namespace morwend::formats {

using core::Error;

namespace {

constexpr int64_t kSector = 2048;
constexpr int64_t kMaxDir = 64 << 20;
constexpr int kMaxDepth = 64;
constexpr int kMaxSuspDepth = 8;

const Error errNoPrimary = core::sentinel("iso: no primary volume descriptor");
const Error errDirTooLarge = core::sentinel("iso: directory too large");
const Error errZisofsHeader = core::sentinel("iso: bad zisofs header");
const Error errZisofsBlockSize = core::sentinel("iso: bad zisofs block size");
const Error errZisofsRange = core::sentinel("iso: zisofs block out of range");
const Error errPipeClosed = core::sentinel("iso: zisofs reader closed");

uint32_t le32(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
         static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

struct isoRec {
  uint32_t lba = 0, size = 0;
  uint8_t flags = 0;
  std::string name;
  std::vector<uint8_t> su;
  uint8_t date[7] = {};
};

struct rrInfo {
  std::string name;
  bool hasName = false;
  uint32_t mode = 0;
  bool hasMode = false;
  std::string link;
  bool hasLink = false;
  core::Time mtime;
  bool relocated = false;
  uint32_t child = 0;
  bool hasChild = false;
  std::vector<std::string> comps;
  bool continues = false;
  bool zisofs = false;
  uint32_t zsize = 0;
};

// The 7-byte directory-record date; a zero year byte means none.
core::Time isoDate(const uint8_t* d) {
  if (d[0] == 0) return {};
  core::CivilTime c;
  c.year = 1900 + d[0];
  c.month = d[1];
  c.day = d[2];
  c.hour = d[3];
  c.minute = d[4];
  c.second = d[5];
  int32_t off = static_cast<int8_t>(d[6]) * 15 * 60;
  return core::Time::fromCivil(c, off).utc();
}

bool isRrMoved(std::string_view s) {
  constexpr std::string_view want = "rr_moved";
  return s.size() == want.size() && std::equal(s.begin(), s.end(), want.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// Accepts a record at the start of b, or gives nothing.
std::optional<isoRec> parseIsoRec(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  size_t len = b[0];
  if (len < 34 || len > b.size()) return std::nullopt;
  size_t nlen = b[32];
  if (len < 33 + nlen) return std::nullopt;
  isoRec r;
  r.lba = le32(b, 2);
  r.size = le32(b, 10);
  r.flags = b[25];
  std::memcpy(r.date, b.data() + 18, 7);
  r.name.assign(reinterpret_cast<const char*>(b.data()) + 33, nlen);
  size_t su = 33 + nlen + (nlen % 2 == 0 ? 1 : 0);
  if (su < len) r.su.assign(b.begin() + static_cast<ptrdiff_t>(su), b.begin() + static_cast<ptrdiff_t>(len));
  return r;
}

// Reads the extents of a multi-extent file one after another.
class ExtentsReader final : public core::ReadCloser {
 public:
  ExtentsReader(std::shared_ptr<core::ReaderAt> src, std::vector<std::pair<int64_t, int64_t>> ext)
      : src_(std::move(src)), ext_(std::move(ext)) {}
  core::IoResult read(std::span<uint8_t> buf) override {
    while (i_ < ext_.size() && pos_ >= ext_[i_].second) {
      ++i_;
      pos_ = 0;
    }
    if (i_ >= ext_.size()) return {0, core::ErrEOF};
    int64_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), ext_[i_].second - pos_);
    auto r = src_->readAt(buf.first(static_cast<size_t>(want)), ext_[i_].first + pos_);
    pos_ += r.n;
    if (same(r.err, core::ErrEOF)) r.err = r.n == want ? Error() : core::ErrUnexpectedEOF;
    return r;
  }
  Error close() override { return {}; }

 private:
  std::shared_ptr<core::ReaderAt> src_;
  std::vector<std::pair<int64_t, int64_t>> ext_;
  size_t i_ = 0;
  int64_t pos_ = 0;
};

// An unbuffered in-process pipe: a write waits until the reader has taken all of it
// or has gone away.
struct Pipe {
  std::mutex m;
  std::condition_variable cv;
  std::span<const uint8_t> pending;
  bool wclosed = false, rclosed = false;
  Error werr;

  Error write(std::span<const uint8_t> b) {
    std::unique_lock lk(m);
    if (rclosed) return errPipeClosed;
    pending = b;
    cv.notify_all();
    cv.wait(lk, [&] { return pending.empty() || rclosed; });
    if (!pending.empty()) {
      pending = {};
      return errPipeClosed;
    }
    return {};
  }
  void closeWrite(Error err) {
    std::lock_guard lk(m);
    wclosed = true;
    werr = std::move(err);
    cv.notify_all();
  }
  core::IoResult read(std::span<uint8_t> buf) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return !pending.empty() || wclosed; });
    if (pending.empty()) return {0, werr ? werr : core::ErrEOF};
    size_t k = std::min(buf.size(), pending.size());
    std::memcpy(buf.data(), pending.data(), k);
    pending = pending.subspan(k);
    if (pending.empty()) cv.notify_all();
    return {static_cast<int64_t>(k), {}};
  }
  void closeRead() {
    std::lock_guard lk(m);
    rclosed = true;
    cv.notify_all();
  }
};

struct zisofsLayout {
  int64_t off = 0, fileSize = 0, blockSize = 0, usize = 0;
  std::vector<uint32_t> offsets;
};

// Inflates the blocks into the pipe; returns the failure that ends it, if any.
Error inflateBlocks(core::ReaderAt& src, const zisofsLayout& z, Pipe& p) {
  std::vector<uint8_t> in(64 * 1024), out(64 * 1024);
  int64_t left = z.usize;
  for (size_t i = 0; i + 1 < z.offsets.size(); ++i) {
    int64_t due = std::min(z.blockSize, left);
    left -= due;
    int64_t start = z.offsets[i], end = z.offsets[i + 1];
    if (start >= end) {
      std::fill(out.begin(), out.end(), 0);
      while (due > 0) {
        int64_t k = std::min<int64_t>(due, static_cast<int64_t>(out.size()));
        if (Error e = p.write(std::span<const uint8_t>(out.data(), static_cast<size_t>(k)))) return e;
        due -= k;
      }
      continue;
    }
    if (end > z.fileSize) return errZisofsRange;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return core::newError("iso: zisofs: inflate init failed");
    struct End {
      z_stream* s;
      ~End() { inflateEnd(s); }
    } guard{&zs};
    int64_t pos = start;
    bool streamEnd = false;
    while (due > 0) {
      if (zs.avail_in == 0 && pos < end && !streamEnd) {
        int64_t k = std::min<int64_t>(end - pos, static_cast<int64_t>(in.size()));
        auto r = core::readFullAt(src, std::span<uint8_t>(in.data(), static_cast<size_t>(k)), z.off + pos);
        if (r.err) return same(r.err, core::ErrEOF) ? core::ErrUnexpectedEOF : r.err;
        pos += k;
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(k);
      }
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(std::min<int64_t>(due, static_cast<int64_t>(out.size())));
      int rc = inflate(&zs, Z_NO_FLUSH);
      size_t got = static_cast<size_t>(zs.next_out - out.data());
      if (rc == Z_STREAM_END) streamEnd = true;
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && got > 0))
        return core::newError(fmt::format("iso: zisofs: inflate: {}", zs.msg ? zs.msg : "data error"));
      if (got > 0) {
        if (Error e = p.write(std::span<const uint8_t>(out.data(), got))) return e;
        due -= static_cast<int64_t>(got);
      } else if (streamEnd || (zs.avail_in == 0 && pos >= end)) {
        return core::ErrUnexpectedEOF;
      }
    }
  }
  return {};
}

class ZisofsReader final : public core::ReadCloser {
 public:
  ZisofsReader(std::shared_ptr<core::ReaderAt> src, zisofsLayout z) : pipe_(std::make_shared<Pipe>()) {
    task_ = std::jthread([src = std::move(src), z = std::move(z), p = pipe_] {
      Error e = inflateBlocks(*src, z, *p);
      p->closeWrite(same(e, errPipeClosed) ? Error() : e);
    });
  }
  ~ZisofsReader() override { (void)close(); }
  core::IoResult read(std::span<uint8_t> buf) override { return pipe_->read(buf); }
  Error close() override {
    pipe_->closeRead();
    if (task_.joinable()) task_.join();
    return {};
  }

 private:
  std::shared_ptr<Pipe> pipe_;
  std::jthread task_;
};

core::Result<std::unique_ptr<core::ReadCloser>> zisofsReader(std::shared_ptr<core::ReaderAt> src, int64_t off,
                                                             int64_t size) {
  uint8_t h[16];
  auto r = core::readFullAt(*src, h, off);
  if (r.err) return core::fail(same(r.err, core::ErrEOF) ? core::ErrUnexpectedEOF : r.err);
  static const uint8_t magic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
  if (std::memcmp(h, magic, 8) != 0) return core::fail(errZisofsHeader);
  if (h[13] < 15 || h[13] > 17) return core::fail(errZisofsBlockSize);
  zisofsLayout z;
  z.off = off;
  z.fileSize = size;
  z.usize = le32(h, 8);
  z.blockSize = int64_t(1) << h[13];
  int64_t blocks = (z.usize + z.blockSize - 1) / z.blockSize;
  std::vector<uint8_t> table(static_cast<size_t>(blocks + 1) * 4);
  r = core::readFullAt(*src, table, off + h[12] * 4);
  if (r.err) return core::fail(same(r.err, core::ErrEOF) ? core::ErrUnexpectedEOF : r.err);
  z.offsets.resize(static_cast<size_t>(blocks + 1));
  for (size_t i = 0; i < z.offsets.size(); ++i) z.offsets[i] = le32(table, 4 * i);
  return std::make_unique<ZisofsReader>(std::move(src), std::move(z));
}

class isoReader {
 public:
  isoReader(std::shared_ptr<core::ReaderAt> r, int64_t size) : r_(std::move(r)), size_(size) {}
  Error read(const core::WalkFunc& fn);

 private:
  core::Result<std::vector<uint8_t>> readSectors(int64_t lba, int64_t n);
  core::Result<std::vector<isoRec>> dirRecords(uint32_t lba, uint32_t size);
  void parseSUSP(std::span<const uint8_t> su, rrInfo& info, int depth);
  std::string recName(const isoRec& rec) const;
  Error walk(uint32_t lba, uint32_t size, const std::string& prefix, const core::WalkFunc& fn,
             std::set<uint32_t>& visited, int depth);

  std::shared_ptr<core::ReaderAt> r_;
  int64_t size_;
  bool joliet_ = false, rr_ = false;
  // Rock Ridge and plain names are bytes; each path is decoded whole.
  NameDecoder names_;
  size_t skp_ = 0;
};

// A short read at the end of the data leaves zeros. Where the input's size is known,
// nothing beyond it is allocated, whatever a record claims.
core::Result<std::vector<uint8_t>> isoReader::readSectors(int64_t lba, int64_t n) {
  int64_t off = lba * kSector;
  int64_t have = n;
  if (size_ >= 0) have = std::clamp<int64_t>(size_ - off, 0, n);
  std::vector<uint8_t> buf(static_cast<size_t>(have));
  if (have > 0) {
    auto r = r_->readAt(buf, off);
    if (r.err && !same(r.err, core::ErrEOF)) return core::fail(r.err);
  }
  return buf;
}

core::Result<std::vector<isoRec>> isoReader::dirRecords(uint32_t lba, uint32_t size) {
  if (size > kMaxDir) return core::fail(errDirTooLarge);
  auto data = readSectors(lba, size);
  if (!data) return core::fail(data.error());
  std::span<const uint8_t> b(*data);
  std::vector<isoRec> out;
  size_t pos = 0;
  while (pos < b.size()) {
    if (b[pos] == 0) {
      pos = (pos / kSector + 1) * kSector;
      continue;
    }
    size_t len = b[pos];
    if (auto rec = parseIsoRec(b.subspan(pos))) out.push_back(std::move(*rec));
    pos += len;
  }
  return out;
}

void isoReader::parseSUSP(std::span<const uint8_t> su, rrInfo& info, int depth) {
  if (depth > kMaxSuspDepth) return;
  size_t pos = 0;
  bool continued = false;
  while (su.size() - pos >= 4) {
    auto e = su.subspan(pos);
    size_t len = e[2];
    if (len < 4 || len > e.size()) break;
    e = e.first(len);
    pos += len;
    std::string_view sig(reinterpret_cast<const char*>(e.data()), 2);
    if (sig == "PX" && len >= 8) {
      info.mode = le32(e, 4);
      info.hasMode = true;
    } else if (sig == "NM" && len > 4) {
      if (len > 5 && (e[4] & 6) == 0) {
        info.name.append(reinterpret_cast<const char*>(e.data()) + 5, len - 5);
        info.hasName = true;
      }
    } else if (sig == "SL" && len > 4) {
      info.hasLink = true;
      size_t p = 5;
      while (p + 2 <= len) {
        uint8_t flags = e[p];
        size_t clen = e[p + 1];
        if (p + 2 + clen > len) break;
        std::string c;
        if (flags & 2)
          c = ".";
        else if (flags & 4)
          c = "..";
        else if (flags & 8)
          c = "";
        else
          c.assign(reinterpret_cast<const char*>(e.data()) + p + 2, clen);
        if (info.continues && !info.comps.empty())
          info.comps.back() += c;
        else
          info.comps.push_back(std::move(c));
        info.continues = flags & 1;
        p += 2 + clen;
      }
    } else if (sig == "TF" && len > 4) {
      uint8_t flags = e[4];
      size_t stamp = (flags & 0x80) ? 17 : 7;
      size_t p = 5;
      for (int bit = 0; bit < 7; ++bit) {
        if (!(flags & (1 << bit))) continue;
        if (len - p < stamp) break;
        if (bit == 1 && stamp == 7) info.mtime = isoDate(e.data() + p);
        p += stamp;
      }
    } else if (sig == "CE" && len >= 28 && !continued) {
      // An area has one continuation at most: following every CE it holds would let
      // areas that point at each other fan out at each level.
      continued = true;
      uint32_t sector = le32(e, 4), off = le32(e, 12), clen = le32(e, 20);
      if (clen < 65536) {
        std::vector<uint8_t> area(clen);
        auto r = core::readFullAt(*r_, area, int64_t(sector) * kSector + off);
        if (!r.err) parseSUSP(area, info, depth + 1);
      }
    } else if (sig == "CL" && len >= 8) {
      info.child = le32(e, 4);
      info.hasChild = true;
    } else if (sig == "RE") {
      info.relocated = true;
    } else if (sig == "ZF" && len >= 16 && e[4] == 'p' && e[5] == 'z') {
      info.zisofs = true;
      info.zsize = le32(e, 8);
    } else if (sig == "ST") {
      break;
    }
  }
  // An ST in the record's own area also ends it here, so the components read so far
  // still make the target.
  if (depth == 0 && !info.comps.empty()) {
    std::string t;
    size_t first = 0;
    if (info.comps[0].empty()) {
      t = "/";
      first = 1;
    }
    for (size_t i = first; i < info.comps.size(); ++i) {
      if (i > first) t += '/';
      t += info.comps[i];
    }
    info.link = t;
  }
}

std::string isoReader::recName(const isoRec& rec) const {
  std::string name;
  if (joliet_) {
    const std::string& b = rec.name;
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
      char32_t u = static_cast<uint8_t>(b[i]) << 8 | static_cast<uint8_t>(b[i + 1]);
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
        char32_t lo = static_cast<uint8_t>(b[i + 2]) << 8 | static_cast<uint8_t>(b[i + 3]);
        if (lo >= 0xDC00 && lo < 0xE000) {
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        }
      }
      core::appendRune(name, u);
    }
    if (size_t semi = name.rfind(';'); semi != std::string::npos) name.resize(semi);
    return name;
  }
  name = rec.name;
  if (size_t semi = name.rfind(';'); semi != std::string::npos) name.resize(semi);
  if (name.ends_with('.')) name.pop_back();
  return name;
}

Error isoReader::walk(uint32_t lba, uint32_t size, const std::string& prefix, const core::WalkFunc& fn,
                      std::set<uint32_t>& visited, int depth) {
  if (depth > kMaxDepth || !visited.insert(lba).second) return {};
  std::vector<isoRec> recs;
  {
    auto got = dirRecords(lba, size);
    if (!got) return got.error();
    recs = std::move(*got);
  }
  for (size_t i = 0; i < recs.size(); ++i) {
    const isoRec& rec = recs[i];
    if (rec.name.size() == 1 && (rec.name[0] == 0 || rec.name[0] == 1)) continue;
    std::string name = recName(rec);
    rrInfo info;
    if (rr_) {
      std::span<const uint8_t> su(rec.su);
      if (su.size() > skp_) su = su.subspan(skp_);
      parseSUSP(su, info, 0);
      if (info.relocated) continue;
      if (info.hasName) name = info.name;
      if (prefix.empty() && isRrMoved(name)) continue;
    }
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    core::Entry e;
    e.Name = names_.name(path);
    e.ModTime = info.mtime.isZero() ? isoDate(rec.date) : info.mtime;
    e.Packed = -1;
    if (info.hasMode) {
      auto m = unixMode(info.mode);
      e.Mode = m.Mode;
      e.Type = m.Type;
    }
    if ((rec.flags & 2) || info.hasChild) {
      e.Type = core::EntryType::Dir;
      e.Size = 0;
      if (e.Mode == 0) e.Mode = core::mode::Dir | 0755;
      if (Error err = fn(e)) return err;
      uint32_t clba = rec.lba, csize = rec.size;
      if (info.hasChild) {
        auto s = readSectors(info.child, kSector);
        if (!s) return s.error();
        auto self = parseIsoRec(*s);
        if (!self) continue;
        clba = self->lba;
        csize = self->size;
      }
      if (Error err = walk(clba, csize, path, fn, visited, depth + 1)) return err;
      continue;
    }
    if (info.hasLink) {
      e.Type = core::EntryType::Symlink;
      e.Link = names_.link(info.link);
      e.Size = 0;
      if (!info.hasMode) e.Mode = 0;
      if (Error err = fn(e)) return err;
      continue;
    }
    e.Type = core::EntryType::File;
    if (e.Mode == 0) e.Mode = 0644;
    std::vector<std::pair<int64_t, int64_t>> ext = {{int64_t(rec.lba) * kSector, rec.size}};
    int64_t total = rec.size;
    for (size_t j = i; (recs[j].flags & 0x80) && j + 1 < recs.size(); ++j) {
      ext.push_back({int64_t(recs[j + 1].lba) * kSector, recs[j + 1].size});
      total += recs[j + 1].size;
      i = j + 1;
    }
    if (info.zisofs) {
      e.Size = info.zsize;
      e.Method = "zisofs";
      auto [off, len] = ext.back();
      e.Open = [src = r_, off, len]() { return zisofsReader(src, off, len); };
    } else {
      e.Size = total;
      e.Open = [src = r_, ext]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
        return std::make_unique<ExtentsReader>(src, ext);
      };
    }
    if (Error err = fn(e)) return err;
  }
  return {};
}

Error isoReader::read(const core::WalkFunc& fn) {
  std::optional<isoRec> primary, jolietRoot;
  for (int64_t s = 16; s < 80; ++s) {
    auto d = readSectors(s, kSector);
    if (!d) return d.error();
    auto& b = *d;
    if (b.size() < kSector || std::memcmp(b.data() + 1, "CD001", 5) != 0 || b[0] == 255) break;
    std::span<const uint8_t> root(b.data() + 156, 34);
    if (b[0] == 1 && !primary) {
      primary = parseIsoRec(root);
    } else if (b[0] == 2 && b[88] == '%' && b[89] == '/' && (b[90] == '@' || b[90] == 'C' || b[90] == 'E')) {
      if (auto r = parseIsoRec(root)) jolietRoot = std::move(r);
    }
  }
  if (!primary) return errNoPrimary;
  if (auto recs = dirRecords(primary->lba, primary->size); recs && !recs->empty()) {
    const auto& su = recs->front().su;
    if (su.size() > 6 && su[0] == 'S' && su[1] == 'P' && su[4] == 0xBE && su[5] == 0xEF) {
      rr_ = true;
      skp_ = su[6];
    }
  }
  const isoRec* root = &*primary;
  if (!rr_ && jolietRoot) {
    joliet_ = true;
    root = &*jolietRoot;
  }
  std::set<uint32_t> visited;
  return walk(root->lba, root->size, "", fn, visited, 0);
}

}  // namespace

Error readISO(const core::Input& in, const core::WalkFunc& fn) {
  if (!in.ReaderAt) return core::newError("iso: needs random access");
  isoReader r(in.ReaderAt, in.Size);
  return r.read(fn);
}

void registerIso() {
  static const core::Format iso = [] {
    core::Format f;
    f.ID = "iso";
    f.Name = "ISO 9660";
    f.Category = "Disk image";
    f.Types = {ft(".iso", "ISO 9660 CD/DVD image (Joliet, Rock Ridge)"),
               ft(".cdr", "macOS CD/DVD master image (ISO 9660)")};
    f.Magic = at(32769, "CD001");
    f.Priority = 30;
    f.Read = readISO;
    f.Write = writeISO;
    return f;
  }();
  core::RegisterFormat(&iso);
}

}  // namespace morwend::formats
