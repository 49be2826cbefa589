/*
 * Unix compress LZW coding. The reader pulls bytes through a buffered source into in_, unpacks
 * codes least-significant bit first at the current width, and rebuilds each code's string from
 * prefix_ and suffix_ into out_, which read() hands out. The writer looks up each (string code,
 * next byte) pair in an open-addressing hash, emits a code when the pair is new and packs codes
 * into out_, writing it to dst at 64 KiB and on close. Both sides widen codes when the next free
 * entry passes the current maximum and, like CLEAR, align that change to a group of eight codes
 * through periodBi_.
 */
#include "codecs/lzw.h"

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <cstring>

namespace morwend::codecs {

namespace {

using core::Error;
using core::IoResult;

// Code 256 is CLEAR only in block mode; the writer always uses block mode, so its first free entry
// is 257.
constexpr int kClear = 256;

Error corrupt() { return core::newError("compress: corrupt input"); }

// A buffered view of the source: the caller's own BufferedReader, or one made here.
class source {
 public:
  explicit source(core::Reader& src) {
    if (auto* b = dynamic_cast<core::BufferedReader*>(&src)) {
      r_ = b;
    } else {
      own_ = std::make_unique<core::BufferedReader>(src, 64 * 1024);
      r_ = own_.get();
    }
  }
  core::BufferedReader& get() { return *r_; }

 private:
  std::unique_ptr<core::BufferedReader> own_;
  core::BufferedReader* r_ = nullptr;
};

class lzwReader final : public core::ReadCloser {
 public:
  // Tables hold 2^maxbits entries; the first 256 suffixes are the literal bytes, and block mode
  // keeps entry 256 for CLEAR.
  lzwReader(std::unique_ptr<source> src, int maxbits, bool block)
      : src_(std::move(src)),
        r_(src_->get()),
        maxbits_(maxbits),
        block_(block),
        maxmax_(1 << maxbits),
        freeEnt_(block ? 257 : 256),
        prefix_(static_cast<size_t>(maxmax_), 0),
        suffix_(static_cast<size_t>(maxmax_), 0) {
    for (int i = 0; i < 256; i++) suffix_[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  }

  IoResult read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    // When out_ is drained, decodes at least max(buf.size(), 4096) bytes unless the input ends or
    // fails; bytes decoded before an error are handed out before the error itself.
    if (pos_ == out_.size()) {
      out_.clear();
      pos_ = 0;
      // Decode a good stretch at a time; each step adds one code's string.
      while (out_.size() < std::max<size_t>(buf.size(), 4096) && !eof_ && !err_) step();
      if (out_.empty()) return {0, err_ ? err_ : core::ErrEOF};
    }
    size_t n = std::min(buf.size(), out_.size() - pos_);
    std::memcpy(buf.data(), out_.data() + pos_, n);
    pos_ += n;
    return {static_cast<int64_t>(n), {}};
  }

  Error close() override { return {}; }

 private:
  // The next input byte; false at the end of input (a read error is kept in err_).
  bool nextByte(uint8_t& b) {
    // Refills 8 KiB at a time; bytes returned along with an error are still used, and a refill
    // that gives no bytes ends the input.
    if (inPos_ == inLen_) {
      IoResult res = r_.read(in_);
      inPos_ = 0;
      inLen_ = static_cast<size_t>(res.n);
      if (res.err && !core::same(res.err, core::ErrEOF)) err_ = res.err;
      if (inLen_ == 0) return false;
    }
    b = in_[inPos_++];
    return true;
  }

  // Keeps fewer than nbits_ spare bits: at 9 bits it takes two bytes, returns the low 9 bits and
  // keeps 7; periodBi_ counts bits since the last group boundary.
  bool code(int& c) {
    while (bitcnt_ < nbits_) {
      uint8_t b;
      if (!nextByte(b)) return false;
      bitbuf_ |= uint64_t(b) << bitcnt_;
      bitcnt_ += 8;
    }
    c = static_cast<int>(bitbuf_ & ((1u << nbits_) - 1));
    bitbuf_ >>= nbits_;
    bitcnt_ -= nbits_;
    periodBi_ += nbits_;
    return true;
  }

  // Codes go in groups of eight, so a width change or CLEAR drops the rest of the group.
  bool skipGroup() {
    // Example at 9 bits: a group is 72 bits; after three codes (27 bits) 45 more are dropped,
    // first from bitbuf_, then from whole input bytes.
    int64_t group = int64_t(nbits_) * 8;
    int64_t left = (group - periodBi_ % group) % group;
    periodBi_ = 0;
    while (left > 0) {
      if (bitcnt_ == 0) {
        uint8_t b;
        if (!nextByte(b)) return false;
        bitbuf_ = b;
        bitcnt_ = 8;
      }
      int d = static_cast<int>(std::min<int64_t>(left, bitcnt_));
      bitbuf_ >>= d;
      bitcnt_ -= d;
      left -= d;
    }
    return true;
  }

