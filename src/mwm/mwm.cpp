// The block format: the method byte, the choice between block sorting and LZ, the split of
// incompressible stretches, and the two entry points.
#include "mwm/mwm.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <new>

#include "bitcode/x86.h"
#include "core/bigbuf.h"
#include "core/cursor.h"
#include "mwf/mwf.h"
#include "mwm/internal.h"

namespace morwend::mwm {

// Prepends the starter dictionary to the buffer so LZ matches can reach into it from the first
// byte. encodeLZ is told the dictionary length and codes only what follows it. The result is the
// method byte (1 plain, 2 after the x86 filter) and then the coded stream, or nullopt when
// encodeLZ stops on cancel.
std::optional<std::vector<uint8_t>> encodeLZBlock(std::span<const uint8_t> buf, uint8_t method, int depth, int nice,
                                                  int windowBits, std::stop_token cancel, const Spare* spare) {
  const Starter& st = starter();
  auto state = primedState();
  std::vector<uint8_t> data;
  core::reserveHuge(data, st.dict.size() + buf.size());
  data.insert(data.end(), st.dict.begin(), st.dict.end());
  data.insert(data.end(), buf.begin(), buf.end());
  // Only the buffer part is filtered. decodeBlock hands the unfiltered dictionary to decodeLZ and
  // undoes the filter on the decoded output alone.
  if (method == 2) bitcode::e8e9(std::span(data).subspan(st.dict.size()), bitcode::Direction::Encode);
  auto s = encodeLZ(data, st.dict.size(), *state, cancel, depth, nice, windowBits, spare);
  if (!s) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s->size() + 1);
  out.push_back(method);
  out.insert(out.end(), s->begin(), s->end());
  return out;
}

