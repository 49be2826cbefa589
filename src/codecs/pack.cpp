/*
 * Reads and writes the Unix pack format: a 7-byte header (magic, a big-endian 32-bit byte count,
 * the deepest code length), one leaf count per code length, the leaf bytes in code order, then one
 * Huffman code per byte, most significant bit first, closed by an end marker. packReader parses
 * the header and builds per-length tables once at open, then decodes one symbol per output byte
 * until the size field or the end marker stops it. packWriter keeps every written byte in memory
 * and, on close, counts frequencies, takes code lengths from huff::Lengths, assigns codes by the
 * same per-length rule the reader assumes, and writes the file in 4096-byte batches.
 */
#include "codecs/pack.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "huff/huffman.h"

namespace morwend::codecs {

namespace {

using core::Error;
using core::IoResult;

// Deepest code length the reader accepts; the writer asks huff::Lengths for at most 24.
constexpr int kMaxLen = 25;

Error corrupt() { return core::newError("pack: corrupt data"); }

class packReader final : public core::ReadCloser {
 public:
  explicit packReader(core::Reader& src) : r_(src) {}

  // Must run once before read: fills leaves_, literal_, parents_, litBase_ and eob_. Example
  // "aaaa" file (maxLen 1, stored count 0, literal 'a'): leaves_[1] becomes 1 for the literal
  // read, then 2 with the end marker; the loop below gives parents_[1] 0, litBase_[1] 0 and eob_
  // 1, so bit 0 decodes to 'a' and bit 1 is the end.
  Error header() {
    uint8_t h[7];
    if (Error e = exact(h)) return e;
    if (h[0] != 0x1F || h[1] != 0x1E) return core::newError("pack: bad magic");
    remain_ = uint32_t(h[2]) << 24 | uint32_t(h[3]) << 16 | uint32_t(h[4]) << 8 | h[5];
    maxLen_ = h[6];
    if (maxLen_ == 0 || maxLen_ > kMaxLen) return core::newError("pack: invalid tree");
    uint8_t counts[kMaxLen];
    if (Error e = exact(std::span(counts, static_cast<size_t>(maxLen_)))) return e;
    int sum = 0;
    for (int l = 1; l <= maxLen_; l++) sum += leaves_[l] = counts[l - 1];
    // The two leaves the deepest stored count omits are counted here: counts 200 and 56 give 258
    // and fail.
    if (sum + 2 > 257) return core::newError("pack: too many leaves");
    // The stored count at the deepest length is two short: one for the end marker, which
    // has no byte, and one more that the format leaves implicit.
    leaves_[maxLen_]++;
    for (int l = 1; l <= maxLen_; l++) {
      litBase_[l] = static_cast<int>(literal_.size());
      size_t have = literal_.size();
      literal_.resize(have + static_cast<size_t>(leaves_[l]));
      // Reads exactly leaves_[l] literal bytes for this length, in code order; a short source
      // gives ErrUnexpectedEOF.
      if (Error e = exact(std::span(literal_).subspan(have))) return e;
    }
    // Now the end marker counts as a leaf at the deepest length, though it has no slot in
    // literal_.
    leaves_[maxLen_]++;
    // From the deepest length up, c is the number of nodes one level down, so c/2 internal nodes
    // take codes 0..c/2-1 at length l and leaves follow; a leaf code minus parents_[l] indexes
    // that length's literals, folded into litBase_[l].
    int c = 0;
    for (int l = maxLen_; l >= 1; l--) {
      c /= 2;
      parents_[l] = c;
      litBase_[l] -= c;
      c += leaves_[l];
    }
    // The end marker is the last code at the deepest length, where parents_ is 0.
    eob_ = leaves_[maxLen_] - 1;
    // A size field of 0 ends reading before any bit is read.
    done_ = remain_ == 0;
    return {};
  }

  // Decodes until buf is full, the size field is used up, the end marker is met or an error is
  // stored; decoded bytes come back together with err_, and a call that decodes none gives err_ or
  // ErrEOF.
  IoResult read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    size_t n = 0;
    while (n < buf.size() && !done_ && !err_) {
      int b = symbol();
      if (b < 0) break;
      buf[n++] = static_cast<uint8_t>(b);
      if (--remain_ == 0) done_ = true;
    }
    if (n > 0) return {static_cast<int64_t>(n), err_};
    return {0, err_ ? err_ : core::ErrEOF};
  }

