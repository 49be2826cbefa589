#include "formats/lzx.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace morwend::formats {
namespace {

// Writes LZX bits as the decoder reads them: 16-bit little-endian words, most
// significant bit first.
class BitWriter {
 public:
  void bits(uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      cur_ = static_cast<uint16_t>(cur_ << 1 | ((v >> i) & 1));
      if (++n_ == 16) flushWord();
    }
  }
  // Pads the current word and, when already on a boundary, adds a whole word, as an
  // uncompressed block header needs.
  void alignForRaw() {
    if (n_ == 0) {
      bits(0, 16);
    } else {
      bits(0, 16 - n_);
    }
  }
  // An uncompressed block's header: type, size, alignment, then r0, r1, r2; returns
  // the bytes so far, the block's data to be appended by the caller.
  std::vector<uint8_t> rawHeader(uint32_t size, std::array<uint32_t, 3> r = {1, 1, 1}) {
    bits(3, 3);
    bits(size >> 8, 16);
    bits(size & 0xFF, 8);
    alignForRaw();
    auto d = done();
    for (uint32_t x : r)
      for (int i = 0; i < 4; i++) d.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return d;
  }
  void byte(uint8_t b) { out_.push_back(b); }
  void le32(uint32_t v) {
    for (int i = 0; i < 4; i++) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> done() {
    if (n_) bits(0, 16 - n_);
    return out_;
  }

 private:
  void flushWord() {
    out_.push_back(static_cast<uint8_t>(cur_));
    out_.push_back(static_cast<uint8_t>(cur_ >> 8));
    cur_ = 0;
    n_ = 0;
  }
  std::vector<uint8_t> out_;
  uint16_t cur_ = 0;
  unsigned n_ = 0;
};

// Canonical codes for the given lengths, as the format assigns them.
std::vector<uint32_t> codesOf(const std::vector<uint8_t>& lens) {
  std::vector<uint32_t> codes(lens.size());
  uint32_t code = 0;
  for (unsigned l = 1; l <= 16; l++) {
    for (size_t s = 0; s < lens.size(); s++)
      if (lens[s] == l) codes[s] = code++;
    code <<= 1;
  }
  return codes;
}

// A block writer with fixed trees: every main symbol 10 bits, every length symbol 8,
// every aligned symbol 3, sent through a pretree of 5-bit codes.
class BlockWriter {
 public:
  explicit BlockWriter(unsigned slots) : main_(256 + 8 * slots, 10), length_(249, 8) {
    mainCodes_ = codesOf(main_);
    lengthCodes_ = codesOf(length_);
  }
  BitWriter w;

  void intelHeader(bool on, uint32_t size = 0) {
    w.bits(on, 1);
    if (on) {
      w.bits(size >> 16, 16);
      w.bits(size & 0xFFFF, 16);
    }
  }
  void verbatimHeader(uint32_t size) {
    w.bits(1, 3);
    w.bits(size >> 8, 16);
    w.bits(size & 0xFF, 8);
    trees();
  }
  void alignedHeader(uint32_t size) {
    w.bits(2, 3);
    w.bits(size >> 8, 16);
    w.bits(size & 0xFF, 8);
    for (int i = 0; i < 8; i++) w.bits(3, 3);
    trees();
  }
  void literal(uint8_t c) { mainSym(c); }
  // A match with position slot and length; extra holds the slot's verbatim bits.
  void match(unsigned slot, unsigned len, uint32_t extra = 0, unsigned extraBits = 0) {
    unsigned hdr = len - 2 < 7 ? len - 2 : 7;
    mainSym(256 + slot * 8 + hdr);
    if (hdr == 7) w.bits(lengthCodes_[len - 9], 8);
    w.bits(extra, extraBits);
  }

