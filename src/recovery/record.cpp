/*
 * Builds and reads the recovery record appended to a file: the data [0, n), a header at n, the
 * parity slices, a copy of the header, then a 40-byte trailer. newLayout fixes slice size,
 * interleaved groups and parity counts, and layout derives every count and offset from them.
 * Append checksums all data slices, reserves the header, encodes each group's parity with isa-l
 * through GroupCoder, then writes the finished header twice and the trailer. parseHeader and
 * headerAt validate counts before trusting any length; findHeader tries the trailer's two offsets,
 * then scans backwards for the magic.
 */
#include "recovery/record.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/cursor.h"
#include "core/file.h"
#include "recovery/crc32c.h"
#include "recovery/gf.h"
#include "recovery/trailer.h"

namespace morwend::recovery {

using core::Error;
using core::fail;
using core::Result;

namespace {

// Magic, length and four 32-bit counts take 32 bytes; the closing CRC-32C makes 36, and the
// per-slice checksums sit between them from offset 32.
constexpr int64_t kFixedHeader = 36;
// The backward scan reads at most this much (4 MiB) at a time.
constexpr int64_t kScanWindow = 4 << 20;

// Rounds up for non-negative a and positive b: ceilDiv(1000, 512) = 2.
int64_t ceilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0); }

// Parity slices for a group of kg members: ceil(kg * fraction), at most 255 - kg so k + p stays
// within the field's 255 nonzero elements, and at least 1. For 196 members at 1%, ceil(1.96) = 2.
int parityFor(int64_t kg, double fraction) {
  auto p = static_cast<int64_t>(std::ceil(static_cast<double>(kg) * fraction));
  p = std::min<int64_t>(255 - kg, p);
  return static_cast<int>(std::max<int64_t>(1, p));
}

// The bounds both header readers hold a header's counts to. The writer never exceeds
// them, and a slice size or group beyond them would make repair allocate gigabytes or
// meet a zero coefficient.
bool validCounts(int64_t n, uint32_t slice, uint32_t slices, uint32_t groups, uint32_t stored) {
  // A power of two shares no bits with itself minus one.
  if (slice < kMinSlice || slice > kMaxSlice || (slice & (slice - 1)) != 0) return false;
  if (slices == 0 || slices > kMaxSlices || groups == 0 || groups > slices) return false;
  // stored is the fraction in ten-thousandths, so 1 to 10000 covers 0.01% to 100%.
  if (stored == 0 || stored > 10000) return false;
  // The slice count must be exactly what the length implies, with one slice even for empty data.
  if (n < 0 || std::max<int64_t>(1, ceilDiv(n, slice)) != slices) return false;
  // The largest group has ceil(slices / groups) members.
  return ceilDiv(slices, groups) <= kMaxGroup;
}

// Turns the stored ten-thousandths back into the fraction: 500 gives 0.05.
layout layoutOf(int64_t n, uint32_t slice, uint32_t slices, uint32_t groups, uint32_t stored) {
  return layout{n, slice, slices, groups, stored / 10000.0};
}

struct Fixed {
  int64_t n;
  uint32_t slice, slices, groups, stored;
};
// Offsets into the fixed part: the length at 8, then slice, slices, groups and stored fraction at
// 16, 20, 24 and 28.
Fixed readFixed(const uint8_t* b) {
  return {static_cast<int64_t>(core::load64le(b + 8)), core::load32le(b + 16), core::load32le(b + 20),
          core::load32le(b + 24), core::load32le(b + 28)};
}

// Keeps only the write's error, dropping its byte count.
Error writeAt(core::File& f, std::span<const uint8_t> b, int64_t off) {
  core::IoResult r = f.writeAt(b, off);
  return r.err;
}

}  // namespace

// layout

int64_t layout::headerLen() const { return kFixedHeader + 4 * (slices + paritySlices()); }

// Members are g, g + groups, ..., so group g has ceil((slices - g) / groups) of them: with 1954
// slices in 10 groups, group 0 has 196 and group 4 has 195. An out-of-range g or zero groups
// counts 0.
int64_t layout::memberCount(int64_t g) const {
  if (g < 0 || g >= slices || groups <= 0) return 0;
  return ceilDiv(slices - g, groups);
}

// A g at or past slices gives an empty list because the loop never starts.
std::vector<int64_t> layout::members(int64_t g) const {
  std::vector<int64_t> m;
  if (g < 0 || groups <= 0) return m;
  for (int64_t i = g; i < slices; i += groups) m.push_back(i);
  return m;
}

int layout::parity(int64_t g) const { return parityFor(memberCount(g), percent); }

