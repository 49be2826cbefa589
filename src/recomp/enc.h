// The state of one transform call, shared by the record makers and the format scanners.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "recomp/recomp.h"

namespace morwend::recomp {

inline constexpr int maxTransformDepth = 3;

class enc {
 public:
  enc(std::span<const uint8_t> in, int depth, int64_t base, int64_t limit)
      : in_(in), depth_(depth), base_(base), limit_(limit) {}

  struct result {
    std::vector<uint8_t> stream;
    bool changed = false;
    bool over = false;  // the stream passed the limit: the caller gives up
  };
  static result transform(std::span<const uint8_t> data, int depth, int64_t base, int64_t limit);

  // Record makers.
  void uvar(uint64_t v);
  void flushLit(size_t p);
  int64_t deflate(size_t pos, std::span<const int> preferred, int wbits);
  bool jpeg(size_t start, size_t end);
  void sub(size_t start, size_t end);

  // Scanners.
  void png();
  void zip(size_t start, size_t end);
  void pdf();
  void gzip();
  void tar();
  int64_t zlibStream(size_t pos);

 private:
  // False (and the whole transform given up) when n more bytes would pass the limit.
  bool room(size_t n);
  void put(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  std::span<const uint8_t> in_;
  std::vector<uint8_t> out_;
  size_t lit_ = 0;
  bool changed_ = false;
  bool over_ = false;
  int depth_;
  int64_t base_;
  int64_t limit_;
};

bool zlibHeader(uint8_t cmf, uint8_t flg);
std::vector<int> zlibLevels(uint8_t flg);
std::optional<std::map<uint64_t, uint64_t>> zipSizes(std::span<const uint8_t> data);

}  // namespace morwend::recomp
