// Hostile input: truncated, bit-flipped, mutated and random streams must give exactly the
// declared size or errCorrupt, never a read or write out of bounds (the sanitizers watch).
// This is the bounded, deterministic counterpart of the libFuzzer target in fuzz/.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "core/cursor.h"
#include "core/testutil.h"
#include "mwf/internal.h"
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

// The decoder's loops are built for any x86-64 processor and with BMI2: both must give the same
// bytes, or both refuse the stream.
void bothBuilds(const Bytes& s, uint64_t size, const char* what) {
  auto run = [&](decodePath path) -> std::optional<Bytes> {
    try {
      return decodeWith(path, s, size);
    } catch (const core::Fault&) {
      return std::nullopt;
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    } catch (const std::length_error&) {
      return std::nullopt;
    }
  };
  auto portable = run(decodePath::portable);
  if (haveBmi2()) {
    ASSERT_EQ(portable, run(decodePath::bmi2)) << what;
  }
}

// Decodes and checks the only two allowed outcomes.
void probe(const Bytes& s, uint64_t size, const char* what) {
  bothBuilds(s, size, what);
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
    ASSERT_EQ(decodeWith(decodePath::portable, s, in.size()), in);
    if (haveBmi2()) {
      ASSERT_EQ(decodeWith(decodePath::bmi2, s, in.size()), in);
    }
    size_t step = std::max<size_t>(1, s.size() / 400);
    for (size_t n = 0; n < s.size(); n += step) {
      Bytes cut(s.begin(), s.begin() + n);
      bothBuilds(cut, in.size(), "cut");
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

// Hex of the uvarint v, for streams whose counts are too large to write by hand.
std::string uv(uint64_t v) {
  Bytes b;
  core::putUvarint(b, v);
  std::string h;
  for (uint8_t x : b) h += fmt::format("{:02X} ", x);
  return h;
}

// A raw (mode 0) coded stream of the given bytes in hex.
std::string raw(const std::string& hex) {
  Bytes b = core::testing::fromHex(hex);
  return "00 " + uv(b.size()) + hex;
}

// A few bytes that declare an enormous buffer must fail without the decoder setting aside
// more than its first room (32 MiB) first: under AddressSanitizer a request of 2^40 bytes or
// more ends the whole test program, and the probe catches smaller ones.
TEST(MwfHostile, HugeDeclaredSizes) {
  const uint64_t T40 = uint64_t(1) << 40, Top = (uint64_t(1) << 63) - 64;
  struct Case {
    const char* name;
    std::string stream;
    uint64_t size;
    bool corrupt;  // else the stream is well formed but no memory can hold what it describes
  };
  const Case cases[] = {
      {"2^40 and nothing more", uv(T40), T40, true},
      {"2^40 with a raw literal stream of 2^40 cut short", uv(T40) + "01" + uv(T40) + "00 | 00" + uv(T40) + "61 62 63",
       T40, true},
      {"2^40 with a raw token stream of 2^40 cut short",
       uv(T40) + uv(T40) + "00" + uv(T40 - 1) + "| 00 | 00" + uv(T40) + "F0 F0", T40, true},
      // One literal, then a match of 2^40 - 1 bytes (18 plus its extension value) at offset 7.
      {"2^40 with a long match reaching back before the start",
       uv(T40) + "01 01 01 | 02 61 | 02 F1 | 02 05 | 00 | 01 03 | 00" + raw(uv(T40 - 19)), T40, true},
      {"2^40 with a raw extension stream of 2^41 cut short",
       uv(T40) + "01 01 00 | 02 61 | 02 0F | 00 | 00 | 00 |" + uv(2 * T40 + 10) + "00" + uv(2 * T40 + 10) + "05", T40,
       true},
      {"2^63 - 64 and nothing more", uv(Top), Top, true},
      {"2^63 - 64 with a raw literal stream cut short", uv(Top) + "01" + uv(Top) + "00 | 00" + uv(Top) + "61", Top,
       true},
      {"2^63 - 64 with an extension stream longer than any buffer",
       uv(Top) + "01 01 00 | 02 61 | 02 0F | 00 | 00 | 00 |" + uv(2 * Top + 10) + "02 00", Top, false},
  };
  for (const auto& c : cases) {
    core::testing::AllocationProbe probe;
    core::Result<Bytes> r;
    ASSERT_NO_THROW(r = Decode(core::testing::fromHex(c.stream), c.size)) << c.name;
    ASSERT_FALSE(r) << c.name;
    if (c.corrupt) {
      EXPECT_TRUE(core::same(r.error(), errCorrupt)) << c.name << ": " << r.error().message();
    } else {
      EXPECT_NE(r.error().message().find("mwf: not enough memory"), std::string::npos) << c.name;
    }
    EXPECT_LT(probe.largest(), size_t(64) << 20) << c.name;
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
