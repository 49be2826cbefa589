#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>

#include "core/cursor.h"
#include "recomp/diff.h"
#include "recomp/enc.h"

namespace morwend::recomp {

namespace {

constexpr uint8_t pngSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool startsWith(std::span<const uint8_t> d, std::span<const uint8_t> p) {
  return d.size() >= p.size() && std::equal(p.begin(), p.end(), d.begin());
}
bool startsWith(std::span<const uint8_t> d, const char* s) {
  return startsWith(d, std::span(reinterpret_cast<const uint8_t*>(s), std::strlen(s)));
}

}  // namespace

bool enc::room(size_t n) {
  if (!over_ && base_ + static_cast<int64_t>(out_.size()) + static_cast<int64_t>(n) > limit_) over_ = true;
  return !over_;
}

void enc::uvar(uint64_t v) { core::putUvarint(out_, v); }

void enc::flushLit(size_t p) {
  if (lit_ < p && room(p - lit_ + 11)) {
    out_.push_back(recLiteral);
    uvar(p - lit_);
    put(in_.subspan(lit_, p - lit_));
  }
  lit_ = p;
}

bool enc::jpeg(size_t, size_t) {
  // Baseline JPEG images are left to the literals until their coefficient model exists.
  return false;
}

int64_t enc::deflate(size_t pos, std::span<const int> preferred, int wbits) {
  if (over_) return 0;
  auto rest = in_.subspan(pos);
  auto inf = inflateLen(rest);
  if (!inf.ok || inf.consumed < 16) return 0;
  if (wbits == 0) wbits = 15;
  auto raw = rest.first(static_cast<size_t>(inf.consumed));
  zparams p;
  bool found = findParams(inf.data, raw, preferred, wbits, p);
  diffResult dr;
  std::vector<uint8_t> data;
  if (found) {
    data = std::move(inf.data);
  } else {
    if (!diffDeflate(rest, dr) || dr.n != inf.consumed) return 0;
    data = std::move(dr.raw);
  }
  uint8_t flags = 0;
  if (depth_ < maxTransformDepth) {
    auto nested = transform(data, depth_ + 1, base_ + static_cast<int64_t>(out_.size()), limit_);
    if (nested.over) {
      over_ = true;
      return 0;
    }
    if (nested.changed) {
      data = std::move(nested.stream);
      flags = flagNested;
    }
  }
  flushLit(pos);
  if (!room(data.size() + dr.body.size() + 32)) return 0;
  if (found) {
    out_.push_back(recDeflate);
    auto pb = paramBytes(p, flags);
    put(pb);
  } else {
    out_.push_back(recDiff);
    out_.push_back(flags);
    uvar(dr.body.size());
    put(dr.body);
  }
  uvar(data.size());
  put(data);
  lit_ = pos + static_cast<size_t>(inf.consumed);
  changed_ = true;
  return inf.consumed;
}

void enc::sub(size_t start, size_t end) {
  if (over_ || depth_ >= maxTransformDepth || end - start < 16) return;
  auto r = in_.subspan(start, end - start);
  static constexpr uint8_t jpegSig[3] = {0xFF, 0xD8, 0xFF};
  if (startsWith(r, jpegSig)) {
    jpeg(start, end);
    return;
  }
  if (!startsWith(r, pngSig) && !startsWith(r, "PK\x03\x04")) return;
  auto nested = transform(r, depth_ + 1, base_ + static_cast<int64_t>(out_.size()), limit_);
  if (nested.over) {
    over_ = true;
    return;
  }
  if (!nested.changed) return;
  flushLit(start);
  if (!room(nested.stream.size())) return;
  out_.insert(out_.end(), nested.stream.begin() + 4, nested.stream.end() - 1);
  lit_ = end;
  changed_ = true;
}

enc::result enc::transform(std::span<const uint8_t> data, int depth, int64_t base, int64_t limit) {
  enc e(data, depth, base, limit);
  e.out_ = {'M', 'W', 'R', '1'};
  static constexpr uint8_t jpegSig[3] = {0xFF, 0xD8, 0xFF};
  if (startsWith(data, jpegSig)) {
    e.jpeg(0, data.size());
  } else if (startsWith(data, pngSig)) {
    e.png();
  } else if (startsWith(data, "PK\x03\x04")) {
    e.zip(0, data.size());
  } else if (startsWith(data, "%PDF")) {
    e.pdf();
  } else if (startsWith(data, "\x1F\x8B\x08")) {
    e.gzip();
  } else if (data.size() >= 513 && std::memcmp(data.data() + 257, "ustar", 5) == 0) {
    e.tar();
  }
  e.flushLit(data.size());
  if (e.room(1)) e.out_.push_back(recEnd);
  if (e.over_) return {{}, false, true};
  return {std::move(e.out_), e.changed_, false};
}

transformed transformWithin(std::span<const uint8_t> data, int64_t maxStream) {
  if (data.size() < 16 || static_cast<int64_t>(data.size()) > maxTransformInput) return {};
  auto r = enc::transform(data, 0, 0, maxStream);
  if (r.over || !r.changed) return {};
  auto back = Restore(r.stream);
  if (!back || back->size() != data.size() || !std::equal(back->begin(), back->end(), data.begin())) return {};
  return {std::move(r.stream), true};
}

transformed Transform(std::span<const uint8_t> data) { return transformWithin(data, maxRecordStream); }

inflated inflateLen(std::span<const uint8_t> raw) {
  inflated r;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return r;
  z.next_in = const_cast<Bytef*>(raw.data());
  size_t chunk = std::min<size_t>(std::max<size_t>(raw.size() * 4, 1 << 16), static_cast<size_t>(maxInflated));
  int rc = Z_OK;
  // Input is handed over in slices of at most 1 GiB so avail_in never overflows.
  size_t given = 0;
  for (;;) {
    if (z.avail_in == 0 && given < raw.size()) {
      size_t n = std::min<size_t>(raw.size() - given, size_t(1) << 30);
      z.next_in = const_cast<Bytef*>(raw.data() + given);
      z.avail_in = static_cast<uInt>(n);
      given += n;
    }
    size_t have = r.data.size();
    if (static_cast<int64_t>(have) >= maxInflated) break;
    size_t grow = std::min(chunk, static_cast<size_t>(maxInflated) - have);
    r.data.resize(have + grow);
    z.next_out = r.data.data() + have;
    z.avail_out = static_cast<uInt>(grow);
    rc = inflate(&z, Z_NO_FLUSH);
    r.data.resize(have + grow - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && given >= raw.size()) break;
    chunk = std::min(chunk * 2, static_cast<size_t>(maxInflated));
  }
  r.consumed = static_cast<int64_t>(given - z.avail_in);
  inflateEnd(&z);
  r.ok = rc == Z_STREAM_END && static_cast<int64_t>(r.data.size()) < maxInflated;
  if (!r.ok) r.data.clear();
  return r;
}

bool findParams(std::span<const uint8_t> data, std::span<const uint8_t> raw, std::span<const int> preferred, int wbits,
                zparams& out) {
  if (data.empty()) return false;
  dstream s;
  if (!parseDeflate(raw, s)) return false;
  std::vector<int> mems;
  if (s.blocks.size() >= 2 && s.blocks[0].typ != 0) {
    for (int m = 1; m <= 9; m++)
      if (s.blocks[0].tokens.size() == (size_t(1) << (m + 6)) - 1) mems.push_back(m);
    if (mems.empty()) return false;
  } else {
    mems = {8, 9, 7, 6, 5, 4, 3, 2, 1};
  }
  std::vector<int> levels(preferred.begin(), preferred.end());
  for (int l : {6, 9, 1, 5, 2, 3, 4, 7, 8}) levels.push_back(l);
  auto want = flattenTokens(s.blocks);
  std::set<std::tuple<int, int, int, bool>> tried;
  for (int m : mems) {
    for (bool filtered : {false, true}) {
      for (int level : levels) {
        if (level < 1 || level > 9 || !tried.insert({level, m, wbits, filtered}).second) continue;
        zparams p{level, m, wbits, filtered};
        if (tokensMatch(p, data, want) && zmatches(p, data, raw)) {
          out = p;
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace morwend::recomp
