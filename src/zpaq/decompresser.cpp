/*
 * Reads ZPAQ blocks from a stream. inBuf buffers the input. Decompresser walks each block through
 * FindBlock, then FindFilename, ReadComment, an optional Decompress and ReadSegmentEnd for each
 * segment, until FindFilename meets the end of the block. state_ records the position within the
 * block, and dstate_ records whether the decoder is unstarted (0), started (1) or has skipped a
 * segment (2). Decoded bytes go to postProcessor, which first reads the post-processing header
 * from the stream, then copies data out or runs the program. Each call catches the errors raised
 * inside it into its result.
 */
#include "zpaq/decompresser.h"

#include "zpaq/error.h"

namespace morwend::zpaq {

int inBuf::refill() {
  // base_ grows by the bytes used up, so it stays the stream offset of buf_[0].
  base_ += static_cast<int64_t>(wpos_);
  rpos_ = wpos_ = 0;
  // Fills as much of the buffer as reads supply. ErrEOF ends the input, any other error is raised,
  // and a zero-length read stops the fill early. The result is the next byte, or -1 when nothing
  // was read.
  while (!ended_ && wpos_ < buf_.size()) {
    auto res = r_.read(std::span<uint8_t>(buf_).subspan(wpos_));
    wpos_ += static_cast<size_t>(res.n);
    if (res.err) {
      if (!core::same(res.err, core::ErrEOF)) raiseIo(res.err);
      ended_ = true;
    } else if (res.n == 0) {
      break;
    }
  }
  if (wpos_ == 0) return -1;
  return buf_[rpos_++];
}

std::span<const uint8_t> inBuf::take(size_t n) {
  // refill hands out one byte, so rpos_-- puts it back. The returned span points into buf_ and
  // holds only until the next refill. It is empty only at the end of input.
  if (rpos_ == wpos_) {
    if (refill() < 0) return {};
    rpos_--;
  }
  const size_t k = std::min(n, wpos_ - rpos_);
  std::span<const uint8_t> s(buf_.data() + rpos_, k);
  rpos_ += k;
  return s;
}

// ---- post-processor ----

void postProcessor::init(int ph, int pm) {
  state_ = 0;
  native_.reset();
  hsize_ = 0;
  ph_ = ph;
  pm_ = pm;
  z.clear();
}

// State 0 reads the type: 0 means copy-through (state 1) and 1 means a program follows (state 2).
// States 2 and 3 read its length low byte first; for example, bytes 5 then 0 give 5. State 4
// collects the program, and state 5 runs it. The return value is the new state.
int postProcessor::write(int c) {
  switch (state_) {
    case 0:
      if (c < 0) fail("unexpected end of segment");
      if (c > 1) fail("unknown post processing type");
      if (c == 0) {
        z.clear();
        z.outbuf.reserve(zpaql::outCap);
        state_ = 1;
      } else {
        state_ = 2;
      }
      break;
    case 1:
      if (c < 0) {
        z.flush();
      } else {
        z.outc(static_cast<uint8_t>(c));
      }
      break;
    case 2:
      if (c < 0) fail("unexpected end of segment");
      hsize_ = c;
      state_ = 3;
      break;
    case 3:
      if (c < 0) fail("unexpected end of segment");
      hsize_ += 256 * c;
      if (hsize_ < 1) fail("empty PCOMP");
      // The 300 spare bytes cover the 136-byte prefix ahead of the program.
      z.header.assign(static_cast<size_t>(hsize_) + 300, 0);
      z.cend = 8;
      z.hbegin = z.hend = 136;
      z.header[4] = static_cast<uint8_t>(ph_);
      z.header[5] = static_cast<uint8_t>(pm_);
      state_ = 4;
      break;
    case 4:
      if (c < 0) fail("unexpected end of segment");
      z.header[static_cast<size_t>(z.hend++)] = static_cast<uint8_t>(c);
      if (z.hend - z.hbegin == hsize_) {
        // The size excludes the two size bytes, as the compiler computes it.
        const int size = z.cend - 2 + z.hend - z.hbegin;
        z.header[0] = static_cast<uint8_t>(size & 255);
        z.header[1] = static_cast<uint8_t>(size >> 8);
        z.initp();
        native_ = findNative(std::span(z.header).subspan(size_t(z.hbegin), size_t(hsize_)));
        if (native_) adviseNative(z, *native_);
        state_ = 5;
      }
      break;
    case 5:
      if (native_) {
        // The end of the segment reaches the program as 0xFFFFFFFF, after which its output is
        // flushed.
        z.runNative(*native_, c < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(c));
      } else {
        z.run(c < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(c));
      }
      if (c < 0) z.flush();
      break;
  }
  return state_;
}

// Decompress passes runs only when pp_.takesRuns() holds. In state 1 the run is copied out as it
// is, otherwise it goes to the native program.
void postProcessor::write(std::span<const uint8_t> run) {
  if (state_ == 1)
    z.outs(run);
  else
    z.runNative(*native_, run);
}

// ---- block reader ----

Decompresser::Decompresser(core::Reader& r, int64_t offset, std::stop_token cancel) : in_(r, offset), dec_(in_, z_) {
  // Both the model's machine and the post-processor's get the cancel token.
  z_.cancel = cancel;
  pp_.z.cancel = std::move(cancel);
}

std::unique_ptr<Decompresser> NewDecompresser(core::Reader& r, int64_t offset, std::stop_token cancel) {
  return std::make_unique<Decompresser>(r, offset, std::move(cancel));
}

void Decompresser::SetOutput(core::Writer* output, core::Writer* sha1) {
  pp_.z.output = output;
  pp_.z.sha1 = sha1;
}

Decompresser::Block Decompresser::FindBlock() {
  Block res;
  res.err = catchErr([&] {
    // Four rolling hashes reach these values exactly where the locator tag and "zPQ"
    // have just gone by.
    uint32_t h1 = 0x3D49B113, h2 = 0x29EB7F93, h3 = 0x2614BE13, h4 = 0x3828EB13;
    for (;;) {
      const int c = in_.get();
      // End of input before a tag gives found false and no error.
      if (c < 0) return;
      const auto b = static_cast<uint32_t>(c);
      h1 = h1 * 12 + b;
      h2 = h2 * 20 + b;
      h3 = h3 * 28 + b;
      h4 = h4 * 44 + b;
      if (h1 == 0xB16B88F1 && h2 == 0xFF5376F1 && h3 == 0x72AC5BF1 && h4 == 0x2F909AF1) break;
    }
    const int level = in_.get();
    if (level != 1 && level != 2) fail("unsupported ZPAQ level");
    if (in_.get() != 1) fail("unsupported ZPAQL type");
    z_.read(in_);
    if (level == 1 && z_.header[6] == 0) fail("ZPAQ level 1 requires at least 1 component");
    res.memory = z_.memory();
    // The block's memory estimate is checked against memoryCap before any decoding.
    if (res.memory > memoryCap) fail("block needs too much memory");
    dec_.reset();
    // state_ 1 expects a segment or the end of the block, and dstate_ 0 means the decoder has not
    // yet started in this block.
    state_ = 1;
    dstate_ = 0;
    res.found = true;
  });
  return res;
}

Decompresser::Segment Decompresser::FindFilename() {
  Segment res;
  res.err = catchErr([&] {
    const int c = in_.get();
    // 1 starts a segment, while 255 ends the block, leaving found false. Any other byte is an
    // error.
    if (c == 1) {
      std::string name;
      for (;;) {
        const int ch = in_.get();
        if (ch < 0) fail("unexpected EOF");
        if (ch == 0) break;
        name.push_back(static_cast<char>(ch));
      }
      state_ = 2;
      res.name = std::move(name);
      res.found = true;
    } else if (c == 255) {
      state_ = 0;
    } else {
      fail("missing segment or end of block");
    }
  });
  return res;
}

core::Result<std::string> Decompresser::ReadComment() {
  std::string comment;
  auto err = catchErr([&] {
    state_ = 3;
    for (;;) {
      const int ch = in_.get();
      if (ch < 0) fail("unexpected EOF");
      if (ch == 0) break;
      comment.push_back(static_cast<char>(ch));
    }
    // A reserved zero byte follows the comment.
    if (in_.get() != 0) fail("missing reserved byte");
  });
  if (err) return core::fail(err);
  return comment;
}

// A negative n decodes to the segment's end. Otherwise at most n output bytes are decoded, and
// more is set when n runs out first. The decoder and the post-processor are started only once per
// block, so later segments continue the same stream. The header bytes fed in the first loop are
// not counted against n.
Decompresser::Progress Decompresser::Decompress(int64_t n) {
  Progress res;
  res.err = catchErr([&] {
    if (dstate_ == 2) fail("decompression after skipped segment");
    if (state_ == 4) return;  // this segment is already decoded to its end
    if (dstate_ == 0) {
      dec_.init();
      pp_.init(z_.header[4], z_.header[5]);
      dstate_ = 1;
    }
    while (pp_.getState() != 1 && pp_.getState() != 5) pp_.write(dec_.decompress());
    while (n != 0) {
      // Stored bytes go through in runs as long as the buffer holds them; the rest,
      // and every length field, byte by byte.
      if (const uint32_t run = dec_.storedRun(); run > 0 && pp_.takesRuns()) {
        // With n negative, the whole stored run is taken.
        const auto want = n > 0 ? std::min<int64_t>(run, n) : int64_t{run};
        if (auto s = in_.take(static_cast<size_t>(want)); !s.empty()) {
          dec_.takeStored(static_cast<uint32_t>(s.size()));
          pp_.write(s);
          if (n > 0) n -= static_cast<int64_t>(s.size());
          continue;
        }
      }
      const int c = dec_.decompress();
      pp_.write(c);
      // -1 marks the end of this segment's coded data, and the post-processor has already received
      // it.
      if (c == -1) {
        state_ = 4;
        return;
      }
      if (n > 0) n--;
    }
    res.more = true;
  });
  return res;
}

core::Result<std::optional<Digest>> Decompresser::ReadSegmentEnd() {
  std::optional<Digest> digest;
  auto err = catchErr([&] {
    int c = 0;
    if (state_ == 3) {
      // An undecoded segment is skipped and the byte after it returned. dstate_ 2 then bars
      // decoding any later segment of this block, since the decoder state would be wrong.
      c = dec_.skip();
      dstate_ = 2;
    } else if (state_ == 4) {
      c = in_.get();
    }
    state_ = 1;
    // 254 means no digest, and 253 is followed by 20 digest bytes. Any other byte, including the 0
    // used when neither branch ran, is an error.
    if (c == 254) return;
    if (c != 253) fail("missing end of segment marker");
    Digest d;
    for (auto& b : d) {
      const int ch = in_.get();
      if (ch < 0) fail("unexpected EOF");
      b = static_cast<uint8_t>(ch);
    }
    digest = d;
  });
  if (err) return core::fail(err);
  return digest;
}

}  // namespace morwend::zpaq
