// Baseline JPEG images: a parser that accepts only the images whose Huffman-coded scan can be
// rebuilt exactly from their quantised coefficients, the exact scan codec, and the
// coefficient model that replaces the scan in a JPEG record (encodeJPEG / decodeJPEG).
//
// Everything here belongs to the restoring half: decodeJPEG needs the parser and encodeScan.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "core/error.h"

namespace morwend::recomp {

inline const core::Error errBadJPEGHeader = core::sentinel("recomp: bad JPEG header");

// A frame header of a few bytes fixes the size of the coefficient planes (128 bytes a
// block). Planes above 512 MiB are refused in both directions, before anything is allocated.
inline constexpr int64_t maxJPEGBlocks = 4194304;

// The standard zigzag order: position k of the coded sequence gives the natural index.
inline constexpr std::array<uint8_t, 64> zigzag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct jhuff {
  std::array<int32_t, 18> maxcode{};
  std::array<int32_t, 17> valptr{};
  std::array<int32_t, 17> mincode{};
  std::vector<uint8_t> vals;
  std::array<uint16_t, 256> code{};
  std::array<uint8_t, 256> size{};  // 0: the symbol has no code
};

// The canonical JPEG construction; false for over-full code space or unused values.
bool newJHuff(std::span<const uint8_t, 16> counts, std::span<const uint8_t> values, jhuff& out);

struct jcomp {
  uint8_t id = 0, h = 1, v = 1, tq = 0, td = 0, ta = 0;
  int64_t bw = 0, bh = 0;
  // bw × bh blocks of 64 coefficients each, in natural row-major order. Left uninitialised
  // by layout: the decoders clear each block as they reach it, which spares a pass over
  // planes of up to 512 MiB.
  std::unique_ptr<int16_t[]> coef;

  int16_t* block(int64_t bx, int64_t by) { return coef.get() + 64 * (by * bw + bx); }
  const int16_t* block(int64_t bx, int64_t by) const { return coef.get() + 64 * (by * bw + bx); }
  std::span<const int16_t> plane() const { return {coef.get(), static_cast<size_t>(64 * bw * bh)}; }
};

struct jpegInfo {
  std::span<const uint8_t> header;   // start of image through the start-of-scan segment
  std::span<const uint8_t> scan;     // the entropy-coded bytes
  std::span<const uint8_t> trailer;  // from FF D9 to the end of the range
  int width = 0, height = 0;
  std::vector<jcomp> comps;
  int hmax = 1, vmax = 1;
  int ri = 0;
  std::array<std::optional<jhuff>, 4> dc, ac;
  bool padOnes = true;
  int64_t mcusX = 0, mcusY = 0;

  // Computes the grids; allocates the planes unless they hold more than maxBlocks
  // blocks, then false.
  bool layout(int64_t maxBlocks);

  // Visits every block in scan order, calling restart(n) where restart marker n belongs;
  // stops at the first false either returns.
  template <class Block, class Restart>
  bool each(Block&& block, Restart&& restart) {
    int64_t counter = 0;
    for (int64_t my = 0; my < mcusY; my++) {
      for (int64_t mx = 0; mx < mcusX; mx++) {
        if (ri > 0 && counter > 0 && counter % ri == 0 && !restart(static_cast<int>((counter / ri - 1) % 8)))
          return false;
        for (size_t ci = 0; ci < comps.size(); ci++) {
          auto& c = comps[ci];
          for (int v = 0; v < c.v; v++)
            for (int h = 0; h < c.h; h++)
              if (!block(c, ci, mx * c.h + h, my * c.v + v)) return false;
        }
        counter++;
      }
    }
    return true;
  }

  // Fills the planes from scan and sets padOnes; false for anything that does not decode
  // (the planes are then of no use).
  bool decodeScan();
  // The entropy-coded segment of the planes, restart markers and padding included.
  std::vector<uint8_t> encodeScan();
};

// Parses an image; on success the planes are allocated (decodeScan fills them). With boundByScan, an image with more
// blocks than 4 × its scan length in bytes is refused too (every block costs at least two
// bits), so that a recorded image never needs more plane memory than its size justifies.
bool parseJPEG(std::span<const uint8_t> data, jpegInfo& out, bool boundByScan);

// The JPEG record body of an image, or nothing when the image is not accepted or its scan
// does not re-encode byte for byte.
// Both stop once cancel fires: encodeJPEG then gives nothing, decodeJPEG ErrCancelled.
std::optional<std::vector<uint8_t>> encodeJPEG(std::span<const uint8_t> data, const std::stop_token& cancel = {});
core::Result<std::vector<uint8_t>> decodeJPEG(std::span<const uint8_t> body, const std::stop_token& cancel = {});

}  // namespace morwend::recomp
