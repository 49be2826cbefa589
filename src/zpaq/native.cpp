// Each routine follows its ZPAQL program instruction for instruction in registers held
// locally, so A and F end as the program leaves them on every path; the differential
// test against the interpreter holds them to that.
#include "zpaq/native.h"

#include <map>
#include <mutex>

#include "zpaq/error.h"
#include "zpaq/method.h"
#include "zpaq/zpaql.h"

namespace morwend::zpaq {

namespace {

// The configurations are compiled only as lookups need them, the families a block most
// often holds first (LZ, then block sorting, then the x86 pass alone, then the 512 LZ
// variants with a byte-aligned parse): a process that reads our method-1 blocks compiles
// a few dozen of them instead of all, and a program that is none of ours compiles all
// once, as the whole table was built before.
struct table {
  std::vector<nativeMethod> methods;
  std::vector<size_t> order;  // of methods, in the order they are compiled
  size_t compiled = 0;        // how many of order
  std::map<std::string, nativeProg, std::less<>> byCode;  // keyed by the code bytes
  std::mutex mu;
  // One pair of machines for all: compiling clears them and keeps their header buffers.
  zpaql hz, pz;

  table() {
    for (bool e8 : {false, true}) {
      const int e = e8 ? 4 : 0;
      for (int j = 0; j <= 11; j++) {
        methods.push_back({std::string("x") + std::to_string(j) + "," + std::to_string(1 + e) + ",4",
                             {.kind = nLazy2Kind, .e8 = e8, .rb = j >= 5 ? uint32_t(j - 4) : 0u}});
      }
      for (int j = 0; j <= 11; j++) {
        methods.push_back({std::string("x") + std::to_string(j) + "," + std::to_string(3 + e),
                             {.kind = nBWTKind, .e8 = e8, .small = j < 5}});
      }
      for (int mm = 0; mm <= 255; mm++) {
        methods.push_back({std::string("x4,") + std::to_string(2 + e) + "," + std::to_string(mm),
                             {.kind = nLzpreKind, .e8 = e8, .mm = uint32_t(mm)}});
      }
    }
    methods.push_back({"x4,4", {.kind = nE8E9Kind}});
    for (nativeKind k : {nLazy2Kind, nBWTKind, nE8E9Kind, nLzpreKind})
      for (size_t i = 0; i < methods.size(); i++)
        if (methods[i].prog.kind == k) order.push_back(i);
  }

  // Compiles the next configuration in order into the table; gives its code, empty when
  // it has no post-processor.
  std::string_view compileNext() {
    const auto& m = methods[order[compiled++]];
    std::array<int, 9> args{};
    const std::string config = makeConfig(m.method, args);
    compile(config, args, hz, pz);
    if (!pz.hasProgram()) return {};
    return byCode.emplace(std::string(pz.header.begin() + pz.hbegin, pz.header.begin() + pz.hend), m.prog)
        .first->first;
  }
};

table& nativeTable() {
  static table t;
  return t;
}

}  // namespace

const std::vector<nativeMethod>& nativeMethods() { return nativeTable().methods; }

std::optional<nativeProg> findNative(std::span<const uint8_t> code) {
  auto& t = nativeTable();
  const std::string_view key(reinterpret_cast<const char*>(code.data()), code.size());
  std::lock_guard lk(t.mu);
  if (auto it = t.byCode.find(key); it != t.byCode.end()) return it->second;
  while (t.compiled < t.order.size()) {
    if (t.compileNext() == key) return t.byCode.find(key)->second;
  }
  return std::nullopt;
}

namespace {

// The machine's registers in locals, written back on every way out.
struct regs {
  zpaql& z;
  uint32_t A, B, C, D;
  bool F;
  uint8_t* M;
  uint32_t* H;
  uint32_t mmask, hmask;
  uint32_t polls = 0;

  regs(zpaql& z, uint32_t input)
      : z(z),
        A(input),
        B(z.b),
        C(z.c),
        D(z.d),
        F(z.f),
        M(z.m.data()),
        H(z.h.data()),
        mmask(static_cast<uint32_t>(z.m.size() - 1)),
        hmask(static_cast<uint32_t>(z.h.size() - 1)) {}
  void store() {
    z.a = A;
    z.b = B;
    z.c = C;
    z.d = D;
    z.f = F;
  }
  uint8_t& m(uint32_t i) { return M[i & mmask]; }
  uint32_t& h(uint32_t i) { return H[i & hmask]; }
  uint32_t& r(int i) { return z.r[static_cast<size_t>(i)]; }
  void out(uint32_t x) { z.outc(static_cast<uint8_t>(x)); }
  // Wherever the program jumps back, as the interpreter counts those jumps: a loop that
  // never ends (a hostile index or length) runs out of budget, or stops when the job is
  // cancelled, at the same instruction as on the interpreter (every loop here spans less
  // than 256 code bytes, so each turn costs one).
  void poll() {
    if (--z.budget < 0) fail(std::string(errBudget));
    if (++polls < (1u << 20)) return;
    polls = 0;
    if (z.cancel.stop_requested()) raiseIo(errCancelled);
  }