int64_t layout::parityStart(int64_t g) const {
  // Groups below slices % groups have one member more than the rest.
  const int64_t q = slices / groups, r = slices % groups;
  // For 1954 slices in 10 groups, q = 195 and r = 4, so parityStart(5) = 4 * 2 + 1 * 2 = 10.
  const int64_t big = std::min(g, r), small = std::max<int64_t>(0, g - r);
  return big * parityFor(q + 1, percent) + small * parityFor(q, percent);
}

// parityStart with g = groups counts the parity slices of every group.
int64_t layout::paritySlices() const { return parityStart(groups); }

Error layout::readSlice(core::ReaderAt& r, int64_t i, std::span<uint8_t> buf) const {
  const int64_t off = i * slice;
  // want is how many data bytes slice i holds: with n = 1000 and slice 512, slice 1 holds 488 and
  // slice 2 none.
  const auto want = static_cast<size_t>(std::clamp<int64_t>(n - off, 0, slice));
  core::IoResult got{0, {}};
  if (want > 0) got = core::readFullAt(r, buf.first(want), off);
  // Everything past the bytes read is zeroed, both the padded tail of the last slice and whatever
  // a failed read left; buf must hold at least want bytes.
  std::memset(buf.data() + got.n, 0, buf.size() - static_cast<size_t>(got.n));
  if (static_cast<size_t>(got.n) < want) return got.err ? got.err : core::ErrUnexpectedEOF;
  return {};
}

layout newLayout(int64_t n, double fraction) {
  // The slice doubles from 512 while more than 4096 slices would remain, stopping at 4 MiB:
  // 1,000,000 bytes stays at 512 (1953), 1,000,000,000 reaches 262,144 (3814).
  int64_t s = kMinSlice;
  while (s < kMaxSlice && n / s > 4096) s *= 2;
  layout l;
  l.n = n;
  l.slice = s;
  l.slices = std::max<int64_t>(1, ceilDiv(n, s));
  // Groups hold up to floor(8 / fraction) members, capped at 200, so each gets about eight parity
  // slices: 1% gives 800, clamped to 200.
  auto k = static_cast<int64_t>(std::floor(8 / fraction));
  k = std::clamp<int64_t>(k, 1, kMaxGroup);
  // Members are dealt round-robin, so group sizes differ by at most one.
  l.groups = ceilDiv(l.slices, k);
  l.percent = fraction;
  return l;
}

// header

std::vector<uint8_t> header::marshal() const {
  // The header starts with the magic's eight characters, without the string's terminator.
  std::vector<uint8_t> b(kHeaderMagic, kHeaderMagic + 8);
  b.reserve(static_cast<size_t>(l.headerLen()));
  core::putLE(b, static_cast<uint64_t>(l.n), 8);
  core::putLE(b, static_cast<uint64_t>(l.slice), 4);
  core::putLE(b, static_cast<uint64_t>(l.slices), 4);
  core::putLE(b, static_cast<uint64_t>(l.groups), 4);
  // The fraction is stored rounded to ten-thousandths.
  core::putLE(b, static_cast<uint64_t>(std::llround(l.percent * 10000)), 4);
  for (uint32_t c : dataCRC) core::putLE(b, c, 4);
  for (uint32_t c : parityCRC) core::putLE(b, c, 4);
  // The checksum covers every byte written before it and closes the header.
  core::putLE(b, crc32c(b), 4);
  return b;
}

Result<header> parseHeader(std::span<const uint8_t> b) {
  // Fewer than 36 bytes cannot hold even the fixed part and checksum; both that and a wrong magic
  // mean no header here.
  if (b.size() < static_cast<size_t>(kFixedHeader) || std::memcmp(b.data(), kHeaderMagic, 8) != 0)
    return fail(errNoHeader);
  Fixed f = readFixed(b.data());
  // Counts are checked before headerLen is computed from them, so corrupt counts never decide how
  // many bytes to expect.
  if (!validCounts(f.n, f.slice, f.slices, f.groups, f.stored)) return fail(errCorruptHeader);
  header h;
  h.l = layoutOf(f.n, f.slice, f.slices, f.groups, f.stored);
  const int64_t hl = h.l.headerLen();
  if (static_cast<int64_t>(b.size()) < hl) return fail(errShortHeader);
  const auto body = static_cast<size_t>(hl - 4);
  // The last four bytes hold the CRC-32C of everything before them.
  if (crc32c(b.first(body)) != core::load32le(b.data() + body)) return fail(errHeaderChecksum);
  // Data checksums follow the 32-byte fixed part, parity checksums after them.
  const uint8_t* p = b.data() + 32;
  h.dataCRC.resize(static_cast<size_t>(h.l.slices));
  for (auto& c : h.dataCRC) c = core::load32le(p), p += 4;
  h.parityCRC.resize(static_cast<size_t>(h.l.paritySlices()));
  for (auto& c : h.parityCRC) c = core::load32le(p), p += 4;
  return h;
}

