// The member methods of ZIP: their names, the decompressors and compressors we
// attach to every reader and writer, raw Deflate over zlib and the ZIP form of LZMA.
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>

#include "codecs/codecs.h"
#include "core/cursor.h"
#include "core/text.h"
#include "formats/helpers.h"
#include "formats/zip.h"

namespace morwend::formats {

using core::Error;
using core::IoResult;
using core::ReadCloser;
using core::Result;

// Maps ZIP method numbers to names, decoders and encoders. Deflate members are decoded by Inflater
// over zlib in raw mode, and each thread reuses one zlib state across members. BZip2, Zstd and XZ
// decoders from codecs are wrapped in OwnedDecoder, which keeps the raw member stream alive as
// long as the decoder that borrows it. LZMA members have their ZIP-specific header rebuilt into
// the LZMA-alone form for ZipLzmaReader. For writing, zipMethod turns option text into a method
// number, zipCompressor builds a writer factory for it, and the register functions attach these
// factories to a ZipReader or ZipWriter.
std::string zipMethodName(uint16_t method) {
  switch (method) {
    case zipm::Store: return "Store";
    case zipm::Deflate: return "Deflate";
    case zipm::Deflate64: return "Deflate64";
    case zipm::BZip2: return "BZip2";
    case zipm::LZMA: return "LZMA";
    case zipm::Zstd: return "Zstd";
    case zipm::XZ: return "XZ";
    case zipm::PPMd: return "PPMd";
    case zipm::AES: return "AES";
    default: return fmt::format("method {}", method);
  }
}

namespace {

// Size of the Inflater's input buffer and the Deflater's output buffer; each read from the raw
// member asks for at most this many bytes.
constexpr size_t kChunk = 64 * 1024;

// A codec decoder together with the stream below it, which it only borrows.
class OwnedDecoder final : public ReadCloser {
 public:
  // The decoder is set afterwards by wrapCodec, because it is built over source(), which exists
  // only once this object owns the stream; read must not be called before setDecoder.
  explicit OwnedDecoder(std::unique_ptr<ReadCloser> src) : src_(std::move(src)) {}
  void setDecoder(std::unique_ptr<ReadCloser> d) { dec_ = std::move(d); }
  core::Reader& source() { return *src_; }
  IoResult read(std::span<uint8_t> buf) override { return dec_->read(buf); }
  // Closes the decoder before the stream it reads from, and reports the decoder's error ahead of
  // the source's when both fail.
  Error close() override {
    Error e = dec_ ? dec_->close() : Error();
    Error s = src_->close();
    return e ? e : s;
  }

