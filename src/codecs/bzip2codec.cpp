// bzip2 streams through libbz2; concatenated streams decode as one.
#include <bzlib.h>

#include "codecs/codecs.h"
#include "codecs/pump.h"

namespace morwend::codecs {
namespace {

using core::Error;
using core::IoResult;

// Turns a libbz2 return code into an error. Codes without a message of their own keep the number
// in the text.
Error bzErr(int ret) {
  switch (ret) {
    case BZ_DATA_ERROR: return core::newError("bzip2: corrupt data");
    case BZ_DATA_ERROR_MAGIC: return core::newError("bzip2: invalid header");
    case BZ_MEM_ERROR: return core::newError("bzip2: out of memory");
    default: return core::newError("bzip2: stream error " + std::to_string(ret));
  }
}

class Bzip2Reader final : public core::ReadCloser {
 public:
  explicit Bzip2Reader(core::Reader& src) : in_(src) {}
  ~Bzip2Reader() override {
    if (init_) BZ2_bzDecompressEnd(&s_);
  }
  // Must succeed before the first read. init_ tells the destructor whether the decoder state needs
  // ending.
  Error start() {
    int ret = BZ2_bzDecompressInit(&s_, 0, 0);
    if (ret != BZ_OK) return bzErr(ret);
    init_ = true;
    return {};
  }
  IoResult read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      // next() sets done_ once no further stream follows, and every later read then reports end of
      // data.
      if (done_) return {0, core::ErrEOF};
      if (in_.size() == 0) {
        if (Error e = in_.fill()) return {0, e};
        // The source ran out before libbz2 reported the end of a stream, so the data is truncated.
        if (in_.eof()) return {0, core::newError("bzip2: unexpected end of data")};
      }
      auto a = in_.avail();
      s_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(a.data()));
      s_.avail_in = static_cast<unsigned>(a.size());
      s_.next_out = reinterpret_cast<char*>(buf.data());
      // avail_out is an unsigned int, so one call fills at most 2^30 bytes and a read may return
      // less than buf holds.
      s_.avail_out = static_cast<unsigned>(std::min<size_t>(buf.size(), 1u << 30));
      int ret = BZ2_bzDecompress(&s_);
      // Only what libbz2 took is consumed; the rest stays buffered for the next call.
      in_.consume(a.size() - s_.avail_in);
      int64_t n = static_cast<int64_t>(buf.size() - s_.avail_out);
      if (ret == BZ_STREAM_END) {
        // Bytes decoded in this call are returned even when the check for a following stream
        // fails. With none decoded and a new stream started, the loop goes on into it.
        if (Error e = next()) return {n, e};
        if (n > 0) return {n, {}};
        continue;
      }
      if (ret != BZ_OK) return {n, bzErr(ret)};
      // BZ_OK with nothing produced loops round to feed more input.
      if (n > 0) return {n, {}};
    }
  }
  Error close() override { return {}; }

 private:
  // Another stream may follow ("BZh"); anything else ends the data.
  Error next() {
    if (Error e = in_.want(3)) return e;
    auto a = in_.avail();
    // Fewer than three buffered bytes, or any other start, ends the data; such trailing bytes stay
    // unread.
    if (a.size() < 3 || a[0] != 'B' || a[1] != 'Z' || a[2] != 'h') {
      done_ = true;
      return {};
    }
    BZ2_bzDecompressEnd(&s_);
    // Cleared before start() so that a failed restart does not make the destructor end the state a
    // second time.
    init_ = false;
    s_ = {};
    return start();
  }
  InputBuffer in_;
  bz_stream s_{};
  bool init_ = false, done_ = false;
};

class Bzip2Writer final : public EncoderWriter {
 public:
  explicit Bzip2Writer(core::Writer& dst) : out_{dst}, buf_(64 * 1024) {}
  ~Bzip2Writer() override {
    if (init_) BZ2_bzCompressEnd(&s_);
  }
  Error start(int blk) {
    int ret = BZ2_bzCompressInit(&s_, blk, 0, 0);
    if (ret != BZ_OK) return bzErr(ret);
    init_ = true;
    return {};
  }

 private:
  Error feed(std::span<const uint8_t> b, bool finish) override { return pump(b, finish ? BZ_FINISH : BZ_RUN); }
  Error pump(std::span<const uint8_t> b, int action) {
    s_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(b.data()));
    s_.avail_in = static_cast<unsigned>(b.size());
    for (;;) {
      s_.next_out = reinterpret_cast<char*>(buf_.data());
      s_.avail_out = static_cast<unsigned>(buf_.size());
      int ret = BZ2_bzCompress(&s_, action);
      if (ret < 0) return bzErr(ret);
      if (Error e = out_.put(std::span(buf_).first(buf_.size() - s_.avail_out))) return e;
      // BZ_FINISH repeats until the stream end is written, and BZ_RUN repeats until all of b is
      // taken in. Each call's output goes to out_ before the next call.
      if (action == BZ_FINISH ? ret == BZ_STREAM_END : s_.avail_in == 0) return {};
    }
  }
  Sink out_;
  std::vector<uint8_t> buf_;
  bz_stream s_{};
  bool init_ = false;
};

}  // namespace

// Initialising here means a libbz2 setup failure comes back as an error result rather than on the
// first read.
ReaderResult newBzip2Reader(core::Reader& src) {
  auto r = std::make_unique<Bzip2Reader>(src);
  if (Error e = r->start()) return core::fail(e);
  return r;
}

WriterResult newBzip2Writer(core::Writer& dst, const core::Options& o) {
  auto w = std::make_unique<Bzip2Writer>(dst);
  int l = level(o.Level, 9, 0, 9);
  // libbz2 takes block sizes 1 to 9, so level 0 becomes 1.
  if (Error e = w->start(l == 0 ? 1 : l)) return core::fail(e);
  return w;
}

}  // namespace morwend::codecs