  // The restoring pass of the x86 transform over M[B..D), with output.
  void restore() {
    A = B;
    F = A < D;
    if (!F) return;
    do {
      A = B + 4;
      F = A < D;
      if (F) {
        A = m(B) & 254u;
        F = A == 232;
        if (F) {
          C = B + 4;
          A = (m(C) + 1u) & 254u;
          F = A == 0;
          if (F) {
            C--;
            A = m(C);
            A <<= 8;
            C--;
            A += m(C);
            A <<= 8;
            C--;
            A += m(C);
            A -= B;
            m(C) = static_cast<uint8_t>(A);
            A >>= 8;
            C++;
            m(C) = static_cast<uint8_t>(A);
            A >>= 8;
            C++;
            m(C) = static_cast<uint8_t>(A);
          }
        }
      }
      A = m(B);
      out(A);
      B++;
      A = B;
      F = A < D;
      if (F) poll();
    } while (F);
  }

  // "a=r 1 a== state if a=d a> bits endif": F tells whether the state's loop goes on.
  void testState(uint32_t state, uint32_t bits) {
    A = r(1);
    F = A == state;
    if (F) {
      A = D;
      F = A > bits;
    }
  }

  // A 1 bit of a unary length code: the bit after it joins R2.
  void lengthBit() {
    A = (C >> 1) & 1;
    B = A;
    A = r(2);
    A += A;
    A += B;
    r(2) = A;
    A = C >> 2;
    C = A;
    A = D - 2;
    D = A;
  }

  // While the state holds and more than `bits` bits wait: a 1 bit takes the next bit
  // into R2, a 0 bit is the code's end, handled by zero.
  template <class Zero>
  void unaryLoop(uint32_t state, uint32_t bits, Zero zero) {
    testState(state, bits);
    if (!F) return;
    do {
      A = C & 1;
      F = A == 1;
      if (F) {
        lengthBit();
      } else {
        zero();
      }
      testState(state, bits);
      if (F) poll();
    } while (F);
  }

  // Copies D bytes (at least one) from M[C] to M[B], with output unless e8.
  void copy(bool e8) {
    // A copy that doesn't wrap around M, reaches no cancel test, can't run out of budget
    // (with output each byte grants more than its turn costs) and whose output doesn't
    // fill the pending buffer goes in one tight loop, and ends with the state the loop
    // below leaves: D - 1 turns spent, each byte out granting its share, A and D zero, F
    // false.
    const uint32_t cm = C & mmask, bm = B & mmask, n = D, turns = D - 1;
    if (n > 0 && uint64_t(cm) + n <= uint64_t(mmask) + 1 && uint64_t(bm) + n <= uint64_t(mmask) + 1 &&
        polls + uint64_t(turns) < (1u << 20) &&
        (e8 ? z.budget >= int64_t(turns) : z.outbuf.size() + n < zpaql::outCap)) {
      const uint8_t* from = M + cm;
      uint8_t* to = M + bm;
      for (uint32_t k = 0; k < n; k++) to[k] = from[k];  // forward, so an overlap repeats
      if (!e8) {
        z.outbuf.insert(z.outbuf.end(), to, to + n);
        z.budget += int64_t(n) * zpaql::budgetPerByte;
      }
      C += n;
      B += n;
      z.budget -= turns;
      polls += turns;
      A = D = 0;
      F = false;
      return;
    }
    do {
      A = m(C);
      m(B) = static_cast<uint8_t>(A);
      C++;
      B++;
      if (!e8) out(A);
      D--;
      A = D;
      F = A > 0;
      if (F) poll();
    } while (F);
  }

  void e8e9() {
    F = A > 255;
    if (!F) {
      m(B) = static_cast<uint8_t>(B);
      A <<= 24;
      D = A;
      A = (B >> 8) + D;
      B = A;
      C++;
      A = C;
      F = A > 4;
      if (F) {
        A = m(B);
        out(A);
        A &= 254;
        F = A == 232;
        if (F) {
          A = ((B >> 24) + 1) & 254;
          F = A == 0;
          if (F) {
            A = ((B - C + 5) << 8) >> 8;
            D = A;
            A = ((B >> 24) << 24) + D;
            B = A;
          }
        }
      }
      return;
    }
    A = C;
    F = A > 4;
    if (F) {
      C = 4;
    } else {
      A = (4 - C) << 3;
      D = A;
      A = B >> (D & 31);
      B = A;
    }
    do {
      A = C;
      F = A > 0;
      if (F) {
        A = B;
        out(A);
        A >>= 8;
        B = A;
        C--;
      }
      if (F) poll();
    } while (F);
  }