 private:
  void mainSym(unsigned s) { w.bits(mainCodes_[s], main_[s]); }
  // Lengths sent as deltas from the previous block's (all zero before the first).
  void lengths(std::vector<uint8_t>& prev, const std::vector<uint8_t>& want, size_t first, size_t end) {
    for (int i = 0; i < 20; i++) w.bits(5, 4);
    for (size_t i = first; i < end; i++) {
      w.bits((prev[i] + 17 - want[i]) % 17, 5);  // pretree code of symbol s is s itself
      prev[i] = want[i];
    }
  }
  void trees() {
    lengths(prevMain_, main_, 0, 256);
    lengths(prevMain_, main_, 256, main_.size());
    lengths(prevLength_, length_, 0, 249);
  }
  std::vector<uint8_t> main_, length_;
  std::vector<uint8_t> prevMain_ = std::vector<uint8_t>(main_.size()), prevLength_ = std::vector<uint8_t>(249);
  std::vector<uint32_t> mainCodes_, lengthCodes_;
};

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct Decoded {
  std::string out;
  core::Error err;
};

Decoded decodeOne(unsigned w, const std::vector<uint8_t>& data, uint32_t n) {
  auto d = newLZX(w);
  EXPECT_TRUE(d);
  std::vector<uint8_t> out;
  core::Error err = (*d)->decodeFrame(data, n, out);
  return {str(out), err};
}

class Lzx : public ::testing::Test {
 protected:
  void SetUp() override { registerLzx(); }
};

TEST_F(Lzx, WindowSizes) {
  for (unsigned w : {14u, 22u}) {
    auto d = newLZX(w);
    ASSERT_FALSE(d);
    EXPECT_TRUE(same(d.error(), errLzxWindow));
  }
  for (unsigned w : {15u, 21u}) EXPECT_TRUE(newLZX(w));
}

TEST_F(Lzx, LiteralsAndOverlappingMatches) {
  BlockWriter b(30);
  b.intelHeader(false);
  b.verbatimHeader(16);
  b.literal('a');
  b.literal('b');
  b.match(3, 3);  // offset 1: "bbb"
  b.literal('c');
  b.match(4, 4, 0, 1);  // slot 4: offset 2 + 0 = 2: "bcbc"
  b.match(0, 6);        // r0 again (2): "bcbcbc"
  auto r = decodeOne(15, b.w.done(), 16);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, "abbbbcbcbcbcbcbc");
}

TEST_F(Lzx, LongMatchesAndAlignedOffsets) {
  BlockWriter b(32);
  b.intelHeader(false);
  std::string want;
  b.alignedHeader(300);
  for (int i = 0; i < 40; i++) {
    b.literal(static_cast<uint8_t>('A' + i % 26));
    want += static_cast<char>('A' + i % 26);
  }
  // Slot 10 (base 32) has 4 extra bits: one verbatim bit (0) and an aligned symbol
  // (5, whose 3-bit code is the symbol itself): offset 32 - 2 + 5 = 35.
  b.match(10, 200, 0, 1);
  b.w.bits(5, 3);
  for (int i = 0; i < 200; i++) want += want[want.size() - 35];
  b.match(2, 60);  // r2 is still 1: a run of the last byte
  for (int i = 0; i < 60; i++) want += want.back();
  auto r = decodeOne(16, b.w.done(), 300);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, want);
}

TEST_F(Lzx, UncompressedBlockOfOddLengthIsPadded) {
  BlockWriter b(30);
  b.intelHeader(false);
  auto head = b.w.rawHeader(5);
  for (char c : std::string("hello")) head.push_back(static_cast<uint8_t>(c));
  head.push_back(0xEE);  // padding
  // The next block: verbatim, 3 literals.
  BlockWriter v(30);
  v.verbatimHeader(3);
  v.literal('x');
  v.match(0, 2);  // r0 is 1 after the raw header
  auto tail = v.w.done();
  head.insert(head.end(), tail.begin(), tail.end());
  auto r = decodeOne(15, head, 8);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, "helloxxx");

  // Cut inside the repeated offsets or the data.
  std::vector<uint8_t> cut(head.begin(), head.begin() + 10);
  EXPECT_TRUE(same(decodeOne(15, cut, 8).err, errLzxRawHeader));
  cut.assign(head.begin(), head.begin() + 18);
  EXPECT_TRUE(same(decodeOne(15, cut, 8).err, errLzxRawBlock));
}

TEST_F(Lzx, RepeatedOffsetsFromTheRawHeaderAreChecked) {
  for (uint32_t r0 : {0u, 32769u}) {
    SCOPED_TRACE(r0);
    BlockWriter b(30);
    b.intelHeader(false);
    auto data = b.w.rawHeader(2, {r0, 1, 1});
    data.push_back('h');
    data.push_back('i');
    BlockWriter v(30);
    v.verbatimHeader(4);
    v.match(0, 4);
    auto tail = v.w.done();
    data.insert(data.end(), tail.begin(), tail.end());
    EXPECT_TRUE(same(decodeOne(15, data, 6).err, errLzxOffset));
  }
}

TEST_F(Lzx, MatchesAcrossEnds) {
  // Past the frame's end: refused.
  {
    BlockWriter b(30);
    b.intelHeader(false);
    b.verbatimHeader(10);
    b.literal('a');
    b.match(3, 9);
    auto r = decodeOne(15, b.w.done(), 5);
    EXPECT_TRUE(same(r.err, errLzxFrame)) << r.err.message();
  }
  // Past a block's end inside the frame: the overrun is taken from the next block.
  {
    BlockWriter b(30);
    b.intelHeader(false);
    b.verbatimHeader(3);
    b.literal('a');
    b.match(3, 4);        // 2 bytes past the block of 3
    b.verbatimHeader(4);  // of which 2 were made already
    b.literal('b');
    b.literal('c');
    b.verbatimHeader(1);  // read only if the overrun was charged
    b.literal('d');
    auto r = decodeOne(15, b.w.done(), 8);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.out, "aaaaabcd");
  }
}