// Method 0 layout: byte 0, then the primary index and each segment index as uvarints (decodeSorted
// reads exactly 15), then the coded last column. A cancel yields an empty vector, which callers
// must check for themselves.
std::vector<uint8_t> encodeBWT(std::span<const uint8_t> buf, const std::stop_token& cancel) {
  bwtResult r = bwt(buf);
  if (cancel.stop_requested()) return {};
  std::vector<uint8_t> out{0};
  core::putUvarint(out, r.primary);
  for (uint32_t x : r.seg) core::putUvarint(out, x);
  auto s = encodeBWTOutput(r.L, cancel);
  if (cancel.stop_requested()) return {};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

namespace {

constexpr size_t kChunk = 65536;
constexpr size_t kBothWays = 524288;  // buffers up to this size are encoded both ways
constexpr size_t kSample = 262144;
constexpr int kWindowBits = 25;

struct lzParams {
  int depth;
  int nice;
};

// Level 1 searches shallower with a shorter nice length, and level 3 searches deeper and longer.
// Every other value, including out-of-range ones, gets the level-2 pair.
lzParams params(int level) {
  if (level == 1) return {4, 32};
  if (level == 3) return {24, 128};
  return {8, 64};
}

std::optional<std::vector<uint8_t>> encode(std::span<const uint8_t> buf, int level, std::stop_token cancel,
                                           const Spare* spare) {
  const size_t n = buf.size();
  // Method byte 1 with no stream. Decode returns an empty buffer for size 0 before it looks at the
  // method.
  if (n == 0) return std::vector<uint8_t>{1};
  const lzParams p = params(level);
  // Filtered code sorts poorly and LZ takes the repeated absolute targets well.
  if (bitcode::isX86(buf)) return encodeLZBlock(buf, 2, p.depth, p.nice, kWindowBits, cancel, spare);
  // Up to 512 KiB both blocks are built in full and only a strictly smaller LZ block wins, so a
  // tie goes to block sorting.
  if (n <= kBothWays) {
    auto sorted = encodeBWT(buf);
    auto lz = encodeLZBlock(buf, 1, p.depth, p.nice, kWindowBits, cancel, spare);
    if (!lz) return std::nullopt;
    return lz->size() < sorted.size() ? std::move(*lz) : std::move(sorted);
  }
  uint64_t B = 0, Z = 0;
  for (int i = 0; i < 2; ++i) {
    // Two 256 KiB samples centred on the first and third quarters. For n = 1048576, n - kSample =
    // 786432, which gives offsets 196608 and 589824, and the second sample ends at 851968.
    auto sample = buf.subspan((n - kSample) * (2 * i + 1) / 4, kSample);
    B += encodeBWTOutput(bwt(sample).L).size();
    lzState fresh;
    resetLZState(fresh);
    // A cheap estimate: fresh state without the starter dictionary, fixed depth 8, nice 48 and a
    // 2^20 window, so the choice does not depend on the level.
    auto z = encodeLZ(sample, 0, fresh, cancel, 8, 48, 20);
    if (!z) return std::nullopt;
    Z += z->size();
  }
  // LZ is kept unless it is at least about 1 % larger on the samples. With B = 100000, any Z up to
  // 100999 chooses LZ.
  if (Z < B + B / 100) return encodeLZBlock(buf, 1, p.depth, p.nice, kWindowBits, cancel, spare);
  if (cancel.stop_requested()) return std::nullopt;
  auto sorted = encodeBWT(buf, cancel);
  if (cancel.stop_requested()) return std::nullopt;
  return sorted;
}

// Even-indexed runs are gathered into one inner buffer that encode codes without splitting again,
// and odd-indexed runs form the rest. Layout: byte 3, run count, each run, inner length, inner
// block, then a flag byte with the rest mwf-packed (1) or raw (0).
std::optional<std::vector<uint8_t>> encodeSplit(std::span<const uint8_t> buf, const std::vector<uint64_t>& runs,
                                                int level, std::stop_token cancel, const Spare* spare) {
  std::vector<uint8_t> inner, rest;
  size_t at = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    auto part = buf.subspan(at, runs[i]);
    (i % 2 == 0 ? inner : rest).insert((i % 2 == 0 ? inner : rest).end(), part.begin(), part.end());
    at += runs[i];
  }
  auto ib = encode(inner, level, cancel, spare);
  if (!ib) return std::nullopt;
  std::vector<uint8_t> out{3};
  core::putUvarint(out, runs.size());
  for (uint64_t r : runs) core::putUvarint(out, r);
  core::putUvarint(out, ib->size());
  out.insert(out.end(), ib->begin(), ib->end());
  const size_t c = rest.size();
  auto packed = mwf::Encode(rest, 2);
  // mwf is kept only when it saves more than 1 %: with c = 10000 it must come below 9900 bytes.
  if (packed && packed->size() < c - c / 100) {
    out.push_back(1);
    out.insert(out.end(), packed->begin(), packed->end());
  } else {
    out.push_back(0);
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

core::Result<std::vector<uint8_t>> decodeBlock(std::span<const uint8_t> block, uint64_t size, bool inner);

// Header checks throw core::Fault, which Decode maps to errCorrupt. An index equal to size passes
// here, and any further check is left to unbwt.
std::vector<uint8_t> decodeSorted(std::span<const uint8_t> block, uint64_t size) {
  core::Cursor c(block.subspan(1));
  const uint64_t primary = c.uvarint();
  std::array<uint32_t, 15> seg;
  for (auto& x : seg) {
    uint64_t v = c.uvarint();
    if (v > size) throw core::Fault("segment index past the block");
    x = static_cast<uint32_t>(v);
  }
  if (primary > size) throw core::Fault("primary index past the block");
  const size_t n = static_cast<size_t>(size);
  std::vector<uint8_t> L;
  // A false return means the coded stream ran out before n symbols were decoded.
  if (!decodeBWTOutput(c.rest(), n, L)) throw core::Fault("block-sorting stream overrun");
  // Only now, with every symbol decoded, does the inverse set aside its 9 bytes per byte.
  std::vector<uint8_t> out;
  core::reserveHuge(out, n);
  out.resize(n);
  unbwt(L, static_cast<uint32_t>(primary), seg, out.data());
  return out;
}

// The run count is bounded by the declared size: 70000 bytes allow 70000 / 65536 + 2 = 3 runs. f
// sums the even runs, which is the length the inner block must decode to. The runs must total size
// exactly, and the inner length must fit in the bytes left.
core::Result<std::vector<uint8_t>> decodeSplit(std::span<const uint8_t> block, uint64_t size) {
  core::Cursor c(block.subspan(1));
  const uint64_t R = c.uvarint();
  if (R > size / kChunk + 2) return core::fail(errCorrupt);
  std::vector<uint64_t> runs(R);
  uint64_t f = 0, total = 0;
  for (uint64_t i = 0; i < R; ++i) {
    runs[i] = c.uvarint();
    if (runs[i] > size) return core::fail(errCorrupt);
    if (i % 2 == 0) f += runs[i];
    total += runs[i];
  }
  const uint64_t M = c.uvarint();
  if (total != size || M > c.remaining()) return core::fail(errCorrupt);
  auto innerBlock = c.bytes(M);
  // With inner set, a method-3 block cannot nest inside another.
  auto inner = decodeBlock(innerBlock, f, true);
  if (!inner) return inner;
  // A flag byte must follow the inner block, and any value other than 1 means the rest is stored
  // raw.
  if (c.empty()) return core::fail(errCorrupt);
  const uint8_t flag = c.u8();
  auto tail = c.rest();
  std::vector<uint8_t> rest;
  if (flag == 1) {
    auto r = mwf::Decode(tail, size - f);
    // The mwf error passes through as it is instead of becoming errCorrupt.
    if (!r) return core::fail(r.error());
    rest = std::move(*r);
  } else {
    rest.assign(tail.begin(), tail.end());
  }
  if (rest.size() != size - f) return core::fail(errCorrupt);
  std::vector<uint8_t> out(static_cast<size_t>(size));
  size_t at = 0, ai = 0, ar = 0;
  // Restores the original order by alternating sources: even runs come from inner and odd runs
  // from rest, which was checked to hold size - f bytes.
  for (uint64_t i = 0; i < R; ++i) {
    const uint8_t* src = i % 2 == 0 ? inner->data() + ai : rest.data() + ar;
    if (runs[i]) std::memcpy(out.data() + at, src, runs[i]);
    (i % 2 == 0 ? ai : ar) += runs[i];
    at += runs[i];
  }
  return out;
}

// Dispatches on the method byte. 1 and 2 are LZ against the starter dictionary, with 2 then
// undoing the x86 filter. 3 is a split, 4 and above are refused, and 0 is block sorting. An empty
// block fails even for size 0.
core::Result<std::vector<uint8_t>> decodeBlock(std::span<const uint8_t> block, uint64_t size, bool inner) {
  if (block.empty()) return core::fail(errCorrupt);
  if (size == 0) return std::vector<uint8_t>{};
  const uint8_t method = block[0];
  if (method == 1 || method == 2) {
    const Starter& st = starter();
    auto state = primedState();
    auto out = decodeLZ(block.subspan(1), static_cast<size_t>(size), st.dict, *state);
    if (method == 2) bitcode::e8e9(out, bitcode::Direction::Decode);
    return out;
  }
  if (method == 3) {
    if (inner) return core::fail(errCorrupt);
    return decodeSplit(block, size);
  }
  if (method >= 4) return core::fail(core::newError("mwm: unknown block method"));
  return decodeSorted(block, size);
}

}  // namespace

// Shannon entropy of the byte histogram in bits per byte. It ranges from 0 for one repeated value
// to 8 when all 256 values are equally frequent, and empty input gives 0.
double entropy(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  uint64_t count[256] = {};
  for (uint8_t x : b) ++count[x];
  double h = 0;
  const double L = static_cast<double>(b.size());
  for (uint64_t c : count) {
    if (c) {
      const double q = c / L;
      h -= q * std::log2(q);
    }
  }
  return h;
}

// Marks each full 64 KiB chunk with entropy above 7.9 bits per byte, and never marks a short last
// chunk. Returns alternating run lengths starting with a compressible run, which is 0 when the
// buffer opens with a marked chunk. Returns an empty vector when no split is made.
std::vector<uint64_t> splitIncompressible(std::span<const uint8_t> buf) {
  const size_t size = buf.size();
  if (size < kBothWays) return {};
  const size_t n = (size + kChunk - 1) / kChunk;
  std::vector<bool> bad(n);
  size_t a = 0;
  for (size_t i = 0; i < n; ++i) {
    auto chunk = buf.subspan(i * kChunk, std::min(kChunk, size - i * kChunk));
    bad[i] = chunk.size() == kChunk && entropy(chunk) > 7.9;
    a += bad[i];
  }
  // A split needs 5 % to 95 % of chunks marked, in integer arithmetic. n = 20 with a = 1 passes
  // (20 >= 20), n = 21 with a = 1 fails, and n = 8 with a = 8 fails because 152 < 160.
  if (!(a * 20 >= n && n * 19 >= a * 20)) return {};
  std::vector<uint64_t> runs{0};
  bool cls = false;  // the class of the run being built: compressible first
  for (size_t i = 0; i < n; ++i) {
    if (bad[i] != cls) {
      runs.push_back(0);
      cls = bad[i];
    }
    // The last chunk adds only its real length, so the runs always total the buffer size.
    runs.back() += std::min(kChunk, size - i * kChunk);
  }
  return runs;
}

core::Result<std::vector<uint8_t>> Encode(std::span<const uint8_t> buffer, int level, std::stop_token cancel,
                                          const Spare* spare) {
  // Leaves room for the dictionary that encodeLZBlock prepends.
  if (buffer.size() >= kMaxBlock - kDictSize) return core::fail(errTooLarge);
  try {
    auto runs = splitIncompressible(buffer);
    auto out = runs.empty() ? encode(buffer, level, cancel, spare) : encodeSplit(buffer, runs, level, cancel, spare);
    // On these paths nullopt comes only from the cancel signal.
    if (!out) return core::fail(errCancelled);
    return std::move(*out);
  } catch (const std::bad_alloc&) {
    return core::fail(
        core::newError(fmt::format("mwm: not enough memory to encode a block of {} bytes", buffer.size())));
  }
}

// The checks run in order. An empty block is corrupt, then size 0 succeeds without reading the
// method, and only after that is size compared with the smaller of limit and kMaxBlock. Exceptions
// from decoding become errors: a Fault becomes errCorrupt, a badIndex gets its own message, and an
// allocation failure gets a message naming the size.
core::Result<std::vector<uint8_t>> Decode(std::span<const uint8_t> block, uint64_t size, uint64_t limit) {
  if (block.empty()) return core::fail(errCorrupt);
  if (size == 0) return std::vector<uint8_t>{};
  if (size > std::min(limit, kMaxBlock))
    return core::fail(core::newError(fmt::format("mwm: block size {} is larger than allowed", size)));
  try {
    return decodeBlock(block, size, false);
  } catch (const core::Fault&) {
    return core::fail(errCorrupt);
  } catch (const badIndex&) {
    return core::fail(core::newError("mwm: bad transform index"));
  } catch (const std::bad_alloc&) {
    return core::fail(core::newError(fmt::format("mwm: not enough memory to decode a block of {} bytes", size)));
  }
}

}  // namespace morwend::mwm
