/*
 * Provides streaming decompressors for gzip, xz, Zstandard and Brotli and a gzip compressor, wraps
 * them in codec descriptors that registerCodecs adds to the core registry, and offers helpers that
 * build gzip and raw deflate test data. Each decoder subclass supplies only step(), which hands
 * one slice of buffered input to its library. The shared Decoder base refills a 64 KiB buffer from
 * the source and tracks how much was consumed. It also handles stream ends and concatenated
 * members, and keeps the first error so that every later read repeats it. Each codec function
 * builds its descriptor on the first call and returns the same reference after that.
 */
#include "testsupport/codecs.h"

#include <brotli/decode.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "core/registry.h"

namespace morwend::testsupport {
namespace {

using core::Error;
using core::IoResult;

// What one decoding step did.
struct Step {
  // in and out count the bytes consumed from the input slice and written to the output slice
  // during this step.
  size_t in = 0, out = 0;
  bool end = false;  // the compressed stream (or one member of it) ended
  Error err;
};

// Buffers the compressed source and drives a library's streaming decoder.
class Decoder : public core::ReadCloser {
 public:
  explicit Decoder(core::Reader& src) : src_(src), in_(64 * 1024) {}

  // Loops until it has output to return, a stored error, or the end of the stream; an empty buf
  // returns zero with no error and changes no state.
  IoResult read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      if (err_) return {0, err_};
      if (done_) return {0, core::ErrEOF};
      // Refills only once the buffered input is fully consumed; a failed refill stores the error,
      // and continue lets the check at the top of the loop return it.
      if (pos_ == end_ && !eof_ && (err_ = refill())) continue;
      Step s = step(std::span<const uint8_t>(in_).subspan(pos_, end_ - pos_), buf, eof_);
      pos_ += s.in;
      if (s.err) {
        err_ = s.err;
        // When an error comes with output, the bytes are returned first and the stored error is
        // reported on the next call.
        if (s.out == 0) continue;
      }
      if (s.end) {
        // Another member may follow (concatenated gzip or zstd frames).
        if (pos_ == end_ && !eof_) err_ = refill();
        // Finishes only when all input is consumed and the source hit EOF; otherwise the decoder
        // is restarted, unless the refill just failed.
        if (pos_ == end_ && eof_)
          done_ = true;
        else if (!err_)
          restart();
      } else if (s.in == 0 && s.out == 0 && pos_ == end_ && eof_) {
        // No progress, no input left and the source at EOF means the data stopped before the
        // stream's end marker.
        err_ = core::ErrUnexpectedEOF;
      }
      if (s.out > 0) return {static_cast<int64_t>(s.out), {}};
    }
  }
  Error close() override { return {}; }

 protected:
  // in is the unconsumed buffered input, and last is true once the source has reported EOF.
  virtual Step step(std::span<const uint8_t> in, std::span<uint8_t> out, bool last) = 0;
  // Called between members; the base does nothing, so decoders that do not override it carry their
  // library state into the next member.
  virtual void restart() {}

 private:
  // Replaces the buffer contents with up to 64 KiB from the source; ErrEOF only sets eof_, so
  // bytes that come with it are still decoded.
  Error refill() {
    pos_ = 0;
    IoResult r = src_.read(in_);
    end_ = static_cast<size_t>(r.n);
    if (r.err) {
      if (!same(r.err, core::ErrEOF)) return r.err;
      eof_ = true;
    }
    return {};
  }
  core::Reader& src_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false, done_ = false;
  Error err_;
};

class GzipDecoder final : public Decoder {
 public:
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer; restart uses inflateReset so the
  // next concatenated member decodes.
  explicit GzipDecoder(core::Reader& src) : Decoder(src) { inflateInit2(&z_, 16 + MAX_WBITS); }
  ~GzipDecoder() override { inflateEnd(&z_); }

 protected:
  Step step(std::span<const uint8_t> in, std::span<uint8_t> out, bool) override {
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z_, Z_NO_FLUSH);
    Step s{in.size() - z_.avail_in, out.size() - z_.avail_out, rc == Z_STREAM_END, {}};
    // Z_BUF_ERROR means no progress was possible, not corruption; the read loop detects truncation
    // instead.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) s.err = core::newError("gzip: corrupt data");
    return s;
  }
  void restart() override { inflateReset(&z_); }

 private:
  z_stream z_{};
};

