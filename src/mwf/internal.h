// Pieces shared inside the package by the decoder, the entropy stages and the encoder.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <vector>

#include "core/bigbuf.h"

namespace morwend::mwf {

static_assert(std::endian::native == std::endian::little, "the word loads assume a little-endian host");

constexpr int kMaxLen = 11;  // longest Huffman code
constexpr int kTableSize = 1 << kMaxLen;
constexpr size_t kSpare = 32;  // slack behind output and literal buffers for block copies

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

using core::reserveHuge;

// Each symbol's canonical code with its bits reversed, so that the code's first bit lands in
// bit 0 of an LSB-first stream. lens holds count lengths; codes receives count entries.
void canonical(const uint8_t* lens, int count, uint16_t* codes);

// A byte buffer whose growth leaves the new bytes unset, for bytes that are written before
// they are read. reserve keeps the first `keep` bytes when it has to move.
struct rawBuf {
  std::unique_ptr<uint8_t[]> p;
  size_t cap = 0;

  uint8_t* data() const { return p.get(); }
  void reserve(size_t n, size_t keep) {
    if (n <= cap) return;
    // As a vector would: a size no buffer can have is a length error, not an allocation.
    if (n > size_t(PTRDIFF_MAX)) throw std::length_error("mwf: buffer too large");
    // Large ones in large pages: a literal run that does not compress can fill a whole block.
    size_t c = core::hugeSize(std::max(n, 2 * cap));
    std::unique_ptr<uint8_t[]> q(new uint8_t[c]);
    if (c >= core::kHugePage) core::adviseHuge(q.get(), c);
    if (keep) std::memcpy(q.get(), p.get(), keep);
    p = std::move(q);
    cap = c;
  }
  void release() {
    p.reset();
    cap = 0;
  }
};

// LSB-first bit packing with 64-bit stores; the buffer keeps 16 bytes of room for them.
struct bitWriter {
  rawBuf buf;
  size_t len = 0;
  uint64_t acc = 0;
  unsigned n = 0;

  void put(uint64_t v, unsigned k) {
    acc |= v << n;
    n += k;
  }
  void flush() {
    if (buf.cap < len + 16) buf.reserve(std::max<size_t>(2 * buf.cap + 64, len + 16), len);
    uint64_t a = acc;
    std::memcpy(buf.data() + len, &a, 8);
    len += n >> 3;
    acc >>= n & ~7u;
    n &= 7;
  }
  // Flushes and pads the last partial byte with zero bits; gives the byte length.
  size_t finish() {
    flush();
    if (n) {
      buf.data()[len++] = static_cast<uint8_t>(acc);
      acc = 0;
      n = 0;
    }
    return len;
  }
  void clear() {
    len = 0;
    acc = 0;
    n = 0;
  }
  std::span<const uint8_t> bytes() const { return {buf.data(), len}; }
};

// The order-1 sample table: counts[prev * 256 + byte]. Its rows are cleared as they are first
// sampled in a call, so the table is set aside without clearing.
struct ctxCounts {
  std::unique_ptr<uint32_t[]> c{new uint32_t[256 * 256]};
  uint32_t* row(int x) { return c.get() + x * 256; }
  const uint32_t* row(int x) const { return c.get() + x * 256; }
};

// The engine proper, free of the error types so it builds with any compiler (the fuzz target
// uses clang). decodeAll throws core::Fault on any malformation; encodeAll gives nothing when
// the parse stopped on the cancel signal. Inputs are below 2^31 bytes.
std::vector<uint8_t> decodeAll(std::span<const uint8_t> stream, uint64_t size);
// The same into out, whose storage is reused (its contents are replaced).
void decodeAll(std::span<const uint8_t> stream, uint64_t size, std::vector<uint8_t>& out);
// The decoder's loops are built twice: for any x86-64 processor, and with BMI2 and LZCNT, which
// decodeAll takes where the processor has them. decodeWith runs the one named (bmi2 only where
// haveBmi2()), so that tests can hold the two to the same output.
enum class decodePath { portable, bmi2 };
bool haveBmi2();
std::vector<uint8_t> decodeWith(decodePath path, std::span<const uint8_t> stream, uint64_t size);
void decodeWith(decodePath path, std::span<const uint8_t> stream, uint64_t size, std::vector<uint8_t>& out);
// The result is built in into's storage (its contents are replaced).
std::optional<std::vector<uint8_t>> encodeAll(std::span<const uint8_t> buffer, int level, std::stop_token cancel,
                                              std::vector<uint8_t> into = {});

// Entropy stages.
void encodeStream(std::vector<uint8_t>& out, std::span<const uint8_t> stream);
void encodeLits(std::vector<uint8_t>& out, std::span<const uint8_t> stream, int iterations, int step,
                ctxCounts& counts);
// Code lengths of symbols 0..count-1, none above limit.
void buildLengths(const uint32_t* freq, int count, uint8_t* lens, int limit);
int64_t huffCost(const uint32_t* freq);  // freq of all 256 symbols
void initClass(uint8_t* G, int K);
void fitClasses(const ctxCounts& counts, std::span<const uint8_t> contexts, int K, int iterations, uint8_t* G);
inline int clsBits(int K) { return K <= 2 ? 1 : K <= 4 ? 2 : 3; }

}  // namespace morwend::mwf
