// The restoring half of the diff coding: the decoder, the predictor it shares with the
// encoder, and the Huffman reading that both the parser and the decoder use.
#include <algorithm>

#include "core/cursor.h"
#include "recomp/diff.h"

namespace morwend::recomp {

namespace {

constexpr uint8_t clOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr int maxDistance = 32768;

hdec makeFixed(bool lit) {
  std::vector<uint8_t> l;
  if (lit) {
    for (int n = 0; n < 288; n++) l.push_back(n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8);
  } else {
    l.assign(30, 5);
  }
  hdec h;
  newHdec(l, h);
  return h;
}

}  // namespace

const hdec& fixedLit() {
  static const hdec h = makeFixed(true);
  return h;
}
const hdec& fixedDist() {
  static const hdec h = makeFixed(false);
  return h;
}

std::vector<zcode> canonCodes(std::span<const uint8_t> lengths) {
  std::array<unsigned, 16> count{}, next{};
  for (uint8_t l : lengths) count[l]++;
  count[0] = 0;
  unsigned code = 0;
  for (int b = 1; b <= 15; b++) {
    code = (code + count[b - 1]) << 1;
    next[b] = code;
  }
  std::vector<zcode> out(lengths.size());
  for (size_t i = 0; i < lengths.size(); i++) {
    int l = lengths[i];
    if (l == 0) continue;
    out[i] = {static_cast<uint16_t>(biReverse(next[l]++, l)), static_cast<uint16_t>(l)};
  }
  return out;
}

bool newHdec(std::span<const uint8_t> lengths, hdec& h) {
  h.count.fill(0);
  for (uint8_t l : lengths) h.count[l]++;
  h.count[0] = 0;
  int left = 1;
  for (int len = 1; len <= 15; len++) {
    left = 2 * left - h.count[len];
    if (left < 0) return false;
  }
  std::array<int, 16> offs{};
  for (int len = 1; len < 15; len++) offs[len + 1] = offs[len] + h.count[len];
  h.symbol.assign(lengths.size(), 0);
  for (size_t s = 0; s < lengths.size(); s++)
    if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<int16_t>(s);
  return true;
}

int decode(bitReader& br, const hdec& h) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= 15; len++) {
    code |= static_cast<int>(br.bits(1));
    if (br.err) return -1;
    int count = h.count[len];
    if (code - count < first) return h.symbol[static_cast<size_t>(index + (code - first))];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  br.err = true;
  return -1;
}

bool readDynHeader(bitReader& br, std::vector<uint8_t>& llen, std::vector<uint8_t>& dlen) {
  int nlen = static_cast<int>(br.bits(5)) + 257;
  int ndist = static_cast<int>(br.bits(5)) + 1;
  int ncode = static_cast<int>(br.bits(4)) + 4;
  if (br.err || nlen > 286 || ndist > 30) return false;
  std::array<uint8_t, 19> cl{};
  for (int i = 0; i < ncode; i++) cl[clOrder[i]] = static_cast<uint8_t>(br.bits(3));
  if (br.err) return false;
  hdec ch;
  if (!newHdec(cl, ch)) return false;
  std::vector<uint8_t> all;
  size_t total = static_cast<size_t>(nlen + ndist);
  all.reserve(total);
  while (all.size() < total) {
    int sym = decode(br, ch);
    if (sym < 0) return false;
    if (sym < 16) {
      all.push_back(static_cast<uint8_t>(sym));
      continue;
    }
    uint8_t len = 0;
    size_t rep;
    if (sym == 16) {
      if (all.empty()) return false;
      len = all.back();
      rep = 3 + br.bits(2);
    } else if (sym == 17) {
      rep = 3 + br.bits(3);
    } else {
      rep = 11 + br.bits(7);
    }
    if (br.err || all.size() + rep > total) return false;
    all.insert(all.end(), rep, len);
  }
  llen.assign(all.begin(), all.begin() + nlen);
  dlen.assign(all.begin() + nlen, all.end());
  return true;
}