  void lzpre(uint32_t mm, bool e8) {
    F = A > 255;
    if (F) {
      if (e8) {
        A = B;
        D = A;
        B = 0;
        restore();
      }
      A = B = C = D = 0;
      r(1) = r(2) = 0;
      return;
    }
    C = A;
    A = D;
    F = A == 0;
    if (F) {
      A = C;
      F = A > 63;
      if (F) {
        A = (A & 63) + mm;
        r(1) = A;
        A = (C >> 6) + 2;
        D = A;
      } else {
        A++;
        r(1) = A;
        D = 1;
      }
      A = 0;
      r(2) = A;
      return;
    }
    F = A == 1;
    if (F) {
      A = C;
      m(B) = static_cast<uint8_t>(A);
      B++;
      if (!e8) out(A);
      A = r(1) - 1;
      r(1) = A;
      F = A == 0;
      if (F) D = 0;
      return;
    }
    F = A > 2;
    if (F) {
      A = (r(2) << 8) + C;
      r(2) = A;
      D--;
      return;
    }
    A = (r(2) << 8) + C + 1;
    C = A;
    A = B - C;
    C = A;
    A = r(1);
    D = A;
    copy(e8);
  }

  void lazy2(uint32_t rb, bool e8) {
    F = A > 255;
    if (F) {
      if (e8) {
        B = 0;
        A = r(4);
        D = A;
        restore();
      }
      A = B = C = D = 0;
      r(1) = r(2) = r(3) = r(4) = 0;
      return;
    }
    A = (A << (D & 31)) + C;
    C = A;
    A = D + 8;
    D = A;
    A = r(1);
    F = A == 0;
    if (F) {
      A = 1;
      r(2) = A;
      A = C & 3;
      F = A == 0;
      if (F) {
        A = C >> 2;
        C = A;
        A = D - 2;
        D = A;
        A = 3;
        r(1) = A;
      } else {
        A = (A - 1) << 3;
        B = A;
        A = ((C >> 2) & 7) + B;
        r(3) = A;
        A = C >> 5;
        C = A;
        A = D - 5;
        D = A;
        A = 1;
        r(1) = A;
      }
    }
    unaryLoop(1, 2, [&] {
      A = (C >> 1) & 3;
      B = A;
      A = (r(2) << 2) + B;
      r(2) = A;
      A = C >> 3;
      C = A;
      A = D - 3;
      D = A;
      A = rb > 0 ? 5 : 2;
      r(1) = A;
    });
    if (rb > 0) {
      A = r(1);
      F = A == 5;
      if (F) {
        A = D;
        F = A > rb - 1;
        if (F) {
          A = C & ((1u << rb) - 1);
          r(5) = A;
          A = C >> rb;
          C = A;
          A = D - rb;
          D = A;
          A = 2;
          r(1) = A;
        }
      }
    }
    A = r(1);
    F = A == 2;
    if (F) {
      A = r(3);
      B = A;
      A = D;
      F = A < B;
      if (!F) {
        A = C;
        r(6) = A;
        A = D;
        r(7) = A;
        A = 1u << (B & 31);
        D = A;
        A--;
        A &= C;
        A += D;
        if (rb > 0) {
          A <<= rb;
          D = r(5);
          A += D;
          A -= (1u << rb) - 1;
        }
        D = A;
        A = r(4) - D;
        C = A;
        A = r(4);
        B = A;
        A = r(2);
        D = A;
        copy(e8);
        A = B;
        r(4) = A;
        A = r(3);
        B = A;
        A = r(6) >> (B & 31);
        C = A;
        A = r(7) - B;
        D = A;
        A = 0;
        r(1) = A;
      }
    }
    unaryLoop(3, 1, [&] {
      A = C >> 1;
      C = A;
      A = D - 1;
      D = A;
      A = 4;
      r(1) = A;
    });
    A = r(1);
    F = A == 4;
    if (F) {
      A = D;
      F = A > 7;
      if (F) {
        A = r(4);
        B = A;
        A = C;
        m(B) = static_cast<uint8_t>(A);
        if (!e8) out(A);
        B++;
        A = B;
        r(4) = A;
        A = C >> 8;
        C = A;
        A = D - 8;
        D = A;
        A = r(2) - 1;
        r(2) = A;
        F = A == 0;
        if (F) r(1) = A;
      }
    }
  }