  void step() {
    // Widens before reading once freeEnt_ passes maxcode_, e.g. at 512 with 9 bits; at maxbits
    // maxcode_ is maxmax_, which freeEnt_ never exceeds, so widening stops.
    if (freeEnt_ > maxcode_ && nbits_ < maxbits_) {
      if (!skipGroup()) {
        eof_ = true;
        return;
      }
      nbits_++;
      maxcode_ = nbits_ == maxbits_ ? maxmax_ : (1 << nbits_) - 1;
    }
    int c;
    if (!code(c)) {
      eof_ = true;  // a last partial code is dropped
      return;
    }
    if (oldcode_ == -1) {
      if (c > 255) {
        err_ = core::newError("compress: corrupt input (bad first code)");
        return;
      }
      out_.push_back(static_cast<uint8_t>(c));
      oldcode_ = c;
      finchar_ = static_cast<uint8_t>(c);
      return;
    }
    // The rest of the group is skipped at the old width before going back to 9 bits; old table
    // entries stay and are overwritten as they are reused.
    if (c == kClear && block_) {
      if (!skipGroup()) {
        eof_ = true;
        return;
      }
      nbits_ = 9;
      maxcode_ = 511;
      freeEnt_ = 256;  // the next code makes entry 256, which nothing refers to
      return;
    }
    // A code equal to freeEnt_ is the entry being made: its string is oldcode_'s plus its own
    // first byte. E.g. 'a', 257, 258 gives a, aa, aaa.
    if (c > freeEnt_) {
      err_ = corrupt();
      return;
    }
    int incode = c;
    stack_.clear();
    if (c == freeEnt_) {
      stack_.push_back(finchar_);
      c = oldcode_;
    }
    while (c >= 256) {
      // The length cap ends the walk even if stale entries left after CLEAR chain into a loop.
      if (stack_.size() >= static_cast<size_t>(maxmax_)) {
        err_ = corrupt();
        return;
      }
      stack_.push_back(suffix_[static_cast<size_t>(c)]);
      c = prefix_[static_cast<size_t>(c)];
    }
    finchar_ = static_cast<uint8_t>(c);
    stack_.push_back(finchar_);
    out_.insert(out_.end(), stack_.rbegin(), stack_.rend());
    if (freeEnt_ < maxmax_) {
      prefix_[static_cast<size_t>(freeEnt_)] = static_cast<uint16_t>(oldcode_);
      suffix_[static_cast<size_t>(freeEnt_)] = finchar_;
      freeEnt_++;
    }
    oldcode_ = incode;
  }

  std::unique_ptr<source> src_;
  core::BufferedReader& r_;
  int maxbits_;
  bool block_;
  int nbits_ = 9;
  int maxcode_ = 511;
  int maxmax_;
  int freeEnt_;
  int oldcode_ = -1;
  uint8_t finchar_ = 0;
  std::vector<uint16_t> prefix_;
  std::vector<uint8_t> suffix_;
  std::vector<uint8_t> stack_;
  std::vector<uint8_t> out_;
  size_t pos_ = 0;
  uint8_t in_[8192];
  size_t inPos_ = 0, inLen_ = 0;
  uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  int64_t periodBi_ = 0;
  bool eof_ = false;
  Error err_;
};

core::Result<std::unique_ptr<core::ReadCloser>> makeReader(std::unique_ptr<source> src, int maxbits, bool block) {
  if (maxbits < 9 || maxbits > 16)
    return core::fail(core::newError(fmt::format("compress: unsupported max bits {}", maxbits)));
  return std::make_unique<lzwReader>(std::move(src), maxbits, block);
}

class lzwWriter final : public core::WriteCloser {
 public:
  // Hash slots are a power of two at least twice maxmax_, so the table is at most half full; at 16
  // bits that is 2^17 slots and a shift of 15.
  lzwWriter(core::Writer& w, int maxbits) : w_(w), maxbits_(std::clamp(maxbits, 9, 16)), maxmax_(1 << maxbits_) {
    size_t slots = 1;
    while (slots < size_t(2) * static_cast<size_t>(maxmax_)) slots <<= 1;
    keys_.assign(slots, -1);
    vals_.assign(slots, 0);
    shift_ = 32 - std::countr_zero(slots);
    out_.reserve(kBuf);
  }

  IoResult write(std::span<const uint8_t> p) override {
    if (err_) return {0, err_};
    if (closed_) return {0, err_ = core::newError("compress: write after close")};
    for (uint8_t c : p) {
      if (ent_ < 0) {
        ent_ = c;
        continue;
      }
      // Greedy matching: while ent_ plus c is already an entry, the string grows; otherwise ent_'s
      // code is emitted and c starts a new string.
      int32_t key = ent_ << 8 | c;
      size_t slot = find(key);
      if (keys_[slot] == key) {
        ent_ = vals_[slot];
        continue;
      }
      output(ent_);
      ent_ = c;
      // When the table is full the hash is emptied, entries restart at 257, and CLEAR is sent,
      // which also drops the width to 9.
      if (freeEnt_ < maxmax_) {
        keys_[slot] = key;
        vals_[slot] = static_cast<uint16_t>(freeEnt_++);
      } else {
        // No ratio test: a full table is cleared at once.
        std::fill(keys_.begin(), keys_.end(), -1);
        freeEnt_ = 257;
        output(kClear);
      }
      if (out_.size() >= kBuf) {
        if (Error e = flush()) return {0, err_ = e};
      }
    }
    return {static_cast<int64_t>(p.size()), {}};
  }