class XzDecoder final : public Decoder {
 public:
  explicit XzDecoder(core::Reader& src) : Decoder(src) {
    // UINT64_MAX sets no memory limit, and LZMA_CONCATENATED makes liblzma decode back-to-back .xz
    // streams itself; an init failure is recorded so every step reports it.
    if (lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) failed_ = true;
  }
  ~XzDecoder() override { lzma_end(&s_); }

 protected:
  Step step(std::span<const uint8_t> in, std::span<uint8_t> out, bool last) override {
    if (failed_) return {0, 0, false, core::newError("xz: cannot start the decoder")};
    s_.next_in = in.data();
    s_.avail_in = in.size();
    s_.next_out = out.data();
    s_.avail_out = out.size();
    // With LZMA_CONCATENATED, liblzma reports the stream end only after LZMA_FINISH, which is sent
    // once the source is exhausted.
    lzma_ret rc = lzma_code(&s_, last ? LZMA_FINISH : LZMA_RUN);
    Step s{in.size() - s_.avail_in, out.size() - s_.avail_out, rc == LZMA_STREAM_END, {}};
    if (rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_BUF_ERROR) s.err = core::newError("xz: corrupt data");
    return s;
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool failed_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(core::Reader& src) : Decoder(src), d_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }

 protected:
  Step step(std::span<const uint8_t> in, std::span<uint8_t> out, bool) override {
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
    // A return of 0 means the frame is fully decoded and flushed; a positive value only hints at
    // how much input is still expected.
    Step s{ib.pos, ob.pos, rc == 0, {}};
    if (ZSTD_isError(rc)) s = {ib.pos, ob.pos, false, core::newError("zstd: corrupt data")};
    return s;
  }

 private:
  ZSTD_DStream* d_;
};

class BrotliDecoder final : public Decoder {
 public:
  explicit BrotliDecoder(core::Reader& src)
      : Decoder(src), d_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(d_); }

 protected:
  Step step(std::span<const uint8_t> in, std::span<uint8_t> out, bool) override {
    size_t ai = in.size(), ao = out.size();
    const uint8_t* ni = in.data();
    uint8_t* no = out.data();
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(d_, &ai, &ni, &ao, &no, nullptr);
    // Only SUCCESS marks the end; the needs-more-input and needs-more-output results leave end
    // false with no error.
    Step s{in.size() - ai, out.size() - ao, rc == BROTLI_DECODER_RESULT_SUCCESS, {}};
    if (rc == BROTLI_DECODER_RESULT_ERROR) s.err = core::newError("brotli: corrupt data");
    return s;
  }

 private:
  BrotliDecoderState* d_;
};

