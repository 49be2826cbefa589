// Each routine follows its ZPAQL program instruction for instruction in registers held
// locally, so A and F end as the program leaves them on every path; the differential
// test against the interpreter holds them to that.
#include "zpaq/native.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <memory>
#include <mutex>

#include "core/bigbuf.h"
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

// The context programs are few (the x86 pass changes only the LZ parse's starting state,
// through the post-processor's length), so they are all compiled on the first lookup.
struct contextTable {
  std::vector<contextMethod> methods;
  std::map<std::string, contextProg, std::less<>> byCode;

  contextTable() {
    methods.push_back({"x4,3ci1", {.kind = cSortedKind}});
    methods.push_back({"x4,7ci1", {.kind = cSortedKind}});
    for (bool e8 : {false, true}) {
      std::string m = std::string("x4,") + (e8 ? "6" : "2") + ",12,0,7,24,1c0,0,511i2";
      methods.push_back({m, {.kind = cLzKind}});
      m = std::string("x4,") + (e8 ? "6" : "2") + ",5,0,7,251c0,0,511";
      methods.push_back({m, {.kind = cLzKind, .second = false}});
    }
    methods.push_back({"x4,0ci1,1,1,1,2am", {.kind = cChainKind}});
    methods.push_back({"x4,0ci1,1,1,1,2awm", {.kind = cChainKind, .word = true}});
    // Level 5 without periods; the forms with periods are made as lookups meet them.
    for (bool text : {false, true}) methods.push_back({"x4,0" + level5Method(text, {}), {.kind = cLevel5Kind, .word = text}});
    zpaql hz, pz;
    for (auto& m : methods) {
      std::array<int, 9> args{};
      compile(makeConfig(m.method, args), args, hz, pz);
      if (m.prog.kind == cLzKind) m.prog.start = static_cast<uint32_t>(3 + pz.hend - pz.hbegin);
      byCode.emplace(std::string(hz.header.begin() + hz.hbegin, hz.header.begin() + hz.hend), m.prog);
    }
  }
};

const contextTable& contexts() {
  static const contextTable t;
  return t;
}

}  // namespace

std::string level5Method(bool text, std::span<const uint32_t> periods) {
  std::string s = text ? "w2c0,1010,255i1" : "w1i1";
  s += "c256ci1,1,1,1,1,1,2a";
  for (const uint32_t p : periods) {
    s += "c0,0," + std::to_string(999 + p) + ",255i1";
    if (p <= 255) s += "c0," + std::to_string(p) + "i1";
  }
  return s + "c0,2,0,255i1c0,3,0,0,255i1c0,4,0,0,0,255i1mm16ts19t0";
}

const std::vector<contextMethod>& contextMethods() { return contexts().methods; }

