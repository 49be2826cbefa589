// Base64 text (RFC 4648, padded): white space is skipped when reading; writing
// gives 76-character lines, each ending in a line feed.
#include "codecs/codecs.h"
#include "codecs/pump.h"
#include "core/base64.h"

namespace morwend::codecs {
namespace {

using core::Error;
using core::IoResult;

class Base64Reader final : public core::ReadCloser {
 public:
  explicit Base64Reader(core::Reader& src) : in_(src, 64 * 1024) {}

  IoResult read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    size_t n = 0;
    while (n < buf.size()) {
      if (outPos_ < outLen_) {
        buf[n++] = out_[outPos_++];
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
      while (used < a.size() && outPos_ >= outLen_ && !err_) {
        uint8_t c = a[used++];
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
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
    int v = core::base64Value(c);
    if (v < 0) {
      err_ = core::newError("base64: illegal character");
      return;
    }
    quad_[quadLen_++] = static_cast<uint8_t>(v);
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

class Base64Writer final : public core::WriteCloser {
 public:
  explicit Base64Writer(core::Writer& dst) : out_{dst} { line_.reserve(8192); }
  IoResult write(std::span<const uint8_t> b) override {
    if (closed_) return {0, core::newError("write after close")};
    for (uint8_t c : b) {
      group_[groupLen_++] = c;
      if (groupLen_ == 3) {
        emit(3);
        if (line_.size() >= 8000)
          if (Error e = flush()) return {0, e};
      }
    }
    return {static_cast<int64_t>(b.size()), {}};
  }
  Error close() override {
    if (closed_) return {};
    closed_ = true;
    if (groupLen_) emit(groupLen_);
    if (col_ > 0) line_.push_back('\n');
    return flush();
  }

 private:
  void emit(size_t n) {
    uint32_t v = uint32_t(group_[0]) << 16 | (n > 1 ? uint32_t(group_[1]) << 8 : 0) | (n > 2 ? group_[2] : 0);
    char q[4] = {core::kBase64Alphabet[v >> 18 & 63], core::kBase64Alphabet[v >> 12 & 63],
                 n > 1 ? core::kBase64Alphabet[v >> 6 & 63] : '=', n > 2 ? core::kBase64Alphabet[v & 63] : '='};
    for (char c : q) {
      line_.push_back(static_cast<uint8_t>(c));
      if (++col_ == 76) {
        line_.push_back('\n');
        col_ = 0;
      }
    }
    groupLen_ = 0;
  }
  Error flush() {
    Error e = out_.put(line_);
    line_.clear();
    return e;
  }
  Sink out_;
  uint8_t group_[3] = {};
  size_t groupLen_ = 0, col_ = 0;
  std::vector<uint8_t> line_;
  bool closed_ = false;
};

}  // namespace

ReaderResult newBase64Reader(core::Reader& src) { return std::make_unique<Base64Reader>(src); }
WriterResult newBase64Writer(core::Writer& dst, const core::Options&) { return std::make_unique<Base64Writer>(dst); }

}  // namespace morwend::codecs