class GzipWriter final : public core::WriteCloser {
 public:
  explicit GzipWriter(core::Writer& sink) : sink_(sink) {
    // Level 6, a gzip wrapper via 16 + MAX_WBITS, and memory level 8.
    deflateInit2(&z_, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  }
  ~GzipWriter() override { deflateEnd(&z_); }
  IoResult write(std::span<const uint8_t> buf) override {
    // Reports the whole buf as written, because pump returns only after deflate has taken all of
    // it.
    if (Error e = pump(buf, Z_NO_FLUSH)) return {0, e};
    return {static_cast<int64_t>(buf.size()), {}};
  }
  Error close() override { return pump({}, Z_FINISH); }

 private:
  // Repeats while a 16 KiB chunk comes out full, since more output may be pending, and on Z_FINISH
  // until Z_STREAM_END so the trailer is written; each chunk reaches the sink before the next
  // deflate call.
  Error pump(std::span<const uint8_t> buf, int flush) {
    z_.next_in = const_cast<Bytef*>(buf.data());
    z_.avail_in = static_cast<uInt>(buf.size());
    uint8_t out[16 * 1024];
    int rc;
    do {
      z_.next_out = out;
      z_.avail_out = sizeof out;
      rc = deflate(&z_, flush);
      if (Error e = core::writeAll(sink_, std::span<const uint8_t>(out, sizeof out - z_.avail_out))) return e;
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return {};
  }
  core::Writer& sink_;
  z_stream z_{};
};

template <class D>
core::Result<std::unique_ptr<core::ReadCloser>> make(core::Reader& src) {
  return std::unique_ptr<core::ReadCloser>(std::make_unique<D>(src));
}

// Returns false when b is shorter than the signature.
bool hasPrefix(std::span<const uint8_t> b, std::initializer_list<uint8_t> sig) {
  return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
}

}  // namespace

// Gzip is the only codec here that sets NewWriter.
const core::Codec& gzipCodec() {
  static const core::Codec c = [] {
    core::Codec c;
    c.ID = "gzip";
    c.Name = "gzip";
    c.Types = {{".gz", "Gzip compressed file"}};
    c.TarTypes = {{".tgz", "Gzip compressed tarball"}};
    c.Magic = [](std::span<const uint8_t> b) { return hasPrefix(b, {0x1F, 0x8B}); };
    c.NewReader = make<GzipDecoder>;
    c.NewWriter = [](core::Writer& sink, const core::Options&) -> core::Result<std::unique_ptr<core::WriteCloser>> {
      return std::unique_ptr<core::WriteCloser>(std::make_unique<GzipWriter>(sink));
    };
    c.Priority = 50;
    c.TarCommon = true;
    return c;
  }();
  return c;
}

const core::Codec& xzCodec() {
  static const core::Codec c = [] {
    core::Codec c;
    c.ID = "xz";
    c.Name = "xz";
    c.Types = {{".xz", "XZ compressed file"}};
    c.TarTypes = {{".txz", "XZ compressed tarball"}};
    c.Magic = [](std::span<const uint8_t> b) { return hasPrefix(b, {0xFD, '7', 'z', 'X', 'Z', 0x00}); };
    c.NewReader = make<XzDecoder>;
    c.Priority = 50;
    c.TarCommon = true;
    return c;
  }();
  return c;
}

const core::Codec& zstdCodec() {
  static const core::Codec c = [] {
    core::Codec c;
    c.ID = "zstd";
    c.Name = "Zstandard";
    c.Types = {{".zst", "Zstandard compressed file"}};
    c.TarTypes = {{".tzst", "Zstandard compressed tarball"}};
    c.Magic = [](std::span<const uint8_t> b) { return hasPrefix(b, {0x28, 0xB5, 0x2F, 0xFD}); };
    c.NewReader = make<ZstdDecoder>;
    c.Priority = 50;
    c.TarCommon = true;
    return c;
  }();
  return c;
}

const core::Codec& brotliCodec() {
  static const core::Codec c = [] {
    core::Codec c;
    c.ID = "brotli";
    c.Name = "Brotli";
    c.Types = {{".br", "Brotli compressed file"}};
    c.NewReader = make<BrotliDecoder>;
    // Brotli gets no Magic test and no tarball extension, and its Priority is 1 while the others
    // use 50.
    c.Priority = 1;
    c.TarCommon = true;
    return c;
  }();
  return c;
}

// Passes the addresses of function-local statics, which stay valid for the rest of the program.
void registerCodecs() {
  core::RegisterCodec(&gzipCodec());
  core::RegisterCodec(&xzCodec());
  core::RegisterCodec(&zstdCodec());
  core::RegisterCodec(&brotliCodec());
}

std::vector<uint8_t> gzip(std::span<const uint8_t> data) {
  core::VectorWriter out;
  GzipWriter w(out);
  (void)w.write(data);
  (void)w.close();
  return std::move(out.data);
}

// windowBits -15 makes raw deflate with no header or trailer at level 9, optionally primed with a
// preset dictionary; an empty dict is skipped, and a failed init returns an empty vector.
std::vector<uint8_t> rawDeflate(std::string_view data, std::string_view dict) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  if (!dict.empty())
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
  // deflateBound sizes the output so a single Z_FINISH call should finish the stream.
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const bool whole = deflate(&z, Z_FINISH) == Z_STREAM_END;
  // If that call did not reach Z_STREAM_END, the result is empty rather than a partial stream.
  out.resize(whole ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

}  // namespace morwend::testsupport
