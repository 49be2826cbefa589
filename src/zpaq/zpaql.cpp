/*
 * Reads a block's program header from a byte source into one byte image, estimates the memory its
 * model needs, sizes the H and M memories, and interprets the ZPAQL bytecode that sits in that
 * image. A record is filled by read (or compile), then init, inith or initp sizes its memories and
 * clears its registers. Only after that may run be called, once per input byte. Registers B, C, D,
 * F, R, M and H carry over from one run to the next. Bytes from OUT collect in outbuf and reach
 * the output writer and the hash in chunks of outCap, either through outc or outs or through a
 * final flush. The budget grows with each run and each output byte, and shrinks with each backward
 * jump.
 */
#include "zpaq/zpaql.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/errors.h"
#include "zpaq/error.h"

namespace morwend::zpaq {

// The names are indexed by opcode. An empty string marks an opcode that run has no case for, so
// executing it fails through the default case. Entries 256 and up are compiler keywords, not
// opcodes.
const std::array<std::string_view, 272> opcodeNames = {
    "error", "a++",   "a--",     "a!",    "a=0",    "",       "",       "a=r",   // 0
    "b<>a",  "b++",   "b--",     "b!",    "b=0",    "",       "",       "b=r",   // 8
    "c<>a",  "c++",   "c--",     "c!",    "c=0",    "",       "",       "c=r",   // 16
    "d<>a",  "d++",   "d--",     "d!",    "d=0",    "",       "",       "d=r",   // 24
    "*b<>a", "*b++",  "*b--",    "*b!",   "*b=0",   "",       "",       "jt",    // 32
    "*c<>a", "*c++",  "*c--",    "*c!",   "*c=0",   "",       "",       "jf",    // 40
    "*d<>a", "*d++",  "*d--",    "*d!",   "*d=0",   "",       "",       "r=a",   // 48
    "halt",  "out",   "",        "hash",  "hashd",  "",       "",       "jmp",   // 56
    "a=a",   "a=b",   "a=c",     "a=d",   "a=*b",   "a=*c",   "a=*d",   "a=",    // 64
    "b=a",   "b=b",   "b=c",     "b=d",   "b=*b",   "b=*c",   "b=*d",   "b=",    // 72
    "c=a",   "c=b",   "c=c",     "c=d",   "c=*b",   "c=*c",   "c=*d",   "c=",    // 80
    "d=a",   "d=b",   "d=c",     "d=d",   "d=*b",   "d=*c",   "d=*d",   "d=",    // 88
    "*b=a",  "*b=b",  "*b=c",    "*b=d",  "*b=*b",  "*b=*c",  "*b=*d",  "*b=",   // 96
    "*c=a",  "*c=b",  "*c=c",    "*c=d",  "*c=*b",  "*c=*c",  "*c=*d",  "*c=",   // 104
    "*d=a",  "*d=b",  "*d=c",    "*d=d",  "*d=*b",  "*d=*c",  "*d=*d",  "*d=",   // 112
    "",      "",      "",        "",      "",       "",       "",       "",      // 120
    "a+=a",  "a+=b",  "a+=c",    "a+=d",  "a+=*b",  "a+=*c",  "a+=*d",  "a+=",   // 128
    "a-=a",  "a-=b",  "a-=c",    "a-=d",  "a-=*b",  "a-=*c",  "a-=*d",  "a-=",   // 136
    "a*=a",  "a*=b",  "a*=c",    "a*=d",  "a*=*b",  "a*=*c",  "a*=*d",  "a*=",   // 144
    "a/=a",  "a/=b",  "a/=c",    "a/=d",  "a/=*b",  "a/=*c",  "a/=*d",  "a/=",   // 152
    "a%=a",  "a%=b",  "a%=c",    "a%=d",  "a%=*b",  "a%=*c",  "a%=*d",  "a%=",   // 160
    "a&=a",  "a&=b",  "a&=c",    "a&=d",  "a&=*b",  "a&=*c",  "a&=*d",  "a&=",   // 168
    "a&~=a", "a&~=b", "a&~=c",   "a&~=d", "a&~=*b", "a&~=*c", "a&~=*d", "a&~=",  // 176
    "a|=a",  "a|=b",  "a|=c",    "a|=d",  "a|=*b",  "a|=*c",  "a|=*d",  "a|=",   // 184
    "a^=a",  "a^=b",  "a^=c",    "a^=d",  "a^=*b",  "a^=*c",  "a^=*d",  "a^=",   // 192
    "a<<=a", "a<<=b", "a<<=c",   "a<<=d", "a<<=*b", "a<<=*c", "a<<=*d", "a<<=",  // 200
    "a>>=a", "a>>=b", "a>>=c",   "a>>=d", "a>>=*b", "a>>=*c", "a>>=*d", "a>>=",  // 208
    "a==a",  "a==b",  "a==c",    "a==d",  "a==*b",  "a==*c",  "a==*d",  "a==",   // 216
    "a<a",   "a<b",   "a<c",     "a<d",   "a<*b",   "a<*c",   "a<*d",   "a<",    // 224
    "a>a",   "a>b",   "a>c",     "a>d",   "a>*b",   "a>*c",   "a>*d",   "a>",    // 232
    "",      "",      "",        "",      "",       "",       "",       "",      // 240
    "",      "",      "",        "",      "",       "",       "",       "lj",    // 248
    "post",  "pcomp", "end",     "if",    "ifnot",  "else",   "endif",  "do",    // 256
    "while", "until", "forever", "ifl",   "ifnotl", "elsel",  ";",      "",      // 264
};

// Indexed by the same type numbers as compsize. Type 0 has no name and a size of 0, so read
// rejects it.
const std::array<std::string_view, 10> componentNames = {"",    "const", "cm",  "icm",  "match",
                                                         "avg", "mix2",  "mix", "isse", "sse"};

// The output, sha1 and cancel members are left as they are. The shrink_to_fit calls release the
// previous block's memories instead of only emptying them.
void zpaql::clear() {
  header.clear();
  cend = hbegin = hend = 0;
  m.clear();
  m.shrink_to_fit();
  h.clear();
  h.shrink_to_fit();
  r.fill(0);
  a = b = c = d = 0;
  f = false;
  outbuf.clear();
  budget = 0;
}

// Returns hsize + 2, which is every byte it consumed. Example: hsize 20 and cend 10 give hbegin
// 138; code is read up to hend 149, and the END byte brings hend to 150. That gives 10 + 12 = 22.
int zpaql::read(getter& in) {
  clear();
  int lo = in.get(), hi = in.get();
  if (lo < 0 || hi < 0) fail("unexpected end of file");
  int hsize = lo + 256 * hi;
  // The 300 spare zero bytes lie past any possible hend, which is at most hsize + 130. This lets
  // run read up to two operand bytes after any in-range opcode.
  header.assign(static_cast<size_t>(hsize) + 300, 0);
  header[0] = static_cast<uint8_t>(lo);
  header[1] = static_cast<uint8_t>(hi);
  cend = 2;
  while (cend < 7) {
    int ch = in.get();
    if (ch < 0) fail("unexpected end of file");
    header[cend++] = static_cast<uint8_t>(ch);
  }
  int n = header[6];
  for (int i = 0; i < n; i++) {
    int type = in.get();
    if (type < 0) fail("unexpected end of file");
    // The type comes from get(), so it is 0..255 and always indexes compsize within bounds.
    int size = compsize[type];
    if (size < 1) fail("invalid component type");
    if (cend + size + 1 > hsize) fail("COMP overflows header");
    header[cend++] = static_cast<uint8_t>(type);
    for (int j = 1; j < size; j++) {
      int ch = in.get();
      if (ch < 0) fail("unexpected end of file");
      header[cend++] = static_cast<uint8_t>(ch);
    }
  }
  int end = in.get();
  if (end != 0) fail(end < 0 ? "unexpected end of file" : "missing COMP END");
  header[cend++] = 0;
  // A 128-byte gap separates COMP from the code. The check fails when COMP alone leaves no room
  // for the rest of hsize.
  hbegin = hend = cend + 128;
  if (hend > hsize + 129) fail("missing HCOMP");
  while (hend < hsize + 129) {
    int op = in.get();
    if (op < 0) fail("unexpected end of file");
    header[hend++] = static_cast<uint8_t>(op);
  }
  end = in.get();
  if (end != 0) fail(end < 0 ? "unexpected end of file" : "missing HCOMP END");
  header[hend++] = 0;
  return cend + hend - hbegin;
}

// p2(x) is 2^x. H words are 4 bytes, hence the +2 on hh and ph. Each component starts with its
// type byte followed by its size in bits. Example: an ICM with bits 10 counts 64 * 1024 + 1024 =
// 66560 bytes.
double zpaql::memory() const {
  auto p2 = [](unsigned bits) { return std::ldexp(1.0, static_cast<int>(bits)); };
  double mem = p2(header[2] + 2) + p2(header[3]) + p2(header[4] + 2) + p2(header[5]) + double(header.size());
  int pos = 7;
  for (int i = 0; i < header[6]; i++) {
    const uint8_t* cp = &header[static_cast<size_t>(pos)];
    double s = p2(cp[1]);
    switch (cp[0]) {
      case 2: mem += 4 * s; break;              // CM
      case 3: mem += 64 * s + 1024; break;      // ICM
      case 4: mem += 4 * s + p2(cp[2]); break;  // MATCH
      case 6: mem += 2 * s; break;              // MIX2
      case 7: mem += 4 * s * cp[3]; break;      // MIX
      case 8: mem += 64 * s + 2048; break;      // ISSE
      case 9: mem += 128 * s; break;            // SSE
      default: break;                           // CONST, AVG
    }
    pos += compsize[cp[0]];
  }
  return mem;
}

// Example: init(30, 32) needs 2^32 + 4 * 2^30 = 8 GiB, which is above memoryCap, so it fails with
// "8.0 GiB".
void zpaql::init(unsigned hbits, unsigned mbits) {
  if (hbits > 32) fail("H too big");
  if (mbits > 32) fail("M too big");
  // Counted in 64 bits before anything is allocated.
  uint64_t need = (uint64_t(1) << mbits) + 4 * (uint64_t(1) << hbits);
  if (double(need) > memoryCap) fail(fmt::format("block needs {:.1f} GiB of memory", double(need) / double(1 << 30)));
  // Fresh memories rather than cleared ones: calloc hands out zero pages.
  h = zeroedVec<uint32_t>();
  m = zeroedVec<uint8_t>();
  // Both sizes are powers of two, and run relies on this for its size - 1 masks. With 0 bits the
  // size is 1 and the mask is 0.
  h.resize(size_t(1) << hbits);
  m.resize(size_t(1) << mbits);
  r.fill(0);
  a = b = c = d = 0;
  f = false;
  outbuf.clear();
  // outc flushes as soon as outbuf reaches outCap, so this capacity means its push_back never
  // reallocates.
  outbuf.reserve(outCap);
  budget = budgetBase;
}

namespace {

// Writes to output first and then to sha1; either one may be null. A failed output write raises
// before sha1 sees the bytes.
void hand(core::Writer* output, core::Writer* sha1, std::span<const uint8_t> s) {
  if (output) {
    auto res = output->write(s);
    if (res.err) raiseIo(res.err);
  }
  if (sha1) {
    auto res = sha1->write(s);
    if (res.err) raiseIo(res.err);
  }
}

}  // namespace

void zpaql::flush() {
  if (outbuf.empty()) return;
  hand(output, sha1, outbuf);
  outbuf.clear();
}

// Example: with 16000 bytes pending and 1000 given, 384 complete the buffer, which is flushed, and
// 616 stay pending. With nothing pending and 40000 given, 32768 go straight out and 7232 stay
// pending.
void zpaql::outs(std::span<const uint8_t> s) {
  if (!outbuf.empty()) {
    const size_t k = std::min(s.size(), outCap - outbuf.size());
    outbuf.insert(outbuf.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k));
    s = s.subspan(k);
    if (outbuf.size() < outCap) return;
    flush();
  }
  const size_t whole = s.size() - s.size() % outCap;
  if (whole > 0) hand(output, sha1, s.first(whole));
  outbuf.insert(outbuf.end(), s.begin() + static_cast<std::ptrdiff_t>(whole), s.end());
}

