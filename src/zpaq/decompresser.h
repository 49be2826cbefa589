// The block reader: finds ZPAQ blocks in a byte stream, reads segment names and
// comments, decodes segment data through the block's post-processor, and reads the
// stored SHA-1 after each segment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/io.h"
#include "zpaq/native.h"
#include "zpaq/predictor.h"
#include "zpaq/zpaql.h"

namespace morwend::zpaq {

// A buffered byte source that knows the absolute archive offset of every byte.
class inBuf final : public getter {
 public:
  inBuf(core::Reader& r, int64_t base) : r_(r), buf_(65536), base_(base) {}
  int get() override { return rpos_ < wpos_ ? buf_[rpos_++] : refill(); }
  int64_t pos() const { return base_ + static_cast<int64_t>(rpos_); }
  // Up to n of the next bytes as they lie in the buffer, refilling it when it is empty;
  // empty at the end.
  std::span<const uint8_t> take(size_t n);

 private:
  int refill();
  core::Reader& r_;
  std::vector<uint8_t> buf_;
  size_t rpos_ = 0, wpos_ = 0;
  int64_t base_;
  bool ended_ = false;
};

// Loads a block's PCOMP from the head of the first segment's data and runs it on the
// decoded bytes; without a PCOMP the bytes pass through.
class postProcessor {
 public:
  void init(int ph, int pm);
  // Takes a byte 0..255 or -1 (end of segment); gives the new state.
  int write(int c);
  int getState() const { return state_; }
  // Whether the loaded program runs natively.
  bool isNative() const { return native_.has_value(); }
  // Whether write(run) takes a run of bytes at once: data passing through, or a native
  // program's.
  bool takesRuns() const { return state_ == 1 || (state_ == 5 && native_); }
  // A run of data bytes, as write() one by one would take them.
  void write(std::span<const uint8_t> run);
  zpaql z;

 private:
  int state_ = 0;
  std::optional<nativeProg> native_;  // looked up once the program is loaded
  int hsize_ = 0;
  int ph_ = 0, pm_ = 0;
};

using Digest = std::array<uint8_t, 20>;

class Decompresser {
 public:
  // The cancel signal stops a block program that never halts.
  Decompresser(core::Reader& r, int64_t offset, std::stop_token cancel = {});
  Decompresser(const Decompresser&) = delete;
  Decompresser& operator=(const Decompresser&) = delete;

  // The writer and hash (each may be null) that receive the next segment's output.
  void SetOutput(core::Writer* output, core::Writer* sha1);
  // The absolute offset of the next unread byte.
  int64_t Pos() const { return in_.pos(); }
  // Whether the current block's post-processor, once loaded, runs natively.
  bool NativePost() const { return pp_.isNative(); }

  struct Block {
    bool found = false;
    double memory = 0;  // the block's memory estimate in bytes, also on an error
    core::Error err;
  };
  Block FindBlock();

  struct Segment {
    std::string name;
    bool found = false;  // false at the end of the block
    core::Error err;
  };
  Segment FindFilename();
  core::Result<std::string> ReadComment();

  struct Progress {
    bool more = false;  // n bytes were decoded and the segment may go on
    core::Error err;
  };
  // Decodes up to n bytes of segment data (all when n < 0).
  Progress Decompress(int64_t n);
  // The stored SHA-1 after the segment, or none; skips data not decoded.
  core::Result<std::optional<Digest>> ReadSegmentEnd();

 private:
  inBuf in_;
  zpaql z_;
  decoder dec_;
  postProcessor pp_;
  int state_ = 0;   // 0 seeking a block, 1 segment or end expected, 2 comment expected, 3 in data, 4 data ended
  int dstate_ = 0;  // 0 first segment, 1 decoding, 2 a segment was skipped
};

std::unique_ptr<Decompresser> NewDecompresser(core::Reader& r, int64_t offset, std::stop_token cancel = {});

}  // namespace morwend::zpaq
