// xz, LZMA-alone and lzip streams. xz and LZMA go through liblzma; lzip's container
// is read here with liblzma decoding the LZMA data inside, and written with lzlib.
#include <cstdint>  // lzlib.h uses uint8_t without including it

#include <lzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <array>

#include "codecs/codecs.h"
#include "codecs/lzmastep.h"
#include "codecs/pump.h"
#include "core/cursor.h"

namespace morwend::codecs {
namespace {

using core::Error;
using core::IoResult;

// Dictionary size per level 0..9 for xz and LZMA-alone writing; level 6, the default, gives 8 MiB.
constexpr std::array<uint32_t, 10> kXzDict = {256u << 10, 1u << 20, 2u << 20,  4u << 20,  4u << 20,
                                              8u << 20,   8u << 20, 16u << 20, 32u << 20, 64u << 20};
// Dictionary size per level for lzip; level 2 is 3<<19, 1.5 MiB, and the default 6 gives 16 MiB.
constexpr std::array<uint32_t, 10> kLzipDict = {64u << 10, 1u << 20,  3u << 19,  2u << 20,  3u << 20,
                                                8u << 20,  16u << 20, 16u << 20, 32u << 20, 32u << 20};

// Turns a liblzma result into "who: text"; codes not listed become "unknown error".
Error lzmaErr(const char* who, lzma_ret r) {
  const char* what = "unknown error";
  switch (r) {
    case LZMA_MEM_ERROR: what = "out of memory"; break;
    case LZMA_MEMLIMIT_ERROR: what = "memory limit reached"; break;
    case LZMA_FORMAT_ERROR: what = "invalid header"; break;
    case LZMA_OPTIONS_ERROR: what = "unsupported options"; break;
    case LZMA_DATA_ERROR: what = "corrupt data"; break;
    case LZMA_BUF_ERROR: what = "unexpected end of data"; break;
    case LZMA_UNSUPPORTED_CHECK: what = "unsupported integrity check"; break;
    default: break;
  }
  return core::newError(std::string(who) + ": " + what);
}

// xz and LZMA-alone decoding. The maker decodes a first piece so that a bad header
// fails there rather than on the first read. A whole reader's stream must end where its
// source does.
class LzmaReader final : public core::ReadCloser {
 public:
  // Reads through a 4 KiB input buffer; whole asks for a check that nothing follows the stream.
  LzmaReader(core::Reader& src, bool xz, bool whole = false) : in_(src, 4096), xz_(xz), whole_(whole) {}
  ~LzmaReader() override { lzma_end(&s_); }

  // Must run before read. Up to 64 KiB decoded here is kept in pending_ and served first; an end
  // of data met now is saved in pendErr_ and given once pending_ is drained, while any other error
  // fails the maker.
  Error start() {
    // No memory limit; the xz decoder reads concatenated streams as one.
    lzma_ret r = xz_ ? lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED) : lzma_alone_decoder(&s_, UINT64_MAX);
    if (r != LZMA_OK) return lzmaErr(who(), r);
    pending_.resize(64 * 1024);
    IoResult first = decode(pending_);
    pending_.resize(static_cast<size_t>(first.n));
    if (first.err && !core::same(first.err, core::ErrEOF)) return first.err;
    pendErr_ = first.err;
    return {};
  }

  // pending_ is served first, then pendErr_, then fresh decoding; a call may return fewer bytes
  // than buf holds.
  IoResult read(std::span<uint8_t> buf) override {
    if (pos_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - pos_);
      std::copy_n(pending_.data() + pos_, n, buf.data());
      pos_ += n;
      return {static_cast<int64_t>(n), {}};
    }
    if (pendErr_) return {0, pendErr_};
    return decode(buf);
  }
  Error close() override { return {}; }

 private:
  const char* who() const { return xz_ ? "xz" : "lzma"; }

  IoResult decode(std::span<uint8_t> buf) {
    if (buf.empty()) return {};
    // After the stream's end each call repeats the end: end_ for a whole reader that found
    // trailing data or a read error, ErrEOF otherwise.
    if (done_) return {0, end_ ? end_ : core::ErrEOF};
    LzmaStep st = lzmaDecodeStep(s_, in_, buf);
    if (st.err) return {0, st.err};
    if (st.ret == LZMA_STREAM_END) {
      done_ = true;
      // Asks for one byte past the stream; any buffered byte is trailing data. Bytes decoded by
      // this step still come back with the error.
      if (whole_) {
        if (Error e = in_.want(1)) return {st.n, end_ = e};
        if (in_.size() > 0) return {st.n, end_ = core::newError(std::string(who()) + ": data after the end of the stream")};
      }
      // The last bytes return without an error; the next call gives ErrEOF.
      return {st.n, st.n > 0 ? Error() : core::ErrEOF};
    }
    if (st.ret != LZMA_OK) return {st.n, lzmaErr(who(), st.ret)};
    return {st.n, {}};
  }

