// PPMd and BCJ2 for the 7z reader.
#include "formats/sevenzcoders.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ppmd/ppmd7.h"

namespace morwend::formats {

namespace {

// Bytes of one input stream for a range decoder. Past the end (or after a read error)
// it gives zeros and remembers why, so the decoder loop can stop at the next check.
class InputBytes final : public ppmd::ByteSource {
 public:
  explicit InputBytes(std::unique_ptr<core::ReadCloser> in) : in_(std::move(in)) {}

  uint8_t readByte() override {
    if (pos_ == len_ && !refill()) return 0;
    return buf_[pos_++];
  }
  // Whole bytes for BCJ2's address streams; false when the stream ends first.
  bool read(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (pos_ == len_ && !refill()) return false;
      out[i] = buf_[pos_++];
    }
    return true;
  }
  // The bytes at hand, refilled when there are none; none when the stream has ended.
  std::span<const uint8_t> view() {
    if (pos_ == len_ && !refill()) return {};
    return std::span<const uint8_t>(buf_.data() + pos_, len_ - pos_);
  }
  // Takes n of the bytes view() gave.
  void skip(size_t n) { pos_ += n; }
  bool overrun() const { return overrun_; }
  // The read error behind an overrun, empty when the data simply ended.
  const core::Error& error() const { return err_; }
  core::Error close() { return in_ ? in_->close() : core::Error{}; }

 private:
  bool refill() {
    if (overrun_) return false;
    pos_ = len_ = 0;
    while (len_ == 0) {
      auto r = in_->read(buf_);
      len_ = static_cast<size_t>(r.n);
      if (r.err) {
        if (!core::same(r.err, core::ErrEOF)) err_ = r.err;
        if (len_ == 0) {
          overrun_ = true;
          return false;
        }
        break;
      }
    }
    return true;
  }

  std::unique_ptr<core::ReadCloser> in_;
  std::array<uint8_t, 1 << 16> buf_;
  size_t pos_ = 0, len_ = 0;
  bool overrun_ = false;
  core::Error err_;
};

core::Error truncated(const InputBytes& in, const char* method) {
  if (in.error()) return in.error();
  return core::newError(fmt::format("7z: {} data is truncated", method));
}

class PpmdDecoder final : public core::ReadCloser {
 public:
  PpmdDecoder(std::unique_ptr<core::ReadCloser> in, uint64_t outSize)
      : in_(std::move(in)), rc_(in_), outSize_(outSize) {}

  core::Error setup(uint32_t mem, int order) {
    if (!model_.init(mem, order)) return core::newError(fmt::format("7z: cannot get {} bytes of memory for PPMd", mem));
    return {};
  }

  core::IoResult read(std::span<uint8_t> buf) override {
    if (err_) return {0, err_};
    if (!started_) {
      started_ = true;
      if (!rc_.init()) return fail(in_.overrun() ? truncated(in_, "PPMd") : corrupt());
    }
    if (done_ == outSize_) {
      // Asked past the output: the range decoder ended with its last byte, so packed
      // bytes behind it are damage.
      if (!in_.view().empty()) return fail(corrupt());
      if (in_.error()) return fail(in_.error());
      return {0, core::ErrEOF};
    }
    size_t n = 0;
    uint64_t left = outSize_ - done_;
    size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    while (n < want) {
      int c = model_.decodeSymbol(rc_);
      if (c < 0) return fail(in_.overrun() ? truncated(in_, "PPMd") : corrupt(), n);
      buf[n++] = static_cast<uint8_t>(c);
      // Zeros past the end decode to something; stop at once rather than after
      // outSize bytes of noise.
      if ((n & 0xFFF) == 0 && in_.overrun()) return fail(truncated(in_, "PPMd"), n);
    }
    done_ += n;
    if (in_.overrun()) return fail(truncated(in_, "PPMd"), n);
    if (done_ == outSize_ && !rc_.finishedOK()) return fail(corrupt(), n);
    return {static_cast<int64_t>(n), {}};
  }

  core::Error close() override { return in_.close(); }

 private:
  static core::Error corrupt() { return core::newError("7z: corrupt PPMd data"); }
  core::IoResult fail(core::Error e, size_t n = 0) {
    err_ = e;
    done_ += n;
    return {static_cast<int64_t>(n), e};
  }