namespace {

// Level 5's programs with periods, as lookups have met them (a program that is none of
// them is remembered too, so that its blocks don't repeat the search).
struct level5Forms {
  std::mutex mu;
  std::map<std::string, std::optional<contextProg>, std::less<>> byCode;
  zpaql hz, pz;
};

// The period contexts leave their periods in the code as the operands of "a= P-1 a+=b
// b=a" (P up to 256) or "a= hi a<<= 8 a+= lo a+=b b=a" (the offset back to the byte P
// before). So the candidates are those operands; each candidate list of up to two is
// compiled, and a program is level 5's only when one compiles to exactly its code.
std::optional<contextProg> findLevel5(std::string_view key) {
  static level5Forms f;
  std::lock_guard lk(f.mu);
  if (auto it = f.byCode.find(key); it != f.byCode.end()) return it->second;
  std::optional<contextProg> found;
  auto op = [](std::string_view name) {
    return static_cast<uint8_t>(std::find(opcodeNames.begin(), opcodeNames.end(), name) - opcodeNames.begin());
  };
  const uint8_t aSet = op("a="), aShl = op("a<<="), aAdd = op("a+="), aAddB = op("a+=b"), bA = op("b=a");
  std::vector<uint32_t> cands;
  auto byte = [&](size_t i) { return i < key.size() ? uint8_t(key[i]) : uint8_t(0); };
  for (size_t i = 0; i < key.size(); i++) {
    uint32_t p = 0;
    if (byte(i) == aSet && byte(i + 2) == aAddB && byte(i + 3) == bA) {
      p = byte(i + 1) + 1u;
    } else if (byte(i) == aSet && byte(i + 2) == aShl && byte(i + 3) == 8 && byte(i + 4) == aAdd &&
               byte(i + 6) == aAddB && byte(i + 7) == bA) {
      p = (uint32_t(byte(i + 1)) << 8 | byte(i + 5)) + 1u;
    }
    if (p >= 5 && p <= 4095 && std::find(cands.begin(), cands.end(), p) == cands.end()) cands.push_back(p);
  }
  // Level 5 has two periods at most; a program with no such operand, or more than two, is
  // none of its (the forms without periods are in the table).
  if (cands.empty() || cands.size() > 2) {
    f.byCode.emplace(std::string(key), std::nullopt);
    return std::nullopt;
  }
  auto tryForm = [&](bool text, std::span<const uint32_t> periods) {
    std::array<int, 9> args{};
    compile(makeConfig("x4,0" + level5Method(text, periods), args), args, f.hz, f.pz);
    const std::string_view code(reinterpret_cast<const char*>(f.hz.header.data()) + f.hz.hbegin,
                                size_t(f.hz.hend - f.hz.hbegin));
    if (code != key) return false;
    contextProg p{.kind = cLevel5Kind, .word = text, .periods = uint32_t(periods.size())};
    for (size_t k = 0; k < periods.size(); k++) p.period[k] = periods[k];
    found = p;
    return true;
  };
  for (bool text : {false, true}) {
    for (const uint32_t p1 : cands) {
      const uint32_t one[] = {p1};
      if (tryForm(text, one)) goto done;
      for (const uint32_t p2 : cands) {
        const uint32_t two[] = {p1, p2};
        if (tryForm(text, two)) goto done;
      }
    }
  }
done:
  f.byCode.emplace(std::string(key), found);
  return found;
}

}  // namespace

std::optional<contextProg> findContext(std::span<const uint8_t> code) {
  const auto& t = contexts();
  const std::string_view key(reinterpret_cast<const char*>(code.data()), code.size());
  if (auto it = t.byCode.find(key); it != t.byCode.end()) return it->second;
  return findLevel5(key);
}

