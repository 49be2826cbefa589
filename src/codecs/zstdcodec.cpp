// Zstandard, LZ4 and Brotli streams through their libraries.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <lz4.h>
#include <lz4frame.h>
#include <zstd.h>

#include <array>

#include "codecs/codecs.h"
#include "codecs/pump.h"
#include "core/cursor.h"

namespace morwend::codecs {
namespace {

using core::Error;
using core::IoResult;

// ---- Zstandard

class ZstdReader final : public core::ReadCloser {
 public:
  // The input buffer is sized by ZSTD_DStreamInSize, the library's recommended input chunk for one
  // decode step.
  explicit ZstdReader(core::Reader& src) : in_(src, ZSTD_DStreamInSize()) {}
  ~ZstdReader() override { ZSTD_freeDCtx(d_); }
  Error start() {
    d_ = ZSTD_createDCtx();
    if (!d_) return core::newError("zstd: out of memory");
    // Raises the accepted window to 2^31 bytes, above libzstd's default limit, so frames made with
    // large windows decode instead of failing.
    size_t r = ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, 31);
    if (ZSTD_isError(r)) return core::newError(std::string("zstd: ") + ZSTD_getErrorName(r));
    return {};
  }
  // Concatenated frames decode as one stream, because the context carries on into the next frame.
  // Data may end cleanly only between frames, and empty input ends at once with ErrEOF.
  IoResult read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      if (in_.size() == 0) {
        if (Error e = in_.fill()) return {0, e};
        if (in_.eof()) {
          if (inFrame_) return {0, core::newError("zstd: unexpected end of data")};
          return {0, core::ErrEOF};
        }
      }
      auto a = in_.avail();
      ZSTD_inBuffer ib{a.data(), a.size(), 0};
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      size_t r = ZSTD_decompressStream(d_, &ob, &ib);
      in_.consume(ib.pos);
      if (ZSTD_isError(r))
        return {static_cast<int64_t>(ob.pos), core::newError(std::string("zstd: ") + ZSTD_getErrorName(r))};
      // A nonzero return means the current frame is unfinished or still has output to flush, so
      // data ending now is truncation.
      inFrame_ = r != 0;
      // A round with no output, such as one that only took header bytes, loops to feed more.
      if (ob.pos > 0) return {static_cast<int64_t>(ob.pos), {}};
    }
  }
  Error close() override {
    ZSTD_freeDCtx(d_);
    d_ = nullptr;
    return {};
  }

 private:
  InputBuffer in_;
  ZSTD_DCtx* d_ = nullptr;
  bool inFrame_ = false;
};

// Writes zstd frames carrying a content checksum; each feed drains the context through buf_ into
// out_.
class ZstdWriter final : public EncoderWriter {
 public:
  explicit ZstdWriter(core::Writer& dst) : out_{dst}, buf_(ZSTD_CStreamOutSize()) {}
  ~ZstdWriter() override { ZSTD_freeCCtx(c_); }
  Error start(int lv) {
    c_ = ZSTD_createCCtx();
    if (!c_) return core::newError("zstd: out of memory");
    if (ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, lv)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_checksumFlag, 1)))
      return core::newError("zstd: cannot set up encoder");
    return {};
  }

 private:
  Error feed(std::span<const uint8_t> b, bool finish) override {
    return pump(b, finish ? ZSTD_e_end : ZSTD_e_continue);
  }
  Error pump(std::span<const uint8_t> b, ZSTD_EndDirective mode) {
    ZSTD_inBuffer ib{b.data(), b.size(), 0};
    for (;;) {
      ZSTD_outBuffer ob{buf_.data(), buf_.size(), 0};
      size_t left = ZSTD_compressStream2(c_, &ob, &ib, mode);
      if (ZSTD_isError(left)) return core::newError(std::string("zstd: ") + ZSTD_getErrorName(left));
      if (Error e = out_.put(std::span(buf_).first(ob.pos))) return e;
      // ZSTD_e_end loops until the whole frame, epilogue included, is flushed (left == 0).
      // Otherwise the loop stops once all input was taken, and data may stay buffered in the
      // context.
      if (mode == ZSTD_e_end ? left == 0 : ib.pos == ib.size) return {};
    }
  }
  Sink out_;
  std::vector<uint8_t> buf_;
  ZSTD_CCtx* c_ = nullptr;
};