TEST_F(Lzx, StateCarriesAcrossFrames) {
  // One verbatim block of 8 bytes over two frames of 4, each with its own bits.
  auto d = newLZX(15);
  ASSERT_TRUE(d);
  BlockWriter b(30);
  b.intelHeader(false);
  b.verbatimHeader(8);
  b.literal('w');
  b.literal('x');
  b.literal('y');
  b.literal('z');
  std::vector<uint8_t> out;
  ASSERT_FALSE((*d)->decodeFrame(b.w.done(), 4, out));
  EXPECT_EQ(str(out), "wxyz");
  b.w = BitWriter();
  b.match(5, 4, 0, 1);  // slot 5: offset 3 - 2 + ... base 6 - 2 + 0 = 4
  ASSERT_FALSE((*d)->decodeFrame(b.w.done(), 4, out));
  EXPECT_EQ(str(out), "wxyz");
}

TEST_F(Lzx, E8Translation) {
  // A raw block (which turns translation on) of 30 bytes with E8 at 0, 12 and 22.
  auto frame = [](bool header, uint32_t size) {
    BitWriter w;
    w.bits(header, 1);
    if (header) {
      w.bits(size >> 16, 16);
      w.bits(size & 0xFFFF, 16);
    }
    auto d = w.rawHeader(30);
    std::vector<uint8_t> raw(30, 0x90);
    for (size_t at : {0, 12, 22}) {
      raw[at] = 0xE8;
      raw[at + 1] = 20;  // absolute 20
      raw[at + 2] = raw[at + 3] = raw[at + 4] = 0;
    }
    d.insert(d.end(), raw.begin(), raw.end());
    return d;
  };
  auto off = decodeOne(15, frame(false, 0), 30);
  ASSERT_FALSE(off.err) << off.err.message();
  EXPECT_EQ(static_cast<uint8_t>(off.out[1]), 20);

  auto on = decodeOne(15, frame(true, 1000), 30);
  ASSERT_FALSE(on.err) << on.err.message();
  EXPECT_EQ(static_cast<uint8_t>(on.out[1]), 20);   // 20 - 0
  EXPECT_EQ(static_cast<uint8_t>(on.out[13]), 8);   // 20 - 12
  EXPECT_EQ(static_cast<uint8_t>(on.out[23]), 20);  // among the last 10: untouched
  auto small = decodeOne(15, frame(true, 10), 30);  // 20 is not below the size
  EXPECT_EQ(static_cast<uint8_t>(small.out[1]), 20);
}

TEST_F(Lzx, BadTablesFailCleanly) {
  // Every pretree length 1: twenty codes of one bit.
  {
    BitWriter w;
    w.bits(0, 1);
    w.bits(1, 3);
    w.bits(0, 16);
    w.bits(8, 8);
    for (int i = 0; i < 20; i++) w.bits(1, 4);
    EXPECT_TRUE(same(decodeOne(15, w.done(), 8).err, errLzxOversubscribed));
  }
  // A main tree with no lengths at all (the bits run out as zeros): its first use fails.
  {
    BitWriter w;
    w.bits(0, 1);
    w.bits(1, 3);
    w.bits(0, 16);
    w.bits(8, 8);
    for (int i = 0; i < 20; i++) w.bits(i == 17 ? 1 : 0, 4);  // pretree: only "zeros" run
    // 656 zeros in runs of 4 (symbol 17 with 0 extra), the bits beyond the data are zero
    EXPECT_TRUE(same(decodeOne(15, w.done(), 8).err, errLzxEmptyTable));
  }
  // A run of equal lengths (pretree symbol 19) whose delta is itself a run code: the
  // delta must be 0 to 16, or the length would wrap far past the longest code.
  for (uint32_t delta : {17u, 18u, 19u}) {
    BitWriter w;
    w.bits(0, 1);
    w.bits(1, 3);
    w.bits(0, 16);
    w.bits(8, 8);
    for (int i = 0; i < 20; i++) w.bits(5, 4);  // pretree: symbol s has the 5-bit code s
    w.bits(19, 5);
    w.bits(0, 1);
    w.bits(delta, 5);
    for (int i = 4; i < 256; i++) w.bits(0, 5);  // the other literals stay at 0
    // The position part (240 symbols at this window) in zero runs, so the tree is built.
    for (int i = 0; i < 20; i++) w.bits(5, 4);
    for (int k = 0; k < 5; k++) {
      w.bits(18, 5);
      w.bits(31, 5);
    }
    EXPECT_TRUE(same(decodeOne(15, w.done(), 8).err, errLzxLengthRun)) << delta;
  }
  // Block types 0 and 4..7.
  for (uint32_t t : {0u, 4u, 7u}) {
    BitWriter w;
    w.bits(0, 1);
    w.bits(t, 3);
    EXPECT_TRUE(same(decodeOne(15, w.done(), 8).err, errLzxBlockType));
  }
}

}  // namespace
}  // namespace morwend::formats