// Level 5's program after its first line, each step the instruction (or the line of
// makeConfig's) in the comment beside it.
void zpaql::level5(const contextProg& p, uint32_t& A, uint32_t& B, uint32_t& C, uint32_t& D, bool& F) {
  uint8_t* const M = m.data();
  uint32_t* const Hp = h.data();
  const uint32_t mm = static_cast<uint32_t>(m.size() - 1), hm = static_cast<uint32_t>(h.size() - 1);
  auto hashd = [&] {
    uint32_t& x = Hp[D & hm];
    x = (x + A + 512) * 773;
  };
  auto hash = [&] { A = (A + M[B & mm] + 512) * 773; };
  auto start = [&](uint32_t n) {  // d= n *d=0
    D = n;
    Hp[D & hm] = 0;
  };
  // "i" with orders 1 (k times) then 2 after component n: d= n b=c a=*d d++, then per
  // order hash b++ *d=a d++ (the last: hash b++ hash *d=a).
  auto isse = [&](uint32_t n, int ones, bool two) {
    D = n;
    B = C;
    A = Hp[D & hm];
    D++;
    for (int k = 0; k < ones; k++) {
      hash();
      const bool last = !two && k + 1 == ones;
      if (!last) B++;
      Hp[D & hm] = A;
      if (!last) D++;
    }
    if (two) {
      hash();
      B++;
      hash();
      Hp[D & hm] = A;
    }
  };
  // "c0,k,0..,255": a=c a&= k-1 (a power of two) or a%= k, hashd, then b=c, k-1 times
  // b++, a=*b hashd.
  auto modCtx = [&](uint32_t n, uint32_t k) {
    start(n);
    A = C;
    if ((k & (k - 1)) == 0) {
      A &= k - 1;
    } else {
      A %= k;
    }
    hashd();
  };
  const uint32_t w = p.word ? 2 : 1;
  // "w": a=*c a&= 223 a-= 65 a&= 255 a< 26 if (letters) each word component's hash goes
  // on, else they move up one and the first restarts.
  A = M[C & mm];
  A &= 223;
  A -= 65;
  A &= 255;
  F = A < 26;
  if (F) {
    for (uint32_t j = 0; j < w; j++) {
      if (j == 0) {
        D = 0;
      } else {
        D++;
      }
      A = Hp[D & hm];
      A *= 20;
      A += M[C & mm];
      A++;
      Hp[D & hm] = A;
    }
  } else {
    for (uint32_t j = w - 1; j >= 1; j--) {
      D = j - 1;
      A = Hp[D & hm];
      D++;
      Hp[D & hm] = A;
    }
    D = 0;
    Hp[0] = 0;
  }
  uint32_t n = w;
  if (p.word) {
    // c0,1010,255: the bytes since the last space.
    start(n);
    A = 255;
    A += 10;
    D = A;
    A = Hp[D & hm];
    A -= C;
    F = A > 255;
    if (F) A = 255;
    D = n;
    hashd();
    B = C;
    A = M[B & mm];
    hashd();
    isse(n, 1, false);
    n += 2;
  } else {
    isse(0, 1, false);  // i1
    n = 2;
  }
  start(n++);  // c256
  start(n);    // c
  isse(n, 6, true);
  n += 8;
  // a: d= n a=*d a*= 24 a+=*c a++ *d=a
  D = n;
  A = Hp[D & hm];
  A *= 24;
  A += M[C & mm];
  A++;
  Hp[D & hm] = A;
  n++;
  for (uint32_t k = 0; k < p.periods; k++) {
    const uint32_t per = p.period[k];
    // c0,0,999+P,255: the byte P before the next. b=c, then a= P-1 a+=b b=a (from 256 on,
    // a= hi a<<= 8 a+= lo a+=b b=a), then a=*b hashd.
    start(n);
    B = C;
    A = per - 1;
    A += B;
    B = A;
    A = M[B & mm];
    hashd();
    isse(n, 1, false);
    n += 2;
    if (per <= 255) {
      modCtx(n, per);  // c0,P
      isse(n, 1, false);
      n += 2;
    }
  }
  for (uint32_t k = 2; k <= 4; k++) {
    modCtx(n, k);
    B = C + (k - 1);
    A = M[B & mm];
    hashd();
    isse(n, 1, false);
    n += 2;
  }
  n++;  // m
  // m16: d= n *d=0 b=c a=0 a<<= 8 a+=*b a<<= 8 *d=a
  start(n);
  B = C;
  A = M[B & mm];
  A <<= 8;
  Hp[D & hm] = A;
  n += 2;  // and t
  // s19: d= n *d=0 b=c a=0 a<<= 8 a+=*b b++ a<<= 8 a+=*b a>>= 5 a<<= 8 *d=a
  start(n);
  B = C;
  A = M[B & mm];
  B++;
  A = (A << 8) + M[B & mm];
  A >>= 5;
  A <<= 8;
  Hp[D & hm] = A;
}