// ---- LZ4

constexpr uint32_t kLz4Legacy = 0x184C2102;
constexpr uint32_t kLz4Frame = 0x184D2204;
// FLG bit 4 of an LZ4 frame header: each block is followed by its own checksum.
constexpr uint8_t kFlagBlockChecksum = 0x10;
// Each legacy block decodes to at most 8 MiB.
constexpr size_t kLz4LegacyBlock = 8 << 20;

// A frame's first four bytes: a frame, a legacy frame or a skippable frame.
bool isLz4Magic(uint32_t m) { return m == kLz4Frame || m == kLz4Legacy || (m & 0xFFFFFFF0) == 0x184D2A50; }

// Reads LZ4 frames and legacy frames one after another. Legacy blocks and frames with block
// checksums are decoded whole into block_ and served from it through pos_. Other frames stream
// straight into the caller's buffer. inFrame_ and framesDone_ tell whether running out of data is
// truncation and whether unknown bytes end the stream.
class Lz4Reader final : public core::ReadCloser {
 public:
  explicit Lz4Reader(core::Reader& src) : in_(src) {}
  ~Lz4Reader() override {
    if (d_) LZ4F_freeDecompressionContext(d_);
  }
  Error start() {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&d_, LZ4F_VERSION)))
      return core::newError("lz4: cannot start decoder");
    return {};
  }
  IoResult read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      // Leftover decoded bytes of the current block go out before any new input is read.
      if (pos_ < block_.size()) {
        size_t n = std::min(buf.size(), block_.size() - pos_);
        std::copy_n(block_.data() + pos_, n, buf.data());
        pos_ += n;
        return {static_cast<int64_t>(n), {}};
      }
      // Once a checked frame failed, every later call returns that same error.
      if (err_) return {0, err_};
      if (done_) return {0, core::ErrEOF};
      if (legacy_) {
        // nextLegacyBlock reports a clean end as ErrEOF, which passes straight to the caller.
        if (Error e = nextLegacyBlock()) return {0, e};
        continue;
      }
      if (checked_) {
        if (Error e = nextCheckedUnit()) {
          block_.clear();
          err_ = e;
        }
        continue;
      }
      if (in_.size() == 0) {
        if (Error e = in_.fill()) return {0, e};
        if (in_.eof()) {
          if (inFrame_) return {0, core::newError("lz4: unexpected end of data")};
          return {0, core::ErrEOF};
        }
      }
      // Magic checks run only at a frame boundary. Before the first frame, bytes that match
      // neither case below fall through for LZ4F_decompress to judge.
      if (!inFrame_) {
        // Between frames: a legacy frame is ours to read.
        if (Error e = in_.want(6)) return {0, e};
        // Near the end of data, want(6) may leave fewer bytes, hence the size checks; six bytes
        // cover the magic, FLG and BD.
        auto a = in_.avail();
        // After a whole frame, anything but another frame (zero padding, junk) ends the
        // stream, as it does after a gzip member.
        if (framesDone_ && !(a.size() >= 4 && isLz4Magic(core::load32le(a.data())))) {
          done_ = true;
          return {0, core::ErrEOF};
        }
        // Only the legacy magic is consumed; nextLegacyBlock then reads length-prefixed blocks.
        if (a.size() >= 4 && core::load32le(a.data()) == kLz4Legacy) {
          in_.consume(4);
          legacy_ = true;
          continue;
        }
        // startChecked consumes nothing, so the header itself is decoded from the buffer as the
        // checked frame's first unit.
        if (a.size() >= 6 && core::load32le(a.data()) == kLz4Frame && (a[4] & kFlagBlockChecksum)) {
          startChecked(a[4], a[5]);
          continue;
        }
      }
      auto a = in_.avail();
      size_t srcSize = a.size(), dstSize = buf.size();
      // srcSize and dstSize come back as what LZ4F_decompress consumed and produced; a hint of 0
      // marks the frame's end.
      size_t hint = LZ4F_decompress(d_, buf.data(), &dstSize, a.data(), &srcSize, nullptr);
      in_.consume(srcSize);
      if (LZ4F_isError(hint)) return {0, core::newError(std::string("lz4: ") + LZ4F_getErrorName(hint))};
      inFrame_ = hint != 0;
      // Only an end reached while taking input counts as a whole frame read.
      if (!inFrame_ && srcSize > 0) framesDone_ = true;
      if (dstSize > 0) return {static_cast<int64_t>(dstSize), {}};
    }
  }
  Error close() override { return {}; }

 private:
  // Legacy frames: blocks of a 32-bit length and LZ4 data of up to 8 MiB decoded,
  // until the data ends or another frame's magic comes.
  Error nextLegacyBlock() {
    block_.clear();
    pos_ = 0;
    if (Error e = in_.want(4)) return e;
    auto a = in_.avail();
    if (a.size() < 4) {
      // Data that ends exactly at a block boundary is a clean end of the legacy stream; a partial
      // length word is truncation.
      if (a.empty()) return core::ErrEOF;
      return core::newError("lz4: unexpected end of data");
    }
    uint32_t len = core::load32le(a.data());
    // A repeated legacy magic starts another legacy frame; it is skipped and block reading goes
    // on.
    if (len == kLz4Legacy) {
      in_.consume(4);
      return {};
    }
    // A frame or skippable-frame magic hands control back to read() unconsumed, so the frame path
    // decodes it.
    if (len == 0x184D2204 || (len & 0xFFFFFFF0) == 0x184D2A50) {
      legacy_ = false;
      return {};
    }
    // A length above the worst-case compressed size of an 8 MiB block is refused before waiting
    // for that much input.
    if (len > static_cast<uint32_t>(LZ4_compressBound(static_cast<int>(kLz4LegacyBlock))))
      return core::newError("lz4: corrupt legacy block");
    in_.consume(4);
    if (Error e = in_.want(len)) return e;
    a = in_.avail();
    if (a.size() < len) return core::newError("lz4: unexpected end of data");
    // Decodes into a full 8 MiB buffer, then trims it to the size produced.
    block_.resize(kLz4LegacyBlock);
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(a.data()), reinterpret_cast<char*>(block_.data()),
                                static_cast<int>(len), static_cast<int>(block_.size()));
    in_.consume(len);
    if (n < 0) return core::newError("lz4: corrupt legacy block");
    block_.resize(static_cast<size_t>(n));
    return {};
  }

  // A frame with block checksums goes through the decoder one whole block at a time
  // into block_, so that no byte of a block leaves before its checksum held (the
  // decoder itself hands out a stored block as it copies it and checks it after).
  void startChecked(uint8_t flg, uint8_t bd) {
    checked_ = true;
    inFrame_ = true;
    // FLG 0x04: the end mark is followed by a 4-byte content checksum.
    contentSum_ = flg & 0x04;
    // Magic, FLG, BD and the header checksum make 7 bytes. Add 8 when the content size is present
    // (FLG 0x08) and 4 for a dictionary ID (FLG 0x01).
    headerLen_ = 7 + ((flg & 0x08) ? 8 : 0) + ((flg & 0x01) ? 4 : 0);
    // BD bits 4–6 give the block maximum: ids 4 to 7 map to 2^(8+2·id), so 4 is 64 KiB and 7 is 4
    // MiB.
    int id = (bd >> 4) & 7;
    blockMax_ = id >= 4 ? size_t(1) << (8 + 2 * id) : 0;  // other sizes: the decoder refuses the header
  }

  // Decodes the next unit of a checked frame: its header, one block with its checksum,
  // or the end mark with the content checksum.
  Error nextCheckedUnit() {
    block_.clear();
    pos_ = 0;
    // The first unit is the whole header, with the length startChecked computed; headerLen_ drops
    // to 0 after it.
    size_t len = headerLen_;
    if (headerLen_ == 0) {
      if (Error e = in_.want(4)) return e;
      auto a = in_.avail();
      if (a.size() < 4) return core::newError("lz4: unexpected end of data");
      // The high bit marks a stored block and is masked off. E.g. the word 0x80000100 means 256
      // stored bytes, a unit of 4 + 256 + 4 bytes.
      uint32_t size = core::load32le(a.data()) & 0x7FFFFFFF;
      // A block over the frame's maximum goes in alone for the decoder to refuse.
      len = size == 0 ? 4 + (contentSum_ ? 4 : 0) : size > blockMax_ ? 4 : 4 + size + 4;
    }
    if (Error e = in_.want(len)) return e;
    auto a = in_.avail();
    if (a.size() < len) return core::newError("lz4: unexpected end of data");
    // Room for a whole decoded block, so one unit's output fits without draining in between.
    block_.resize(blockMax_);
    size_t used = 0, made = 0, hint = 1;
    // Hands the unit to the decoder over as many calls as it needs, stopping early only when the
    // frame ends. A call that moves neither input nor output means the unit is malformed.
    while (used < len && hint != 0) {
      size_t srcSize = len - used, dstSize = block_.size() - made;
      hint = LZ4F_decompress(d_, block_.data() + made, &dstSize, a.data() + used, &srcSize, nullptr);
      if (LZ4F_isError(hint)) return core::newError(std::string("lz4: ") + LZ4F_getErrorName(hint));
      if (srcSize == 0 && dstSize == 0) return core::newError("lz4: corrupt block");
      used += srcSize;
      made += dstSize;
    }
    if (used < len) return core::newError("lz4: corrupt block");
    // Input is consumed only after the whole unit decoded and its checksum passed.
    in_.consume(len);
    block_.resize(made);
    headerLen_ = 0;
    // A 0 hint means the end mark and any content checksum passed. The frame ends, and read() goes
    // back to looking for the next magic.
    if (hint == 0) {
      checked_ = inFrame_ = false;
      framesDone_ = true;
    }
    return {};
  }

  InputBuffer in_;
  LZ4F_dctx* d_ = nullptr;
  bool inFrame_ = false, legacy_ = false;
  bool framesDone_ = false;  // a whole frame was read
  bool done_ = false;        // what followed the last frame was not another
  bool checked_ = false, contentSum_ = false;
  // headerLen_ is nonzero only until a checked frame's header is decoded; blockMax_ is that
  // frame's block size limit.
  size_t headerLen_ = 0, blockMax_ = 0;
  std::vector<uint8_t> block_;
  // Read position in block_, which is drained before anything new is decoded.
  size_t pos_ = 0;
  Error err_;  // of a checked frame: sticky
};