  InputBuffer in_;
  bool xz_, whole_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool done_ = false;
  Error end_;  // what a whole reader found after the stream's end
  std::vector<uint8_t> pending_;
  size_t pos_ = 0;
  Error pendErr_;
};

class LzmaWriter final : public EncoderWriter {
 public:
  explicit LzmaWriter(core::Writer& dst) : out_{dst}, buf_(64 * 1024) {}
  ~LzmaWriter() override { lzma_end(&s_); }
  // lv indexes kXzDict, so it must be 0..9, as level() gives. xz wraps LZMA2 with a CRC-64 check;
  // the other format uses the LZMA-alone encoder.
  Error start(bool xz, int lv) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, LZMA_PRESET_DEFAULT)) return core::newError("lzma: cannot set up encoder");
    opt.dict_size = kXzDict[static_cast<size_t>(lv)];
    lzma_ret r;
    if (xz) {
      lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
      r = lzma_stream_encoder(&s_, filters, LZMA_CHECK_CRC64);
    } else {
      r = lzma_alone_encoder(&s_, &opt);
    }
    if (r != LZMA_OK) return lzmaErr(xz ? "xz" : "lzma", r);
    return {};
  }

 private:
  Error feed(std::span<const uint8_t> b, bool finish) override { return pump(b, finish ? LZMA_FINISH : LZMA_RUN); }
  // Runs lzma_code into buf_ and writes each batch to the sink. Under LZMA_RUN it returns once all
  // of b is consumed; under LZMA_FINISH it goes on until the stream's end is written.
  Error pump(std::span<const uint8_t> b, lzma_action act) {
    s_.next_in = b.data();
    s_.avail_in = b.size();
    for (;;) {
      s_.next_out = buf_.data();
      s_.avail_out = buf_.size();
      lzma_ret r = lzma_code(&s_, act);
      if (r != LZMA_OK && r != LZMA_STREAM_END) return lzmaErr("xz", r);
      if (Error e = out_.put(std::span(buf_).first(buf_.size() - s_.avail_out))) return e;
      if (act == LZMA_FINISH ? r == LZMA_STREAM_END : s_.avail_in == 0) return {};
    }
  }
  Sink out_;
  std::vector<uint8_t> buf_;
  lzma_stream s_ = LZMA_STREAM_INIT;
};

// lzip: members of "LZIP", version, coded dictionary size, LZMA data with an end
// marker, and a 20-byte trailer (CRC-32, data size, member size).
class LzipReader final : public core::ReadCloser {
 public:
  explicit LzipReader(core::Reader& src) : in_(src, 64 * 1024) {}
  ~LzipReader() override { lzma_end(&s_); }

  // Opens the next member; `more` is false when the data ends normally.
  Error start(bool& more) {
    more = false;
    // After the first member, failing to get 6 bytes or finding no magic is taken as the normal
    // end; for the first member both are errors.
    if (Error e = in_.want(6)) {
      if (members_ > 0) return {};
      return e;
    }
    auto h = in_.avail();
    if (h.size() < 6 || h[0] != 'L' || h[1] != 'Z' || h[2] != 'I' || h[3] != 'P') {
      if (members_ > 0) return {};
      return core::newError("lzip: bad magic");
    }
    if (h[4] != 1) return core::newError("lzip: unsupported version");
    // The low five bits give a power of two and the top three subtract that many sixteenths of it:
    // 0x34 gives 2^20 - 65536 = 983040.
    uint64_t s = uint64_t(1) << (h[5] & 31);
    s -= (s / 16) * (h[5] >> 5);
    if (s < 4096 || s > 536870912) return core::newError("lzip: invalid dictionary size");
    in_.consume(6);
    // Each member gets a fresh decoder.
    lzma_end(&s_);
    s_ = LZMA_STREAM_INIT;
    lzma_ret r = lzma_alone_decoder(&s_, UINT64_MAX);
    if (r != LZMA_OK) return lzmaErr("lzip", r);
    // A 13-byte LZMA-alone header carrying this member's dictionary size is fed first, so the
    // alone decoder can read the LZMA data that follows; its size field is all 0xFF, the
    // LZMA-alone mark for data closed by an end marker.
    uint8_t hdr[13] = {0x5D};
    core::store32le(hdr + 1, static_cast<uint32_t>(s));
    std::fill(hdr + 5, hdr + 13, 0xFF);
    // The header alone yields no output; liblzma wants room for some all the same.
    uint8_t none;
    s_.next_in = hdr;
    s_.avail_in = sizeof hdr;
    s_.next_out = &none;
    s_.avail_out = 1;
    r = lzma_code(&s_, LZMA_RUN);
    // The header must be taken whole and yield no output.
    if (r != LZMA_OK || s_.avail_in != 0 || s_.avail_out != 1)
      return lzmaErr("lzip", r == LZMA_OK ? LZMA_DATA_ERROR : r);
    // CRC-32 and byte count of this member's output, checked against its trailer.
    crc_ = crc32(0, nullptr, 0);
    n_ = 0;
    members_++;
    open_ = true;
    more = true;
    return {};
  }