  void bwt(bool small, bool e8) {
    F = A > 255;
    if (!F) {
      m(B) = static_cast<uint8_t>(A);
      B++;
      return;
    }
    B--;
    A = m(B);
    B--;
    A = (A << 8) + m(B);
    B--;
    A = (A << 8) + m(B);
    B--;
    A = (A << 8) + m(B);
    C = A;
    r(1) = A;
    A = B;
    r(2) = A;
    F = A > 0;
    if (F) {
      do {
        B--;
        A = ~((m(B) + 1u) & 255u);
        D = A;
        h(D)++;
        A = B;
        F = A > 0;
        if (F) poll();
      } while (F);
    }
    D = ~0u;
    A = 1;
    h(D) = A;
    B = A;
    do {
      D--;
      A = h(D) + B;
      h(D) = A;
      B = A;
      A = ~D;
      F = A < 255;
      if (F) poll();
    } while (F);
    auto links = [&] {
      A = B;
      F = A < C;
      if (!F) return;
      do {
        A = ~uint32_t(m(B));
        D = A;
        h(D)++;
        A = h(D);
        D = A;
        D--;
        h(D) = B;
        B++;
        A = B;
        F = A < C;
        if (F) poll();
      } while (F);
    };
    B = 0;
    links();
    B++;
    A = r(2);
    C = A;
    links();
    if (small) {
      B = 0;
      A = B;
      F = A < C;
      if (F) {
        do {
          D = B;
          A = (h(D) << 8) + m(B);
          h(D) = A;
          B++;
          A = B;
          F = A < C;
          if (F) poll();
        } while (F);
      }
      B = 0;
      A = r(1);
      D = A;
      F = A > 0;
      if (F) {
        do {
          A = h(D) >> 8;
          D = A;
          A = h(D);
          if (e8) {
            m(B) = static_cast<uint8_t>(A);
            B++;
          } else {
            out(A);
          }
          A = D;
          F = A > 0;
          if (F) poll();
        } while (F);
      }
      if (e8) {
        A = B;
        D = A;
        B = 0;
        restore();
      }
      return;
    }
    if (!e8) {
      A = r(1);
      D = A;
      F = A > 0;
      if (F) {
        do {
          A = h(D);
          D = A;
          B = A;
          A = m(B);
          out(A);
          A = D;
          F = A > 0;
          if (F) poll();
        } while (F);
      }
      return;
    }
    C = 0;
    A = r(1);
    D = A;
    F = A > 0;
    if (F) {
      do {
        A = h(D);
        D = A;
        B = A;
        A = uint32_t(m(B)) << 24;
        B = A;
        A = r(4);
        r(5) = A;
        A = (A >> 8) + B;
        r(4) = A;
        A = C;
        F = A > 3;
        if (F) {
          A = r(5) & 254;
          F = A == 232;
          if (F) {
            A = ((r(4) >> 24) + 1) & 254;
            F = A == 0;
            if (F) {
              A = (r(4) >> 24) << 24;
              B = A;
              A = (((r(4) - C + 4) << 8) >> 8) + B;
              r(4) = A;
            }
          }
          A = r(5);
          out(A);
        }
        C++;
        A = D;
        F = A > 0;
        if (F) poll();
      } while (F);
    }
    A = r(4);
    B = A;
    for (uint32_t k = 4; k-- > 0;) {
      A = C;
      F = A > k;
      if (F) {
        A = B;
        out(A);
      }
      if (k > 0) {
        A = B >> 8;
        B = A;
      }
    }
  }
};

}  // namespace

void zpaql::runNative(const nativeProg& p, std::span<const uint8_t> in) {
  regs s(*this, 0);
  // Each byte is one run of the program: A takes the byte and the jump count starts over.
  auto each = [&](auto&& step) {
    for (const uint8_t c : in) {
      budget += budgetPerByte;
      s.A = c;
      s.polls = 0;
      step();
    }
  };
  try {
    switch (p.kind) {
      case nLazy2Kind: each([&] { s.lazy2(p.rb, p.e8); }); break;
      case nLzpreKind: each([&] { s.lzpre(p.mm, p.e8); }); break;
      case nBWTKind: each([&] { s.bwt(p.small, p.e8); }); break;
      case nE8E9Kind: each([&] { s.e8e9(); }); break;
    }
  } catch (...) {
    s.store();
    throw;
  }
  s.store();
}

void zpaql::runNative(const nativeProg& p, uint32_t input) {
  budget += budgetPerByte;
  regs s(*this, input);
  try {
    switch (p.kind) {
      case nLazy2Kind: s.lazy2(p.rb, p.e8); break;
      case nLzpreKind: s.lzpre(p.mm, p.e8); break;
      case nBWTKind: s.bwt(p.small, p.e8); break;
      case nE8E9Kind: s.e8e9(); break;
    }
  } catch (...) {
    s.store();
    throw;
  }
  s.store();
}

}  // namespace morwend::zpaq
