#include "formats/zoo.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "core/registry.h"
#include "core/text.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/legacy.h"
#include "formats/lh.h"

namespace morwend::formats {

using core::Error;
using core::IoResult;

namespace {

const Error errZooTrunc = core::sentinel("zoo: truncated directory entry");
const Error errZooTag = core::sentinel("zoo: bad directory entry tag");
const Error errZooLoop = core::sentinel("zoo: directory loop");
const Error errZooLZW = core::sentinel("zoo: corrupt LZW data");
const Error errZooArchiveSize = core::sentinel("zoo: archive exceeds 4 GiB");

constexpr uint32_t kTag = 0xFDC4A7DC;

class zooLZW final : public core::Reader {
 public:
  explicit zooLZW(core::Reader& src) : r_(src, 32768) { reset(); }

  IoResult read(std::span<uint8_t> buf) override {
    while (pos_ == out_.size()) {
      if (err_) return {0, err_};
      if (done_) return {0, core::ErrEOF};
      out_.clear();
      pos_ = 0;
      while (out_.size() < 4096 && !done_ && !err_) step();
    }
    size_t k = std::min(buf.size(), out_.size() - pos_);
    std::memcpy(buf.data(), out_.data() + pos_, k);
    pos_ += k;
    return {static_cast<int64_t>(k), {}};
  }

 private:
  void reset() {
    nbits_ = 9;
    maxCode_ = 512;
    free_ = 258;
    first_ = true;
  }
  bool code(uint32_t& c) {
    while (n_ < nbits_) {
      uint8_t b;
      auto r = r_->read({&b, 1});
      if (r.n != 1) {
        err_ = r.err && !same(r.err, core::ErrEOF) ? r.err : core::ErrUnexpectedEOF;
        return false;
      }
      buf_ |= uint64_t{b} << n_;
      n_ += 8;
    }
    c = static_cast<uint32_t>(buf_ & ((1u << nbits_) - 1));
    buf_ >>= nbits_;
    n_ -= nbits_;
    return true;
  }
  void step() {
    uint32_t c;
    if (!code(c)) return;
    if (c == 257) {
      done_ = true;
      return;
    }
    if (c == 256) {
      reset();
      if (!code(c)) return;
      if (c == 257) {
        done_ = true;
        return;
      }
    }
    if (first_) {
      if (c >= 256) {
        err_ = errZooLZW;
        return;
      }
      out_.push_back(static_cast<uint8_t>(c));
      old_ = c;
      fin_ = static_cast<uint8_t>(c);
      first_ = false;
      return;
    }
    if (c > free_) {
      err_ = errZooLZW;
      return;
    }
    stack_.clear();
    uint32_t x = c;
    if (c == free_) {
      stack_.push_back(fin_);
      x = old_;
    }
    while (x >= 256) {
      stack_.push_back(suffix_[x]);
      x = prefix_[x];
    }
    fin_ = static_cast<uint8_t>(x);
    stack_.push_back(fin_);
    out_.insert(out_.end(), stack_.rbegin(), stack_.rend());
    if (free_ < 8192) {
      prefix_[free_] = static_cast<uint16_t>(old_);
      suffix_[free_] = fin_;
      free_++;
    }
    old_ = c;
    if (free_ >= maxCode_ && nbits_ < 13) {
      nbits_++;
      maxCode_ *= 2;
    }
  }