  // At a member's end the trailer is checked and the next member opened; the loop goes on when a
  // pass produced no bytes.
  IoResult read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      if (!open_) return {0, core::ErrEOF};
      if (in_.size() == 0)
        if (Error e = in_.fill()) return {0, e};
      auto a = in_.avail();
      s_.next_in = a.data();
      s_.avail_in = a.size();
      s_.next_out = buf.data();
      s_.avail_out = buf.size();
      // LZMA_FINISH once nothing is buffered and the source has ended.
      lzma_ret r = lzma_code(&s_, in_.eof() ? LZMA_FINISH : LZMA_RUN);
      // The decoder stops at the member's end marker: what it left belongs to the trailer.
      in_.consume(a.size() - s_.avail_in);
      size_t n = buf.size() - s_.avail_out;
      crc_ = crc32(crc_, buf.data(), static_cast<uInt>(n));
      n_ += n;
      if (r == LZMA_STREAM_END) {
        if (Error e = endMember()) return {static_cast<int64_t>(n), e};
      } else if (r != LZMA_OK) {
        return {static_cast<int64_t>(n), lzmaErr("lzip", r)};
      } else if (n == 0 && in_.eof()) {
        return {0, lzmaErr("lzip", LZMA_BUF_ERROR)};
      }
      if (n > 0) return {static_cast<int64_t>(n), {}};
    }
  }
  Error close() override { return {}; }

 private:
  // The trailer is the CRC-32, the 8-byte data size, then the 8-byte member size, all consumed
  // together. Without a next member open_ stays false, so the next read gives ErrEOF.
  Error endMember() {
    open_ = false;
    if (Error e = in_.want(20)) return e;
    auto t = in_.avail();
    if (t.size() < 20) return core::newError("lzip: truncated member trailer");
    if (core::load32le(t.data()) != crc_) return core::newError("lzip: CRC mismatch");
    if (core::load64le(t.data() + 4) != n_) return core::newError("lzip: data size mismatch");
    in_.consume(20);
    bool more;
    return start(more);
  }

  InputBuffer in_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  uLong crc_ = 0;
  uint64_t n_ = 0;
  int members_ = 0;
  bool open_ = false;
};

class LzipWriter final : public EncoderWriter {
 public:
  explicit LzipWriter(core::Writer& dst) : out_{dst}, buf_(64 * 1024) {}
  ~LzipWriter() override {
    if (enc_) LZ_compress_close(enc_);
  }
  Error start(int dict) {
    // lzlib's arguments are the dictionary size, a match length limit of 36 and a member size
    // limit.
    enc_ = LZ_compress_open(dict, 36, 0x0008000000000000ULL);
    if (!enc_ || LZ_compress_errno(enc_) != LZ_ok) return core::newError("lzip: cannot start encoder");
    return {};
  }

 private:
  // Hands b to lzlib in pieces no larger than it will take, draining output after each; with
  // finish it then drains until lzlib reports the stream finished.
  Error feed(std::span<const uint8_t> b, bool finish) override {
    size_t done = 0;
    while (done < b.size()) {
      int room = LZ_compress_write_size(enc_);
      if (room > 0) {
        int n = LZ_compress_write(enc_, b.data() + done,
                                  static_cast<int>(std::min<size_t>(b.size() - done, static_cast<size_t>(room))));
        if (n < 0) return core::newError("lzip: encoder error");
        done += static_cast<size_t>(n);
      }
      if (Error e = drain()) return e;
    }
    if (!finish) return {};
    if (LZ_compress_finish(enc_) < 0) return core::newError("lzip: encoder error");
    while (LZ_compress_finished(enc_) != 1) {
      if (Error e = drain()) return e;
    }
    return {};
  }
  // Copies every compressed byte lzlib has ready to the sink.
  Error drain() {
    for (;;) {
      int n = LZ_compress_read(enc_, buf_.data(), static_cast<int>(buf_.size()));
      if (n < 0) return core::newError("lzip: encoder error");
      if (n == 0) return {};
      if (Error e = out_.put(std::span(buf_).first(static_cast<size_t>(n)))) return e;
    }
  }
  Sink out_;
  std::vector<uint8_t> buf_;
  LZ_Encoder* enc_ = nullptr;
};

}  // namespace

