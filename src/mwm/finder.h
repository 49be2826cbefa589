// The binary-tree match finder of the LZ encoder, with a 3-byte hash for short near matches.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "core/cursor.h"

namespace morwend::mwm {

// A match of length l starting off bytes back.
struct match {
  int32_t l;
  int32_t off;
};

class finder {
 public:
  // The window halves while the data fits in half of it, down to 4096. With windowBits 22 and
  // 10000 bytes it ends at 16384, so mask_ is 16383. hb_ is the length's bit width held to 12..20,
  // 14 here.
  finder(std::span<const uint8_t> data, int windowBits, int depth, int nice)
      : h3_(65536, 0), data_(data.data()), len_(data.size()), depth_(depth), nice_(nice) {
    uint64_t w = uint64_t(1) << windowBits;
    while (w > 4096 && len_ <= w / 2) w /= 2;
    mask_ = static_cast<uint32_t>(w - 1);
    hb_ = std::clamp(static_cast<int>(std::bit_width(len_)), 12, 20);
    head_.assign(size_t(1) << hb_, -1);
    // Every slot is written when its position is inserted, before any search reads it.
    son_.reset(new int32_t[2 * w]);
    ms_.reserve(64);
  }

  // Inserts p and returns its matches by strictly increasing length: a 3-byte near match first if
  // any, then each tree node longer than the best so far. The next call reuses the vector.
  const std::vector<match>& find(size_t p) {
    discard_ = false;
    search(p);
    return ms_;
  }
  // Inserts p like find, recording no matches.
  void skip(size_t p) {
    discard_ = true;
    search(p);
  }

 private:
  uint32_t key4(uint32_t v) const { return (v * 0x9E3779B1u) >> (32 - hb_); }
  // The left shift by 8 drops the fourth loaded byte, so three bytes are hashed into 16 bits for
  // h3_'s 65536 slots.
  static uint32_t key3(uint32_t v) { return ((v << 8) * 0x9E3779B1u) >> 16; }

  void ahead(size_t p) {
    if (p + 14 > len_) return;
    for (size_t k = 2; k <= 6; k += 2) {
      uint32_t v = core::load32le(data_ + p + k);
      __builtin_prefetch(&head_[key4(v)]);
      __builtin_prefetch(&h3_[key3(v)]);
    }
  }

  void search(size_t p) {
    ms_.clear();
    ahead(p);
    const uint8_t* cur = data_ + p;
    uint32_t v = core::load32le(cur);
    uint32_t k3 = key3(v);
    // h3_ stores position + 1, so 0 marks an empty slot. A hit counts only within 16384 bytes and
    // after memcmp confirms the three bytes, since different triples can share a key.
    int64_t cand = int64_t(h3_[k3]) - 1;
    h3_[k3] = static_cast<uint32_t>(p + 1);
    if (cand >= 0 && int64_t(p) - cand < 16384 && std::memcmp(data_ + cand, cur, 3) == 0 && !discard_)
      ms_.push_back({3, static_cast<int32_t>(p - cand)});
    uint32_t k4 = key4(v);
    int64_t b = head_[k4];
    head_[k4] = static_cast<int32_t>(p);
    const uint32_t np = static_cast<uint32_t>(std::min<size_t>(nice_, len_ - p));
    // The links where the next node below and above cur will hang, starting at p's own two
    // children: p becomes the new root for its key.
    int32_t* smaller = &son_[2 * (p & mask_)];
    int32_t* greater = smaller + 1;
    uint32_t lenS = 0, lenG = 0, best = 3;
    // Stops at an empty link, a node as far back as mask_, or after depth nodes; the links still
    // open are then set to -1.
    for (int left = depth_; b >= 0 && int64_t(p) - b < int64_t(mask_) && left > 0; --left) {
      const uint8_t* pb = data_ + b;
      // Every node left in this subtree shares at least min(lenS, lenG) bytes with cur.
      uint32_t f = std::min(lenS, lenG);
      while (f + 8 <= np) {
        // Little-endian loads put the first difference lowest: x = 0xff0000 has 16 trailing zeros,
        // so two more bytes match.
        uint64_t x = core::load64le(pb + f) ^ core::load64le(cur + f);
        if (x) {
          f += static_cast<uint32_t>(std::countr_zero(x)) / 8;
          goto compared;
        }
        f += 8;
      }
      while (f < np && pb[f] == cur[f]) ++f;
    compared:
      if (f > best) {
        if (!discard_) ms_.push_back({static_cast<int32_t>(f), static_cast<int32_t>(p - b)});
        best = f;
      }
      int32_t* bs = &son_[2 * (b & mask_)];
      // Equal up to the limit: p takes b's children, and b leaves the tree.
      if (f >= np) {
        *smaller = bs[0];
        *greater = bs[1];
        return;
      }
      // b sorts below cur, so it hangs on the smaller side and the search continues in its greater
      // subtree.
      if (pb[f] < cur[f]) {
        *smaller = static_cast<int32_t>(b);
        smaller = bs + 1;
        b = *smaller;
        lenS = f;
      } else {
        *greater = static_cast<int32_t>(b);
        greater = bs;
        b = *greater;
        lenG = f;
      }
    }
    *smaller = -1;
    *greater = -1;
  }

  std::vector<uint32_t> h3_;
  const uint8_t* data_;
  size_t len_;
  std::vector<int32_t> head_;
  // Two links per window slot, indexed by position & mask_, so a slot is reused once its position
  // leaves the window.
  std::unique_ptr<int32_t[]> son_;
  int hb_;
  uint32_t mask_;
  int depth_;
  int nice_;
  std::vector<match> ms_;
  bool discard_ = false;
};

}  // namespace morwend::mwm