  InputBytes in_;
  ppmd::SevenZipRangeDecoder rc_;
  ppmd::Model model_;
  uint64_t outSize_;
  uint64_t done_ = 0;
  bool started_ = false;
  core::Error err_;
};

// Where in p[0, n) the first byte is that BCJ2 may have converted: E8, E9, or 80 to 8F
// behind 0F (prev is the byte before p[0]); n when there is none.
size_t nextCandidate(const uint8_t* p, size_t n, unsigned prev) {
  auto at = [](unsigned before, unsigned b) { return (b & 0xFE) == 0xE8 || (before == 0x0F && (b & 0xF0) == 0x80); };
  if (n == 0 || at(prev, p[0])) return 0;
  size_t i = 1;
#if defined(__SSE2__)
  // Sixteen bytes a step, each beside the byte before it.
  const __m128i fe = _mm_set1_epi8(static_cast<char>(0xFE)), e8 = _mm_set1_epi8(static_cast<char>(0xE8));
  const __m128i f0 = _mm_set1_epi8(static_cast<char>(0xF0)), x80 = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i x0f = _mm_set1_epi8(0x0F);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 1));
    __m128i call = _mm_cmpeq_epi8(_mm_and_si128(v, fe), e8);
    __m128i cond = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(v, f0), x80), _mm_cmpeq_epi8(before, x0f));
    if (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(call, cond)))) return i + std::countr_zero(m);
  }
#endif
  for (; i < n; i++)
    if (at(p[i - 1], p[i])) return i;
  return n;
}

// BCJ2: the main stream holds the code with the targets of E8 calls and E9 jumps (and
// of 0F 8x conditional jumps) taken out; a range-coded bit per candidate says whether
// its absolute big-endian target comes from the call or the jump stream.
class Bcj2Decoder final : public core::ReadCloser {
 public:
  Bcj2Decoder(std::vector<std::unique_ptr<core::ReadCloser>> in, uint64_t outSize)
      : main_(std::move(in[0])),
        call_(std::move(in[1])),
        jump_(std::move(in[2])),
        rc_(std::move(in[3])),
        outSize_(outSize) {
    probs_.fill(kBitModelTotal >> 1);
  }

  core::IoResult read(std::span<uint8_t> buf) override {
    if (err_) return {0, err_};
    if (pos_ == outSize_ && pendingLen_ == 0) {
      if (core::Error e = checkEnd()) return fail(e);
      return {0, core::ErrEOF};
    }
    if (!started_) {
      started_ = true;
      for (int i = 0; i < 5; i++) code_ = (code_ << 8) | rc_.readByte();
      if (rc_.overrun()) return fail(truncated(rc_, "BCJ2"));
    }
    size_t n = 0;
    while (n < buf.size() && pos_ < outSize_) {
      if (pendingPos_ < pendingLen_) {
        buf[n++] = pending_[pendingPos_++];
        pos_++;
        continue;
      }
      // The main stream's bytes up to the next candidate pass as they are, in one copy.
      std::span<const uint8_t> in = main_.view();
      if (in.empty()) return fail(truncated(main_, "BCJ2"), n);
      size_t lim = std::min<uint64_t>({in.size(), buf.size() - n, outSize_ - pos_});
      const uint8_t* p = in.data();
      size_t i = nextCandidate(p, lim, prev_);
      std::memcpy(buf.data() + n, p, i);
      n += i;
      pos_ += i;
      if (i > 0) prev_ = p[i - 1];
      if (i == lim) {
        main_.skip(i);
        continue;
      }
      uint8_t b = p[i];
      main_.skip(i + 1);
      buf[n++] = b;
      pos_++;
      if (pos_ == outSize_) {
        prev_ = b;
        continue;
      }
      uint16_t& prob = probs_[b == 0xE8 ? prev_ : b == 0xE9 ? 256 : 257];
      if (!decodeBit(prob)) {
        prev_ = b;
        continue;
      }
      InputBytes& src = b == 0xE8 ? call_ : jump_;
      uint8_t v[4];
      if (!src.read(v, 4)) return fail(truncated(src, "BCJ2"), n);
      uint32_t dest = ((uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3]) -
                      static_cast<uint32_t>(pos_ + 4);
      for (int k = 0; k < 4; k++) pending_[k] = static_cast<uint8_t>(dest >> (8 * k));
      pendingPos_ = 0;
      pendingLen_ = 4;
      prev_ = pending_[3];
    }
    if (pos_ == outSize_) pendingLen_ = pendingPos_ = 0;
    if (rc_.overrun()) return fail(truncated(rc_, "BCJ2"), n);
    return {static_cast<int64_t>(n), {}};
  }