 private:
  std::unique_ptr<ReadCloser> src_;  // declared first: it outlives the decoder
  std::unique_ptr<ReadCloser> dec_;
};

using Maker = Result<std::unique_ptr<ReadCloser>> (*)(core::Reader&);

// The raw stream is moved into an OwnedDecoder first, so make gets a reference whose target stays
// put for the decoder's whole life; if make fails, the OwnedDecoder and the raw stream with it are
// dropped.
Result<std::unique_ptr<ReadCloser>> wrapCodec(std::unique_ptr<ReadCloser> raw, Maker make) {
  auto own = std::make_unique<OwnedDecoder>(std::move(raw));
  auto dec = make(own->source());
  // A bad stream header still gives a reader: its first read reports the fault.
  if (!dec) return errReader(dec.error());
  own->setDecoder(std::move(*dec));
  return own;
}

// zlib's decoder (some 7 KiB, and its 32 KiB window once it has given output) with the
// input buffer. A decoder done with a member leaves them to the next one on its thread:
// a walk of many small members would otherwise set them up and free them for each, and
// each free of the buffer has the allocator sweep its lists of small free blocks.
struct InflateState {
  z_stream z{};
  std::unique_ptr<uint8_t[]> in;  // kChunk bytes, not zeroed: the decoder reads only what a read put there
  bool init = false;
  ~InflateState() {
    if (init) inflateEnd(&z);
  }
};

// At most one spare per thread: a finished Inflater puts its state here, replacing and freeing any
// spare that was already waiting.
thread_local std::unique_ptr<InflateState> spareInflate;

// Hands out the spare if inflateReset accepts it, else builds a new state; a spare whose reset
// fails is freed as s goes out of scope. Window bits of -15 tell zlib the stream is raw Deflate
// with a 32 KiB window and no zlib header or checksum.
Result<std::unique_ptr<InflateState>> takeInflateState() {
  if (std::unique_ptr<InflateState> s = std::move(spareInflate)) {
    if (inflateReset(&s->z) == Z_OK) {
      // inflateReset doesn't clear the input pointers; zeroing avail_in makes the first read
      // refill from this member's stream instead of leftover bytes.
      s->z.next_in = nullptr;
      s->z.avail_in = 0;
      return s;
    }
  }
  auto s = std::make_unique<InflateState>();
  s->in.reset(new uint8_t[kChunk]);
  // With init still false, the state's destructor skips inflateEnd for a decoder that never
  // started.
  if (inflateInit2(&s->z, -15) != Z_OK) return core::fail(core::newError("deflate: cannot set up decoder"));
  s->init = true;
  return s;
}

// Streams a raw Deflate member. z_ aliases st_->z, so st_ must stay set for the Inflater's life.
// Errors are sticky: once err_ or done_ is set, every later read returns it without touching zlib.
class Inflater final : public RawInflater {
 public:
  Inflater(std::unique_ptr<ReadCloser> src, std::unique_ptr<InflateState> st)
      : src_(std::move(src)), st_(std::move(st)), z_(st_->z) {}
  ~Inflater() override { spareInflate = std::move(st_); }
  IoResult read(std::span<uint8_t> buf) override {
    if (done_) return {0, core::ErrEOF};
    if (err_) return {0, err_};
    if (buf.empty()) return {};
    z_.next_out = buf.data();
    // avail_out is a 32-bit uInt, so a huge buffer is offered to zlib at most 1 GiB at a time.
    z_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    for (;;) {
      // Input is read only once zlib has used all it was given, so bytes read ahead wait in
      // st_->in; data returned together with ErrEOF is still decoded.
      if (z_.avail_in == 0 && !eof_) {
        auto r = src_->read(std::span(st_->in.get(), kChunk));
        if (r.err && !same(r.err, core::ErrEOF)) return fin(r.err);
        if (same(r.err, core::ErrEOF)) eof_ = true;
        z_.next_in = st_->in.get();
        z_.avail_in = static_cast<uInt>(r.n);
      }
      int ret = inflate(&z_, Z_NO_FLUSH);
      // Counts all output of this call across loop turns: a 4096-byte buf with 1000 bytes of
      // avail_out left gives n = 3096.
      int64_t n = static_cast<int64_t>(buf.size() - z_.avail_out);
      if (ret == Z_STREAM_END) {
        done_ = true;
        // A stream end that produced nothing this call becomes ErrEOF at once; otherwise the data
        // goes out now and done_ turns the next read into ErrEOF.
        return {n, n > 0 ? Error() : core::ErrEOF};
      }
      if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT || ret == Z_MEM_ERROR) {
        err_ = core::newError(std::string("deflate: corrupt data") + (z_.msg ? std::string(" (") + z_.msg + ")" : ""));
        return {n, err_};
      }
      // Any output returns straight away; with none, the loop feeds more input, unless the source
      // is exhausted, in which case the stream was cut short.
      if (n > 0) return {n, {}};
      if (z_.avail_in == 0 && eof_) return fin(core::newError("deflate: unexpected end of data"));
    }
  }
  Error close() override { return src_->close(); }
  // total_in counts only the compressed bytes zlib consumed, not what was read ahead into the
  // buffer, so it marks where the Deflate stream stopped within the member.
  int64_t inputUsed() const override { return static_cast<int64_t>(z_.total_in); }

 private:
  IoResult fin(Error e) {
    err_ = e;
    return {0, e};
  }
  std::unique_ptr<ReadCloser> src_;
  std::unique_ptr<InflateState> st_;
  z_stream& z_;
  bool eof_ = false, done_ = false;
  Error err_;
};

// Raw Deflate encoder writing to dst_, which it never closes; start must succeed before write or
// close.
class Deflater final : public core::WriteCloser {
 public:
  explicit Deflater(core::Writer& dst) : dst_(dst), out_(kChunk) {}
  ~Deflater() override {
    if (init_) deflateEnd(&z_);
  }
  // Same raw form as the decoder: -15 means no zlib header or trailer, and 8 is zlib's default
  // memory level.
  Error start(int level) {
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return core::newError("deflate: cannot set up encoder");
    init_ = true;
    return {};
  }
  IoResult write(std::span<const uint8_t> b) override {
    if (closed_) return {0, core::newError("deflate: write after close")};
    if (Error e = pump(b, Z_NO_FLUSH)) return {0, e};
    return {static_cast<int64_t>(b.size()), {}};
  }
  Error close() override {
    if (closed_) return {};
    // closed_ is set before finishing, so a failed close is not retried and later writes fail.
    closed_ = true;
    return pump({}, Z_FINISH);
  }

