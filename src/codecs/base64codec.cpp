// Base64 text (RFC 4648, padded): white space is skipped when reading; writing
// gives 76-character lines, each ending in a line feed.
#include <algorithm>
#include <array>

#include "codecs/codecs.h"
#include "codecs/pump.h"
#include "core/base64.h"

namespace morwend::codecs {
namespace {

using core::Error;
using core::IoResult;

// The 6-bit value of each byte, or kNotDigit for anything that is not a Base64 digit
// (white space and "=" included, which the careful road handles).
constexpr uint8_t kNotDigit = 0x80;
constexpr std::array<uint8_t, 256> kDigit = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kNotDigit;
  for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(core::kBase64Alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}();

bool isSpace(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

class Base64Reader final : public core::ReadCloser {
 public:
  explicit Base64Reader(core::Reader& src) : in_(src, 64 * 1024) {}

  IoResult read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    size_t n = 0;
    while (n < buf.size()) {
      if (outPos_ < outLen_) {
        size_t k = std::min(outLen_ - outPos_, buf.size() - n);
        std::copy_n(out_ + outPos_, k, buf.data() + n);
        outPos_ += k;
        n += k;
        continue;
      }
      if (err_) break;
      if (in_.size() == 0) {
        if (Error e = in_.fill()) {
          err_ = e;
          break;
        }
        if (in_.eof()) {
          err_ = quadLen_ == 0 ? core::ErrEOF : core::newError("base64: unexpected end of data");
          break;
        }
      }
      auto a = in_.avail();
      size_t used = 0;
      // Whole groups of four digits go straight into buf; anything else (white space,
      // padding, a group split across reads, a bad byte) takes the careful road below.
      if (quadLen_ == 0) {
        const uint8_t* p = a.data();
        uint8_t* o = buf.data() + n;
        size_t groups = std::min(a.size() / 4, (buf.size() - n) / 3);
        size_t g = 0;
        for (; g < groups; g++, p += 4, o += 3) {
          uint32_t d0 = kDigit[p[0]], d1 = kDigit[p[1]], d2 = kDigit[p[2]], d3 = kDigit[p[3]];
          if ((d0 | d1 | d2 | d3) & kNotDigit) break;
          uint32_t v = d0 << 18 | d1 << 12 | d2 << 6 | d3;
          o[0] = static_cast<uint8_t>(v >> 16);
          o[1] = static_cast<uint8_t>(v >> 8);
          o[2] = static_cast<uint8_t>(v);
        }
        used = g * 4;
        n += g * 3;
      }
      while (used < a.size() && outPos_ >= outLen_ && !err_) {
        uint8_t c = a[used++];
        if (isSpace(c)) {
          if (quadLen_ == 0) break;
          continue;
        }
        take(c);
      }
      in_.consume(used);
    }
    if (n > 0) return {static_cast<int64_t>(n), {}};
    return {0, err_};
  }
  Error close() override { return {}; }

 private:
  void take(uint8_t c) {
    if (c == '=') {
      if (quadLen_ < 2) {
        err_ = core::newError("base64: illegal padding");
        return;
      }
      padded_ = true;
      pads_++;
      quad_[quadLen_++] = 0;
      if (quadLen_ == 4) finishQuad();
      return;
    }
    if (padded_) {
      err_ = core::newError("base64: data after padding");
      return;
    }
    uint8_t v = kDigit[c];
    if (v & kNotDigit) {
      err_ = core::newError("base64: illegal character");
      return;
    }
    quad_[quadLen_++] = v;
    if (quadLen_ == 4) finishQuad();
  }
  void finishQuad() {
    uint32_t v = uint32_t(quad_[0]) << 18 | uint32_t(quad_[1]) << 12 | uint32_t(quad_[2]) << 6 | quad_[3];
    out_[0] = static_cast<uint8_t>(v >> 16);
    out_[1] = static_cast<uint8_t>(v >> 8);
    out_[2] = static_cast<uint8_t>(v);
    outLen_ = 3 - pads_;
    outPos_ = 0;
    quadLen_ = 0;
    // A padded group ends one encoded text; another may follow.
    padded_ = false;
    pads_ = 0;
  }

  InputBuffer in_;
  uint8_t quad_[4] = {};
  size_t quadLen_ = 0;
  bool padded_ = false;
  size_t pads_ = 0;
  uint8_t out_[3] = {};
  size_t outLen_ = 0, outPos_ = 0;
  Error err_;
};

// Lines of 76 characters (19 groups of four), each ending in a line feed. The text is
// gathered in a buffer and handed on when it holds kFlushAt bytes.
class Base64Writer final : public core::WriteCloser {
 public:
  explicit Base64Writer(core::Writer& dst) : out_{dst} { text_.resize(kFlushAt + kLine + 1); }
  IoResult write(std::span<const uint8_t> b) override {
    if (closed_) return {0, core::newError("write after close")};
    const uint8_t* p = b.data();
    const uint8_t* end = p + b.size();
    while (groupLen_ != 0 && p < end) {
      group_[groupLen_++] = *p++;
      if (groupLen_ == 3) {
        emit(group_, 3);
        groupLen_ = 0;
        if (Error e = flushIfFull()) return {0, e};
      }
    }
    while (end - p >= 3) {
      // Whole groups up to the end of the current line.
      size_t groups = std::min<size_t>((kLine - col_) / 4, static_cast<size_t>(end - p) / 3);
      uint8_t* o = text_.data() + len_;
      for (size_t g = 0; g < groups; g++, p += 3, o += 4) {
        uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        o[0] = static_cast<uint8_t>(core::kBase64Alphabet[v >> 18]);
        o[1] = static_cast<uint8_t>(core::kBase64Alphabet[v >> 12 & 63]);
        o[2] = static_cast<uint8_t>(core::kBase64Alphabet[v >> 6 & 63]);
        o[3] = static_cast<uint8_t>(core::kBase64Alphabet[v & 63]);
      }
      len_ += groups * 4;
      col_ += groups * 4;
      if (col_ == kLine) {
        text_[len_++] = '\n';
        col_ = 0;
      }
      if (Error e = flushIfFull()) return {0, e};
    }
    while (p < end) group_[groupLen_++] = *p++;
    return {static_cast<int64_t>(b.size()), {}};
  }
  Error close() override {
    if (closed_) return {};
    closed_ = true;
    if (groupLen_) emit(group_, groupLen_);
    if (col_ > 0) text_[len_++] = '\n';
    return flush();
  }