class Lz4Writer final : public EncoderWriter {
 public:
  explicit Lz4Writer(core::Writer& dst) : out_{dst} {}
  ~Lz4Writer() override {
    if (c_) LZ4F_freeCompressionContext(c_);
  }
  Error start(int cl) {
    if (LZ4F_isError(LZ4F_createCompressionContext(&c_, LZ4F_VERSION)))
      return core::newError("lz4: cannot start encoder");
    prefs_.compressionLevel = cl;
    // buf_ holds the worst-case output for one kChunk of input plus the largest header. That is
    // why feed passes at most kChunk bytes per compressUpdate call.
    buf_.resize(LZ4F_compressBound(kChunk, &prefs_) + LZ4F_HEADER_SIZE_MAX);
    size_t n = LZ4F_compressBegin(c_, buf_.data(), buf_.size(), &prefs_);
    if (LZ4F_isError(n)) return core::newError("lz4: cannot start encoder");
    // The header only sits in buf_ here. The first feed must put it out before compressUpdate
    // overwrites buf_.
    header_ = n;
    return {};
  }

 private:
  Error feed(std::span<const uint8_t> b, bool finish) override {
    if (header_) {
      if (Error e = out_.put(std::span(buf_).first(header_))) return e;
      header_ = 0;
    }
    for (size_t off = 0; off < b.size(); off += kChunk) {
      size_t len = std::min(kChunk, b.size() - off);
      // n may be 0 while the encoder buffers a partial block.
      size_t n = LZ4F_compressUpdate(c_, buf_.data(), buf_.size(), b.data() + off, len, nullptr);
      if (LZ4F_isError(n)) return core::newError(std::string("lz4: ") + LZ4F_getErrorName(n));
      if (Error e = out_.put(std::span(buf_).first(n))) return e;
    }
    if (!finish) return {};
    // Flushes any buffered block and writes the end mark for the frame.
    size_t n = LZ4F_compressEnd(c_, buf_.data(), buf_.size(), nullptr);
    if (LZ4F_isError(n)) return core::newError(std::string("lz4: ") + LZ4F_getErrorName(n));
    return out_.put(std::span(buf_).first(n));
  }
  static constexpr size_t kChunk = 64 * 1024;
  Sink out_;
  LZ4F_cctx* c_ = nullptr;
  LZ4F_preferences_t prefs_{};
  std::vector<uint8_t> buf_;
  size_t header_ = 0;
};

