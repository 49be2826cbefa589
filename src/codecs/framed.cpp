// The Snappy framing format and its S2 variant: a stream identifier, then chunks of
// compressed or raw data, each with a masked CRC-32C of its decoded bytes.
#include <isa-l/crc.h>
#include <snappy-c.h>

#include <cstring>

#include "codecs/codecs.h"
#include "codecs/pump.h"
#include "codecs/s2block.h"
#include "core/cursor.h"

namespace morwend::codecs {
namespace {

using core::Error;
using core::IoResult;

// Computes CRC-32C over d with ISA-L (start value all ones, result inverted), then rotates it
// right by 15 bits and adds a fixed constant, the mask the framing format puts on every chunk's
// checksum.
uint32_t maskedCrc(std::span<const uint8_t> d) {
  uint32_t c = crc32_iscsi(const_cast<uint8_t*>(d.data()), static_cast<int>(d.size()), 0xFFFFFFFF) ^ 0xFFFFFFFF;
  return ((c >> 15) | (c << 17)) + 0xA282EAD8;
}

// Each identifier is a whole chunk: type 0xFF, a three-byte little-endian length of 6, then six
// name bytes; the writer sends all ten, the reader compares only the six after the header.
constexpr uint8_t kSnappyID[] = {0xFF, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y'};
constexpr uint8_t kS2ID[] = {0xFF, 6, 0, 0, 'S', '2', 's', 'T', 'w', 'O'};

class FramedReader final : public core::ReadCloser {
 public:
  FramedReader(core::Reader& src, bool s2) : in_(src), s2_(s2) {}

  // Loops because a chunk may leave block_ empty (an identifier, a skippable or empty data chunk);
  // once err_ is set, ErrEOF included, every later call returns it with no bytes.
  IoResult read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    while (pos_ >= block_.size()) {
      if (err_) return {0, err_};
      // A chunk that failed (its CRC included) never hands out what was decoded of it,
      // neither now nor on a later read.
      if (Error e = nextChunk()) {
        block_.clear();
        err_ = e;
      }
    }
    size_t n = std::min(buf.size(), block_.size() - pos_);
    std::memcpy(buf.data(), block_.data() + pos_, n);
    pos_ += n;
    return {static_cast<int64_t>(n), {}};
  }
  Error close() override { return {}; }

 private:
  const char* who() const { return s2_ ? "s2" : "snappy"; }
  Error bad(const char* what) const { return core::newError(std::string(who()) + ": " + what); }

  // Parses one chunk: a type byte and a 24-bit little-endian length (00 0A 01 00 is a compressed
  // chunk of 0x10A = 266 bytes), then the body, consumed only once it has been checked or decoded.
  Error nextChunk() {
    block_.clear();
    pos_ = 0;
    if (Error e = in_.want(4)) return e;
    auto h = in_.avail();
    // Nothing left at a chunk boundary is the clean end, but only after an identifier; a stream
    // with no chunks at all is an error.
    if (h.empty()) return seenID_ ? core::ErrEOF : bad("empty stream");
    if (h.size() < 4) return bad("unexpected end of data");
    uint8_t type = h[0];
    size_t len = h[1] | size_t(h[2]) << 8 | size_t(h[3]) << 16;
    in_.consume(4);
    if (Error e = in_.want(len)) return e;
    auto body = in_.avail();
    if (body.size() < len) return bad("unexpected end of data");
    body = body.first(len);
    // An identifier may come again later, as in concatenated streams; the Snappy reader rejects
    // the S2 identifier while the S2 reader takes both.
    if (type == 0xFF) {
      bool snappyID = len == 6 && std::memcmp(body.data(), kSnappyID + 4, 6) == 0;
      bool s2ID = len == 6 && std::memcmp(body.data(), kS2ID + 4, 6) == 0;
      if (!(snappyID || (s2_ && s2ID))) return bad("invalid stream identifier");
      seenID_ = true;
      in_.consume(len);
      return {};
    }
    if (!seenID_) return bad("missing stream identifier");
    if (type >= 0x80) {  // skippable: padding, indexes
      in_.consume(len);
      return {};
    }
    if (type > 1) return bad("reserved unskippable chunk");
    if (len < 4) return bad("corrupt chunk");
    uint32_t want = core::load32le(body.data());
    auto data = body.subspan(4);
    // The limit bounds the decoded size before block_ is sized: 4 MiB for S2, 64 KiB for Snappy.
    const size_t maxBlock = s2_ ? (4u << 20) : (64u << 10);
    if (type == 1) {
      if (data.size() > maxBlock) return bad("chunk too large");
      block_.assign(data.begin(), data.end());
    } else if (s2_) {
      auto d = s2::decodeBlock(data, maxBlock);
      if (!d) return d.error();
      block_ = std::move(*d);
    } else {
      size_t out = 0;
      // The length prefix is checked against the limit before the resize, and the decoded length
      // must then equal it exactly.
      if (snappy_uncompressed_length(reinterpret_cast<const char*>(data.data()), data.size(), &out) != SNAPPY_OK ||
          out > maxBlock)
        return bad("corrupt input");
      block_.resize(out);
      if (snappy_uncompress(reinterpret_cast<const char*>(data.data()), data.size(),
                            reinterpret_cast<char*>(block_.data()), &out) != SNAPPY_OK ||
          out != block_.size())
        return bad("corrupt input");
    }
    // body and data view bytes still held in in_, so the chunk is consumed only once decoding has
    // finished with them.
    in_.consume(len);
    if (maskedCrc(block_) != want) return bad("CRC mismatch");
    return {};
  }

  InputBuffer in_;
  bool s2_;
  bool seenID_ = false;
  std::vector<uint8_t> block_;
  size_t pos_ = 0;
  Error err_;  // sticky, the end of data included
};

class FramedWriter final : public core::WriteCloser {
 public:
  FramedWriter(core::Writer& dst, bool s2, s2::Mode mode)
      : out_{dst}, s2_(s2), mode_(mode), blockSize_(s2 ? (1u << 20) : (64u << 10)) {
    pending_.reserve(blockSize_);
  }
  IoResult write(std::span<const uint8_t> b) override {
    if (closed_) return {0, core::newError("write after close")};
    size_t done = 0;
    while (done < b.size()) {
      // Fills pending_ up to one block: with 64 KiB blocks, 65,000 bytes pending and a 1,000-byte
      // write, 536 bytes complete the block, it is flushed, and 464 start the next.
      size_t take = std::min(b.size() - done, blockSize_ - pending_.size());
      pending_.insert(pending_.end(), b.begin() + static_cast<ptrdiff_t>(done),
                      b.begin() + static_cast<ptrdiff_t>(done + take));
      done += take;
      if (pending_.size() == blockSize_)
        if (Error e = flush()) return {0, e};
    }
    return {static_cast<int64_t>(b.size()), {}};
  }
  // Flush writes the identifier first, so empty input still gives a stream the reader accepts; a
  // second close returns no error and writes nothing.
  Error close() override {
    if (closed_) return {};
    closed_ = true;
    return flush();
  }

