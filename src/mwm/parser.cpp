// The LZ encoder: prices from the adaptive counters, the optimal parser over windows of up
// to 4096 positions, the pair table for short near matches and the binary-tree match finder.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "core/cursor.h"
#include "mwm/finder.h"
#include "mwm/internal.h"

namespace morwend::mwm {

namespace {

// Sixteenths of a bit for a probability of i/4096.
const uint32_t* priceTable() {
  static const auto t = [] {
    std::array<uint32_t, 4097> a{};
    for (int i = 1; i <= 4096; ++i) a[i] = static_cast<uint32_t>(std::lround(16.0 * -std::log2(i / 4096.0)));
    a[0] = a[1];
    return a;
  }();
  return t.data();
}

// The coder side that only adds up what coding would cost.
struct priceIO {
  const uint32_t* pr = priceTable();
  uint32_t total = 0;
  int code(uint16_t& p, int y) {
    uint32_t c = clampProb(p);
    total += pr[(y ? c : 65536 - c) >> 4];
    return y;
  }
};

inline uint32_t bitPrice(const uint32_t* pr, uint16_t p, int y) {
  uint32_t c = clampProb(p);
  return pr[(y ? c : 65536 - c) >> 4];
}

uint32_t lenPrice(lzState& s, int kind, int c, uint32_t len) {
  priceIO io;
  codeLength(io, s, kind, c, len);
  return io.total;
}

uint32_t litPrice(lzState& s, int byte, int prev, int matchByte, bool matched) {
  priceIO io;
  codeLiteral(io, s, byte, prev, matchByte, matched);
  return io.total;
}

struct distTables {
  uint32_t t[212] = {};
  void build(lzState& s) {
    for (int ctx = 0; ctx < 4; ++ctx) {
      for (int slot = 1; slot <= 32; ++slot) {
        priceIO io;
        codeTree(io, s.dSlot + ctx * 64, 6, static_cast<uint32_t>(slot));
        t[ctx * 33 + slot] = io.total;
      }
    }
    for (uint32_t d = 1; d < 64; ++d) {
      int slot = std::bit_width(d);
      priceIO io;
      uint32_t node = 1;
      for (int n = slot - 2; n >= 0; --n) node = node * 2 + io.code(s.dLo[slot * 32 + (node & 31)], (d >> n) & 1);
      t[132 + d] = io.total;
    }
    for (uint32_t a = 0; a < 16; ++a) {
      priceIO io;
      codeTree(io, s.dAlign, 4, a);
      t[196 + a] = io.total;
    }
  }
  uint32_t slot(int ctx, uint32_t d) const { return t[ctx * 33 + std::bit_width(d)]; }
  uint32_t mantissa(uint32_t d) const {
    if (d < 64) return t[132 + d];
    return 16 * static_cast<uint32_t>(std::bit_width(d) - 1 - 4) + t[196 + (d & 15)];
  }
};

struct lzNode {
  int32_t cost;
  int32_t ml;
  int32_t dist;
  int32_t state;
  uint32_t reps[4];
};

struct op {
  size_t i;
  int32_t ml;
  int32_t dist;
};

constexpr int32_t kInf = 0x3FFFFFFF;
// A borrowed processor is worth its hand-over for this many positions still to parse.
constexpr size_t kAheadLeast = size_t(1) << 18;

// The match finder run ahead of the parse on a borrowed processor. The finder visits every
// position once and in order, whatever the parse makes of it: a position the parse steps over
// is searched like any other, which leaves the tree as skipping it does, so the matches handed
// over are the ones the parse would have found itself. Positions go over in batches through a
// ring of slots; each side waits only when the other is a whole ring behind or ahead.
class finderAhead {
 public:
  finderAhead(finder& f, size_t from, size_t to) : f_(f), from_(from), to_(to) {
    task_ = std::thread([this] { run(); });
  }
  ~finderAhead() {
    stop_.store(true);
    consumed_.store(kDone, std::memory_order_release);
    consumed_.notify_all();
    task_.join();
  }
  finderAhead(const finderAhead&) = delete;
  finderAhead& operator=(const finderAhead&) = delete;

  // The matches at p, which does not go back below an earlier call's.
  std::span<const match> at(size_t p) {
    const uint64_t b = (p - from_) / kBatch;
    if (b != cur_) {
      cur_ = b;
      consumed_.store(b, std::memory_order_release);
      consumed_.notify_one();
    }
    for (uint64_t c; (c = produced_.load(std::memory_order_acquire)) <= b;) produced_.wait(c);
    const slot& s = slots_[b % kSlots];
    const size_t i = p - from_ - static_cast<size_t>(b) * kBatch;
    return {s.ms.data() + s.at[i], s.at[i + 1] - s.at[i]};
  }

 private:
  static constexpr size_t kBatch = 16384, kSlots = 4;
  static constexpr uint64_t kDone = uint64_t(1) << 62;
  struct slot {
    std::vector<uint32_t> at;  // where each position's matches begin in ms, and the end
    std::vector<match> ms;
  };