// ---- Brotli

class BrotliReader final : public core::ReadCloser {
 public:
  explicit BrotliReader(core::Reader& src) : in_(src) {}
  ~BrotliReader() override {
    if (d_) BrotliDecoderDestroyInstance(d_);
  }
  Error start() {
    d_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!d_) return core::newError("brotli: out of memory");
    return {};
  }
  // A stream ends once the decoder reports success: that round's bytes come without error, or
  // ErrEOF comes at once if it made none. Bytes after the stream's end stay unread in in_.
  IoResult read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      if (done_) return {0, core::ErrEOF};
      // At end of data the decoder still runs on empty input, so output it holds comes out before
      // the end is judged.
      if (in_.size() == 0) {
        if (Error e = in_.fill()) return {0, e};
      }
      auto a = in_.avail();
      size_t availIn = a.size(), availOut = buf.size();
      const uint8_t* next = a.data();
      uint8_t* out = buf.data();
      BrotliDecoderResult r = BrotliDecoderDecompressStream(d_, &availIn, &next, &availOut, &out, nullptr);
      in_.consume(a.size() - availIn);
      int64_t n = static_cast<int64_t>(buf.size() - availOut);
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        done_ = true;
        return {n, n > 0 ? Error() : core::ErrEOF};
      }
      if (r == BROTLI_DECODER_RESULT_ERROR)
        return {n, core::newError(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(d_)))};
      if (n > 0) return {n, {}};
      // Needing more input after the data has ended is truncation; otherwise the loop refills.
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && in_.eof())
        return {0, core::newError("brotli: unexpected end of data")};
    }
  }
  Error close() override { return {}; }

 private:
  InputBuffer in_;
  BrotliDecoderState* d_ = nullptr;
  bool done_ = false;
};