  Error close() override { return {}; }

 private:
  // Header reads must be complete: an end of data here becomes ErrUnexpectedEOF.
  Error exact(std::span<uint8_t> b) {
    IoResult res = core::readFull(*r_, b);
    if (res.err && core::same(res.err, core::ErrEOF)) return core::ErrUnexpectedEOF;
    return res.err;
  }

  // Next bit, most significant first; -1 (with err_ set) when the input ends.
  int bit() {
    if (bitcnt_ == 0) {
      // A refill that gives no bytes, with or without an error, ends the input; a plain end of
      // data counts as unexpected because the end marker has not been seen.
      if (inPos_ == inLen_) {
        IoResult res = r_->read(in_);
        inPos_ = 0;
        inLen_ = static_cast<size_t>(res.n);
        if (inLen_ == 0) {
          err_ = res.err && !core::same(res.err, core::ErrEOF) ? res.err : core::ErrUnexpectedEOF;
          return -1;
        }
      }
      bitbuf_ = in_[inPos_++];
      bitcnt_ = 8;
    }
    bitcnt_--;
    return (bitbuf_ >> bitcnt_) & 1;
  }

  // The next byte; -1 at the end marker (done_) or on an error (err_).
  int symbol() {
    int len = 1;
    int code = bit();
    if (code < 0) return -1;
    // Codes below parents_[len] name internal nodes, so another bit is appended; parents_[maxLen_]
    // is 0, so a code never needs more than maxLen_ bits.
    while (code < parents_[len]) {
      if (++len > maxLen_) {
        err_ = corrupt();
        return -1;
      }
      int b = bit();
      if (b < 0) return -1;
      code = code * 2 + b;
    }
    if (len == maxLen_ && code == eob_) {
      done_ = true;
      return -1;
    }
    // A code past its length's literals, possible when the counts leave codes unused, is refused
    // instead of read out of range.
    int idx = code + litBase_[len];
    if (idx < 0 || idx >= static_cast<int>(literal_.size())) {
      err_ = corrupt();
      return -1;
    }
    return literal_[static_cast<size_t>(idx)];
  }

  core::BufferedSource r_;
  int maxLen_ = 0;
  // Indexed by code length 1..maxLen_: leaf counts (the end marker included at maxLen_), the first
  // leaf code, and the offset turning a leaf code into an index into literal_.
  std::array<int, kMaxLen + 2> leaves_{}, parents_{}, litBase_{};
  std::vector<uint8_t> literal_;
  int eob_ = 0;
  // Bytes still allowed by the header's size field.
  uint32_t remain_ = 0;
  // Compressed input for bit(), refilled one read at a time; inPos_ and inLen_ mark what is left.
  uint8_t in_[8192];
  size_t inPos_ = 0, inLen_ = 0;
  uint8_t bitbuf_ = 0;
  int bitcnt_ = 0;
  bool done_ = false;
  Error err_;
};

class packWriter final : public core::WriteCloser {
 public:
  explicit packWriter(core::Writer& w) : w_(w) {}

  // Only buffers: nothing reaches w_ before close, and the whole input stays in buf_.
  IoResult write(std::span<const uint8_t> p) override {
    if (closed_) return {0, core::newError("pack: write after close")};
    buf_.insert(buf_.end(), p.begin(), p.end());
    return {static_cast<int64_t>(p.size()), {}};
  }

  // Encodes once; a second close returns the first result. buf_ is released whether or not
  // encoding worked.
  Error close() override {
    if (closed_) return err_;
    closed_ = true;
    err_ = encode();
    buf_ = {};
    return err_;
  }