// The 128-byte gap and the spare zeros are not written. This reproduces the layout that read
// consumes.
void zpaql::write(std::vector<uint8_t>& dst) const {
  dst.insert(dst.end(), header.begin(), header.begin() + cend);
  dst.insert(dst.end(), header.begin() + hbegin, header.begin() + hend);
}

void zpaql::executionError() { fail("ZPAQL execution error"); }

// Only A is set from the input. The other registers resume from the record's values after the
// previous run.
void zpaql::run(uint32_t input) {
  // Registers live in locals while the program runs and go back to the record at HALT
  // and before every way out that can leave the record in use.
  uint32_t A = input, B = b, C = c, D = d;
  bool F = f;
  uint8_t* M = m.data();
  uint32_t* Hp = h.data();
  // These masks are correct only for the power-of-two sizes that init sets, so init must come
  // before run.
  const uint32_t mmask = static_cast<uint32_t>(m.size() - 1);
  const uint32_t hmask = static_cast<uint32_t>(h.size() - 1);
  const uint8_t* code = header.data();
  const int64_t size = static_cast<int64_t>(header.size());
  int64_t pc = hbegin;
  // Each run adds budgetPerByte before it starts, on top of whatever budget earlier runs left
  // unspent.
  budget += budgetPerByte;
  // A program that never halts runs out of budget, or is stopped by the cancel signal
  // first: that is tested after every 2^20 backward jumps, which costs a valid program
  // nothing measurable.
  uint32_t backJumps = 0;
  auto store = [&] {
    a = A;
    b = B;
    c = C;
    d = D;
    f = F;
  };
  // A jump back over 600 code bytes costs 1 + (600 >> 8) = 3 turns.
  auto backward = [&](int64_t span) {
    budget -= 1 + (span >> 8);
    if (budget < 0) {
      store();
      fail(std::string(errBudget));
    }
    if (++backJumps < (1u << 20)) return;
    backJumps = 0;
    if (cancel.stop_requested()) {
      store();
      raiseIo(errCancelled);
    }
  };
  // Targets are checked against the whole image, not against hend. A target that lands in the
  // spare zeros reads opcode 0 and fails on the next step.
  auto jump = [&](int64_t target) {
    if (target < 0 || target >= size) {
      store();
      executionError();
    }
    if (target < pc) backward(pc - target);
    pc = target;
  };
  // One case per opcode, so that each instruction costs a single table jump. The eight
  // operand sources of the assignment and arithmetic groups, in opcode order:
#define ZPAQL_SOURCES(base, BODY)     \
  case (base) + 0: {                  \
    const uint32_t v = A;             \
    BODY;                             \
    break;                            \
  }                                   \
  case (base) + 1: {                  \
    const uint32_t v = B;             \
    BODY;                             \
    break;                            \
  }                                   \
  case (base) + 2: {                  \
    const uint32_t v = C;             \
    BODY;                             \
    break;                            \
  }                                   \
  case (base) + 3: {                  \
    const uint32_t v = D;             \
    BODY;                             \
    break;                            \
  }                                   \
  case (base) + 4: {                  \
    const uint32_t v = M[B & mmask];  \
    BODY;                             \
    break;                            \
  }                                   \
  case (base) + 5: {                  \
    const uint32_t v = M[C & mmask];  \
    BODY;                             \
    break;                            \
  }                                   \
  case (base) + 6: {                  \
    const uint32_t v = Hp[D & hmask]; \
    BODY;                             \
    break;                            \
  }                                   \
  case (base) + 7: {                  \
    const uint32_t v = code[pc++];    \
    BODY;                             \
    break;                            \
  }
  for (;;) {
    // Requiring pc < size - 2 keeps the opcode and up to two operand bytes, which is what lj
    // reads, inside header.
    if (pc < 0 || pc >= size - 2) {
      store();
      executionError();
    }
    const uint8_t op = code[pc++];
    switch (op) {
      case 1: A++; break;
      case 2: A--; break;
      case 3: A = ~A; break;
      case 4: A = 0; break;
      // The operand byte is 0..255, which matches R's 256 entries.
      case 7: A = r[code[pc++]]; break;
      case 8: std::swap(A, B); break;
      case 9: B++; break;
      case 10: B--; break;
      case 11: B = ~B; break;
      case 12: B = 0; break;
      case 15: B = r[code[pc++]]; break;
      case 16: std::swap(A, C); break;
      case 17: C++; break;
      case 18: C--; break;
      case 19: C = ~C; break;
      case 20: C = 0; break;
      case 23: C = r[code[pc++]]; break;
      case 24: std::swap(A, D); break;
      case 25: D++; break;
      case 26: D--; break;
      case 27: D = ~D; break;
      case 28: D = 0; break;
      case 31: D = r[code[pc++]]; break;
      // A receives the old byte zero-extended, and M keeps only the low byte of A.
      case 32: {
        uint8_t& x = M[B & mmask];
        uint32_t t = x;
        x = static_cast<uint8_t>(A);
        A = t;
        break;
      }
      case 33: M[B & mmask]++; break;
      case 34: M[B & mmask]--; break;
      case 35: M[B & mmask] = static_cast<uint8_t>(~M[B & mmask]); break;
      case 36: M[B & mmask] = 0; break;
      // The signed offset, -128..127, is counted from the byte after the operand. An offset of 0
      // goes to the next instruction.
      case 39: {  // jt
        int off = static_cast<int8_t>(code[pc++]);
        if (F) jump(pc + off);
        break;
      }
      case 40: {
        uint8_t& x = M[C & mmask];
        uint32_t t = x;
        x = static_cast<uint8_t>(A);
        A = t;
        break;
      }
      case 41: M[C & mmask]++; break;
      case 42: M[C & mmask]--; break;
      case 43: M[C & mmask] = static_cast<uint8_t>(~M[C & mmask]); break;
      case 44: M[C & mmask] = 0; break;
      case 47: {  // jf
        int off = static_cast<int8_t>(code[pc++]);
        if (!F) jump(pc + off);
        break;
      }
      // Unlike the M swaps, H words exchange all 32 bits.
      case 48: std::swap(A, Hp[D & hmask]); break;
      case 49: Hp[D & hmask]++; break;
      case 50: Hp[D & hmask]--; break;
      case 51: Hp[D & hmask] = ~Hp[D & hmask]; break;
      case 52: Hp[D & hmask] = 0; break;
      case 55: r[code[pc++]] = A; break;
      case 56: store(); return;  // halt
      // outc adds budgetPerByte for each byte and flushes when outbuf reaches outCap.
      case 57:
        // A full buffer goes to the writer, which may fail: the registers go back first.
        if (outbuf.size() + 1 >= outCap) store();
        outc(static_cast<uint8_t>(A));
        break;
      // Arithmetic wraps modulo 2^32. Example: A = 2 with M[B] = 0 gives (2 + 0 + 512) * 773 =
      // 397322.
      case 59: A = (A + M[B & mmask] + 512) * 773; break;
      case 60: Hp[D & hmask] = (Hp[D & hmask] + A + 512) * 773; break;
      case 63: {  // jmp
        int off = static_cast<int8_t>(code[pc++]);
        jump(pc + off);
        break;
      }
      // Source 7 takes the next code byte as an immediate 0..255. In the groups below, division
      // and remainder by 0 give 0, shifts use the count modulo 32 (1 <<= 33 gives 2), and the
      // comparisons are unsigned and set only F.
      ZPAQL_SOURCES(64, A = v)
      ZPAQL_SOURCES(72, B = v)
      ZPAQL_SOURCES(80, C = v)
      ZPAQL_SOURCES(88, D = v)
      ZPAQL_SOURCES(96, M[B & mmask] = static_cast<uint8_t>(v))
      ZPAQL_SOURCES(104, M[C & mmask] = static_cast<uint8_t>(v))
      ZPAQL_SOURCES(112, Hp[D & hmask] = v)
      ZPAQL_SOURCES(128, A += v)
      ZPAQL_SOURCES(136, A -= v)
      ZPAQL_SOURCES(144, A *= v)
      ZPAQL_SOURCES(152, A = v ? A / v : 0)
      ZPAQL_SOURCES(160, A = v ? A % v : 0)
      ZPAQL_SOURCES(168, A &= v)
      ZPAQL_SOURCES(176, A &= ~v)
      ZPAQL_SOURCES(184, A |= v)
      ZPAQL_SOURCES(192, A ^= v)
      ZPAQL_SOURCES(200, A <<= (v & 31))
      ZPAQL_SOURCES(208, A >>= (v & 31))
      ZPAQL_SOURCES(216, F = (A == v))
      ZPAQL_SOURCES(224, F = (A < v))
      ZPAQL_SOURCES(232, F = (A > v))
      case 255: {  // lj
        // The operand is two bytes, low byte first, giving an address relative to hbegin. For
        // example, 3, 0 means hbegin + 3. It must fall below hend, and a backward target is
        // charged budget through jump.
        int64_t target = hbegin + code[pc] + 256 * code[pc + 1];
        pc += 2;
        if (target >= hend) {
          store();
          executionError();
        }
        jump(target);
        break;
      }
      // This includes the holes in the opcode map, such as 5, 6, 120..127 and 240..254.
      default:  // ERROR (0) and the undefined opcodes
        store();
        executionError();
    }
  }
#undef ZPAQL_SOURCES
}

}  // namespace morwend::zpaq