void zpaql::runContext(const contextProg& p, uint32_t input) {
  // Neither program jumps back, so no turn is spent and no poll is due; each step below
  // is the instruction in the comment beside it, through the machine's masks.
  budget += budgetPerByte;
  uint8_t* const M = m.data();
  uint32_t* const Hp = h.data();
  const uint32_t mm = static_cast<uint32_t>(m.size() - 1), hm = static_cast<uint32_t>(h.size() - 1);
  uint32_t A = input, B = b, C = c, D = d;
  bool F = f;
  // The machine's registers take the program's values when it halts.
  auto keep = [&] {
    a = A;
    b = B;
    c = C;
    d = D;
    f = F;
  };
  auto hashd = [&] {
    uint32_t& x = Hp[D & hm];
    x = (x + A + 512) * 773;
  };
  C--;                                 // c--
  M[C & mm] = static_cast<uint8_t>(A); // *c=a
  A += 255;                            // a+= 255
  D = A;                               // d=a
  Hp[D & hm] = C;                      // *d=c
  if (p.kind == cLevel5Kind) {
    level5(p, A, B, C, D, F);
    keep();
    return;
  }
  if (p.kind == cChainKind) {
    auto hash = [&] { A = (A + M[B & mm] + 512) * 773; };
    D = 0;           // d= 0
    Hp[0] = 0;       // *d=0
    B = C;           // b=c
    A = Hp[0];       // a=*d
    D++;             // d++
    for (int k = 0; k < 4; k++) {
      hash();        // hash
      B++;           // b++
      Hp[D & hm] = A;  // *d=a
      D++;           // d++
    }
    hash();          // hash
    B++;             // b++
    hash();          // hash
    Hp[D & hm] = A;  // *d=a
    D = 6;           // d= 6
    A = Hp[D & hm];  // a=*d
    A *= 24;         // a*= 24
    A += M[C & mm];  // a+=*c
    A++;             // a++
    Hp[D & hm] = A;  // *d=a
    if (p.word) {
      A = M[C & mm];  // a=*c
      A &= 223;       // a&= 223
      A -= 65;        // a-= 65
      A &= 255;       // a&= 255
      F = A < 26;     // a< 26 if
      D = 7;          // d= 7
      if (F) {
        A = Hp[D & hm];  // a=*d
        A *= 20;         // a*= 20
        A += M[C & mm];  // a+=*c
        A++;             // a++
        Hp[D & hm] = A;  // *d=a
      } else {
        Hp[D & hm] = 0;  // else d= 7 *d=0
      }
    }
    keep();
    return;
  }
  if (p.kind == cLzKind) {
    // The parse: R1 counts the bytes left of the current token, R2 holds its first byte.
    A = r[1];       // a=r 1
    F = A == 0;     // a== 0 if
    if (F) {
      A = p.start;  // a= start
    } else {
      F = A == 1;   // else a== 1 if
      if (F) {
        A = M[C & mm];  // a=*c
        r[2] = A;       // r=a 2
        F = A > 63;     // a> 63 if
        A = F ? (A >> 6) + 2 : A + 2;
      } else {
        A--;  // else a--
      }
    }
    r[1] = A;   // r=a 1
    D = 0;      // d= 0
    Hp[0] = 0;  // *d=0
    B = C;      // b=c
    A = r[1];   // a=r 1
    F = A > 1;  // a> 1 if
    if (F) {
      A = r[2];    // a=r 2
      F = A < 64;  // a< 64 if
      if (F) {
        A = M[B & mm];  // a=*b
        hashd();
      } else {
        A >>= 6;  // a>>= 6
        hashd();
        A = r[1];  // a=r 1
        hashd();
      }
    } else {
      A = 255;  // a= 255
      hashd();
      A = r[2];  // a=r 2
      hashd();
    }
  } else {
    D = 0;      // d= 0
    Hp[0] = 0;  // *d=0
  }
  if (p.kind == cLzKind && !p.second) {
    keep();
    return;
  }
  D = 0;                                                      // d= 0
  B = C;                                                      // b=c
  A = Hp[0];                                                  // a=*d
  D++;                                                        // d++
  A = (A + M[B & mm] + 512) * 773;                            // hash
  if (p.kind == cLzKind) A = (A + M[++B & mm] + 512) * 773;   // b++ hash
  Hp[D & hm] = A;                                             // *d=a
  keep();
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

  // One byte x of the x86 variant's walk: it joins the four held back in R4 and the
  // oldest of them (R5) goes out, with its address restored when it starts one.
  void e8Release(uint8_t x) {
    A = uint32_t(x) << 24;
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
  }

  // The inverse block sort's walk, D = link(D) from the primary index until D = 0 with
  // the byte of each row visited, is a chain of dependent loads over tables far larger
  // than the caches, each nearly always a miss. It is cut into stretches instead: one
  // from the index and one from every row that is a multiple of g, each ending at the
  // next such row, and several lanes follow their stretches side by side, so that their
  // misses overlap. The stretches are then put in order by where each one ends. This
  // only reads H and M; when the chain leaves the block, runs in a circle or fails to
  // end, it gives up and the program's own loop runs instead, whatever it may do.
  static constexpr int kLanes = 32;
  struct walked {
    std::array<std::vector<uint8_t>, kLanes> buf;
    std::vector<std::span<const uint8_t>> pieces;  // the walk's bytes, in order
    std::vector<uint32_t> from;                    // the row each piece starts after
    uint64_t steps = 0;
  };
  std::unique_ptr<walked> seq;

  static constexpr int32_t kEnd = -1, kOpen = -2;
  struct stretch {
    uint32_t lane = 0, off = 0, len = 0;
    int32_t next = kOpen;  // the stretch that follows, or kEnd after row 0
  };

  // The row t steps after row v (where a replay was stopped).
  uint32_t rowAt(uint32_t v, uint64_t t, bool small) {
    for (uint64_t i = 0; i < t; i++) v = small ? h(v) >> 8 : h(v);
    return v;
  }

  // Whether the walk of n rows from the index (R1) was done by lanes into seq. With
  // small, each H word holds a row's link above its byte; else links are in H and
  // bytes in M.
  bool walk(bool small, uint32_t n) {
    const uint32_t idx = r(1);
    if (idx >= n || uint64_t(n) - 1 > hmask || (!small && uint64_t(n) - 1 > mmask)) return false;
    if (small) return walkLanes<kPackedH>(idx, n);
    if (!packedRows) return walkLanes<kPlain>(idx, n);
    struct unpacking {
      regs& s;
      ~unpacking() { s.unpack(); }
    } u{*this};
    return walkLanes<kPackedLinks>(idx, n);
  }

  // How a walk finds a row's link and byte: H words of (link << 8) + the row's own
  // byte; links in H and bytes in M; packed words of (link << 7) + the low 7 bits of
  // the link's byte, its top bit in a bit table small enough to stay in cache.
  enum walkForm { kPackedH, kPlain, kPackedLinks };
  template <walkForm Form>
  bool walkLanes(uint32_t idx, uint32_t n) {
    uint32_t g = 4;
    while (g < (1u << 20) && n / g > 8192) g <<= 1;
    const uint32_t gmask = g - 1;
    const uint32_t count = (n - 1) / g + 1;  // stretch 0 starts at the index, k at row k·g
    std::vector<stretch> st(count);
    auto w = std::make_unique<walked>();
    // kPackedH: the H word of the lane's row; kPlain: the next row, whose byte comes
    // next; kPackedLinks: the row.
    uint32_t at[kLanes];
    int32_t cur[kLanes];   // the lane's stretch, -1 when idle
    uint8_t* dst[kLanes];  // into w->buf
    uint32_t pos[kLanes], cap[kLanes];
    uint32_t taken = 0;
    auto start = [&](int l) {
      cur[l] = -1;
      while (taken < count) {
        const uint32_t k = taken++;
        const uint32_t row = k == 0 ? idx : k * g;
        if (k != 0 && row == idx) continue;  // the index's own stretch covers it
        cur[l] = int32_t(k);
        st[k].lane = uint32_t(l);
        st[k].off = pos[l];
        at[l] = Form == kPackedLinks ? row : H[row & hmask];
        return true;
      }
      return false;
    };
    int active = 0;
    for (int l = 0; l < kLanes; l++) {
      w->buf[size_t(l)].resize(n / kLanes + n / (4 * kLanes) + 64);
      dst[l] = w->buf[size_t(l)].data();
      pos[l] = 0;
      cap[l] = uint32_t(w->buf[size_t(l)].size());
      if (start(l)) active++;
    }
    // Every step of a valid walk is a row below n taken once: n rounds are more than one
    // can need.
    for (uint64_t rounds = 0; active > 0; rounds++) {
      if (rounds > n) return false;
      // The round's loads are asked for first, all lanes at once: a prefetch leaves the
      // processor's window at once, where a load waits in it for its miss and holds up
      // the lanes behind.
      for (int l = 0; l < kLanes; l++) {
        if (cur[l] < 0) continue;
        if constexpr (Form == kPackedH) {
          __builtin_prefetch(H + ((at[l] >> 8) & hmask));
        } else if constexpr (Form == kPackedLinks) {
          __builtin_prefetch(H + at[l]);
        } else {
          __builtin_prefetch(H + (at[l] & hmask));
          __builtin_prefetch(M + (at[l] & mmask));
        }
      }
      for (int l = 0; l < kLanes; l++) {
        if (cur[l] < 0) continue;
        uint32_t v;
        uint8_t x;
        if constexpr (Form == kPackedH) {
          v = at[l] >> 8;
          at[l] = H[v & hmask];
          x = static_cast<uint8_t>(at[l]);
        } else if constexpr (Form == kPackedLinks) {
          const uint32_t p = H[at[l]];
          v = p >> 7;
          x = static_cast<uint8_t>((p & 127) | ((high[v >> 6 & highMask] >> (v & 63) & 1) << 7));
          at[l] = v;
        } else {
          v = at[l];
          x = M[v & mmask];
          at[l] = H[v & hmask];
        }
        if (pos[l] == cap[l]) [[unlikely]] {
          auto& b = w->buf[size_t(l)];
          b.resize(b.size() * 2);
          dst[l] = b.data();
          cap[l] = uint32_t(b.size());
        }
        dst[l][pos[l]++] = x;
        if ((v & gmask) == 0 || v == idx || v >= n) [[unlikely]] {
          if (v >= n) return false;
          stretch& s = st[size_t(cur[l])];
          s.len = pos[l] - s.off;
          s.next = v == 0 ? kEnd : v == idx ? 0 : int32_t(v / g);
          if (!start(l)) active--;
        }
      }
    }
    std::vector<bool> seen(count);
    for (int32_t k = 0;;) {
      if (seen[size_t(k)] || st[size_t(k)].next == kOpen) return false;
      seen[size_t(k)] = true;
      const stretch& s = st[size_t(k)];
      w->pieces.emplace_back(w->buf[s.lane].data() + s.off, s.len);
      w->from.push_back(k == 0 ? idx : uint32_t(k) * g);
      w->steps += s.len;
      if (s.next == kEnd) break;
      k = s.next;
    }
    seq = std::move(w);
    return true;
  }

  // The program's walk again with its bytes taken from seq: every register, memory,
  // output byte and poll as the loop gives them, with the row (D) found again only when
  // a poll or the output writer stops it midway. step(x) is one turn's work on byte x;
  // stopped(polling) completes the registers of a turn stopped in it.
  template <class Step, class Stopped>
  void replay(bool small, Step step, Stopped stopped) {
    uint64_t t = 0;
    size_t p = 0, i = 0;  // the piece and the steps into it
    bool polling = false;
    try {
      for (; p < seq->pieces.size(); p++) {
        i = 0;
        for (const uint8_t x : seq->pieces[p]) {
          ++t;
          ++i;
          polling = false;
          step(x);
          if (t < seq->steps) {
            polling = true;
            F = true;
            poll();
          }
        }
      }
    } catch (...) {
      D = rowAt(seq->from[p], i, small);
      if (polling) A = D;
      stopped(polling);
      seq.reset();
      throw;
    }
    seq.reset();
    A = D = 0;
    F = false;
  }

  void replaySmall(bool e8) {
    replay(
        true,
        [&](uint8_t x) {
          if (e8) {
            m(B) = x;
            B++;
          } else {
            out(x);
          }
        },
        [&](bool polling) {
          if (!polling) A = h(D);
        });
  }

  void replayPlain() {
    replay(
        false, [&](uint8_t x) { out(x); },
        [&](bool polling) {
          B = D;
          if (!polling) A = m(D);
        });
    B = 0;
  }

  void replayE8() {
    replay(
        false, [&](uint8_t x) { e8Release(x); }, [](bool) {});
  }

  // Whether k polls can be taken at once: each would only count, as neither the budget
  // would run out nor a raised cancel signal be seen among them. Then they are taken.
  bool skip(uint64_t k) {
    if (z.budget < 0 || uint64_t(z.budget) < k) return false;
    if (polls + k >= (1u << 20) && z.cancel.stop_requested()) return false;
    z.budget -= int64_t(k);
    polls = uint32_t((polls + k) % (1u << 20));
    return true;
  }

  // The count of the block sort's symbols (B = n down to 1) as a whole: increments
  // commute, so a table of counts added in gives H the program's values.
  void countFast(uint32_t n) {
    std::array<uint32_t, 256> cnt{};
    for (uint32_t b = 0; b < n; b++) cnt[m(b)]++;
    for (uint32_t x = 0; x < 256; x++) h(~((x + 1) & 255u)) += cnt[x];
    A = B = 0;
    D = ~((m(0) + 1u) & 255u);
    F = false;
  }

  // With links of up to 25 bits, whether the links' slots are rows 1 to n − 1, each once,
  // as in a valid block: every row a valid walk reads is then one whose link is known.
  static bool tiles(const std::array<uint32_t, 256>& at, const std::array<uint32_t, 256>& cnt, uint32_t n) {
    if (n > (1u << 25)) return false;
    uint64_t next = 1;
    for (uint32_t x = 0; x < 256; x++) {
      if (cnt[x] == 0) continue;
      if (at[x] != next) return false;
      next += cnt[x];
    }
    return next == n;
  }
  // While not 0, H's rows 1 to packedRows − 1 hold (link << 7) + the low 7 bits of the
  // link's byte, for the walk; unpack gives them back the program's links.
  uint32_t packedRows = 0;
  void unpack() {
    for (uint32_t s = 1; s < packedRows; s++) H[s] >>= 7;
    packedRows = 0;
  }
  std::vector<uint64_t> high;  // the top bit of each position's byte
  uint32_t highMask = 0;

  // The links (every position but the index, in order) with the 256 running starts in
  // locals, when n rows follow the index and no link lands on a start: the writes are
  // then the program's own, in its order.
  bool linksFast(uint32_t n, bool pack) {
    const uint32_t idx = C;
    if (idx >= n || hmask < 511) return false;
    const uint64_t hsize = uint64_t(hmask) + 1;
    std::array<uint32_t, 256> cnt{}, at{};
    for (uint32_t b = 0; b < n; b++) cnt[m(b)]++;
    cnt[m(idx)]--;
    for (uint32_t x = 0; x < 256; x++) {
      at[x] = h(~x);
      if (cnt[x] > 0 && uint64_t(at[x]) + cnt[x] > hsize - 256) return false;
    }
    uint64_t k = (idx > 0 ? idx - 1 : 0) + (n - 1 > idx ? n - 2 - idx : 0);
    if (!skip(k)) return false;
    uint32_t* const H0 = H;
    if (pack && tiles(at, cnt, n)) {
      // The links with most of their target's byte, so that a step of the walk is one
      // load: H is unpacked after the walk.
      packedRows = n;
      // A whole power of two, so that a row past the block (which ends the walk) reads
      // within it.
      high.assign(std::bit_ceil(size_t(n / 64 + 1)), 0);
      highMask = uint32_t(high.size() - 1);
      for (uint32_t b = 0; b < n; b++) {
        const uint8_t x = m(b);
        high[b >> 6] |= uint64_t(x >> 7) << (b & 63);
        if (b == idx) continue;
        H0[at[x]++] = b << 7 | (x & 127u);
      }
    } else {
      for (uint32_t b = 0; b < idx; b++) H0[at[m(b)]++] = b;
      for (uint32_t b = idx + 1; b < n; b++) H0[at[m(b)]++] = b;
    }
    for (uint32_t x = 0; x < 256; x++) h(~x) = at[x];
    if (n > 1) D = at[m(idx + 1 < n ? n - 1 : idx - 1)] - 1;
    A = B = C = n;
    F = false;
    return true;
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
    const uint32_t n = A;
    F = A > 0;
    if (F && skip(n - 1)) {
      countFast(n);
    } else if (F) {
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
    if (!linksFast(n, !small)) {
      B = 0;
      links();
      B++;
      A = r(2);
      C = A;
      links();
    }
    if (small) {
      B = 0;
      A = B;
      F = A < C;
      if (F && skip(n - 1)) {
        for (uint32_t q = 0; q < n; q++) h(q) = (h(q) << 8) + m(q);
        B = A = n;
        D = n - 1;
        F = false;
      } else if (F) {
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
      if (F && walk(true, n)) {
        replaySmall(e8);
      } else if (F) {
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
      if (F && walk(false, n)) {
        replayPlain();
      } else if (unpack(); F) {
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
    if (F && walk(false, n)) {
      replayE8();
    } else if (unpack(); F) {
      do {
        A = h(D);
        D = A;
        B = A;
        e8Release(m(B));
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

void adviseNative(zpaql& z, const nativeProg& p) {
  // Our programs fill M from its start as the block's bytes come out, so a large block
  // touches nearly all of it: past its first 2 MiB (all that a small block touches) it is
  // advised as large pages, a fault per 2 MiB instead of per 4 KiB. The block sort's H
  // is written throughout at the end of the segment and then read at random, where large
  // pages also spare most of the address translation misses.
  if (p.kind != nE8E9Kind && z.m.size() > 2 * core::kHugePage)
    core::adviseHuge(z.m.data() + core::kHugePage, z.m.size() - core::kHugePage);
  if (p.kind == nBWTKind && z.h.size() * sizeof(uint32_t) > 2 * core::kHugePage)
    core::adviseHuge(z.h.data(), z.h.size() * sizeof(uint32_t));
}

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
