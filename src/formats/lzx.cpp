/*
 * Decodes LZX frames into a sliding window whose size is a power of two. decodeFrame reads block
 * headers as it needs them, and readBlockHeader builds the Huffman tables through readLengths and
 * lzxHuff::build. It then produces runs of at most half a window with decodeRaw or
 * decodeCompressed and copies each run out of the window. The window position, the repeated
 * offsets r0_ to r2_, the tables, the block's remaining count, the bytes owed_ and the E8 state
 * all persist between calls, so the frames of a folder must be passed in order to a single
 * decoder.
 */
#include "formats/lzx.h"

#include <algorithm>
#include <cstring>

namespace morwend::formats {

using core::Error;

namespace {

constexpr size_t kMaxSlots = 50;
constexpr size_t kLengthSyms = 249;

// Extra bits and position base of each position slot.
std::array<uint8_t, kMaxSlots> extraBits{};
std::array<uint32_t, kMaxSlots> positionBase{};

const Error errLzxBlockOverrun = core::sentinel("lzx: match runs past the next block");

}  // namespace

// Slots 0 to 3 have no extra bits, and each later pair of slots has one more, up to 17. The bases
// run 0, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32, so slot 10 starts at 32.
void registerLzx() {
  uint32_t base = 0;
  for (size_t i = 0; i < kMaxSlots; i++) {
    extraBits[i] = static_cast<uint8_t>(i < 4 ? 0 : std::min<size_t>(i / 2 - 1, 17));
    positionBase[i] = base;
    base += 1u << extraBits[i];
  }
}

void lzxBits::alignForRaw() {
  // Bits taken so far, counting the fetched words that are still buffered as unread.
  size_t used = pos_ * 8 - left_;
  // For example, with pos_ 4 and left_ 13, used is 19 and pos_ becomes 4, which skips the rest of
  // the second word. With used 16, pos_ also becomes 4, which skips a whole word.
  pos_ = used / 16 * 2 + 2;
  buf_ = 0;
  left_ = 0;
}

Error lzxHuff::build() {
  count_.fill(0);
  for (uint8_t l : lens) count_[l]++;
  count_[0] = 0;
  empty = true;
  for (unsigned l = 1; l <= 16; l++)
    if (count_[l]) empty = false;
  syms_.clear();
  fast_.assign(size_t{1} << kFast, 0);
  if (empty) return {};
  int64_t room = 1;
  uint32_t code = 0, idx = 0;
  for (unsigned l = 1; l <= 16; l++) {
    // room counts the free codes at length l, and a negative value means more codes than fit. A
    // shortfall at the end is allowed, so the code may be incomplete.
    room = room * 2 - count_[l];
    if (room < 0) return errLzxOversubscribed;
    code = (code + (l > 1 ? count_[l - 1] : 0)) << (l > 1 ? 1 : 0);
    first_[l] = code;
    offset_[l] = idx;
    idx += count_[l];
  }
  syms_.resize(idx);
  std::array<uint32_t, 17> next = offset_;
  for (size_t s = 0; s < lens.size(); s++)
    if (lens[s]) syms_[next[lens[s]]++] = static_cast<uint16_t>(s);
  for (unsigned l = 1; l <= kFast; l++) {
    for (uint32_t i = 0; i < count_[l]; i++) {
      uint32_t c = first_[l] + i, s = syms_[offset_[l] + i];
      uint32_t lo = c << (kFast - l), hi = (c + 1) << (kFast - l);
      // Every kFast-bit prefix that begins with this code maps to it, and the entry is never 0
      // because l is at least 1.
      for (uint32_t j = lo; j < hi; j++) fast_[j] = static_cast<uint16_t>(s << 5 | l);
    }
  }
  return {};
}

int lzxHuff::sym(lzxBits& b, Error& err) const {
  if (empty) {
    err = errLzxEmptyTable;
    return -1;
  }
  uint32_t top = b.peek32();
  if (uint16_t e = fast_[top >> (32 - kFast)]) {
    b.drop(e & 31);
    return e >> 5;
  }
  for (unsigned l = kFast + 1; l <= 16; l++) {
    uint32_t c = top >> (32 - l);
    // The unsigned subtraction wraps when c is below first_[l], so one comparison rejects codes on
    // both sides of this length's range.
    if (c - first_[l] < count_[l]) {
      b.drop(l);
      return syms_[offset_[l] + c - first_[l]];
    }
  }
  err = errLzxBadCode;
  return -1;
}

lzxDecoder::lzxDecoder(unsigned w, unsigned slots)
    : window_(size_t{1} << w, 0),
      wsize_(uint32_t{1} << w),
      wmask_(wsize_ - 1),
      slots_(slots),
      main_(256 + 8 * slots),
      length_(kLengthSyms),
      aligned_(8),
      pretree_(20) {}

core::Result<std::unique_ptr<lzxDecoder>> newLZX(unsigned w) {
  // Window exponents 15 to 21 map in order to these position slot counts.
  static constexpr unsigned slotsByWindow[] = {30, 32, 34, 36, 38, 42, 50};
  if (w < 15 || w > 21) return core::fail(errLzxWindow);
  return std::make_unique<lzxDecoder>(w, slotsByWindow[w - 15]);
}

Error lzxDecoder::readLengths(lzxBits& b, std::vector<uint8_t>& lens, size_t first, size_t end) {
  for (size_t i = 0; i < 20; i++) pretree_.lens[i] = static_cast<uint8_t>(b.read(4));
  if (Error e = pretree_.build()) return e;
  Error err;
  for (size_t i = first; i < end;) {
    int s = pretree_.sym(b, err);
    if (s < 0) return err;
    if (s <= 16) {
      // Symbols 0 to 16 hold the difference from the previous length modulo 17. For example, a
      // previous length of 0 and symbol 7 give (0 + 17 - 7) % 17 = 10.
      lens[i] = static_cast<uint8_t>((lens[i] + 17 - s) % 17);
      i++;
    } else if (s == 17 || s == 18) {
      // Symbol 17 writes 4 to 19 zeros and symbol 18 writes 20 to 51, and both stop at end.
      size_t n = s == 17 ? b.read(4) + 4 : b.read(5) + 20;
      for (; n > 0 && i < end; n--) lens[i++] = 0;
    } else {
      // Symbol 19 repeats one delta-coded length 4 or 5 times, and that delta must itself be a
      // plain symbol from 0 to 16.
      size_t n = b.bit() + 4;
      int z = pretree_.sym(b, err);
      if (z < 0) return err;
      if (z > 16) return errLzxLengthRun;
      uint8_t v = static_cast<uint8_t>((lens[i] + 17 - z) % 17);
      for (; n > 0 && i < end; n--) lens[i++] = v;
    }
  }
  return {};
}

Error lzxDecoder::readBlockHeader(lzxBits& b, std::span<const uint8_t> data) {
  blockType_ = b.read(3);
  uint32_t hi = b.read(16);
  int64_t size = static_cast<int64_t>(hi << 8 | b.read(8));
  // The bytes that the previous block's last match produced past its end are taken from this
  // block's 24-bit size.
  if (owed_ > size) return errLzxBlockOverrun;
  blockRemain_ = size - owed_;
  owed_ = 0;
  switch (blockType_) {
    case 2:
      for (size_t i = 0; i < 8; i++) aligned_.lens[i] = static_cast<uint8_t>(b.read(3));
      if (Error e = aligned_.build()) return e;
      // An aligned block reads the same trees as a verbatim block after its own aligned tree.
      [[fallthrough]];
    case 1: {
      if (Error e = readLengths(b, main_.lens, 0, 256)) return e;
      if (Error e = readLengths(b, main_.lens, 256, main_.lens.size())) return e;
      if (Error e = main_.build()) return e;
      // E8 translation starts as soon as any block gives byte 0xE8 a code, and it then stays on.
      if (main_.lens[0xE8] != 0) intelStart_ = true;
      if (Error e = readLengths(b, length_.lens, 0, kLengthSyms)) return e;
      return length_.build();
    }
    case 3: {
      intelStart_ = true;
      rawLength_ = static_cast<uint32_t>(size);
      b.alignForRaw();
      size_t p = b.bytePos();
      if (p > data.size() || data.size() - p < 12) return errLzxRawHeader;
      auto le32 = [&](size_t o) {
        return uint32_t{data[o]} | uint32_t{data[o + 1]} << 8 | uint32_t{data[o + 2]} << 16 |
               uint32_t{data[o + 3]} << 24;
      };
      r0_ = le32(p);
      r1_ = le32(p + 4);
      r2_ = le32(p + 8);
      b.setBytePos(p + 12);
      return {};
    }
    default: return errLzxBlockType;
  }
}

Error lzxDecoder::decodeRaw(lzxBits& b, int64_t n) {
  auto data = b.data();
  size_t p = b.bytePos();
  if (p > data.size() || static_cast<int64_t>(data.size() - p) < n) return errLzxRawBlock;
  const uint8_t* src = data.data() + p;
  for (int64_t left = n; left > 0;) {
    // Each copy ends at the window's end, and the next one continues from position 0.
    size_t k = std::min<size_t>(static_cast<size_t>(left), wsize_ - wpos_);
    std::memcpy(window_.data() + wpos_, src, k);
    src += k;
    left -= static_cast<int64_t>(k);
    wpos_ = (wpos_ + static_cast<uint32_t>(k)) & wmask_;
  }
  p += static_cast<size_t>(n);
  // The block's last byte at an odd length is followed by one byte of padding.
  if (blockRemain_ == n && (rawLength_ & 1)) p++;
  b.setBytePos(p);
  return {};
}

Error lzxDecoder::decodeCompressed(lzxBits& b, int64_t n, int64_t frameLeft, int64_t& produced) {
  Error err;
  uint8_t* win = window_.data();
  uint32_t pos = wpos_;
  int64_t done = 0;
  const bool alignedBlock = blockType_ == 2;
  while (done < n) {
    int c = main_.sym(b, err);
    if (c < 0) break;
    if (c < 256) {
      win[pos] = static_cast<uint8_t>(c);
      pos = (pos + 1) & wmask_;
      done++;
      continue;
    }
    c -= 256;
    // The low 3 bits hold the length, with 7 meaning that a length-tree symbol follows, and the
    // remaining bits give the position slot.
    uint32_t len = c & 7;
    if (len == 7) {
      int l = length_.sym(b, err);
      if (l < 0) break;
      len += static_cast<uint32_t>(l);
    }
    len += 2;
    unsigned slot = static_cast<unsigned>(c) >> 3;
    uint32_t off;
    if (slot == 0) {
      off = r0_;
    } else if (slot == 1) {
      off = r1_;
      r1_ = r0_;
      r0_ = off;
    } else if (slot == 2) {
      off = r2_;
      r2_ = r0_;
      r0_ = off;
    } else {
      unsigned extra = extraBits[slot];
      off = positionBase[slot] - 2;
      // In aligned blocks with at least 3 extra bits, the top extra-3 bits are read verbatim and
      // the low 3 come from the aligned tree. For slot 10 (base 32, 4 extra bits), a bit of 0 and
      // aligned symbol 5 give 32 - 2 + 0 + 5 = 35.
      if (alignedBlock && extra >= 3) {
        if (extra > 3) off += b.read(extra - 3) << 3;
        int a = aligned_.sym(b, err);
        if (a < 0) break;
        off += static_cast<uint32_t>(a);
      } else {
        off += b.read(extra);
      }
      r2_ = r1_;
      r1_ = r0_;
      r0_ = off;
    }
    // This check also covers repeated offsets that came from a raw block header.
    if (off == 0 || off > wsize_) {
      err = errLzxOffset;
      break;
    }
    // A match may run past n, the end of this run, but never past the frame's end.
    if (static_cast<int64_t>(len) > frameLeft - done) {
      err = errLzxFrame;
      break;
    }
    uint32_t from = (pos - off) & wmask_;
    // memcpy is used only when neither range wraps and the ranges do not overlap. An offset of 1
    // with a length of 3 overlaps, so the byte loop repeats the last byte.
    if (from + len <= wsize_ && pos + len <= wsize_ && off >= len) {
      std::memcpy(win + pos, win + from, len);
      pos += len;
      pos &= wmask_;
    } else {
      for (uint32_t i = 0; i < len; i++) {
        win[pos] = win[from];
        pos = (pos + 1) & wmask_;
        from = (from + 1) & wmask_;
      }
    }
    done += len;
  }
  wpos_ = pos;
  produced = done;
  return err;
}

void lzxDecoder::translateE8(std::span<uint8_t> f) {
  int64_t cur = intelCurpos_;
  size_t end = f.size() - 10;
  for (size_t i = 0; i < end;) {
    if (f[i] != 0xE8) {
      i++;
      cur++;
      continue;
    }
    uint8_t* p = f.data() + i + 1;
    int32_t v =
        static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    // Only targets from -cur up to intelSize_ are translated: absolute values become relative to
    // cur, and negative ones gain intelSize_. For example, at stream position 12, the value 20
    // becomes 8. The four bytes after every E8 are skipped, whether translated or not.
    if (v >= -cur && v < intelSize_) {
      int64_t t = v < 0 ? int64_t{v} + intelSize_ : v - cur;
      auto u = static_cast<uint32_t>(t);
      p[0] = static_cast<uint8_t>(u);
      p[1] = static_cast<uint8_t>(u >> 8);
      p[2] = static_cast<uint8_t>(u >> 16);
      p[3] = static_cast<uint8_t>(u >> 24);
    }
    i += 5;
    cur += 5;
  }
}

Error lzxDecoder::decodeFrame(std::span<const uint8_t> data, uint32_t cbUncomp, std::vector<uint8_t>& out) {
  out.resize(cbUncomp);
  lzxBits b(data);
  if (!headerRead_) {
    headerRead_ = true;
    // The translation header appears only in the first frame: one flag bit, then a 32-bit size in
    // two 16-bit halves.
    if (b.bit()) {
      uint32_t hi = b.read(16);
      intelSize_ = static_cast<int32_t>(hi << 16 | b.read(16));
    }
  }
  // Runs are copied out of the window as they are made, at most half a window at a
  // time, so a frame longer than the window still comes out whole.
  const int64_t maxRun = wsize_ / 2;
  int64_t outPos = 0;
  while (outPos < cbUncomp) {
    if (blockRemain_ == 0) {
      if (Error e = readBlockHeader(b, data)) return e;
      continue;
    }
    int64_t frameLeft = cbUncomp - outPos;
    // Limiting a run to half a window means the bytes are copied out before later output in the
    // window can overwrite them.
    int64_t run = std::min({frameLeft, blockRemain_, maxRun});
    uint32_t start = wpos_;
    int64_t produced = 0;
    Error err;
    if (blockType_ == 3) {
      err = decodeRaw(b, run);
      if (!err) produced = run;
    } else {
      err = decodeCompressed(b, run, frameLeft, produced);
    }
    // decodeCompressed may produce more than run but never more than frameLeft, so out holds every
    // byte.
    for (int64_t i = 0; i < produced;) {
      size_t k = std::min<size_t>(static_cast<size_t>(produced - i), wsize_ - start);
      std::memcpy(out.data() + outPos + i, window_.data() + start, k);
      i += static_cast<int64_t>(k);
      start = (start + static_cast<uint32_t>(k)) & wmask_;
    }
    outPos += produced;
    if (err) return err;
    blockRemain_ -= produced;
    if (blockRemain_ < 0) {
      // A last match ran past the block's end: those bytes belong to the next block.
      owed_ = -blockRemain_;
      blockRemain_ = 0;
    }
  }
  // Translation applies only to the first 32768 frames and to frames longer than 10 bytes, since
  // the scan stops 10 bytes before the end.
  if (intelStart_ && intelSize_ != 0 && frame_ < 32768 && cbUncomp > 10) translateE8(out);
  // The position is counted modulo 2^32 across frames.
  intelCurpos_ = static_cast<int32_t>(static_cast<uint32_t>(intelCurpos_) + cbUncomp);
  frame_++;
  return {};
}

}  // namespace morwend::formats