 private:
  Error encode() {
    // The header's size field has 32 bits.
    if (buf_.size() > 0xFFFFFFFFu) return core::newError("pack: input larger than 4 GiB");
    std::vector<uint64_t> freq(257, 0);
    for (uint8_t b : buf_) freq[b]++;
    // Empty input still gets one byte leaf besides the end marker in slot 256, as the test's empty
    // vector shows.
    if (buf_.empty()) freq[0] = 1;
    freq[256] = 1;
    std::vector<int> len = huff::Lengths(freq, 24);
    int maxLen = *std::max_element(len.begin(), len.end());
    // The end marker must sit at the deepest length, where the reader looks for it.
    if (len[256] != maxLen) {
      // Swapping with a byte of the deepest length keeps the same multiset of lengths, so the code
      // stays complete.
      for (int b = 0; b < 256; b++) {
        if (len[static_cast<size_t>(b)] == maxLen) {
          std::swap(len[static_cast<size_t>(b)], len[256]);
          break;
        }
      }
    }
    // Bytes with a code, ordered by length and, within a length, by byte value; this is both the
    // literal order in the header and the order codes are handed out.
    std::vector<int> order;
    for (int b = 0; b < 256; b++) {
      if (len[static_cast<size_t>(b)] > 0) order.push_back(b);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return len[static_cast<size_t>(a)] < len[static_cast<size_t>(b)]; });
    std::array<uint32_t, 26> count{}, next{};
    for (int b : order) count[static_cast<size_t>(len[static_cast<size_t>(b)])]++;
    count[static_cast<size_t>(maxLen)]++;  // the end marker
    // From the deepest length up, f/2 internal nodes take the low codes at length l and leaf codes
    // start after them, as the reader's parents_. With "aaaa": count[1] is 2, so next[1] is 0, 'a'
    // gets 0 and the end marker 1.
    uint32_t f = 0;
    for (int l = maxLen; l >= 1; l--) {
      next[static_cast<size_t>(l)] = f / 2;
      f = f / 2 + count[static_cast<size_t>(l)];
    }
    std::vector<uint32_t> code(257, 0);
    for (int b : order) code[static_cast<size_t>(b)] = next[static_cast<size_t>(len[static_cast<size_t>(b)])]++;
    // The end marker takes the code after every byte of the deepest length, which is the reader's
    // eob_.
    code[256] = next[static_cast<size_t>(maxLen)];

    out_.clear();
    out_.insert(out_.end(), {0x1F, 0x1E});
    uint32_t size = static_cast<uint32_t>(buf_.size());
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(size >> s));
    out_.push_back(static_cast<uint8_t>(maxLen));
    for (int l = 1; l <= maxLen; l++) {
      uint32_t c = count[static_cast<size_t>(l)];
      // The deepest count is stored two short, as the reader expects.
      out_.push_back(static_cast<uint8_t>(l == maxLen ? c - 2 : c));
    }
    for (int b : order) out_.push_back(static_cast<uint8_t>(b));
    for (uint8_t b : buf_) {
      if (Error e = bits(code[b], len[b])) return e;
    }
    if (Error e = bits(code[256], len[256])) return e;
    // Pads the last byte with zero bits on the right.
    if (bitcnt_ > 0) out_.push_back(static_cast<uint8_t>(bitbuf_ << (8 - bitcnt_)));
    return flush();
  }

  // Appends the low n bits of v, most significant first; bitcnt_ stays below 8 between calls, so
  // at most 31 bits are held. Batches go to w_ once 4096 bytes collect.
  Error bits(uint32_t v, int n) {
    bitbuf_ = bitbuf_ << n | v;
    bitcnt_ += n;
    while (bitcnt_ >= 8) {
      bitcnt_ -= 8;
      out_.push_back(static_cast<uint8_t>(bitbuf_ >> bitcnt_));
    }
    // Keeps only the bits not yet written out.
    bitbuf_ &= (uint64_t(1) << bitcnt_) - 1;
    if (out_.size() >= 4096) return flush();
    return {};
  }

  Error flush() {
    Error e = core::writeAll(w_, out_);
    out_.clear();
    return e;
  }

  core::Writer& w_;
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> out_;
  uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  bool closed_ = false;
  Error err_;
};

}  // namespace

// Parses the header before returning, so a bad magic, bad tree or short header fails here.
core::Result<std::unique_ptr<core::ReadCloser>> newPackReader(core::Reader& src) {
  auto r = std::make_unique<packReader>(src);
  if (Error e = r->header()) return core::fail(e);
  return r;
}

// The options are not used.
core::Result<std::unique_ptr<core::WriteCloser>> newPackWriter(core::Writer& dst, const core::Options&) {
  return std::unique_ptr<core::WriteCloser>(std::make_unique<packWriter>(dst));
}

}  // namespace morwend::codecs