  // Emits the last string's code and pads the final partial byte with zeros, without group
  // padding; empty input gives no codes, and a second close returns the same err_.
  Error close() override {
    if (closed_) return err_;
    closed_ = true;
    if (err_) return err_;
    if (ent_ >= 0) bits(static_cast<uint32_t>(ent_), nbits_);
    if (bitcnt_ > 0) out_.push_back(static_cast<uint8_t>(bitbuf_));
    bitbuf_ = 0;
    bitcnt_ = 0;
    if (Error e = flush()) return err_ = e;
    return {};
  }

 private:
  static constexpr size_t kBuf = 64 * 1024;

  // Linear probing returns the key's slot or the first empty one; the half-empty table guarantees
  // an empty slot, so the loop ends.
  size_t find(int32_t key) const {
    size_t mask = keys_.size() - 1;
    size_t s = (uint32_t(key) * 2654435761u) >> shift_;
    while (keys_[s] != -1 && keys_[s] != key) s = (s + 1) & mask;
    return s;
  }

  void bits(uint32_t v, int n) {
    bitbuf_ |= uint64_t(v) << bitcnt_;
    bitcnt_ += n;
    periodBi_ += n;
    while (bitcnt_ >= 8) {
      out_.push_back(static_cast<uint8_t>(bitbuf_));
      bitbuf_ >>= 8;
      bitcnt_ -= 8;
    }
  }

  // Zero bits up to the end of the current group of eight codes.
  void fillGroup() {
    int64_t group = int64_t(nbits_) * 8;
    int64_t pad = (group - periodBi_ % group) % group;
    // Pads in pieces of at most 16 bits: at 9 bits after ten codes (90 bits), 90 % 72 = 18, so 54
    // bits go out as 16, 16, 16 and 6.
    for (; pad > 0; pad -= 16) bits(0, static_cast<int>(std::min<int64_t>(pad, 16)));
    periodBi_ = 0;
  }

  // Mirrors the reader: after CLEAR or at a width change the group is padded at the old width,
  // matching the reader's skipGroup.
  void output(int code) {
    bits(static_cast<uint32_t>(code), nbits_);
    if (code == kClear) {
      fillGroup();
      nbits_ = 9;
      maxcode_ = 511;
    } else if (freeEnt_ > maxcode_ && nbits_ < maxbits_) {
      fillGroup();
      nbits_++;
      maxcode_ = nbits_ == maxbits_ ? maxmax_ : (1 << nbits_) - 1;
    }
  }

  Error flush() {
    if (out_.empty()) return {};
    Error e = core::writeAll(w_, out_);
    out_.clear();
    return e;
  }

  core::Writer& w_;
  int maxbits_;
  int maxmax_;
  int nbits_ = 9;
  int maxcode_ = 511;
  int freeEnt_ = 257;
  int32_t ent_ = -1;
  std::vector<int32_t> keys_;
  std::vector<uint16_t> vals_;
  int shift_ = 0;
  std::vector<uint8_t> out_;
  uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  int64_t periodBi_ = 0;
  bool closed_ = false;
  Error err_;
};

}  // namespace

core::Result<std::unique_ptr<core::ReadCloser>> newLZWReader(core::Reader& src) {
  auto s = std::make_unique<source>(src);
  uint8_t h[3];
  IoResult res = core::readFull(s->get(), h);
  if (res.err) return core::fail(core::same(res.err, core::ErrEOF) ? core::ErrUnexpectedEOF : res.err);
  if (h[0] != 0x1F || h[1] != 0x9D) return core::fail(core::newError("compress: bad magic"));
  // The flags byte gives maxbits in its low five bits and block mode in bit 0x80: 0x90 is 16 bits
  // in block mode.
  return makeReader(std::move(s), h[2] & 0x1F, (h[2] & 0x80) != 0);
}

core::Result<std::unique_ptr<core::ReadCloser>> NewLZWReaderRaw(core::Reader& src, int maxbits, bool block) {
  return makeReader(std::make_unique<source>(src), maxbits, block);
}

core::Result<std::unique_ptr<core::WriteCloser>> newLZWWriter(core::Writer& dst, int maxbits) {
  const uint8_t h[3] = {0x1F, 0x9D, static_cast<uint8_t>(maxbits | 0x80)};
  if (Error e = core::writeAll(dst, h)) return core::fail(e);
  return NewLZWWriterRaw(dst, maxbits);
}

std::unique_ptr<core::WriteCloser> NewLZWWriterRaw(core::Writer& dst, int maxbits) {
  return std::make_unique<lzwWriter>(dst, maxbits);
}

core::Result<std::unique_ptr<core::WriteCloser>> newCompressWriter(core::Writer& dst, const core::Options&) {
  return newLZWWriter(dst, 16);
}

}  // namespace morwend::codecs