predictor::predictor(std::span<const uint8_t> data) : d_(data), heads_(32768, -1), links_(data.size(), -1) {}

uint32_t predictor::hash(int64_t a) const {
  uint32_t v = (uint32_t(d_[a]) << 16) | (uint32_t(d_[a + 1]) << 8) | d_[a + 2];
  return (v * 0x9E3779B1u) >> 17;
}

void predictor::insertTo(int64_t a) {
  int64_t n = static_cast<int64_t>(d_.size());
  for (; inserted_ < a; inserted_++) {
    if (inserted_ + 3 > n) {
      links_[static_cast<size_t>(inserted_)] = -1;
      continue;
    }
    uint32_t h = hash(inserted_);
    links_[static_cast<size_t>(inserted_)] = heads_[h];
    heads_[h] = static_cast<int32_t>(inserted_);
  }
}

dtoken predictor::longest(int64_t a) const {
  int64_t n = static_cast<int64_t>(d_.size());
  if (n - a < 3) return {0, 0};
  int64_t mx = std::min<int64_t>(258, n - a);
  int64_t best = 0, dist = 0;
  int32_t c = heads_[hash(a)];
  const uint8_t* p = d_.data() + a;
  for (int i = 0; i < 64 && c >= 0 && a - c <= maxDistance; i++) {
    const uint8_t* q = d_.data() + c;
    if (q[0] == p[0] && q[best] == p[best]) {
      int64_t len = 0;
      while (len < mx && q[len] == p[len]) len++;
      if (len > best) {
        best = len;
        dist = a - c;
        if (best >= mx) break;
      }
    }
    c = links_[static_cast<size_t>(c)];
  }
  if (best < 3) return {0, 0};
  return {static_cast<uint16_t>(best), static_cast<uint16_t>(dist)};
}

dtoken predictor::predict(int64_t a) {
  insertTo(a);
  dtoken t = longest(a);
  if (t.len < 3) return {1, 0};
  if (t.len >= 32 || a + 1 >= static_cast<int64_t>(d_.size())) return t;
  insertTo(a + 1);
  if (longest(a + 1).len > t.len) return {1, 0};
  return t;
}

namespace {

struct decoder {
  std::span<const uint8_t> raw;
  zout out;
  int64_t p = 0;

