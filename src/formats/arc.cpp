#include "formats/arc.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "codecs/lzw.h"
#include "core/registry.h"
#include "core/text.h"
#include "core/utf8.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/legacy.h"

namespace morwend::formats {

using core::Error;
using core::IoResult;

namespace {

const Error errArcBadHeader = core::sentinel("arc: bad header");
const Error errArcTruncHeader = core::sentinel("arc: truncated header");
const Error errArcTruncArchive = core::sentinel("arc: truncated archive");
const Error errArcSqueezeTree = core::sentinel("arc: bad squeeze tree");
const Error errArcSqueezeData = core::sentinel("arc: corrupt squeezed data");

constexpr size_t kBuf = 4096;

// RLE90: 0x90 escapes a repeat count of the byte before it; 0x90 0x00 is 0x90 itself.
class rle90Reader final : public core::Reader {
 public:
  explicit rle90Reader(core::Reader& src) : src_(src, kBuf) {}
  IoResult read(std::span<uint8_t> buf) override {
    size_t n = 0;
    while (n < buf.size()) {
      if (rep_ > 0) {
        size_t k = std::min<size_t>(rep_, buf.size() - n);
        std::memset(buf.data() + n, last_, k);
        n += k;
        rep_ -= static_cast<unsigned>(k);
        continue;
      }
      if (eof_) break;
      uint8_t b;
      if (!next(b)) break;
      if (b != 0x90) {
        buf[n++] = b;
        last_ = b;
        continue;
      }
      uint8_t c;
      if (!next(c)) break;  // an escape at the very end is dropped
      if (c == 0) {
        buf[n++] = 0x90;
        last_ = 0x90;
      } else {
        rep_ = c - 1u;
      }
    }
    if (n > 0) return {static_cast<int64_t>(n), {}};
    return {0, err_ ? err_ : core::ErrEOF};
  }

 private:
  bool next(uint8_t& b) {
    auto r = src_->read({&b, 1});
    if (r.n == 1) return true;
    eof_ = true;
    if (r.err && !same(r.err, core::ErrEOF)) err_ = r.err;
    return false;
  }
  core::BufferedSource src_;
  uint8_t last_ = 0;
  unsigned rep_ = 0;
  bool eof_ = false;
  Error err_;
};

// Squeezed data: a table of at most 257 nodes of two children, walked one bit at a
// time (low bit of each byte first) until a leaf.
class squeezeReader final : public core::Reader {
 public:
  squeezeReader(core::Reader& src, std::vector<std::pair<int16_t, int16_t>> nodes)
      : src_(src, kBuf), nodes_(std::move(nodes)) {}
  IoResult read(std::span<uint8_t> buf) override {
    size_t n = 0;
    while (n < buf.size() && !done_) {
      size_t node = 0;
      // Every step goes to a node index below the count or ends, and a walk takes at
      // most one bit per node: a looping tree runs out of input, never hangs.
      for (;;) {
        if (nbit_ == 0) {
          auto r = src_->read({&cur_, 1});
          if (r.n != 1) {
            if (r.err && !same(r.err, core::ErrEOF)) err_ = r.err;
            done_ = true;
            break;
          }
          nbit_ = 8;
        }
        int bit = cur_ & 1;
        cur_ >>= 1;
        nbit_--;
        int16_t v = bit ? nodes_[node].second : nodes_[node].first;
        if (v < 0) {
          if (v == -257) {
            done_ = true;
          } else {
            buf[n++] = static_cast<uint8_t>((-v - 1) & 0xFF);
          }
          break;
        }
        if (static_cast<size_t>(v) >= nodes_.size()) {
          err_ = errArcSqueezeData;
          done_ = true;
          break;
        }
        node = static_cast<size_t>(v);
      }
    }
    if (n > 0) return {static_cast<int64_t>(n), {}};
    return {0, err_ ? err_ : core::ErrEOF};
  }

