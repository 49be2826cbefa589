// The stub build's CRC-32C: no static isa-l library exists here, and the reading road
// needs nothing else of it. The same contract as isa-l's crc32_iscsi: the register is
// updated without the initial and final inversions.
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

struct Table {
  uint32_t t[8][256];
  constexpr Table() : t{} {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c >> 1) ^ (c & 1 ? 0x82F63B78u : 0);
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
      for (int s = 1; s < 8; s++) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};
constexpr Table table;

// Eight bytes a step (little-endian loads).
uint32_t bySlices(const unsigned char* p, size_t n, uint32_t c) {
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = table.t[7][lo & 0xFF] ^ table.t[6][(lo >> 8) & 0xFF] ^ table.t[5][(lo >> 16) & 0xFF] ^ table.t[4][lo >> 24] ^
        table.t[3][hi & 0xFF] ^ table.t[2][(hi >> 8) & 0xFF] ^ table.t[1][(hi >> 16) & 0xFF] ^ table.t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ table.t[0][(c ^ *p++) & 0xFF];
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t byInstruction(const unsigned char* p, size_t n, uint32_t c) {
  uint64_t r = c;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    r = _mm_crc32_u64(r, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(r);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}
#endif

}  // namespace

extern "C" uint32_t crc32_iscsi(unsigned char* buffer, int len, unsigned int init_crc) {
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
#if defined(__x86_64__)
  static const bool sse42 = __builtin_cpu_supports("sse4.2");
  if (sse42) return byInstruction(buffer, n, init_crc);
#endif
  return bySlices(buffer, n, init_crc);
}
