// gzip and zlib streams through zlib.
#include <zlib.h>

#include "codecs/codecs.h"
#include "codecs/pump.h"

namespace morwend::codecs {
namespace {

using core::Error;
using core::IoResult;

// Prefers the text zlib left in msg; without one, the return code picks a generic reason, so a
// bare Z_DATA_ERROR in the gzip reader reads "gzip: invalid data".
Error zerr(const char* who, const z_stream& z, int ret) {
  std::string m = std::string(who) + ": ";
  m += z.msg ? z.msg : (ret == Z_DATA_ERROR ? "invalid data" : ret == Z_MEM_ERROR ? "out of memory" : "stream error");
  return core::newError(m);
}

// Decodes gzip or zlib from src through an InputBuffer. start() must succeed before read(), and
// the inflate state is released by the destructor, not by close().
class InflateReader final : public core::ReadCloser {
 public:
  InflateReader(core::Reader& src, bool gzip) : in_(src), gzip_(gzip) {}
  ~InflateReader() override {
    if (init_) inflateEnd(&z_);
  }

  Error start() {
    // Window bits 15 select the zlib wrapper; adding 16 selects the gzip wrapper instead.
    if (inflateInit2(&z_, gzip_ ? 16 + 15 : 15) != Z_OK) return core::newError(name() + ": cannot start decoder");
    init_ = true;
    // Check the header before handing out a reader.
    if (Error e = in_.want(gzip_ ? 10 : 2)) return e;
    auto h = in_.avail();
    // gzip needs the 10-byte fixed header with magic 1F 8B and method 8. zlib needs method nibble
    // 8 and a first byte pair that divides by 31 when read big-endian, e.g. 78 9C is 30876 = 31 ×
    // 996.
    if (gzip_) {
      if (h.size() < 10 || h[0] != 0x1F || h[1] != 0x8B) return core::newError("gzip: invalid header");
      if (h[2] != 8) return core::newError("gzip: unsupported compression method");
    } else if (h.size() < 2 || (h[0] & 0x0F) != 8 || ((h[0] << 8) | h[1]) % 31 != 0) {
      return core::newError("zlib: invalid header");
    }
    return {};
  }

  // Returns as soon as a round produced bytes; rounds that produce none go on refilling and
  // decoding. Apart from an empty buf, a 0-byte result therefore comes only with an error or
  // ErrEOF.
  IoResult read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      if (done_) return {0, core::ErrEOF};
      if (in_.size() == 0) {
        if (Error e = in_.fill()) return {0, e};
        if (in_.eof()) return {0, core::newError(name() + ": unexpected end of data")};
      }
      auto a = in_.avail();
      z_.next_in = const_cast<Bytef*>(a.data());
      z_.avail_in = static_cast<uInt>(a.size());
      z_.next_out = buf.data();
      // avail_out is a uInt, so one call fills at most 1 GiB of a larger buf.
      z_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
      int ret = inflate(&z_, Z_NO_FLUSH);
      // Only what inflate took leaves the buffer; the rest is fed again next round.
      in_.consume(a.size() - z_.avail_in);
      int64_t n = static_cast<int64_t>(buf.size() - z_.avail_out);
      if (ret == Z_STREAM_END) {
        if (Error e = nextMember()) return {n, e};
        if (n > 0) return {n, {}};
        // A member that ended without new output loops again, either into the next member or to
        // ErrEOF.
        continue;
      }
      if (ret == Z_NEED_DICT) return {n, core::newError("zlib: a preset dictionary is needed")};
      // Z_BUF_ERROR only means no progress with the input at hand, so the loop fetches more
      // instead of failing.
      if (ret != Z_OK && ret != Z_BUF_ERROR) return {n, zerr(name().c_str(), z_, ret)};
      if (n > 0) return {n, {}};
    }
  }

  Error close() override { return {}; }

 private:
  std::string name() const { return gzip_ ? "gzip" : "zlib"; }

  // After a gzip member another may follow; anything else after it (zero padding,
  // junk) ends the stream as gzip itself does.
  Error nextMember() {
    if (!gzip_) {
      done_ = true;
      return {};
    }
    if (Error e = in_.want(2)) return e;
    auto a = in_.avail();
    if (a.size() < 2 || a[0] != 0x1F || a[1] != 0x8B) {
      done_ = true;
      return {};
    }
    // The gzip setting survives the reset, and the next member's magic is still unconsumed, so
    // inflate parses its header when read loops.
    inflateReset(&z_);
    return {};
  }

  InputBuffer in_;
  bool gzip_;
  z_stream z_{};
  bool init_ = false;
  bool done_ = false;
};

// Drains deflate through a 64 KiB buf_ into out_ after every call; start() must run before any
// feed.
class DeflateWriter final : public EncoderWriter {
 public:
  DeflateWriter(core::Writer& dst, bool gzip) : out_{dst}, gzip_(gzip), buf_(64 * 1024) {}
  ~DeflateWriter() override {
    if (init_) deflateEnd(&z_);
  }
  Error start(int lv) {
    if (deflateInit2(&z_, lv, Z_DEFLATED, gzip_ ? 16 + 15 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return core::newError(std::string(gzip_ ? "gzip" : "zlib") + ": cannot start encoder");
    init_ = true;
    return {};
  }

 private:
  Error feed(std::span<const uint8_t> b, bool finish) override { return pump(b, finish ? Z_FINISH : Z_NO_FLUSH); }
  Error pump(std::span<const uint8_t> b, int flush) {
    z_.next_in = const_cast<Bytef*>(b.data());
    z_.avail_in = static_cast<uInt>(b.size());
    for (;;) {
      z_.next_out = buf_.data();
      z_.avail_out = static_cast<uInt>(buf_.size());
      int ret = deflate(&z_, flush);
      if (ret == Z_STREAM_ERROR) return core::newError("deflate: stream error");
      if (Error e = out_.put(std::span(buf_).first(buf_.size() - z_.avail_out))) return e;
      // Without finishing, a full buf_ may hide pending output, so the loop stops only when all
      // input is taken and room was left. With Z_FINISH it runs until the trailer is out.
      if (flush == Z_FINISH ? ret == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
    }
  }
  Sink out_;
  bool gzip_;
  std::vector<uint8_t> buf_;
  z_stream z_{};
  bool init_ = false;
};

ReaderResult makeReader(core::Reader& src, bool gzip) {
  auto r = std::make_unique<InflateReader>(src, gzip);
  if (Error e = r->start()) return core::fail(e);
  return r;
}

WriterResult makeWriter(core::Writer& dst, const core::Options& o, bool gzip) {
  auto w = std::make_unique<DeflateWriter>(dst, gzip);
  if (Error e = w->start(level(o.Level, 6, 0, 9))) return core::fail(e);
  return w;
}

}  // namespace

ReaderResult newGzipReader(core::Reader& src) { return makeReader(src, true); }
WriterResult newGzipWriter(core::Writer& dst, const core::Options& o) { return makeWriter(dst, o, true); }
ReaderResult newZlibReader(core::Reader& src) { return makeReader(src, false); }
WriterResult newZlibWriter(core::Writer& dst, const core::Options& o) { return makeWriter(dst, o, false); }

}  // namespace morwend::codecs
