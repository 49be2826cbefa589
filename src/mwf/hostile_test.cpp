// Hostile input: truncated, bit-flipped, mutated and random streams must give exactly the
// declared size or errCorrupt, never a read or write out of bounds (the sanitizers watch).
// This is the bounded, deterministic counterpart of the libFuzzer target in fuzz/.
#include <gtest/gtest.h>

#include <cstring>

#include "core/cursor.h"
#include "core/testutil.h"
#include "mwf/mwf.h"

namespace morwend::mwf {
namespace {

using Bytes = std::vector<uint8_t>;

struct Rng {
  uint64_t x;
  uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  size_t below(size_t n) { return n ? next() % n : 0; }
};

// Decodes and checks the only two allowed outcomes.
void probe(const Bytes& s, uint64_t size, const char* what) {
  auto r = Decode(s, size);
  if (r) {
    ASSERT_EQ(r->size(), size) << what;
  } else {
    ASSERT_TRUE(core::same(r.error(), errCorrupt)) << what << ": " << r.error().message();
  }
}

uint64_t declared(const Bytes& s) {
  try {
    core::Cursor c(s);
    uint64_t n = c.uvarint();
    return n <= (1u << 20) ? n : 0;
  } catch (const core::Fault&) {
    return 0;
  }
}

std::vector<std::pair<Bytes, Bytes>> corpus() {
  Bytes text;
  static const char* words[] = {"stream ", "segment ", "token\n", "offset, ", "Literal ", "match. "};
  auto r = core::testing::noise(12000, 1);
  for (size_t i = 0; text.size() < 12000; i++) {
    const char* w = words[r[i] % 6];
    text.insert(text.end(), w, w + std::strlen(w));
  }
  Bytes bin = core::testing::noise(3000, 2);
  for (size_t i = 0; i < bin.size(); i++) bin[i] = bin[i] & (i % 7 ? 0x0F : 0xFF);
  Bytes run(5000, 'r');
  run.insert(run.end(), text.begin(), text.begin() + 100);
  std::vector<std::pair<Bytes, Bytes>> out;
  for (const Bytes& in : {text, bin, run, Bytes(text.begin(), text.begin() + 40)}) {
    for (int level : {1, 2, 3}) out.push_back({in, *Encode(in, level)});
  }
  return out;
}

TEST(MwfHostile, EveryTruncationIsCorrupt) {
  for (const auto& [in, s] : corpus()) {
    size_t step = std::max<size_t>(1, s.size() / 400);
    for (size_t n = 0; n < s.size(); n += step) {
      Bytes cut(s.begin(), s.begin() + n);
      auto r = Decode(cut, in.size());
      ASSERT_FALSE(r) << n << " of " << s.size();
      ASSERT_TRUE(core::same(r.error(), errCorrupt));
    }
  }
}

TEST(MwfHostile, FlippedAndMutatedStreams) {
  Rng rng{0x5EED};
  for (const auto& [in, s] : corpus()) {
    for (int round = 0; round < 300; round++) {
      Bytes m = s;
      int edits = 1 + static_cast<int>(rng.below(4));
      for (int e = 0; e < edits; e++) {
        size_t at = rng.below(m.size());
        switch (rng.below(4)) {
          case 0: m[at] ^= static_cast<uint8_t>(1u << rng.below(8)); break;
          case 1: m[at] = static_cast<uint8_t>(rng.next()); break;
          case 2: m.insert(m.begin() + at, static_cast<uint8_t>(rng.next())); break;
          default: m.erase(m.begin() + at); break;
        }
      }
      probe(m, in.size(), "mutated");
      probe(m, declared(m), "mutated, own size");
    }
  }
}

TEST(MwfHostile, RandomStreams) {
  Rng rng{0xF022};
  for (int round = 0; round < 20000; round++) {
    Bytes m(rng.below(64));
    for (auto& b : m) {
      // Small values reach deeper into the format than uniform bytes do.
      uint64_t v = rng.next();
      b = static_cast<uint8_t>(v & 1 ? v >> 8 : (v >> 8) & 7);
    }
    probe(m, declared(m), "random");
  }
}

}  // namespace
}  // namespace morwend::mwf
