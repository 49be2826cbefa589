/*
 * Reads and writes the lzop container, a header followed by blocks of LZO1X data. newLzopReader
 * builds a lzopReader and checks its header before handing it out; each read then pulls one block
 * at a time, decodes and verifies it, and serves its bytes from out_. lzopWriter writes its header
 * on the first write or on close, cuts data into 256 KiB blocks, compresses each into one reused
 * buffer, and stores a block raw when compressing does not shrink it. Close sends the last partial
 * block and then a zero length as the end marker. Both classes keep their first error and return
 * it on every later call.
 */
#include "lzo/lzop.h"

#include <zlib.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/cursor.h"
#include "lzo/adler.h"
#include "lzo/lzo.h"

namespace morwend::lzo {

namespace {

using core::Error;
using core::IoResult;

constexpr std::array<uint8_t, 9> kMagic = {0x89, 'L', 'Z', 'O', 0x00, 0x0D, 0x0A, 0x1A, 0x0A};
// The largest uncompressed length a block may declare; a larger one is refused before any of its
// data is read.
constexpr uint32_t kMaxBlock = 64 << 20;
constexpr size_t kWriteBlock = 256 << 10;

// Header flag bits. The reader honours the checksum, extra-field, filter and header-CRC bits; the
// writer sets only the two Adler-32 bits.
constexpr uint32_t F_ADLER32_D = 0x1, F_ADLER32_C = 0x2, F_H_EXTRA_FIELD = 0x40, F_CRC32_D = 0x100, F_CRC32_C = 0x200,
                   F_H_FILTER = 0x800, F_H_CRC32 = 0x1000;

uint32_t adler(std::span<const uint8_t> d) { return updateAdler32(1, d); }
// zlib's crc32 takes a uInt length, so the data goes in pieces of at most 2^30 bytes; 3 GiB takes
// three calls.
uint32_t crc(std::span<const uint8_t> d) {
  uLong c = crc32(0, nullptr, 0);
  for (size_t off = 0; off < d.size();) {
    uInt k = static_cast<uInt>(std::min<size_t>(d.size() - off, 1u << 30));
    c = crc32(c, d.data() + off, k);
    off += k;
  }
  return static_cast<uint32_t>(c);
}

// An exact read: running out of input in a header or block is always a truncation.
Error exact(core::Reader& r, std::span<uint8_t> buf) {
  IoResult res = core::readFull(r, buf);
  if (res.err && core::same(res.err, core::ErrEOF)) return core::ErrUnexpectedEOF;
  return res.err;
}

class lzopReader final : public core::ReadCloser {
 public:
  explicit lzopReader(core::Reader& src) : r_(src) {}

  // Must run before the first read, since it sets flags_, which decides the layout of every block.
  // seen gathers each field's bytes so the header checksum can cover them.
  Error header() {
    std::array<uint8_t, 9> magic;
    if (Error e = exact(*r_, magic)) return e;
    if (magic != kMagic) return core::newError("lzop: bad magic");
    std::vector<uint8_t> seen;  // every byte from the version through the name, for the checksum
    // Reads n bytes (at most 4) as a big-endian number and appends them to seen.
    auto take = [&](size_t n) -> core::Result<uint32_t> {
      uint8_t b[4];
      if (Error e = exact(*r_, std::span(b, n))) return core::fail(e);
      seen.insert(seen.end(), b, b + n);
      uint32_t v = 0;
      for (size_t i = 0; i < n; i++) v = v << 8 | b[i];
      return v;
    };
#define TAKE(var, n)  \
  auto var = take(n); \
  if (!var) return var.error();
    TAKE(version, 2);
    TAKE(libVersion, 2);
    // Headers of version 0x0940 and later carry three more fields: the version needed, the level
    // and the high word of the time. The writer's version is 0x1040, so it writes all three.
    if (*version >= 0x0940) {
      TAKE(needed, 2);
    }
    TAKE(method, 1);
    if (*method < 1 || *method > 3) return core::newError(fmt::format("lzop: unsupported method {}", *method));
    if (*version >= 0x0940) {
      TAKE(level, 1);
    }
    TAKE(flags, 4);
    flags_ = *flags;
    if (flags_ & F_H_FILTER) return core::newError("lzop: filters are not supported");
    TAKE(mode, 4);
    TAKE(timeLow, 4);
    if (*version >= 0x0940) {
      TAKE(timeHigh, 4);
    }
    TAKE(nameLen, 1);
#undef TAKE
    std::vector<uint8_t> name(*nameLen);
    if (Error e = exact(*r_, name)) return e;
    seen.insert(seen.end(), name.begin(), name.end());

    uint8_t sum[4];
    if (Error e = exact(*r_, sum)) return e;
    uint32_t want = core::Cursor(sum).u32be();
    // F_H_CRC32 picks CRC-32 for the header checksum; without it the checksum is Adler-32.
    uint32_t got = (flags_ & F_H_CRC32) ? crc(seen) : adler(seen);
    if (want != got) return core::newError("lzop: header checksum mismatch");

    if (flags_ & F_H_EXTRA_FIELD) {
      uint8_t len[4];
      // The extra field is skipped: its four-byte length, then that many bytes plus four more.
      // Errors from this read and skip are not returned here.
      if (!core::readFull(*r_, len).err) (void)r_->discard(int64_t(core::Cursor(len).u32be()) + 4);
    }
    return {};
  }

