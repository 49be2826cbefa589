#include <algorithm>
#include <cstring>
#include <new>

#include "lzo/lzo.h"

namespace morwend::lzo {

namespace {

constexpr int64_t kDefaultCap = 64 << 20;

struct corrupt {};

struct decoder {
  std::span<const uint8_t> in;
  size_t ip = 0;
  std::vector<uint8_t> out;
  size_t cap = 0;

  uint8_t byte() {
    if (ip >= in.size()) throw corrupt{};
    return in[ip++];
  }
  // A length field: base when the opcode's bits are non-zero, else 255 for every zero
  // byte plus the first non-zero byte on top of zeroBase.
  size_t length(size_t bits, size_t zeroBase) {
    if (bits) return bits;
    size_t n = zeroBase;
    for (;;) {
      uint8_t b = byte();
      if (b) return n + b;
      n += 255;
      if (n > cap) throw corrupt{};  // more zero bytes than any output within the cap could need
    }
  }
  void literals(size_t n) {
    if (n > in.size() - ip || n > cap - out.size()) throw corrupt{};
    out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(ip), in.begin() + static_cast<ptrdiff_t>(ip + n));
    ip += n;
  }
  void match(size_t len, size_t dist) {
    if (dist > out.size() || len > cap - out.size()) throw corrupt{};
    size_t start = out.size(), from = start - dist;
    out.resize(start + len);
    uint8_t* p = out.data();
    if (dist >= len) {
      std::memcpy(p + start, p + from, len);
      return;
    }
    // A distance below the length repeats the last dist bytes: copy one period, then keep
    // doubling what was copied (any multiple of the period lines up again).
    std::memcpy(p + start, p + from, dist);
    for (size_t done = dist; done < len;) {
      size_t n = std::min(done, len - done);
      std::memcpy(p + start + done, p + start, n);
      done += n;
    }
  }
  // After a match, the low bits of the byte two places back say how many literals follow.
  int trailing() {
    int n = in[ip - 2] & 3;
    literals(static_cast<size_t>(n));
    return n;
  }

  void run() {
    int state = 0;
    if (in[0] > 17) {
      ip = 1;
      size_t n = in[0] - 17u;
      literals(n);
      state = n < 4 ? static_cast<int>(n) : 4;
    }
    for (;;) {
      size_t t = byte();
      if (t >= 64) {
        size_t n = byte();
        match((t >> 5) + 1, ((t >> 2) & 7) + n * 8 + 1);
      } else if (t >= 32) {
        size_t len = length(t & 31, 31);
        size_t d = byte();
        d |= size_t(byte()) << 8;
        match(len + 2, (d >> 2) + 1);
      } else if (t >= 16) {
        size_t len = length(t & 7, 7);
        size_t d = byte();
        d |= size_t(byte()) << 8;
        size_t part = (t & 8) << 11 | (d >> 2);
        if (part == 0) return;  // end of stream
        match(len + 2, 16384 + part);
      } else if (state == 0) {
        literals(length(t, 15) + 3);
        state = 4;
        continue;
      } else {
        size_t n = byte();
        if (state == 4)
          match(3, 2049 + (t >> 2) + n * 4);
        else
          match(2, 1 + (t >> 2) + n * 4);
      }
      state = trailing();
    }
  }
};

}  // namespace

core::Result<std::vector<uint8_t>> Decompress(std::span<const uint8_t> src, int64_t outLen) {
  if (src.empty()) return core::fail(ErrCorrupt);
  decoder d;
  d.in = src;
  d.cap = static_cast<size_t>(outLen < 1 ? kDefaultCap : outLen);
  d.out.reserve(std::min(std::max<size_t>(3 * src.size(), 256), d.cap));
  try {
    d.run();
  } catch (const corrupt&) {
    return core::fail(ErrCorrupt);
  } catch (const std::bad_alloc&) {
    return core::fail(core::newError("lzo: out of memory"));
  }
  return std::move(d.out);
}

}  // namespace morwend::lzo