class BrotliWriter final : public EncoderWriter {
 public:
  explicit BrotliWriter(core::Writer& dst) : out_{dst}, buf_(64 * 1024) {}
  ~BrotliWriter() override {
    if (e_) BrotliEncoderDestroyInstance(e_);
  }
  Error start(int q) {
    e_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (!e_ || !BrotliEncoderSetParameter(e_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(q)))
      return core::newError("brotli: cannot start encoder");
    return {};
  }

 private:
  Error feed(std::span<const uint8_t> b, bool finish) override {
    return pump(b, finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS);
  }
  Error pump(std::span<const uint8_t> b, BrotliEncoderOperation op) {
    size_t availIn = b.size();
    const uint8_t* next = b.data();
    for (;;) {
      size_t availOut = buf_.size();
      uint8_t* out = buf_.data();
      if (!BrotliEncoderCompressStream(e_, op, &availIn, &next, &availOut, &out, nullptr))
        return core::newError("brotli: encoder error");
      if (Error e = out_.put(std::span(buf_).first(buf_.size() - availOut))) return e;
      // PROCESS stops once all input is taken and the encoder holds no pending output; FINISH runs
      // until the encoder reports the stream complete.
      bool finished = op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(e_)
                                                    : (availIn == 0 && !BrotliEncoderHasMoreOutput(e_));
      if (finished) return {};
    }
  }
  Sink out_;
  std::vector<uint8_t> buf_;
  BrotliEncoderState* e_ = nullptr;
};