  // False when the token does not fit the data or the block's codes.
  bool token(const dtoken& t, const zcode* lc, size_t nl, const zcode* dc, size_t nd) {
    int64_t n = static_cast<int64_t>(raw.size());
    if (t.len == 1 && t.dist == 0) {
      if (p >= n) return false;
      uint8_t b = raw[static_cast<size_t>(p)];
      if (b >= nl || lc[b].len == 0) return false;
      out.send(lc[b].code, lc[b].len);
      p++;
      return true;
    }
    if (t.len < 3 || t.len > 259) return false;
    int L = std::min<int>(t.len, 258);
    if (t.dist < 1 || t.dist > maxDistance || t.dist > p || p + L > n) return false;
    int code = t.len == 259 ? 27 : lengthCode[static_cast<size_t>(L - 3)];
    size_t sym = 257 + static_cast<size_t>(code);
    if (sym >= nl || lc[sym].len == 0) return false;
    out.send(lc[sym].code, lc[sym].len);
    if (extraLbits[code]) out.send(static_cast<uint32_t>(L - 3 - baseLength[code]), extraLbits[code]);
    unsigned d = t.dist - 1u;
    int dcode = distCode(d);
    if (static_cast<size_t>(dcode) >= nd || dc[dcode].len == 0) return false;
    out.send(dc[dcode].code, dc[dcode].len);
    if (extraDbits[dcode]) out.send(d - static_cast<unsigned>(baseDist[dcode]), extraDbits[dcode]);
    p += L;
    return true;
  }
};

core::Result<std::vector<uint8_t>> decodeBody(core::Cursor& c, std::span<const uint8_t> raw) {
  decoder dec{raw, {}, 0};
  predictor pr(raw);
  int64_t n = static_cast<int64_t>(raw.size());
  uint64_t nblocks = c.uvarint();
  uint64_t tailPad = c.uvarint();
  for (uint64_t b = 0; b < nblocks; b++) {
    uint8_t kind = c.u8();
    int typ = kind & 3;
    bool fin = kind & 4;
    if (typ == 3) return core::fail(errCorrupt);
    dec.out.send(static_cast<uint32_t>(fin) + 2u * static_cast<uint32_t>(typ), 3);
    if (typ == 0) {
      uint64_t pad = c.uvarint();
      uint64_t len = c.uvarint();
      if (len > 65535 || dec.p + static_cast<int64_t>(len) > n) return core::fail(errCorrupt);
      int padBits = (8 - dec.out.pending() % 8) % 8;
      if (pad >> padBits) return core::fail(errCorrupt);
      dec.out.send(static_cast<uint32_t>(pad), padBits);
      dec.out.send(static_cast<uint32_t>(len), 16);
      dec.out.send(static_cast<uint32_t>(~len & 0xFFFF), 16);
      for (uint64_t i = 0; i < len; i++) dec.out.byte(raw[static_cast<size_t>(dec.p) + i]);
      dec.p += static_cast<int64_t>(len);
      continue;
    }
    std::vector<zcode> lcodes, dcodes;
    const zcode* lc = staticLtree.data();
    const zcode* dc = staticDtree.data();
    size_t nl = staticLtree.size(), nd = staticDtree.size();
    if (typ == 2) {
      uint64_t hbits = c.uvarint();
      if (hbits > 8 * static_cast<uint64_t>(c.remaining())) return core::fail(errCorrupt);
      auto hb = c.bytes((hbits + 7) / 8);
      bitReader br{hb};
      std::vector<uint8_t> llen, dlen;
      if (!readDynHeader(br, llen, dlen)) return core::fail(errCorrupt);
      for (uint64_t i = 0; i < hbits; i++) dec.out.send((hb[i / 8] >> (i % 8)) & 1, 1);
      lcodes = canonCodes(llen);
      dcodes = canonCodes(dlen);
      lc = lcodes.data();
      dc = dcodes.data();
      nl = lcodes.size();
      nd = dcodes.size();
    }
    uint64_t left = c.uvarint();
    for (;;) {
      uint64_t run = c.uvarint();
      if (run > left) return core::fail(errCorrupt);
      for (uint64_t i = 0; i < run; i++)
        if (!dec.token(pr.predict(dec.p), lc, nl, dc, nd)) return core::fail(errCorrupt);
      left -= run;
      if (left == 0) break;
      uint64_t l = c.uvarint();
      dtoken t{1, 0};
      if (l != 0) {
        uint64_t d = c.uvarint();
        if (l + 2 > 259 || d > maxDistance) return core::fail(errCorrupt);
        t = {static_cast<uint16_t>(l + 2), static_cast<uint16_t>(d)};
      }
      pr.insertTo(dec.p);
      if (!dec.token(t, lc, nl, dc, nd)) return core::fail(errCorrupt);
      left--;
    }
    if (nl <= 256 || lc[256].len == 0) return core::fail(errCorrupt);
    dec.out.send(lc[256].code, lc[256].len);
  }
  int padBits = (8 - dec.out.pending() % 8) % 8;
  if (tailPad >> padBits) return core::fail(errCorrupt);
  dec.out.send(static_cast<uint32_t>(tailPad), padBits);
  if (dec.p != n) return core::fail(errCorrupt);
  return std::move(dec.out.buf);
}

}  // namespace

core::Result<std::vector<uint8_t>> diffDecode(std::span<const uint8_t> body, std::span<const uint8_t> raw) {
  try {
    core::Cursor c(body);
    return decodeBody(c, raw);
  } catch (const core::Fault&) {
    return core::fail(errCorrupt);
  }
}

}  // namespace morwend::recomp