// Reads the 32-byte fixed part first so the full read is sized only from counts that passed
// validCounts; parseHeader then checks everything again, including the checksum. A failed read
// returns the reader's error.
Result<header> headerAt(core::ReaderAt& r, int64_t off) {
  uint8_t fixed[32];
  core::IoResult got = core::readFullAt(r, fixed, off);
  if (got.err) return fail(got.err);
  if (std::memcmp(fixed, kHeaderMagic, 8) != 0) return fail(errNoHeader);
  Fixed f = readFixed(fixed);
  if (!validCounts(f.n, f.slice, f.slices, f.groups, f.stored)) return fail(errCorruptHeader);
  const int64_t hl = layoutOf(f.n, f.slice, f.slices, f.groups, f.stored).headerLen();
  std::vector<uint8_t> b(static_cast<size_t>(hl));
  got = core::readFullAt(r, b, off);
  if (got.err) return fail(got.err);
  return parseHeader(b);
}

Result<FoundHeader> findHeader(core::ReaderAt& r, int64_t size) {
  if (auto t = readTrailer(r, size)) {
    // No valid layout has a longer header; a larger length is a damaged trailer.
    constexpr int64_t maxHeader = kFixedHeader + 4 * 2 * kMaxSlices;
    // Tries the trailer's first header offset, then the copy; a header that fails to read or parse
    // moves on to the next.
    for (int64_t off : {t->hdr1, t->hdr2}) {
      // Both offsets share one length, so a length too long for any layout ends the loop.
      if (t->hdrLen > maxHeader) break;
      std::vector<uint8_t> b(t->hdrLen);
      if (core::readFullAt(r, b, off).err) continue;
      if (auto h = parseHeader(b)) return FoundHeader{std::move(*h), off};
    }
  }
  std::vector<uint8_t> win;
  // Windows move from the end of the file toward its start, so the header found is the last valid
  // one in the file.
  for (int64_t end = size; end > 0;) {
    const int64_t start = std::max<int64_t>(0, end - kScanWindow);
    win.resize(static_cast<size_t>(end - start));
    core::IoResult got = core::readFullAt(r, win, start);
    // have may fall short of the window if the read stopped early; only the bytes read are
    // searched.
    const auto have = static_cast<size_t>(got.n);
    // Places from the last back: the magic's first byte found a word at a time, then
    // the rest compared.
    for (size_t lim = have >= 8 ? have - 8 + 1 : 0; lim > 0;) {
      // lim starts at have - 7 so any match leaves room for all eight magic bytes; after each
      // candidate lim shrinks to it, moving the search leftwards.
      const void* hit = ::memrchr(win.data(), kHeaderMagic[0], lim);
      if (!hit) break;
      const size_t i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - win.data());
      lim = i;
      if (std::memcmp(win.data() + i, kHeaderMagic, 8) != 0) continue;
      // A full magic match is only a candidate: headerAt must accept it, otherwise the scan
      // continues to the left.
      if (auto h = headerAt(r, start + static_cast<int64_t>(i)))
        return FoundHeader{std::move(*h), start + static_cast<int64_t>(i)};
    }
    if (start == 0) break;
    end = start + 7;  // a magic across the border is found in the next window
  }
  // Reached once the window at offset 0 has been searched without a valid header.
  return fail(errNoRecord);
}

// Only the trailer's two header offsets are tried, without the backward scan; 0 means there was no
// trailer or neither gave a valid header.
double Percent(core::ReaderAt& r, int64_t size) {
  auto t = readTrailer(r, size);
  if (!t) return 0;
  if (auto h = headerAt(r, t->hdr1)) return h->l.percent;
  if (auto h = headerAt(r, t->hdr2)) return h->l.percent;
  return 0;
}

// Append

namespace {

// isa-l's expanded tables for one group shape, kept while consecutive groups share it.
class GroupCoder {
 public:
  // Skips the rebuild when the shape matches the last group; groups with one member more come
  // first, so each shape occurs in one run and an Append builds tables at most twice.
  void prepare(int k, int p) {
    if (k == k_ && p == p_) return;
    // a is the p x k coefficient matrix, row j holding cauchy(k, j, l) for each member l.
    std::vector<uint8_t> a(static_cast<size_t>(k) * p);
    for (int j = 0; j < p; j++)
      for (int l = 0; l < k; l++) a[static_cast<size_t>(j) * k + l] = cauchy(k, j, l);
    // ec_init_tables expands each coefficient into 32 bytes of lookup tables.
    tables_.resize(32 * a.size());
    ec_init_tables(k, p, a.data(), tables_.data());
    k_ = k;
    p_ = p;
  }
  // Adds member l's share into every parity buffer.
  void add(int l, std::span<uint8_t> slice, std::vector<uint8_t*>& parity) {
    // isa-l multiplies the slice by column l's coefficients and XORs each product into the
    // matching parity buffer, so the buffers must start at zero and each member be added once.
    ec_encode_data_update(static_cast<int>(slice.size()), k_, p_, l, tables_.data(), slice.data(), parity.data());
  }