 private:
  // Feeds all of b to deflate, and writes each filled stretch of out_ to dst_ in full before the
  // buffer is reused.
  Error pump(std::span<const uint8_t> b, int flush) {
    z_.next_in = const_cast<uint8_t*>(b.data());
    z_.avail_in = static_cast<uInt>(b.size());
    for (;;) {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      int ret = deflate(&z_, flush);
      if (ret == Z_STREAM_ERROR) return core::newError("deflate: stream error");
      size_t n = out_.size() - z_.avail_out;
      if (n > 0)
        if (Error e = core::writeAll(dst_, std::span<const uint8_t>(out_).first(n))) return e;
      // Without Z_FINISH the loop ends once the input is used up and deflate left room in out_,
      // since a full out_ means more output may be pending. With Z_FINISH it runs until deflate
      // reports the stream end.
      if (flush == Z_FINISH ? ret == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
    }
  }
  core::Writer& dst_;
  std::vector<uint8_t> out_;
  z_stream z_{};
  bool init_ = false, closed_ = false;
};

// Decodes a ZIP LZMA member by feeding the LZMA-alone decoder a rebuilt 13-byte header followed by
// the rest of the raw stream; start must succeed before read.
class ZipLzmaReader final : public ReadCloser {
 public:
  ZipLzmaReader(std::unique_ptr<ReadCloser> raw, std::array<uint8_t, 13> head)
      : raw_(std::move(raw)), src_(std::vector<uint8_t>(head.begin(), head.end()), *raw_) {}
  Error start() {
    auto d = codecs::newLzmaSectionReader(src_);
    if (!d) return d.error();
    dec_ = std::move(*d);
    return {};
  }
  IoResult read(std::span<uint8_t> buf) override { return dec_->read(buf); }
  Error close() override {
    Error e = dec_ ? dec_->close() : Error();
    Error s = raw_->close();
    return e ? e : s;
  }