 private:
  core::BufferedSource src_;
  std::vector<std::pair<int16_t, int16_t>> nodes_;
  uint8_t cur_ = 0;
  unsigned nbit_ = 0;
  bool done_ = false;
  Error err_;
};

// Owns a decoder's layers, newest last, and reads from the top one.
class layered final : public core::Reader {
 public:
  IoResult read(std::span<uint8_t> buf) override { return top->read(buf); }
  std::vector<std::unique_ptr<core::Reader>> layers;
  core::Reader* top = nullptr;
  void push(std::unique_ptr<core::Reader> r) {
    top = r.get();
    layers.push_back(std::move(r));
  }
};

std::string upper(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t c = core::nextRune(s, i);
    core::appendRune(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

}  // namespace

std::string arcMethodName(uint8_t m) {
  switch (m) {
    case 1:
    case 2: return "Stored";
    case 3: return "Packed";
    case 4: return "Squeezed";
    case 5:
    case 6:
    case 7: return "Crunched (old)";
    case 8: return "Crunched";
    case 9: return "Squashed";
    case 10: return "Crushed";
    case 11: return "Distilled";
    default: return fmt::format("method {}", m);
  }
}

core::Result<std::unique_ptr<core::Reader>> arcDecoder(uint8_t method, core::Reader& src) {
  auto out = std::make_unique<layered>();
  switch (method) {
    case 1:
    case 2: out->top = &src; return out;
    case 3: out->push(std::make_unique<rle90Reader>(src)); return out;
    case 4: {
      uint8_t cnt[2];
      if (auto r = core::readFull(src, cnt); r.err)
        return core::fail(same(r.err, core::ErrEOF) ? core::ErrUnexpectedEOF : r.err);
      size_t n = le16(cnt);
      if (n > 257) return core::fail(errArcSqueezeTree);
      std::vector<uint8_t> raw(n * 4);
      if (auto r = core::readFull(src, raw); r.err && n > 0)
        return core::fail(same(r.err, core::ErrEOF) ? core::ErrUnexpectedEOF : r.err);
      std::vector<std::pair<int16_t, int16_t>> nodes(n);
      for (size_t i = 0; i < n; i++)
        nodes[i] = {static_cast<int16_t>(le16(&raw[i * 4])), static_cast<int16_t>(le16(&raw[i * 4 + 2]))};
      if (n == 0) {
        out->push(std::make_unique<core::BytesReader>(std::string_view()));
        return out;
      }
      out->push(std::make_unique<squeezeReader>(src, std::move(nodes)));
      out->push(std::make_unique<rle90Reader>(*out->top));
      return out;
    }
    case 8: {
      uint8_t width;
      if (auto r = core::readFull(src, {&width, 1}); r.err)
        return core::fail(same(r.err, core::ErrEOF) ? core::ErrUnexpectedEOF : r.err);
      auto lzw = codecs::NewLZWReaderRaw(src, width, true);
      if (!lzw) return core::fail(lzw.error());
      out->push(std::move(*lzw));
      out->push(std::make_unique<rle90Reader>(*out->top));
      return out;
    }
    case 9: {
      auto lzw = codecs::NewLZWReaderRaw(src, 13, true);
      if (!lzw) return core::fail(lzw.error());
      out->push(std::move(*lzw));
      return out;
    }
    default: return core::fail(core::newError(fmt::format("arc: {} is not supported", arcMethodName(method))));
  }
}

bool arcMagic(std::span<const uint8_t> d) {
  if (d.size() < 29 || d[0] != 0x1A) return false;
  uint8_t m = d[1];
  if (!((m >= 1 && m <= 11) || (m >= 20 && m <= 22) || m == 30)) return false;
  for (size_t i = 2; i < 15; i++) {
    if (d[i] == 0) return i >= 3;
    if (d[i] < 0x20 || d[i] > 0x7E) return false;
  }
  return false;
}

Error readARC(const core::Input& in, const core::WalkFunc& fn) {
  int64_t p = 0;
  for (;;) {
    uint8_t h[29] = {};
    auto r = in.ReaderAt->readAt(h, p);
    if (r.err && !same(r.err, core::ErrEOF) && !same(r.err, core::ErrUnexpectedEOF)) return r.err;
    if (r.n < 2) return {};
    if (h[0] != 0x1A) return p > 0 ? Error{} : errArcBadHeader;
    uint8_t method = h[1];
    if (method == 0) return {};
    std::string name = decodeName(cstr(std::span<const uint8_t>(h + 2, 13)));
    int64_t hlen = 29, csize = le32(h + 15), osize;
    if (method == 1) {
      hlen = 25;
      osize = csize;
    } else {
      if (r.n < 29) return errArcTruncHeader;
      osize = le32(h + 25);
    }
    int64_t off = p + hlen;
    p = off + csize;
    if (p > in.Size) return errArcTruncArchive;
    if (method == 30 || method == 31) continue;
    core::Entry e;
    e.Name = name;
    e.Type = core::EntryType::File;
    e.Size = osize;
    e.Packed = csize;
    e.Mode = 0644;
    e.ModTime = dosTime(le16(h + 19), le16(h + 21));
    e.Method = arcMethodName(method);
    uint16_t crc = le16(h + 23);
    auto ra = in.ReaderAt;
    e.Open = [ra, off, csize, osize, method, crc]() {
      return crc16Member(ra, off, csize, osize, crc, [method](core::Reader& src) { return arcDecoder(method, src); });
    };
    if (Error err = fn(e)) return err;
  }
}

std::vector<uint8_t> rle90Encode(std::span<const uint8_t> b) {
  std::vector<uint8_t> out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size();) {
    uint8_t a = b[i];
    size_t j = 1;
    while (i + j < b.size() && j < 255 && b[i + j] == a) j++;
    if (a == 0x90) {
      out.push_back(0x90);
      out.push_back(0);
      i++;
    } else if (j < 3) {
      out.push_back(a);
      i++;
    } else {
      out.push_back(a);
      out.push_back(0x90);
      out.push_back(static_cast<uint8_t>(j));
      i += j;
    }
  }
  return out;
}

std::string arcName(std::string_view name, std::set<std::string>& used) {
  std::string_view v = name;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (size_t k = v.rfind('/'); k != std::string_view::npos) v.remove_prefix(k + 1);
  std::string s = upper(name.empty() ? std::string_view(".") : v.empty() ? std::string_view("/") : v);
  std::string base = s, ext;
  if (size_t dot = s.rfind('.'); dot != std::string::npos) {
    base = s.substr(0, dot);
    ext = s.substr(dot + 1);
  }
  auto filter = [](const std::string& t, size_t max) {
    std::string o;
    for (char c : t) {
      auto u = static_cast<uint8_t>(c);
      if (u < 0x21 || u > 0x7E || std::string_view(".\"/\\[]:;=,*?<>|+").find(c) != std::string_view::npos) continue;
      if (o.size() < max) o += c;
    }
    return o;
  };
  base = filter(base, 8);
  ext = filter(ext, 3);
  if (base.empty()) base = "FILE";
  auto join = [&](const std::string& b) { return ext.empty() ? b : b + "." + ext; };
  std::string out = join(base);
  for (int n = 1; used.count(out); n++) {
    std::string suffix = fmt::format("~{}", n);
    std::string b = base.size() > 8 - std::min<size_t>(8, suffix.size())
                        ? base.substr(0, 8 - std::min<size_t>(8, suffix.size()))
                        : base;
    out = join(b + suffix);
  }
  used.insert(out);
  return out;
}

namespace {

// Crunching as data comes: the maximum code width byte, then RLE90 of each piece into
// 12-bit LZW. A run cut at the end of a piece is written as two runs, which read the same.
class CrunchWriter final : public core::WriteCloser {
 public:
  explicit CrunchWriter(core::Writer& out) : out_(out), big_(out, 64 * 1024), lzw_(codecs::NewLZWWriterRaw(big_, 12)) {}
  core::IoResult write(std::span<const uint8_t> b) override {
    if (!started_) {
      started_ = true;
      static constexpr uint8_t kWidth = 12;
      if (Error e = core::writeAll(out_, std::span<const uint8_t>(&kWidth, 1))) return {0, e};
    }
    if (Error e = core::writeAll(*lzw_, rle90Encode(b))) return {0, e};
    return {static_cast<int64_t>(b.size()), {}};
  }
  Error close() override {
    if (!started_) (void)write({});
    if (Error e = lzw_->close()) return e;
    return big_.flush();
  }