 private:
  // -1 matches no real shape, so the first prepare always builds.
  int k_ = -1, p_ = -1;
  std::vector<uint8_t> tables_;
};

}  // namespace

Error Append(const std::string& path, std::stop_token cancel, double fraction) {
  // Written as a negated range test so NaN is refused as well.
  if (!(fraction >= 0.001 && fraction <= 0.5))
    return core::newError("recovery record size must be between 0.1% and 50%");
  auto opened = core::File::open(path, O_RDWR);
  if (!opened) return opened.error();
  core::File& f = **opened;
  auto size = f.size();
  if (!size) return size.error();
  const int64_t n = *size;

  header h;
  h.l = newLayout(n, fraction);
  const layout& l = h.l;
  const auto s = static_cast<size_t>(l.slice);
  // One slice-sized buffer is reused for every read.
  std::vector<uint8_t> buf(s);
  h.dataCRC.resize(static_cast<size_t>(l.slices));
  // First pass: checksums of all data slices, with the short last slice zero-padded by readSlice.
  for (int64_t i = 0; i < l.slices; i++) {
    if (Error e = l.readSlice(f, i, buf)) return e;
    h.dataCRC[static_cast<size_t>(i)] = crc32c(buf);
  }
  const int64_t P = l.paritySlices(), H = l.headerLen();
  // Parity checksums are not known yet; this header, written with zeros, reserves H bytes at n so
  // the parity offsets below are final, and it is rewritten at the end.
  h.parityCRC.assign(static_cast<size_t>(P), 0);
  if (Error e = writeAt(f, h.marshal(), n)) return e;

  GroupCoder coder;
  std::vector<std::vector<uint8_t>> parity;
  std::vector<uint8_t*> ptrs;
  for (int64_t g = 0; g < l.groups; g++) {
    // Checked once per group; a stop truncates the file back to its data, dropping whatever of the
    // record was written, and ignores the truncate's result.
    if (cancel.stop_requested()) {
      (void)f.truncate(n);
      return errCancelled;
    }
    const std::vector<int64_t> members = l.members(g);
    // p follows from the group's member count; coder rebuilds its tables only when (k, p) changes.
    const int p = l.parity(g);
    coder.prepare(static_cast<int>(members.size()), p);
    parity.resize(static_cast<size_t>(p));
    ptrs.clear();
    for (auto& b : parity) {
      // Parity buffers are zeroed per group because coder.add accumulates into them.
      b.assign(s, 0);
      ptrs.push_back(b.data());
    }
    for (size_t m = 0; m < members.size(); m++) {
      if (Error e = l.readSlice(f, members[m], buf)) return e;
      // m is the member's position in the group, the l of its Cauchy coefficients.
      coder.add(static_cast<int>(m), buf, ptrs);
    }
    const int64_t first = l.parityStart(g);
    for (int j = 0; j < p; j++) {
      h.parityCRC[static_cast<size_t>(first + j)] = crc32c(parity[static_cast<size_t>(j)]);
      // Parity slice first + j of the file lands at n + H + (first + j) * slice, right after the
      // first header.
      if (Error e = writeAt(f, parity[static_cast<size_t>(j)], n + H + (first + j) * l.slice)) return e;
    }
  }

  // With parityCRC now filled, the header is built again; its size is unchanged, so it exactly
  // overwrites the placeholder at n and is repeated after the parity.
  const std::vector<uint8_t> hb = h.marshal();
  const int64_t copy = n + H + P * l.slice;
  if (Error e = writeAt(f, hb, n)) return e;
  if (Error e = writeAt(f, hb, copy)) return e;
  // The 40-byte trailer: magic, the data length and the first header's offset (both n), the copy's
  // offset, the header length and the header's CRC-32C.
  std::vector<uint8_t> t(kTrailerMagic, kTrailerMagic + 8);
  core::putLE(t, static_cast<uint64_t>(n), 8);
  core::putLE(t, static_cast<uint64_t>(n), 8);
  core::putLE(t, static_cast<uint64_t>(copy), 8);
  core::putLE(t, static_cast<uint64_t>(H), 4);
  core::putLE(t, crc32c(hb), 4);
  // Written last, after both header copies are in place.
  if (Error e = writeAt(f, t, copy + H)) return e;
  // The close's error is the result, so a failure there is still reported.
  return f.close();
}

}  // namespace morwend::recovery