 private:
  Error flush() {
    if (!wroteID_) {
      if (Error e = out_.put(s2_ ? std::span<const uint8_t>(kS2ID) : std::span<const uint8_t>(kSnappyID))) return e;
      wroteID_ = true;
    }
    if (pending_.empty()) return {};
    // The first eight bytes hold the header and masked CRC; everything after them is taken as the
    // encoded block.
    chunk_.assign(4 + 4, 0);
    if (s2_) {
      s2::encodeBlock(pending_, mode_, chunk_);
    } else {
      size_t cap = snappy_max_compressed_length(pending_.size());
      chunk_.resize(8 + cap);
      size_t got = cap;
      if (snappy_compress(reinterpret_cast<const char*>(pending_.data()), pending_.size(),
                          reinterpret_cast<char*>(chunk_.data() + 8), &got) != SNAPPY_OK)
        return core::newError("snappy: encoder error");
      chunk_.resize(8 + got);
    }
    uint8_t type = 0;
    // Example: 100 random bytes that encode to 105 are stored instead, giving a 108-byte chunk of
    // type 1.
    if (chunk_.size() - 8 >= pending_.size()) {  // compression does not pay: store
      chunk_.resize(8);
      chunk_.insert(chunk_.end(), pending_.begin(), pending_.end());
      type = 1;
    }
    // The length counts the CRC and data but not the header: a stored 64 KiB block gives 65,540 =
    // 0x10004, written 04 00 01.
    size_t len = chunk_.size() - 4;
    chunk_[0] = type;
    chunk_[1] = static_cast<uint8_t>(len);
    chunk_[2] = static_cast<uint8_t>(len >> 8);
    chunk_[3] = static_cast<uint8_t>(len >> 16);
    core::store32le(chunk_.data() + 4, maskedCrc(pending_));
    pending_.clear();
    return out_.put(chunk_);
  }

  Sink out_;
  bool s2_;
  s2::Mode mode_;
  size_t blockSize_;
  std::vector<uint8_t> pending_, chunk_;
  bool wroteID_ = false, closed_ = false;
};

}  // namespace

// Maps what level returns onto three modes: 0 to 4 give 0, 5 to 7 give 1, higher gives 2; e.g. 6
// gives 1.
int s2Mode(int64_t l) {
  int v = level(l, 5, 0, 9);
  return v <= 4 ? 0 : v <= 7 ? 1 : 2;
}

ReaderResult newSnappyReader(core::Reader& src) { return std::make_unique<FramedReader>(src, false); }
WriterResult newSnappyWriter(core::Writer& dst, const core::Options&) {
  return std::make_unique<FramedWriter>(dst, false, s2::Mode::Default);
}
ReaderResult newS2Reader(core::Reader& src) { return std::make_unique<FramedReader>(src, true); }
WriterResult newS2Writer(core::Writer& dst, const core::Options& o) {
  return std::make_unique<FramedWriter>(dst, true, static_cast<s2::Mode>(s2Mode(o.Level)));
}

}  // namespace morwend::codecs