 private:
  std::unique_ptr<ReadCloser> raw_;
  PrefixedReader src_;  // the 13-byte LZMA-alone header, then the member's stream
  std::unique_ptr<ReadCloser> dec_;
};

}  // namespace

Result<std::unique_ptr<RawInflater>> newRawInflater(std::unique_ptr<ReadCloser> raw) {
  auto st = takeInflateState();
  if (!st) return core::fail(st.error());
  return std::make_unique<Inflater>(std::move(raw), std::move(*st));
}

// The member opens with two version bytes, then a two-byte properties size that must read 5, then
// five properties bytes. These five start the LZMA-alone header and eight size bytes follow;
// all-0xFF size bytes mean the size is unknown and the decoder goes by the end marker.
Result<std::unique_ptr<ReadCloser>> zipLZMAReaderSized(std::unique_ptr<ReadCloser> raw, int64_t size, bool endMarker) {
  uint8_t h[9];
  auto got = core::readFull(*raw, h);
  if (got.err) return core::fail(got.err);
  if (h[2] != 5 || h[3] != 0) return core::fail(core::newError("zip lzma: unexpected properties size"));
  std::array<uint8_t, 13> head{};
  std::copy_n(h + 4, 5, head.begin());
  // Decoded to its end marker the stream needs no size; the caller checks the size.
  if (size < 0 || endMarker)
    std::fill(head.begin() + 5, head.end(), 0xFF);
  else
    core::store64le(head.data() + 5, static_cast<uint64_t>(size));
  if (size >= 0) {
    // No match reaches further back than the member's size, so a dictionary larger
    // than that is never used: a forged one must not reserve gigabytes.
    uint64_t dict = std::min<uint64_t>(core::load32le(head.data() + 1), std::max<uint64_t>(uint64_t(size), 4096));
    core::store32le(head.data() + 1, static_cast<uint32_t>(dict));
  }
  auto r = std::make_unique<ZipLzmaReader>(std::move(raw), head);
  if (Error e = r->start()) return core::fail(e);
  return r;
}

// Returns an empty function for any method without a decoder here, Store among them, which
// decompressorFor handles itself. LZMA is opened with no known size and decoded to its end marker.
ZipDecompressor zipDecompressor(uint16_t method) {
  switch (method) {
    case zipm::Deflate:
      return [](std::unique_ptr<ReadCloser> raw) -> Result<std::unique_ptr<ReadCloser>> {
        auto r = newRawInflater(std::move(raw));
        // A setup failure yields a reader that fails on its first read rather than an error
        // result, the same as wrapCodec.
        if (!r) return errReader(r.error());
        return std::unique_ptr<ReadCloser>(std::move(*r));
      };
    case zipm::BZip2:
      return [](std::unique_ptr<ReadCloser> raw) { return wrapCodec(std::move(raw), codecs::newBzip2Reader); };
    case zipm::LZMA:
      return [](std::unique_ptr<ReadCloser> raw) -> Result<std::unique_ptr<ReadCloser>> {
        auto r = zipLZMAReaderSized(std::move(raw), -1, true);
        if (!r) return errReader(r.error());
        return r;
      };
    case zipm::Zstd:
      return [](std::unique_ptr<ReadCloser> raw) { return wrapCodec(std::move(raw), codecs::newZstdReader); };
    case zipm::XZ:
      return [](std::unique_ptr<ReadCloser> raw) { return wrapCodec(std::move(raw), codecs::newXzReader); };
    default: return {};
  }
}

// A negative level means the default, 6. The level is captured into each factory, so every writer
// built from it uses the options as they stood here.
ZipCompressor zipCompressor(uint16_t method, const core::Options& o) {
  int64_t level = o.Level < 0 ? 6 : o.Level;
  using WR = Result<std::unique_ptr<core::WriteCloser>>;
  switch (method) {
    case zipm::Deflate:
      return [level](core::Writer& dst) -> WR {
        if (level > 9) return core::fail(core::newError(fmt::format("deflate: invalid compression level {}", level)));
        auto w = std::make_unique<Deflater>(dst);
        if (Error e = w->start(level)) return core::fail(e);
        return w;
      };
    case zipm::BZip2:
      return [level](core::Writer& dst) -> WR {
        // Levels 1 to 9 pass through; 0 is raised to 1.
        if (level > 9) return core::fail(core::newError(fmt::format("bzip2: invalid compression level {}", level)));
        core::Options bo;
        bo.Level = level <= 0 ? 1 : level;
        return codecs::newBzip2Writer(dst, bo);
      };
    case zipm::Zstd:
      return [level](core::Writer& dst) -> WR {
        core::Options zo;
        // Zstd gets the level as it stands, including the default 6, with no upper check here.
        zo.Level = level;
        return codecs::newZstdWriter(dst, zo);
      };
    // XZ ignores the caller's options and passes default ones.
    case zipm::XZ: return [](core::Writer& dst) -> WR { return codecs::newXzWriter(dst, core::Options{}); };
    default: return {};
  }
}

// Matching ignores case. An empty method, or deflate at level 0, becomes Store; copy is another
// name for store. LZMA has no name here, as it has no compressor.
Result<uint16_t> zipMethod(const core::Options& o) {
  std::string m = core::lowerAscii(o.Method);
  if (m.empty() || m == "deflate") return o.Level == 0 ? zipm::Store : zipm::Deflate;
  if (m == "store" || m == "copy") return zipm::Store;
  if (m == "bzip2") return zipm::BZip2;
  if (m == "zstd") return zipm::Zstd;
  if (m == "xz") return zipm::XZ;
  return core::fail(core::newError(
      fmt::format("zip: unsupported method {} (store, deflate, bzip2, zstd, xz)", core::quote(o.Method))));
}

// LZMA is registered for reading but not for writing: zipCompressor has no case for it.
void registerZipDecompressors(ZipReader& r) {
  for (uint16_t m : {zipm::Deflate, zipm::BZip2, zipm::LZMA, zipm::Zstd, zipm::XZ})
    r.registerDecompressor(m, zipDecompressor(m));
}

void registerZipCompressors(ZipWriter& w, const core::Options& o) {
  for (uint16_t m : {zipm::Deflate, zipm::BZip2, zipm::Zstd, zipm::XZ}) w.registerCompressor(m, zipCompressor(m, o));
}

}  // namespace morwend::formats