 private:
  static constexpr size_t kLine = 76;
  static constexpr size_t kFlushAt = 60 * 1024;

  // One group of n (1 to 3) bytes, padded with "=" when short.
  void emit(const uint8_t* g, size_t n) {
    uint32_t v = uint32_t(g[0]) << 16 | (n > 1 ? uint32_t(g[1]) << 8 : 0) | (n > 2 ? g[2] : 0);
    char q[4] = {core::kBase64Alphabet[v >> 18 & 63], core::kBase64Alphabet[v >> 12 & 63],
                 n > 1 ? core::kBase64Alphabet[v >> 6 & 63] : '=', n > 2 ? core::kBase64Alphabet[v & 63] : '='};
    std::copy_n(q, 4, text_.data() + len_);
    len_ += 4;
    col_ += 4;
    if (col_ == kLine) {
      text_[len_++] = '\n';
      col_ = 0;
    }
  }
  Error flushIfFull() { return len_ >= kFlushAt ? flush() : Error(); }
  Error flush() {
    Error e = out_.put(std::span(text_).first(len_));
    len_ = 0;
    return e;
  }
  Sink out_;
  uint8_t group_[3] = {};
  size_t groupLen_ = 0, col_ = 0;
  // Room for kFlushAt bytes and one more line with its line feed.
  std::vector<uint8_t> text_;
  size_t len_ = 0;
  bool closed_ = false;
};

}  // namespace

ReaderResult newBase64Reader(core::Reader& src) { return std::make_unique<Base64Reader>(src); }
WriterResult newBase64Writer(core::Writer& dst, const core::Options&) { return std::make_unique<Base64Writer>(dst); }

}  // namespace morwend::codecs