  void run() {
    for (uint64_t b = 0; from_ + b * kBatch < to_; ++b) {
      for (uint64_t c; (c = consumed_.load(std::memory_order_acquire)) + kSlots <= b;) consumed_.wait(c);
      if (stop_.load()) return;
      slot& s = slots_[b % kSlots];
      s.at.clear();
      s.ms.clear();
      const size_t lo = from_ + static_cast<size_t>(b) * kBatch, hi = std::min(to_, lo + kBatch);
      for (size_t p = lo; p < hi; ++p) {
        s.at.push_back(static_cast<uint32_t>(s.ms.size()));
        const auto& m = f_.find(p);
        s.ms.insert(s.ms.end(), m.begin(), m.end());
      }
      s.at.push_back(static_cast<uint32_t>(s.ms.size()));
      produced_.store(b + 1, std::memory_order_release);
      produced_.notify_one();
    }
  }

  finder& f_;
  const size_t from_, to_;
  std::array<slot, kSlots> slots_;
  std::atomic<uint64_t> produced_{0};  // batches complete
  std::atomic<uint64_t> consumed_{0};  // batches below this one are done with
  std::atomic<bool> stop_{false};
  uint64_t cur_ = 0;
  std::thread task_;
};

}  // namespace

std::optional<std::vector<uint8_t>> encodeLZ(std::span<const uint8_t> data, size_t dictLen, lzState& s,
                                             std::stop_token cancel, int depth, int nice, int windowBits,
                                             const Spare* spare) {
  const uint8_t* b = data.data();
  const size_t T = data.size();
  encIO io;
  io.e.out().reserve((T - dictLen) / 3 + 16);
  if (T - dictLen < 64) {
    for (size_t p = dictLen; p < T; ++p) codeLit(s, io, b, p);
    io.e.flush();
    return io.e.take();
  }
  const uint32_t* pr = priceTable();
  // A parse window ends as soon as a step of N bytes is possible, and every position has a
  // step of 2 in reach; below 3 that would end windows at nodes no step reached.
  const int N = std::max(nice, 3);
  finder f(data, windowBits, depth, N);
  for (size_t p = 0; p < dictLen && p + 8 <= T; ++p) f.skip(p);
  // Once a processor is spare, the finder goes on on it from the window the parse is at.
  struct lent {
    const Spare* by = nullptr;
    ~lent() {
      if (by) by->give();
    }
  } borrowed;
  std::optional<finderAhead> ahead;
  auto found = [&](size_t p) -> std::span<const match> {
    if (ahead) return ahead->at(p);
    return f.find(p);
  };

  const size_t stride = size_t(N) + 2;
  std::vector<lzNode> nodes(size_t(N) + 4098);
  std::vector<uint32_t> lenP(2 * 4 * stride);
  auto lp = [&](int kind, int c, int L) { return lenP[(kind * 4 + c) * stride + L]; };
  distTables dt;
  std::vector<uint32_t> pair(65536, 0);
  std::vector<op> ops;
  ops.reserve(4096);

  size_t j = dictLen;
  for (uint64_t window = 0; j + 8 < T; ++window) {
    if (window % 64 == 0 && cancel.stop_requested()) return std::nullopt;
    if (window % 16 == 0 && !ahead && spare && spare->take && T - j > kAheadLeast && spare->take()) {
      borrowed.by = spare;
      try {
        ahead.emplace(f, j, T - 8);
      } catch (const std::system_error&) {
        borrowed.by = nullptr;
        spare->give();
      }
    }
    for (int kind = 0; kind < 2; ++kind) {
      for (int c = 0; c < 4; ++c) {
        for (int L = 2; L <= N + 1; ++L) lenP[(kind * 4 + c) * stride + L] = lenPrice(s, kind, c, L);
      }
    }
    dt.build(s);
    nodes[0].cost = 0;
    nodes[0].ml = 0;
    nodes[0].dist = 0;
    nodes[0].state = s.state;
    std::memcpy(nodes[0].reps, s.reps, sizeof s.reps);
    const size_t limit = std::min<size_t>(T - j - 8, 4096);
    size_t lastSet = 0;
    size_t end = 0;
    size_t lastK = limit - 1;

    auto relax = [&](size_t to, int64_t cost, int32_t ml, int32_t dist) {
      if (cost < nodes[to].cost) {
        nodes[to].cost = static_cast<int32_t>(cost);
        nodes[to].ml = ml;
        nodes[to].dist = dist;
      }
    };

    for (size_t k = 0; k < limit; ++k) {
      for (size_t x = lastSet + 1; x <= k + N + 1; ++x) nodes[x].cost = kInf;
      lastSet = std::max(lastSet, k + N + 1);
      const size_t p = j + k;
      lzNode& nd = nodes[k];
      if (k > 0) {
        if (nd.ml == 0) {
          const lzNode& from = nodes[k - 1];
          nd.state = afterLiteral(from.state);
          std::memcpy(nd.reps, from.reps, sizeof nd.reps);
        } else if (nd.dist >= 0) {
          const lzNode& from = nodes[k - nd.ml];
          nd.state = afterMatch(from.state);
          nd.reps[3] = from.reps[2];
          nd.reps[2] = from.reps[1];
          nd.reps[1] = from.reps[0];
          nd.reps[0] = static_cast<uint32_t>(nd.dist);
        } else if (nd.ml == 1) {
          const lzNode& from = nodes[k - 1];
          nd.state = afterShortRep(from.state);
          std::memcpy(nd.reps, from.reps, sizeof nd.reps);
        } else {
          const lzNode& from = nodes[k - nd.ml];
          int m = -1 - nd.dist;
          nd.state = afterLongRep(from.state);
          std::memcpy(nd.reps, from.reps, sizeof nd.reps);
          uint32_t r = nd.reps[m];
          for (int i = m; i > 0; --i) nd.reps[i] = nd.reps[i - 1];
          nd.reps[0] = r;
        }
      }
      const int st = nd.state;
      const uint32_t* R = nd.reps;
      const int c = static_cast<int>(p & 3);
      const int64_t cost = nd.cost;

      int prev = p ? b[p - 1] : 0;
      int mb = p >= R[0] ? b[p - R[0]] : 0;
      relax(k + 1, cost + bitPrice(pr, s.isMatch[st * 4 + c], 0) + litPrice(s, b[p], prev, mb, st >= 7), 0, 0);

      const int64_t E = cost + bitPrice(pr, s.isMatch[st * 4 + c], 1);
      if (R[0] <= p && b[p] == b[p - R[0]]) {
        relax(k + 1,
              E + bitPrice(pr, s.isRep[st], 1) + bitPrice(pr, s.isRep0[st], 0) + bitPrice(pr, s.isLong[st * 4 + c], 0),
              1, -1);
      }
      size_t maxRep = 0;
      for (int m = 0; m < 4; ++m) {
        const uint32_t r = R[m];
        if (r > p || b[p] != b[p - r] || b[p + 1] != b[p + 1 - r]) continue;
        const size_t lim = std::min<size_t>(N, T - p);
        size_t i = 2;
        while (i < lim && b[p + i] == b[p + i - r]) ++i;
        int64_t base = E + bitPrice(pr, s.isRep[st], 1) + bitPrice(pr, s.isRep0[st], m > 0);
        if (m == 0) {
          base += bitPrice(pr, s.isLong[st * 4 + c], 1);
        } else {
          base += bitPrice(pr, s.isRep1[st], m > 1);
          if (m >= 2) base += bitPrice(pr, s.isRep2[st], m > 2);
        }
        for (size_t L = 2; L <= i; ++L)
          relax(k + L, base + lp(1, c, static_cast<int>(L)), static_cast<int32_t>(L), -1 - m);
        maxRep = std::max(maxRep, i);
      }

      auto isRep = [&](uint32_t d) { return d == R[0] || d == R[1] || d == R[2] || d == R[3]; };
      const int64_t M = E + bitPrice(pr, s.isRep[st], 0);
      const uint32_t key = b[p] * 256u + b[p + 1];
      if (pair[key]) {
        uint32_t d = static_cast<uint32_t>(p - (pair[key] - 1));
        if (d <= 256 && !isRep(d))
          relax(k + 2, M + lp(0, c, 2) + dt.slot(0, d) + dt.mantissa(d), 2, static_cast<int32_t>(d));
      }
      pair[key] = static_cast<uint32_t>(p + 1);

      size_t J = 2;
      for (const match& mt : found(p)) {
        const uint32_t d = static_cast<uint32_t>(mt.off);
        if (!isRep(d)) {
          uint32_t Dp[4];
          const uint32_t man = dt.mantissa(d);
          for (int x = 0; x < 4; ++x) Dp[x] = dt.slot(x, d) + man;
          for (size_t L = J + 1; L <= size_t(mt.l); ++L)
            relax(k + L, M + lp(0, c, static_cast<int>(L)) + Dp[std::min<size_t>(L - 2, 3)], static_cast<int32_t>(L),
                  static_cast<int32_t>(d));
        }
        J = static_cast<size_t>(mt.l);
      }
      const size_t t = std::max(maxRep, J);
      if (t >= size_t(N)) {
        end = k + t;
        lastK = k;
        break;
      }
    }
    if (!end) end = limit;

    ops.clear();
    for (size_t x = end; x > 0;) {
      const lzNode& n = nodes[x];
      size_t from = n.ml == 0 ? x - 1 : x - n.ml;
      ops.push_back({from, n.ml, n.dist});
      x = from;
    }
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      const size_t p = j + it->i;
      if (it->ml == 0) {
        codeLit(s, io, b, p);
      } else {
        codeMatch(s, io, p, static_cast<uint32_t>(it->ml), it->dist);
      }
    }
    for (size_t p = j + lastK + 1; p < j + end && p + 8 < T; ++p) {
      if (!ahead) f.skip(p);
      pair[b[p] * 256u + b[p + 1]] = static_cast<uint32_t>(p + 1);
    }
    j += end;
  }
  for (size_t p = j; p < T; ++p) codeLit(s, io, b, p);
  io.e.flush();
  return io.e.take();
}

}  // namespace morwend::mwm