  core::BufferedSource r_;
  uint64_t buf_ = 0;
  unsigned n_ = 0, nbits_ = 9;
  uint32_t maxCode_ = 512, free_ = 258, old_ = 0;
  uint8_t fin_ = 0;
  std::array<uint16_t, 8192> prefix_{};
  std::array<uint8_t, 8192> suffix_{};
  std::vector<uint8_t> stack_, out_;
  size_t pos_ = 0;
  bool done_ = false, first_ = true;
  Error err_;
};

struct zooEntry {
  uint8_t method = 0;
  uint32_t next = 0, offset = 0;
  uint16_t date = 0, time = 0, crc = 0;
  uint32_t osize = 0, csize = 0;
  bool deleted = false;
  std::string name, dir;
  uint32_t mode = 0;
  bool hasMode = false;
};

core::Result<zooEntry> readZooEntry(core::ReaderAt& ra, int64_t off) {
  std::array<uint8_t, 568> b{};
  auto r = ra.readAt(b, off);
  size_t n = static_cast<size_t>(r.n);
  if (n <= 50) return core::fail(errZooTrunc);
  if (le32(b.data()) != kTag) return core::fail(errZooTag);
  zooEntry e;
  e.method = b[5];
  e.next = le32(&b[6]);
  e.offset = le32(&b[10]);
  e.date = le16(&b[14]);
  e.time = le16(&b[16]);
  e.crc = le16(&b[18]);
  e.osize = le32(&b[20]);
  e.csize = le32(&b[24]);
  e.deleted = b[30] != 0;
  e.name = cstr(std::span<const uint8_t>(&b[38], 13));
  if (b[4] == 2 && n >= 56) {
    size_t g = std::min<size_t>(le16(&b[51]), n - 56);
    const uint8_t* v = &b[56];
    if (g >= 2) {
      size_t l = v[0], h = v[1];
      if (l > 0 && g >= l + 2) e.name = cstr(std::span<const uint8_t>(v + 2, l));
      if (h > 0 && g >= l + h + 2) e.dir = cstr(std::span<const uint8_t>(v + 2 + l, h));
      if (g >= l + h + 7) {
        const uint8_t* a = v + l + h + 4;
        uint32_t attr = uint32_t{a[0]} | uint32_t{a[1]} << 8 | uint32_t{a[2]} << 16;
        if (((attr >> 22) & 3) == 1) {
          e.mode = attr & 0xFFFF;
          e.hasMode = true;
        }
      }
    }
  }
  // Decoded first: in a multi-byte code page a 0x5C byte can be the second half of a
  // character rather than a separator.
  e.name = decodeName(e.name);
  e.dir = decodeName(e.dir);
  std::replace(e.dir.begin(), e.dir.end(), '\\', '/');
  return e;
}

// The bytes of one type-2 directory entry; src is null for the end entry.
std::vector<uint8_t> buildEntry(uint8_t method, uint32_t next, uint32_t dataOff, const core::SrcEntry* src,
                                uint16_t crc, uint32_t osize, uint32_t csize) {
  std::string file, dir;
  if (src) {
    file = src->Name;
    if (size_t k = file.rfind('/'); k != std::string::npos) {
      dir = file.substr(0, k);
      file.erase(0, k + 1);
    }
  }
  std::vector<uint8_t> var;
  var.push_back(file.empty() ? 0 : static_cast<uint8_t>(file.size() + 1));
  var.push_back(dir.empty() ? 0 : static_cast<uint8_t>(dir.size() + 1));
  if (!file.empty()) {
    var.insert(var.end(), file.begin(), file.end());
    var.push_back(0);
  }
  if (!dir.empty()) {
    var.insert(var.end(), dir.begin(), dir.end());
    var.push_back(0);
  }
  uint32_t attr = src ? 0x400000 | (toUnixMode(*src) & 0777) : 0;
  var.insert(var.end(), {0, 0, static_cast<uint8_t>(attr), static_cast<uint8_t>(attr >> 8),
                         static_cast<uint8_t>(attr >> 16), 0, 0, 0});

  std::vector<uint8_t> e(56, 0);
  auto put32 = [&](size_t o, uint32_t v) {
    for (int i = 0; i < 4; i++) e[o + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](size_t o, uint16_t v) {
    e[o] = static_cast<uint8_t>(v);
    e[o + 1] = static_cast<uint8_t>(v >> 8);
  };
  put32(0, kTag);
  e[4] = 2;
  e[5] = method;
  put32(6, next);
  put32(10, dataOff);
  if (src) {
    auto dt = toDosTime(src->ModTime);
    put16(14, dt.Date);
    put16(16, dt.Time);
  }
  put16(18, crc);
  put32(20, osize);
  put32(24, csize);
  e[28] = 2;
  e[29] = 1;
  std::string shortName = core::lowerAscii(file).substr(0, 12);
  std::memcpy(&e[38], shortName.data(), shortName.size());
  put16(51, static_cast<uint16_t>(var.size()));
  e[53] = 127;
  e.insert(e.end(), var.begin(), var.end());
  put16(54, crc16ARC(e));
  return e;
}

}  // namespace

std::unique_ptr<core::Reader> newZooLZW(core::Reader& src) { return std::make_unique<zooLZW>(src); }

bool zooMagic(std::span<const uint8_t> d) {
  return d.size() >= 24 && std::memcmp(d.data(), "ZOO ", 4) == 0 && le32(d.data() + 20) == kTag;
}

Error readZoo(const core::Input& in, const core::WalkFunc& fn) {
  uint8_t h[34];
  if (auto r = core::readFullAt(*in.ReaderAt, h, 0); r.err) return r.err;
  int64_t off = le32(h + 24);
  std::set<int64_t> visited;
  for (;;) {
    if (!visited.insert(off).second) return errZooLoop;
    auto ze = readZooEntry(*in.ReaderAt, off);
    if (!ze) return ze.error();
    if (ze->next == 0) return {};
    off = ze->next;
    if (ze->deleted) continue;
    std::string dir = ze->dir;
    if (dir.ends_with('/')) dir.pop_back();
    std::string name = dir.empty() ? ze->name : dir + "/" + ze->name;
    if (name.starts_with('/')) name.erase(0, 1);
    core::Entry e;
    e.Name = name;
    e.Type = core::EntryType::File;
    e.Size = ze->osize;
    e.Packed = ze->csize;
    e.ModTime = dosTime(ze->date, ze->time);
    e.Mode = ze->hasMode ? (ze->mode & 0777) : 0644;
    e.Method = ze->method == 0 ? "Store" : ze->method == 1 ? "LZW" : ze->method == 2 ? "lh5" : "";
    auto ra = in.ReaderAt;
    zooEntry z = *ze;
    e.Open = [ra, z]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
      return crc16Member(ra, z.offset, z.csize, z.osize, z.crc,
                         [m = z.method, z](core::Reader& src) -> core::Result<std::unique_ptr<core::Reader>> {
                           if (m == 0) return nullptr;
                           if (m == 1) return newZooLZW(src);
                           // LH with a 13-bit window, 14 offset codes of 4 bits: the LHA coders.
                           if (m == 2) return newLHStatic(src, 13, 14, 4, z.osize);
                           return core::fail(core::newError(fmt::format("zoo: unsupported method {}", m)));
                         });
    };
    if (Error err = fn(e)) return err;
  }
}

Error writeZoo(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& o) {
  AlignedWriter w(dst, 4096);
  std::vector<uint8_t> head(42, 0);
  std::memcpy(head.data(), "ZOO 2.10 Archive.\x1A\0\0", 20);
  auto put32 = [&](size_t o, uint32_t v) {
    for (int i = 0; i < 4; i++) head[o + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(20, kTag);
  put32(24, 42);
  put32(28, static_cast<uint32_t>(-42));
  head[32] = 2;
  head[33] = 0;
  head[34] = 1;
  head[41] = 3;
  (void)w.put(head);
  uint64_t p = 42;
  const int level = o.Level < 0 ? 6 : static_cast<int>(o.Level);
  const bool storeOnly = level == 0 || core::lowerAscii(o.Method) == "store";
  const SumFunc sum = [](uint32_t crc, std::span<const uint8_t> b) { return crc16ARC(b, static_cast<uint16_t>(crc)); };
  warnLeftOut(o, "zoo", "Zoo archives", items, false);
  for (const auto& e : items) {
    if (e.Type != core::EntryType::File) continue;
    // A name past the entry's room leaves this file out, not the whole archive.
    if (e.Name.size() > 250) {
      warnItem(o, "zoo", e.Name, "left out: Zoo archives hold names of at most 250 bytes");
      continue;
    }
    Error tooLarge = core::newError(e.Name + ": too large or name too long for Zoo");
    // LH (method 2) when it is strictly shorter, else stored.
    PackerFunc packer;
    if (!storeOnly) packer = [&](core::Writer& out) { return newLhEncoder(out, 13, 14, 4, level, 0, true); };
    auto data = stageFile(e, sum, packer, tooLarge);
    if (!data) return data.error();
    uint8_t method = data->Packed ? 2 : 0;
    const int64_t stored = data->Packed ? data->Packed->size() : data->Size;
    uint16_t crc = static_cast<uint16_t>(data->Sum);
    size_t elen = buildEntry(method, 0, 0, &e, crc, 0, 0).size();
    uint64_t next = p + elen + static_cast<uint64_t>(stored);
    if (next > 4294967295u) return errZooArchiveSize;
    (void)w.put(buildEntry(method, static_cast<uint32_t>(next), static_cast<uint32_t>(p + elen), &e, crc,
                           static_cast<uint32_t>(data->Size), static_cast<uint32_t>(stored)));
    if (Error err = writeStaged(w, e, *data, sum)) return err;
    p = next;
  }
  (void)w.put(buildEntry(0, 0, 0, nullptr, 0, 0, 0));
  return w.flush();
}

void registerZoo() {
  static const core::Format zoo = [] {
    core::Format f;
    f.ID = "zoo";
    f.Name = "Zoo";
    f.Category = "Legacy archive";
    f.Types = {ft(".zoo", "Zoo archive")};
    f.Magic = zooMagic;
    f.Priority = 30;
    f.Read = readZoo;
    f.Write = writeZoo;
    return f;
  }();
  core::RegisterFormat(&zoo);
}

}  // namespace morwend::formats