  // The loop decodes blocks until one has unread bytes, or stops at the end marker or an error. A
  // failed block() leaves out_ empty, so the next pass returns the stored err_, and every later
  // call returns it again.
  IoResult read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    while (pos_ >= out_.size()) {
      if (err_) return {0, err_};
      if (eof_) return {0, core::ErrEOF};
      err_ = block();
    }
    size_t n = std::min(buf.size(), out_.size() - pos_);
    std::memcpy(buf.data(), out_.data() + pos_, n);
    pos_ += n;
    return {static_cast<int64_t>(n), {}};
  }

  Error close() override { return {}; }

 private:
  Error u32(uint32_t& v) {
    uint8_t b[4];
    if (Error e = exact(*r_, b)) return e;
    v = core::Cursor(b).u32be();
    return {};
  }

  // Layout: uncompressed length (0 ends the stream), compressed length, data checksums by flags_,
  // compressed-data checksums only for a compressed block, then the data. Equal lengths mean the
  // data is stored raw.
  Error block() {
    out_.clear();
    pos_ = 0;
    uint32_t ulen = 0, clen = 0, sum = 0, skip = 0;
    if (Error e = u32(ulen)) return e;
    if (ulen == 0) {
      eof_ = true;
      return {};
    }
    if (ulen > kMaxBlock) return core::newError("lzop: block too large");
    if (Error e = u32(clen)) return e;
    // Of two checksums of one kind only the first counts: Adler-32 comes before CRC-32.
    if (flags_ & (F_ADLER32_D | F_CRC32_D)) {
      if (Error e = u32(sum)) return e;
      if ((flags_ & F_ADLER32_D) && (flags_ & F_CRC32_D)) {
        if (Error e = u32(skip)) return e;
      }
    }
    if (clen < ulen) {
      // Checksums of the compressed data are read and never compared.
      int n = ((flags_ & F_ADLER32_C) ? 1 : 0) + ((flags_ & F_CRC32_C) ? 1 : 0);
      for (int i = 0; i < n; i++) {
        if (Error e = u32(skip)) return e;
      }
    }
    // The data arrives in pieces so that a lying length in a short file costs no more
    // memory than the file holds.
    std::vector<uint8_t> data;
    // Each pass grows the buffer by at most 1 MiB. A block claiming 64 MiB in a 10-byte file fails
    // on its first short read, after setting aside only 1 MiB.
    while (data.size() < clen) {
      size_t have = data.size();
      data.resize(have + std::min<size_t>(clen - have, 1 << 20));
      if (Error e = exact(*r_, std::span(data).subspan(have))) return e;
    }
    // Any other length is decoded with ulen as the cap. Since ulen is never 0 here, the 64 MiB
    // default does not apply. A result of a different length is refused.
    if (clen != ulen) {
      auto dec = Decompress(data, ulen);
      if (!dec) return core::wrap(dec.error(), "lzop");
      if (dec->size() != ulen) return core::newError("lzop: block length mismatch");
      data = std::move(*dec);
    }
    // The block is handed out only once it is known good: a reader above that stops
    // early (a tar walk at its end blocks) would never see an error that came later.
    if (flags_ & F_ADLER32_D) {
      if (adler(data) != sum) return core::newError("lzop: data checksum mismatch");
    } else if (flags_ & F_CRC32_D) {
      if (crc(data) != sum) return core::newError("lzop: data checksum mismatch");
    }
    out_ = std::move(data);
    return {};
  }

  core::BufferedSource r_;
  uint32_t flags_ = 0;
  // out_ holds the current decoded block; pos_ counts the bytes of it already handed out.
  std::vector<uint8_t> out_;
  size_t pos_ = 0;
  bool eof_ = false;
  Error err_;
};

class lzopWriter final : public core::WriteCloser {
 public:
  explicit lzopWriter(core::Writer& w) : w_(w) {}

