// Deflate streams that no zlib setting rebuilds: a parser that keeps everything that fixes
// the exact bits (block layout, raw dynamic headers, padding, tokens), and a diff coding of
// the tokens against a deterministic match predictor over the inflated bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "core/error.h"
#include "recomp/zdeflate.h"

namespace morwend::recomp {

inline const core::Error errCorrupt = core::sentinel("recomp: corrupt data");

// Inflated totals above this are not represented.
inline constexpr int64_t maxInflated = int64_t(256) << 20;

struct dstream {
  std::vector<dblock> blocks;
  std::vector<uint8_t> raw;
  int64_t n = 0;
  uint32_t tailPad = 0;
};

// Reads bytes only as bits are needed, least significant bit first.
struct bitReader {
  std::span<const uint8_t> d;
  size_t pos = 0;
  uint64_t buf = 0;
  int held = 0;
  bool err = false;

  uint32_t bits(int n) {
    while (held < n) {
      if (pos >= d.size()) {
        err = true;
        return 0;
      }
      buf |= uint64_t(d[pos++]) << held;
      held += 8;
    }
    uint32_t v = static_cast<uint32_t>(buf & ((uint64_t(1) << n) - 1));
    buf >>= n;
    held -= n;
    return v;
  }
  int64_t bitPos() const { return 8 * static_cast<int64_t>(pos) - held; }
  int64_t consumed() const { return static_cast<int64_t>(pos) - held / 8; }
};

struct hdec {
  std::array<int16_t, 16> count{};
  std::vector<int16_t> symbol;
};

// Canonical codes of the lengths, reversed for least-significant-bit-first writing.
std::vector<zcode> canonCodes(std::span<const uint8_t> lengths);
bool newHdec(std::span<const uint8_t> lengths, hdec& h);
int decode(bitReader& br, const hdec& h);
bool readDynHeader(bitReader& br, std::vector<uint8_t>& llen, std::vector<uint8_t>& dlen);
const hdec& fixedLit();
const hdec& fixedDist();

class predictor {
 public:
  explicit predictor(std::span<const uint8_t> data);
  void insertTo(int64_t a);
  dtoken longest(int64_t a) const;
  dtoken predict(int64_t a);

 private:
  uint32_t hash(int64_t a) const;
  std::span<const uint8_t> d_;
  std::vector<int32_t> heads_;
  std::vector<int32_t> links_;
  int64_t inserted_ = 0;
};

// The writing half gives up (false, or no body) once cancel fires, looking at it per block.
bool parseDeflate(std::span<const uint8_t> data, dstream& out, const std::stop_token& cancel = {});
std::vector<uint8_t> diffEncode(const dstream& s, const std::stop_token& cancel = {});
core::Result<std::vector<uint8_t>> diffDecode(std::span<const uint8_t> body, std::span<const uint8_t> raw);

struct diffResult {
  std::vector<uint8_t> raw;
  std::vector<uint8_t> body;
  int64_t n = 0;
};
bool diffDeflate(std::span<const uint8_t> data, diffResult& out, const std::stop_token& cancel = {});

}  // namespace morwend::recomp