 private:
  core::Writer& out_;
  AlignedWriter big_;
  std::unique_ptr<core::WriteCloser> lzw_;
  bool started_ = false;
};

}  // namespace

Error writeARC(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts) {
  AlignedWriter w(dst, kBuf);
  bool crunch = opts.Level != 0 && core::lowerAscii(opts.Method) != "store";
  std::set<std::string> used;
  const SumFunc sum = [](uint32_t crc, std::span<const uint8_t> b) { return crc16ARC(b, static_cast<uint16_t>(crc)); };
  PackerFunc packer;
  if (crunch) packer = [](core::Writer& out) { return std::make_unique<CrunchWriter>(out); };
  warnLeftOut(opts, "arc", "ARC archives", items, false);
  for (const auto& e : items) {
    if (e.Type != core::EntryType::File) continue;
    auto data = stageFile(e, sum, packer, core::newError(e.Name + ": ARC cannot store files over 4 GiB"));
    if (!data) return data.error();
    std::string stored = arcName(e.Name, used);
    if (stored != upper(e.Name))
      warnItem(opts, "arc", e.Name, "stored as " + stored + ": ARC holds 8.3 names without folders");
    uint8_t method = data->Packed ? 8 : 2;
    std::vector<uint8_t> h(29, 0);
    h[0] = 0x1A;
    h[1] = method;
    std::memcpy(h.data() + 2, stored.data(), std::min<size_t>(stored.size(), 12));
    auto put32 = [&](size_t o, uint32_t v) {
      for (int i = 0; i < 4; i++) h[o + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto put16 = [&](size_t o, uint16_t v) {
      h[o] = static_cast<uint8_t>(v);
      h[o + 1] = static_cast<uint8_t>(v >> 8);
    };
    put32(15, static_cast<uint32_t>(data->Packed ? data->Packed->size() : data->Size));
    auto dt = toDosTime(e.ModTime);
    put16(19, dt.Date);
    put16(21, dt.Time);
    put16(23, static_cast<uint16_t>(data->Sum));
    put32(25, static_cast<uint32_t>(data->Size));
    (void)w.put(h);
    if (Error err = writeStaged(w, e, *data, sum)) return err;
  }
  const uint8_t end[2] = {0x1A, 0};
  (void)w.put(end);
  return w.flush();
}

void registerArc() {
  static const core::Format arc = [] {
    core::Format f;
    f.ID = "arc";
    f.Name = "ARC";
    f.Category = "Legacy archive";
    f.Types = {ft(".arc", "SEA ARC archive"), ft(".ark", "ARC archive (CP/M, Apple II name)"),
               ft(".pak", "PKPAK/PAK archive (ARC-compatible)")};
    f.Magic = arcMagic;
    f.Priority = 3;
    f.Read = readARC;
    f.Write = writeARC;
    return f;
  }();
  core::RegisterFormat(&arc);
}

}  // namespace morwend::formats
