// Rescuing a damaged ZIP without a recovery record: the central directory is ignored,
// every local header found by scanning is decoded and checked against its CRC-32, and
// the good members go into a new archive.
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "core/create.h"
#include "core/cursor.h"
#include "core/errors.h"
#include "core/file.h"
#include "core/registry.h"
#include "core/sanitize.h"
#include "core/scope.h"
#include "core/tempname.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/zip.h"
#include "formats/zipsalvage.h"

namespace morwend::formats {

using core::Error;
using core::IoResult;

namespace {

constexpr int64_t kWindow = (1 << 20) + 3;
constexpr int64_t kStoredWindow = (1 << 20) + 16;
constexpr uint32_t kMax32 = 0xFFFFFFFF;

bool isSig(const uint8_t* p, uint8_t a, uint8_t b) { return p[0] == 'P' && p[1] == 'K' && p[2] == a && p[3] == b; }

uint32_t le32(const uint8_t* p) { return core::load32le(p); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A reader over [off, end) of random-access data that its owner may close freely.
class RangeReader final : public core::ReadCloser {
 public:
  // counted, when given, grows by every byte handed out.
  RangeReader(core::ReaderAt& src, int64_t off, int64_t end, int64_t* counted = nullptr)
      : src_(src), pos_(off), end_(end), counted_(counted) {}
  IoResult read(std::span<uint8_t> buf) override {
    if (pos_ >= end_) return {0, core::ErrEOF};
    if (static_cast<int64_t>(buf.size()) > end_ - pos_) buf = buf.first(static_cast<size_t>(end_ - pos_));
    IoResult r = src_.readAt(buf, pos_);
    pos_ += r.n;
    if (counted_) *counted_ += r.n;
    if (same(r.err, core::ErrEOF) || (r.n == 0 && !r.err)) return {r.n, core::ErrEOF};
    return r;
  }
  Error close() override { return {}; }

 private:
  core::ReaderAt& src_;
  int64_t pos_, end_;
  int64_t* counted_;
};

// Writes into the member's scratch file and keeps the CRC-32 and count of what passed.
class SumWriter final : public core::Writer {
 public:
  explicit SumWriter(core::Writer& w) : w_(w) {}
  IoResult write(std::span<const uint8_t> buf) override {
    crc = static_cast<uint32_t>(crc32_z(crc, buf.data(), buf.size()));
    n += static_cast<int64_t>(buf.size());
    return w_.write(buf);
  }
  uint32_t crc = 0;
  int64_t n = 0;

 private:
  core::Writer& w_;
};

}  // namespace

int64_t nextSignature(core::ReaderAt& data, int64_t end, int64_t start) {
  std::vector<uint8_t> win(static_cast<size_t>(kWindow));
  for (int64_t at = start; at < end;) {
    int64_t want = std::min<int64_t>(kWindow, end - at);
    IoResult r = data.readAt(std::span<uint8_t>(win).first(static_cast<size_t>(want)), at);
    if (r.n < 4) return end;
    for (int64_t i = 0; i + 4 <= r.n; i++) {
      const uint8_t* p = win.data() + i;
      if (isSig(p, 3, 4) || isSig(p, 1, 2) || isSig(p, 5, 6)) return at + i;
    }
    at += r.n - 3;
  }
  return end;
}

std::optional<StoredEnd> StoredEnds::find(int64_t start) {
  if (!built_) {
    built_ = true;
    // A descriptor at p answers the start p minus its size field; the first one found
    // for a start is the nearest, the one a scan forward from that start would meet.
    std::vector<uint8_t> win(static_cast<size_t>(kStoredWindow));
    for (int64_t at = 0; at < end_;) {
      int64_t want = std::min<int64_t>(kStoredWindow, end_ - at);
      IoResult r = data_.readAt(std::span<uint8_t>(win).first(static_cast<size_t>(want)), at);
      if (r.n < 16) break;
      for (int64_t i = 0; i + 16 <= r.n; i++) {
        const uint8_t* p = win.data() + i;
        int64_t from = at + i - static_cast<int64_t>(le32(p + 8));
        if (isSig(p, 7, 8) && from >= 0) byStart_.try_emplace(from, StoredEnd{at + i, le32(p + 4)});
      }
      at += r.n - 15;
    }
  }
  auto it = byStart_.find(start);
  if (it == byStart_.end()) return std::nullopt;
  return it->second;
}

SalvageOutcome salvageEntry(core::ReaderAt& data, int64_t size, int64_t h, core::Writer* out, StoredEnds& ends,
                            int64_t& budget) {
  SalvageOutcome o;
  o.Next = h + 4;
  uint8_t hd[30];
  if (core::readFullAt(data, hd, h).err) return o;
  uint16_t version = le16(hd + 4), flags = le16(hd + 6), method = le16(hd + 8);
  uint16_t dtime = le16(hd + 10), ddate = le16(hd + 12), nameLen = le16(hd + 26), extraLen = le16(hd + 28);
  uint32_t crc = le32(hd + 14);
  uint64_t csize = le32(hd + 18), usize = le32(hd + 22);
  if (version > 100 || nameLen == 0 || nameLen > 4096) return o;
  std::vector<uint8_t> ne(size_t{nameLen} + extraLen);
  if (core::readFullAt(data, ne, h + 30).err) return o;
  std::string raw(ne.begin(), ne.begin() + nameLen);
  o.Name = (flags & 0x0800) ? raw : decodeName(raw);
  o.ModTime = dosTime(ddate, dtime);
  const bool csize32Max = csize == kMax32;
  // Zip64: the uncompressed size first, then the compressed one, each only when its
  // 32-bit field is saturated.
  for (size_t i = nameLen; i + 4 <= ne.size();) {
    uint16_t id = le16(&ne[i]), len = le16(&ne[i + 2]);
    if (i + 4 + len > ne.size()) break;
    if (id == 0x0001) {
      size_t q = i + 4, qe = i + 4 + len;
      if (usize == kMax32 && q + 8 <= qe) {
        usize = core::load64le(&ne[q]);
        q += 8;
      }
      if (csize == kMax32 && q + 8 <= qe) csize = core::load64le(&ne[q]);
      break;
    }
    i += 4 + size_t{len};
  }
  const int64_t d = h + 30 + nameLen + extraLen;
  const bool deferred = (flags & 0x0008) || csize32Max;

  if (!raw.empty() && raw.back() == '/' && (csize == 0 || ((flags & 0x0008) && method == 0))) {
    o.Status = SalvageStatus::Intact;
    o.Folder = true;
    o.Next = d;
    return o;
  }
  if (flags & 0x0001) {
    o.Status = SalvageStatus::Encrypted;
    return o;
  }
  o.Status = SalvageStatus::Damaged;
  if (method != zipm::Store && !zipDecompressor(method)) return o;
  if (budget <= 0) return o;

  // Where the member's stored bytes lie and which CRC-32 they must give.
  int64_t dataEnd = 0;
  uint32_t want = crc;
  bool inflateToEnd = false;
  if (!deferred) {
    if (static_cast<uint64_t>(size - d) < csize || d > size) return o;
    dataEnd = d + static_cast<int64_t>(csize);
    o.Next = dataEnd;
  } else if (method == zipm::Deflate) {
    inflateToEnd = true;
  } else {
    // Stored and the other methods: the descriptor whose size field matches.
    auto se = ends.find(d);
    if (!se) return o;
    dataEnd = se->Pos;
    want = se->CRC;
    o.Next = se->Pos + 16;
  }

  SumWriter sum(*out);
  // What this member reads counts against the budget unless it comes out intact.
  int64_t consumed = 0;
  core::ScopeGuard charge([&] {
    if (o.Status != SalvageStatus::Intact) budget -= consumed;
  });
  const int64_t end = std::min(inflateToEnd ? size : dataEnd, d + budget);
  std::unique_ptr<core::ReadCloser> rawIn = std::make_unique<RangeReader>(data, d, end, &consumed);
  std::unique_ptr<core::ReadCloser> dec;
  RawInflater* inflater = nullptr;
  if (method == zipm::Store) {
    dec = std::move(rawIn);
  } else if (method == zipm::Deflate) {
    auto r = newRawInflater(std::move(rawIn));
    if (!r) return o;
    inflater = r->get();
    dec = std::move(*r);
  } else if (method == zipm::LZMA) {
    auto r = zipLZMAReaderSized(std::move(rawIn), deferred ? -1 : static_cast<int64_t>(usize), flags & 0x0002);
    if (!r) return o;
    dec = std::move(*r);
  } else {
    auto r = zipDecompressor(method)(std::move(rawIn));
    if (!r) return o;
    dec = std::move(*r);
  }
  IoResult c = core::copy(sum, *dec);
  int64_t used = inflater ? inflater->inputUsed() : 0;
  (void)dec->close();
  if (c.err) return o;

  if (inflateToEnd) {
    int64_t e = d + used;
    uint8_t tail[16] = {};
    IoResult t = data.readAt(tail, e);
    int64_t off = 0;
    if (t.n >= 4 && isSig(tail, 7, 8)) off = 4;
    if (t.n - off >= 12) {
      want = le32(tail + off);
      o.Next = e + 12 + off;
    } else {
      o.Next = e;
    }
  }
  bool sizeOK = deferred || method == zipm::Store || usize == kMax32 || static_cast<uint64_t>(sum.n) == usize;
  if (sum.crc == want && sizeOK) {
    o.Status = SalvageStatus::Intact;
    o.Size = sum.n;
  }
  return o;
}

RepairZipResult RepairZip(const std::string& source, const std::string& output, std::stop_token cancel) {
  RepairZipResult res;
  auto f = core::File::open(source);
  if (!f) return res.Err = f.error(), res;
  std::shared_ptr<core::File> src = std::move(*f);
  core::ScopeGuard closeSrc([&] { (void)src->close(); });
  auto sz = src->size();
  if (!sz) return res.Err = sz.error(), res;
  const int64_t size = *sz;
  std::string outDir = std::filesystem::path(output).parent_path().string();
  if (outDir.empty()) outDir = ".";
  auto scratch = core::createTempDir(outDir, ".morwend-zipfix-*");
  if (!scratch) return res.Err = scratch.error(), res;
  core::ScopeGuard removeScratch([&] {
    std::error_code ec;
    std::filesystem::remove_all(*scratch, ec);
  });

  std::vector<std::string> order;  // rescued sanitised names, first-seen order
  std::map<std::string, core::SrcEntry> items;
  std::vector<std::string> damaged;
  int64_t intact = 0;
  std::vector<uint8_t> win(static_cast<size_t>(kWindow));
  StoredEnds ends(*src, size);
  // Members that fail may read this much in all. A member's stream can run far past its
  // header, through the headers behind it, so headers laid inside each other's streams
  // would otherwise cost time and scratch space growing with the square of the size.
  // A damaged archive's failures read about its size once; an intact member is free.
  int64_t budget = 4 * size + (16 << 20);
  // The window read last, [wg, wg + wn): the scan goes on inside it while it can, so a
  // file packed with headers is not read again up to a window's length per header.
  int64_t wg = 0, wn = 0;
  for (int64_t g = 0; g < size;) {
    if (cancel.stop_requested()) return res.Err = core::ErrCancelled, res;
    if (g < wg || g + 4 > wg + wn) {
      int64_t want = std::min<int64_t>(kWindow, size - g);
      IoResult r = src->readAt(std::span<uint8_t>(win).first(static_cast<size_t>(want)), g);
      if (r.n < 4) break;
      wg = g;
      wn = r.n;
    }
    int64_t i = g - wg;
    while (i + 4 <= wn && !isSig(win.data() + i, 3, 4)) i++;
    if (i + 4 > wn) {
      g = wg + wn - 3;
      continue;
    }
    const int64_t h = wg + i;
    // The member's data goes straight to its scratch file, removed if it fails.
    std::string path = fmt::format("{}/{:06d}", *scratch, intact + 1);
    auto out = core::File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!out) return res.Err = out.error(), res;
    SalvageOutcome o = salvageEntry(*src, size, h, out->get(), ends, budget);
    Error werr = (*out)->close();
    if (o.Status != SalvageStatus::Intact || o.Folder) ::unlink(path.c_str());
    if (o.Status == SalvageStatus::Intact) {
      if (werr && !o.Folder) return res.Err = werr, res;
      intact++;
      std::string name = core::SanitizeName(o.Name);
      if (!name.empty()) {
        core::SrcEntry e;
        e.Name = name;
        e.ModTime = o.ModTime;
        if (o.Folder) {
          e.Type = core::EntryType::Dir;
          e.Mode = core::mode::Dir | 0755;
        } else {
          e.Type = core::EntryType::File;
          e.Mode = 0644;
          e.Size = o.Size;
          e.Path = path;
          e.Open = [path]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
            auto file = core::File::open(path);
            if (!file) return core::fail(file.error());
            return std::unique_ptr<core::ReadCloser>(std::move(*file));
          };
        }
        if (!items.count(name)) order.push_back(name);
        items[name] = std::move(e);
      }
      g = o.Next;
      continue;
    }
    if (o.Status == SalvageStatus::Damaged) damaged.push_back(o.Name);
    if (o.Status == SalvageStatus::Encrypted) res.Encrypted.push_back(o.Name);
    g = h + 4;
  }
  for (const std::string& n : damaged)
    if (!items.count(core::SanitizeName(n))) res.Damaged.push_back(n);
  if (order.empty()) return res.Err = core::newError("no intact files were found"), res;

  std::vector<core::SrcEntry> list;
  std::set<std::string> have(order.begin(), order.end());
  for (const std::string& n : order) {
    for (size_t p = n.find('/'); p != std::string::npos && p + 1 < n.size(); p = n.find('/', p + 1)) {
      std::string parent = n.substr(0, p);
      if (have.insert(parent).second) {
        core::SrcEntry e;
        e.Name = parent;
        e.Type = core::EntryType::Dir;
        e.Mode = core::mode::Dir | 0755;
        list.push_back(std::move(e));
      }
    }
  }
  for (const std::string& n : order) {
    if (items[n].Type == core::EntryType::File) res.Rescued++;
    list.push_back(std::move(items[n]));
  }
  core::SortEntries(list);
  core::Chain chain;
  chain.Format = core::FormatByID("zip");
  core::CreateOptions co;
  co.Options.Level = -1;
  co.Options.Cancel = cancel;
  co.Chain = &chain;
  res.Err = core::CreateFromEntries(output, list, co);
  return res;
}

}  // namespace morwend::formats