// Constructs, then starts. On failure the unique_ptr destroys the object, and its destructor frees
// whatever library context start already created.
template <class R>
ReaderResult make(core::Reader& src) {
  auto r = std::make_unique<R>(src);
  if (Error e = r->start()) return core::fail(e);
  return r;
}
template <class W>
WriterResult makeW(core::Writer& dst, int setting) {
  auto w = std::make_unique<W>(dst);
  if (Error e = w->start(setting)) return core::fail(e);
  return w;
}

}  // namespace

int zstdLevel(int64_t l) {
  static constexpr std::array<int, 10> ref = {1, 1, 2, 3, 5, 7, 9, 12, 16, 19};
  // Negative levels become 3; levels 0–9 go through ref, and higher ones are capped at 22. E.g.
  // level 5 gives 7, in the 6–9 class, so the result is 7; level 8 gives 16, so the result is 11.
  int z = l < 0 ? 3 : l <= 9 ? ref[static_cast<size_t>(l)] : static_cast<int>(std::min<int64_t>(l, 22));
  // The speed class decides; each class maps onto the nearest libzstd level.
  if (z < 3) return 1;
  if (z <= 5) return 3;
  if (z <= 9) return 7;
  return 11;
}

int lz4Level(int64_t l) {
  // Indexes 0 and 1 give compression level 0, lz4's fast default; 3 and up use its
  // high-compression mode, with 12 the highest. E.g. index 2 gives 3.
  static constexpr std::array<int, 10> cl = {0, 0, 3, 4, 5, 6, 7, 8, 9, 12};
  return cl[static_cast<size_t>(level(l, 1, 0, 9))];
}

int brotliQuality(int64_t l) {
  static constexpr std::array<int, 10> q = {0, 1, 2, 4, 5, 6, 8, 9, 10, 11};
  // Negative levels take quality 6 before level() is consulted; otherwise 0–9 map onto qualities
  // 0–11, e.g. 9 gives 11.
  if (l < 0) return 6;
  return q[static_cast<size_t>(level(l, 6, 0, 9))];
}

ReaderResult newZstdReader(core::Reader& src) { return make<ZstdReader>(src); }
WriterResult newZstdWriter(core::Writer& dst, const core::Options& o) {
  return makeW<ZstdWriter>(dst, zstdLevel(o.Level));
}
ReaderResult newLz4Reader(core::Reader& src) { return make<Lz4Reader>(src); }
WriterResult newLz4Writer(core::Writer& dst, const core::Options& o) {
  return makeW<Lz4Writer>(dst, lz4Level(o.Level));
}
ReaderResult newBrotliReader(core::Reader& src) { return make<BrotliReader>(src); }
WriterResult newBrotliWriter(core::Writer& dst, const core::Options& o) {
  return makeW<BrotliWriter>(dst, brotliQuality(o.Level));
}

}  // namespace morwend::codecs
