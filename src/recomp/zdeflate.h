// A raw deflate compressor that writes exactly the bytes zlib 1.2.9 and later write for the
// same settings when the whole input is given in one call and finished in it, so that a
// found stream can be replaced by its inflated bytes and four settings. Besides plain
// compression it can compare its output, or only its LZ77 tokens and block boundaries,
// with an expected stream and stop at the first difference, which makes the settings search
// cheap.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "core/error.h"

namespace morwend::recomp {

inline const core::Error errLevel0 = core::sentinel("level 0 is not supported");
// Internal: a comparison failed. Never reaches the user.
inline const core::Error errDiffers = core::sentinel("differs");

struct zparams {
  int level = 6;
  int memLevel = 8;
  int wbits = 15;
  bool filtered = false;
  friend bool operator==(const zparams&, const zparams&) = default;
};

// One token of a parsed stream: len 1 is a literal, 3..258 a match, 259 a 258-byte match
// written as symbol 284 with extra bits 31.
struct dtoken {
  uint16_t len = 1;
  uint16_t dist = 0;
  friend bool operator==(const dtoken&, const dtoken&) = default;
};

struct dblock {
  bool final = false;
  int typ = 0;  // 0 stored, 1 fixed, 2 dynamic
  std::vector<uint8_t> header;
  int64_t hbits = 0;
  std::vector<uint8_t> llen, dlen;
  uint32_t storePad = 0;
  std::vector<dtoken> tokens;
  int64_t stored = 0;
};

// Code tables shared with the diff coder: codes are stored bit-reversed.
struct zcode {
  uint16_t code = 0;
  uint16_t len = 0;
};
extern const std::array<uint8_t, 256> lengthCode;
extern const std::array<int, 29> baseLength;
extern const std::array<int, 29> extraLbits;
extern const std::array<uint8_t, 512> distCodeTab;
extern const std::array<int, 30> baseDist;
extern const std::array<int, 30> extraDbits;
extern const std::array<zcode, 288> staticLtree;
extern const std::array<zcode, 30> staticDtree;
inline int distCode(unsigned d) { return d < 256 ? distCodeTab[d] : distCodeTab[256 + (d >> 7)]; }
unsigned biReverse(unsigned code, int len);

// The bit writer: bytes are appended to buf, or compared with expect when it is set.
class zout {
 public:
  std::vector<uint8_t> buf;
  std::span<const uint8_t> expect;
  bool comparing = false;
  int64_t pos = 0;
  bool failed = false;

  void send(uint32_t value, int n) {
    bits_ |= uint64_t(value) << nbits_;
    nbits_ += n;
    while (nbits_ >= 8) {
      put(static_cast<uint8_t>(bits_));
      bits_ >>= 8;
      nbits_ -= 8;
    }
  }
  void byte(uint8_t b) { put(b); }
  void windup() {
    if (nbits_ > 0) put(static_cast<uint8_t>(bits_));
    bits_ = 0;
    nbits_ = 0;
  }
  int pending() const { return nbits_; }
  void reset() {
    buf.clear();
    bits_ = 0;
    nbits_ = 0;
    pos = 0;
    failed = false;
  }

 private:
  void put(uint8_t b) {
    if (comparing) {
      if (failed || pos >= static_cast<int64_t>(expect.size()) || expect[static_cast<size_t>(pos)] != b) {
        failed = true;
        return;
      }
    } else {
      buf.push_back(b);
    }
    pos++;
  }
  uint64_t bits_ = 0;
  int nbits_ = 0;
};

// Each stops within a window's worth of input once cancel fires: zdeflate then gives
// ErrCancelled, the comparisons false.
core::Result<std::vector<uint8_t>> zdeflate(const zparams& p, std::span<const uint8_t> data,
                                            const std::stop_token& cancel = {});
bool zmatches(const zparams& p, std::span<const uint8_t> data, std::span<const uint8_t> expected,
              const std::stop_token& cancel = {});
bool tokensMatch(const zparams& p, std::span<const uint8_t> data, std::span<const dblock> blocks);
// The blocks' tokens in one list, for testing many settings against the same stream.
struct expectedTokens {
  std::vector<dtoken> tokens;
  std::vector<int64_t> perBlock;
  bool stored = false;  // a stored block: only the byte comparison can decide
};
expectedTokens flattenTokens(std::span<const dblock> blocks);
bool tokensMatch(const zparams& p, std::span<const uint8_t> data, const expectedTokens& want,
                 const std::stop_token& cancel = {});
// Whether settings p make exactly raw of data: tokensMatch and zmatches in one run, each block
// written and compared once its tokens have matched, so a try that fits costs one deflate,
// not two, and one that doesn't stops at its first wrong token as tokensMatch does.
bool rebuilds(const zparams& p, std::span<const uint8_t> data, const expectedTokens& want,
              std::span<const uint8_t> raw, const std::stop_token& cancel = {});

}  // namespace morwend::recomp