  core::Error close() override {
    core::Error first;
    for (InputBytes* in : {&main_, &call_, &jump_, &rc_})
      if (auto e = in->close(); e && !first) first = e;
    return first;
  }

 private:
  static constexpr uint32_t kBitModelTotal = 1u << 11;

  // Asked past its output: each of the four streams is used up to its stated size and
  // the range decoder has ended (its code run down to zero). A side stream with bytes
  // to spare, or the call stream's size raised, is damage the output's CRC cannot see.
  core::Error checkEnd() {
    if (ended_) return {};
    ended_ = true;
    if (!started_) {
      started_ = true;
      for (int i = 0; i < 5; i++) code_ = (code_ << 8) | rc_.readByte();
      if (rc_.overrun()) return truncated(rc_, "BCJ2");
    }
    for (InputBytes* in : {&main_, &call_, &jump_, &rc_}) {
      if (!in->view().empty()) return corrupt();
      if (in->error()) return in->error();
    }
    return code_ == 0 ? core::Error() : corrupt();
  }
  static core::Error corrupt() { return core::newError("7z: corrupt BCJ2 data"); }

  bool decodeBit(uint16_t& prob) {
    uint32_t bound = (range_ >> 11) * prob;
    bool bit;
    if (code_ < bound) {
      range_ = bound;
      prob = static_cast<uint16_t>(prob + ((kBitModelTotal - prob) >> 5));
      bit = false;
    } else {
      range_ -= bound;
      code_ -= bound;
      prob = static_cast<uint16_t>(prob - (prob >> 5));
      bit = true;
    }
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      code_ = (code_ << 8) | rc_.readByte();
    }
    return bit;
  }
  core::IoResult fail(core::Error e, size_t n = 0) {
    err_ = e;
    return {static_cast<int64_t>(n), e};
  }

  InputBytes main_, call_, jump_, rc_;
  uint64_t outSize_;
  uint64_t pos_ = 0;
  std::array<uint16_t, 258> probs_;
  uint32_t range_ = 0xFFFFFFFFu, code_ = 0;
  uint8_t prev_ = 0;
  uint8_t pending_[4] = {};
  unsigned pendingPos_ = 0, pendingLen_ = 0;
  bool started_ = false, ended_ = false;
  core::Error err_;
};

}  // namespace

core::Result<std::unique_ptr<core::ReadCloser>> newSevenZipPpmdDecoder(std::unique_ptr<core::ReadCloser> in,
                                                                       std::span<const uint8_t> props,
                                                                       uint64_t outSize) {
  if (props.size() != 5) return core::fail(core::newError("7z: unsupported PPMd properties"));
  int order = props[0];
  uint32_t mem =
      uint32_t{props[1]} | (uint32_t{props[2]} << 8) | (uint32_t{props[3]} << 16) | (uint32_t{props[4]} << 24);
  if (order < ppmd::kMinOrder || order > ppmd::kMaxOrder || mem < ppmd::kMinMemory)
    return core::fail(core::newError("7z: unsupported PPMd properties"));
  if (mem > kSevenZipPpmdMaxMemory)
    return core::fail(core::newError(
        fmt::format("7z: PPMd memory of {} bytes exceeds the limit of {}", mem, kSevenZipPpmdMaxMemory)));
  auto d = std::make_unique<PpmdDecoder>(std::move(in), outSize);
  if (auto e = d->setup(mem, order)) return core::fail(e);
  return d;
}

core::Result<std::unique_ptr<core::ReadCloser>> newBcj2Decoder(std::vector<std::unique_ptr<core::ReadCloser>> in,
                                                               uint64_t outSize) {
  if (in.size() != 4) return core::fail(core::newError("7z: BCJ2 needs four input streams"));
  for (auto& s : in)
    if (!s) return core::fail(core::newError("7z: BCJ2 needs four input streams"));
  return std::make_unique<Bcj2Decoder>(std::move(in), outSize);
}

}  // namespace morwend::formats