  // Always reports all of p as written, even the part only buffered; a later block's failure shows
  // on the next write or on close.
  IoResult write(std::span<const uint8_t> p) override {
    if (err_) return {0, err_};
    if (closed_) return {0, err_ = core::newError("lzop: write after close")};
    if (Error e = header()) return {0, err_ = e};
    // Whole blocks go out straight from p; only a pending block's head and p's tail are
    // copied into buf_.
    size_t size = p.size();
    // With 100 KiB pending and 400 KiB given, 156 KiB fill the pending block, which goes out; the
    // remaining 244 KiB are less than a block and wait in buf_.
    if (!buf_.empty()) {
      size_t take = std::min(kWriteBlock - buf_.size(), p.size());
      buf_.insert(buf_.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(take));
      p = p.subspan(take);
      if (buf_.size() < kWriteBlock) return {static_cast<int64_t>(size), {}};
      if (Error e = block(buf_)) return {0, err_ = e};
      buf_.clear();
    }
    for (; p.size() >= kWriteBlock; p = p.subspan(kWriteBlock)) {
      if (Error e = block(p.first(kWriteBlock))) return {0, err_ = e};
    }
    if (!p.empty()) {
      // Room for a whole block, so later appends up to kWriteBlock do not reallocate.
      buf_.reserve(kWriteBlock);
      buf_.assign(p.begin(), p.end());
    }
    return {static_cast<int64_t>(size), {}};
  }

  // The header goes out here too, so a stream with no data is still a header plus the end marker.
  Error close() override {
    if (closed_) return err_;
    closed_ = true;
    if (err_) return err_;
    if (Error e = header()) return err_ = e;
    if (!buf_.empty()) {
      if (Error e = block(buf_)) return err_ = e;
      buf_.clear();
    }
    const uint8_t end[4] = {0, 0, 0, 0};
    if (Error e = core::writeAll(w_, end)) return err_ = e;
    return {};
  }

 private:
  // The checksum is Adler-32 over the fields only, before the magic is put in front, as the reader
  // computes it when F_H_CRC32 is clear. The time keeps only its low 32 bits.
  Error header() {
    if (header_) return {};
    header_ = true;
    std::vector<uint8_t> h;
    core::putBE(h, 0x1040, 2);  // version
    core::putBE(h, 0x20A0, 2);  // library version
    core::putBE(h, 0x0940, 2);  // version needed to extract
    h.push_back(1);             // method: LZO1X
    h.push_back(5);             // level
    core::putBE(h, F_ADLER32_D | F_ADLER32_C, 4);
    core::putBE(h, 0x81A4, 4);  // regular file, 644
    core::putBE(h, static_cast<uint32_t>(std::time(nullptr)), 4);
    core::putBE(h, 0, 4);  // time, high word
    h.push_back(0);        // no name
    uint32_t sum = adler(h);
    core::putBE(h, sum, 4);
    h.insert(h.begin(), kMagic.begin(), kMagic.end());
    return core::writeAll(w_, h);
  }

  // A block's header and its compressed data go out in one write from out_, whose first
  // kHead bytes are kept for the header.
  Error block(std::span<const uint8_t> d) {
    // Allocated once and sized for a full block's worst case; write and close never pass more than
    // kWriteBlock bytes.
    if (!out_) out_ = std::make_unique_for_overwrite<uint8_t[]>(kHead + CompressBound(kWriteBlock));
    uint8_t* h = out_.get();
    size_t clen = Compress(d, h + kHead);
    putBE32(h, static_cast<uint32_t>(d.size()));
    putBE32(h + 8, adler(d));
    // A compressed block's header is 16 bytes: lengths, the data's Adler-32, then the compressed
    // data's Adler-32. A raw block writes only the first 12, since the reader expects
    // compressed-data checksums only when clen < ulen.
    if (clen < d.size()) {
      putBE32(h + 4, static_cast<uint32_t>(clen));
      putBE32(h + 12, adler(std::span(h + kHead, clen)));
      return core::writeAll(w_, std::span(h, kHead + clen));
    }
    putBE32(h + 4, static_cast<uint32_t>(d.size()));
    if (Error e = core::writeAll(w_, std::span(h, 12))) return e;
    return core::writeAll(w_, d);
  }

  static void putBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
  }

  static constexpr size_t kHead = 16;
  core::Writer& w_;
  std::vector<uint8_t> buf_;
  std::unique_ptr<uint8_t[]> out_;
  bool header_ = false;
  bool closed_ = false;
  Error err_;
};

}  // namespace

// A bad or truncated header fails here, before the caller gets a reader.
core::Result<std::unique_ptr<core::ReadCloser>> newLzopReader(core::Reader& src) {
  auto r = std::make_unique<lzopReader>(src);
  if (Error e = r->header()) return core::fail(e);
  return r;
}

std::unique_ptr<core::WriteCloser> newLzopWriter(core::Writer& dst) { return std::make_unique<lzopWriter>(dst); }

}  // namespace morwend::lzo