// Negative levels give 6 and the rest are clamped to 0..9, so the index is always in range.
int xzDictSize(int64_t l) { return static_cast<int>(kXzDict[static_cast<size_t>(level(l, 6, 0, 9))]); }
int lzipDictSize(int64_t l) { return static_cast<int>(kLzipDict[static_cast<size_t>(level(l, 6, 0, 9))]); }

// Checks a 13-byte LZMA-alone header: one of three properties bytes, a dictionary size of 2^n or
// 3*2^(n-1) for n from 12 to 30, and a size field that is all ones or below 2^48.
bool lzmaAloneMagic(std::span<const uint8_t> b) {
  if (b.size() < 13) return false;
  if (b[0] != 0x5D && b[0] != 0x5E && b[0] != 0x6D) return false;
  uint32_t d = core::load32le(b.data() + 1);
  bool dictOK = false;
  for (int n = 12; n <= 30; n++) {
    if (d == (1u << n) || d == 3u * (1u << (n - 1))) dictOK = true;
  }
  if (!dictOK) return false;
  uint64_t size = core::load64le(b.data() + 5);
  return size == UINT64_MAX || size < (uint64_t(1) << 48);
}

ReaderResult newXzReader(core::Reader& src) {
  auto r = std::make_unique<LzmaReader>(src, true);
  if (Error e = r->start()) return core::fail(e);
  return r;
}
ReaderResult newLzmaReader(core::Reader& src) {
  auto r = std::make_unique<LzmaReader>(src, false);
  if (Error e = r->start()) return core::fail(e);
  return r;
}
// Like newLzmaReader, but the stream must end where src does.
ReaderResult newLzmaSectionReader(core::Reader& src) {
  auto r = std::make_unique<LzmaReader>(src, false, true);
  if (Error e = r->start()) return core::fail(e);
  return r;
}
WriterResult newXzWriter(core::Writer& dst, const core::Options& o) {
  auto w = std::make_unique<LzmaWriter>(dst);
  if (Error e = w->start(true, level(o.Level, 6, 0, 9))) return core::fail(e);
  return w;
}
WriterResult newLzmaWriter(core::Writer& dst, const core::Options& o) {
  auto w = std::make_unique<LzmaWriter>(dst);
  if (Error e = w->start(false, level(o.Level, 6, 0, 9))) return core::fail(e);
  return w;
}
ReaderResult newLzipReader(core::Reader& src) {
  auto r = std::make_unique<LzipReader>(src);
  bool more;
  if (Error e = r->start(more)) return core::fail(e);
  return r;
}
WriterResult newLzipWriter(core::Writer& dst, const core::Options& o) {
  auto w = std::make_unique<LzipWriter>(dst);
  if (Error e = w->start(lzipDictSize(o.Level))) return core::fail(e);
  return w;
}

// Returns once liblzma gives output or a result other than LZMA_OK, or the input fails. After
// want, more than kLzmaTail bytes are buffered or the source has ended, so the slice is empty only
// when all input is used. Held-back bytes stay in `in` until more arrive or the source ends.
LzmaStep lzmaDecodeStep(lzma_stream& s, InputBuffer& in, std::span<uint8_t> out) {
  for (;;) {
    if (in.size() <= kLzmaTail)
      if (Error e = in.want(kLzmaTail + 1)) return {0, LZMA_OK, e};
    // Short of the input's end, the last kLzmaTail bytes buffered stay back.
    bool last = in.allRead();
    auto a = in.avail();
    if (!last) a = a.first(a.size() - kLzmaTail);
    s.next_in = a.data();
    s.avail_in = a.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    lzma_ret r = lzma_code(&s, last ? LZMA_FINISH : LZMA_RUN);
    size_t used = a.size() - s.avail_in;
    in.consume(used);
    int64_t n = static_cast<int64_t>(out.size() - s.avail_out);
    if (r != LZMA_OK) return {n, r, {}};
    if (n > 0) return {n, LZMA_OK, {}};
    // An xz stream of empty content read together with its end comes here once
    // before the decoder reports the end.
    if (last && used == 0) return {0, LZMA_BUF_ERROR, {}};
  }
}

}  // namespace morwend::codecs
