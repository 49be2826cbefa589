// Pieces the legacy archive formats (LHA, ARJ, ARC, Zoo) share: exact reads at an
// offset, the layered reader of one opened member with its checksum, CRC-16/ARC
// (reflected polynomial 0xA001, initial value 0), little-endian fields and appends, and
// a member reader checked against a CRC-16.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/io.h"
#include "core/model.h"
#include "formats/helpers.h"

namespace morwend::formats {

// Fills buf at off; a short read gives the source's error (the end of data at the end).
inline core::Error readAtExact(core::ReaderAt& r, std::span<uint8_t> buf, int64_t off) {
  auto got = r.readAt(buf, off);
  if (got.n == static_cast<int64_t>(buf.size())) return {};
  return got.err ? got.err : core::ErrEOF;
}

// The layers of one opened member, each reading the one before; reads come from the
// newest. Stored data needs no decoder: the section itself is the last layer then.
class MemberLayers final : public core::Reader {
 public:
  core::IoResult read(std::span<uint8_t> b) override { return layers_.back()->read(b); }
  core::Reader& top() { return *layers_.back(); }
  template <class R>
  R& push(std::unique_ptr<R> r) {
    R& ref = *r;
    layers_.push_back(std::move(r));
    return ref;
  }

 private:
  std::vector<std::unique_ptr<core::Reader>> layers_;
};

// Hands out at most `size` bytes of its source and feeds each to `update`, which keeps
// the member's running checksum.
class ChecksumLimit final : public core::Reader {
 public:
  ChecksumLimit(core::Reader& r, int64_t size, std::function<void(std::span<const uint8_t>)> update)
      : r_(r), left_(size), update_(std::move(update)) {}
  core::IoResult read(std::span<uint8_t> b) override {
    if (left_ <= 0) return {0, core::ErrEOF};
    if (static_cast<int64_t>(b.size()) > left_) b = b.first(static_cast<size_t>(left_));
    auto got = r_.read(b);
    update_(b.first(static_cast<size_t>(got.n)));
    left_ -= got.n;
    return got;
  }

 private:
  core::Reader& r_;
  int64_t left_;
  std::function<void(std::span<const uint8_t>)> update_;
};

inline void appendLE16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void appendLE32(std::vector<uint8_t>& b, uint32_t v) {
  appendLE16(b, v & 0xFFFF);
  appendLE16(b, v >> 16);
}

uint16_t crc16ARC(std::span<const uint8_t> data, uint16_t crc = 0);

// Sums everything written through it.
class crc16Writer final : public core::Writer {
 public:
  core::IoResult write(std::span<const uint8_t> b) override {
    sum = crc16ARC(b, sum);
    return {static_cast<int64_t>(b.size()), {}};
  }
  uint16_t sum = 0;
};

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A running checksum: the sum so far and more data give the new sum.
using SumFunc = std::function<uint32_t(uint32_t, std::span<const uint8_t>)>;
// A packer writing into out; close ends its stream.
using PackerFunc = std::function<std::unique_ptr<core::WriteCloser>(core::Writer& out)>;

// One file read for a writer whose header carries the data's length, checksum and
// stored length before the data. The data is read once, a piece at a time: summed,
// packed when a packer is given, and kept only while it is small.
struct StagedFile {
  int64_t Size = 0;
  uint32_t Sum = 0;
  std::unique_ptr<SpillWriter> Packed;  // the packed form, only when shorter than the data
  std::vector<uint8_t> Small;           // the data itself, when it fit the small limit
  bool Kept = false;
};

inline constexpr int64_t kMax32 = 0xFFFFFFFF;

// Stages a file item: an item declaring, or holding, more than 4 GiB - 1 bytes gives
// tooLarge before more than that is read.
core::Result<StagedFile> stageFile(const core::SrcEntry& e, const SumFunc& sum, const PackerFunc& packer,
                                   const core::Error& tooLarge);
// Writes a staged file as it is stored: its packed form when it has one, else its data,
// read again when it was not kept; "NAME: file changed while archiving" when the data
// read again is not what was staged.
core::Error writeStaged(core::Writer& w, const core::SrcEntry& e, const StagedFile& s, const SumFunc& sum);

// Makes the decoder of a member's packed bytes (src outlives it); null reads them as
// they are.
using DecoderFunc = std::function<core::Result<std::unique_ptr<core::Reader>>(core::Reader& src)>;

// A member's data: the decoder over len bytes of ra from off, limited to size bytes and
// reporting "CRC mismatch" at the end when their CRC-16/ARC is not crc.
core::Result<std::unique_ptr<core::ReadCloser>> crc16Member(std::shared_ptr<core::ReaderAt> ra, int64_t off,
                                                            int64_t len, int64_t size, uint16_t crc,
                                                            const DecoderFunc& decoder);

}  // namespace morwend::formats
