// The ZPAQL machine: one program's header image (COMP, HCOMP or PCOMP), its memories
// and registers, the interpreter that runs it, and the compiler from configuration text.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bigbuf.h"
#include "core/io.h"

namespace morwend::zpaq {

struct nativeProg;
struct contextProg;

// Zeroed memory through calloc; elements made without a value are left as they are, so a
// fresh M or H of a large block comes as untouched zero pages from the system, and a block
// that uses a corner of a 64 MiB H doesn't pay for clearing the rest.
//
// With Large, tables of 4 MiB and more are mapped straight from the system in whole 2 MiB
// pages advised as large: the models' hashed tables, read at random rows for every bit, then
// miss the TLB far less often. Only for tables that a block fills throughout: a large page is
// cleared whole on first touch, and every such table is a mapping of its own, unmapped when
// freed.
inline constexpr size_t kZeroedMapMin = size_t(4) << 20;

template <class T, bool Large = false>
struct zeroedAlloc {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = zeroedAlloc<U, Large>;
  };
  zeroedAlloc() = default;
  template <class U>
  zeroedAlloc(const zeroedAlloc<U, Large>&) {}
  static bool mapped(size_t n) { return Large && n * sizeof(T) >= kZeroedMapMin; }
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = mapped(n) ? core::mapHuge(n * sizeof(T)) : std::calloc(n, sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (mapped(n))
      core::unmapHuge(p, n * sizeof(T));
    else
      std::free(p);
  }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const zeroedAlloc&, const zeroedAlloc&) { return true; }
};
template <class T>
using zeroedVec = std::vector<T, zeroedAlloc<T>>;
template <class T>
using tableVec = std::vector<T, zeroedAlloc<T, true>>;

// Anything that gives the next byte (0..255), or -1 at the end.
class getter {
 public:
  virtual ~getter() = default;
  virtual int get() = 0;
};

// Component sizes in header bytes (type byte included) by type; 0 for unknown types.
inline constexpr int compsize[256] = {0, 2, 3, 2, 3, 4, 6, 6, 3, 5};

class zpaql {
 public:
  // Bytes 0-1 header size, 2-6 hh hm ph pm n, the components from byte 7, COMP END at
  // cend-1, a 128-byte gap, code from hbegin to hend-1 (its END byte last), spare zeros.
  std::vector<uint8_t> header;
  int cend = 0;
  int hbegin = 0;
  int hend = 0;  // 0 when the record holds no program

  zeroedVec<uint8_t> m;   // M, 2^mbits bytes
  zeroedVec<uint32_t> h;  // H, 2^hbits words
  std::array<uint32_t, 256> r{};
  uint32_t a = 0, b = 0, c = 0, d = 0;
  bool f = false;

  // These survive clear(): the post-processor's writer and hash, and the cancel signal
  // that stops a program that never halts.
  core::Writer* output = nullptr;
  core::Writer* sha1 = nullptr;
  std::stop_token cancel;

  static constexpr size_t outCap = 16384;
  std::vector<uint8_t> outbuf;

  // What the program may still do, in loop turns: each backward jump costs one turn, and
  // one more for every 256 code bytes it goes back over, so a turn stands for at most a few
  // hundred instructions. `init` grants budgetBase, and every byte the program takes in
  // (a run) or puts out (OUT) budgetPerByte more: real methods need a small fraction of
  // that (a block-sorted segment's inverse, the heaviest, loops a few times a byte), while
  // a program that never ends fails with errBudget in seconds.
  static constexpr int64_t budgetBase = int64_t{1} << 24;
  static constexpr int64_t budgetPerByte = 256;
  int64_t budget = 0;

  void clear();
  // Reads hsize, hh..n, COMP and HCOMP of a block; gives cend + hend - hbegin.
  int read(getter& in);
  // The block's memory estimate in bytes.
  double memory() const;
  // Allocates H and M (within the 6 GiB cap) and clears registers and output.
  void init(unsigned hbits, unsigned mbits);
  void inith() { init(header.at(2), header.at(3)); }
  void initp() { init(header.at(4), header.at(5)); }
  // Runs the program once with A = input until HALT.
  void run(uint32_t input);
  // Runs the native twin of a recognised post-processor with A = input.
  void runNative(const nativeProg& p, uint32_t input);
  // The same once for every byte of in, in order, with the registers kept in locals
  // between the bytes.
  void runNative(const nativeProg& p, std::span<const uint8_t> in);
  // Runs the native twin of a recognised context program with A = input.
  void runContext(const contextProg& p, uint32_t input);
  // Hands the pending output to output and sha1.
  void flush();
  void outc(uint8_t ch) {
    budget += budgetPerByte;
    outbuf.push_back(ch);
    if (outbuf.size() >= outCap) flush();
  }
  // Bytes passed through unchanged: what fills the pending output goes with it, a run of
  // whole buffers goes straight to output and sha1.
  void outs(std::span<const uint8_t> s);
  // Appends the program as a block header stores it: bytes 0..cend-1, then the code.
  void write(std::vector<uint8_t>& dst) const;
  // H[i] with the index masked to H's size.
  uint32_t H(size_t i) const { return h[i & (h.size() - 1)]; }
  // Whether the record holds a program.
  bool hasProgram() const { return hend > hbegin; }

 private:
  void executionError();
  // runContext's level-5 program after its first line, on the registers in its locals.
  void level5(const contextProg& p, uint32_t& A, uint32_t& B, uint32_t& C, uint32_t& D, bool& F);
};

// The text a program that runs past its budget fails with.
inline constexpr std::string_view errBudget =
    "ZPAQL program ran past its instruction budget (damaged or hostile block)";

// The most memory a block's model may ask for; the reader refuses larger blocks and the
// writer never makes one.
inline constexpr double memoryCap = 6442450944.0;  // 6 GiB

// The opcode and keyword names (272 entries, indexed by opcode; 256.. are keywords).
extern const std::array<std::string_view, 272> opcodeNames;
// Component names by type 0..9.
extern const std::array<std::string_view, 10> componentNames;

void tokenizeInto(std::string_view src, std::vector<std::string>& tokens);  // replaces what tokens held
// Compiles configuration text with nine arguments into hz (COMP, HCOMP) and pz (PCOMP;
// left cleared when there is none). Failures are raised as Error.
void compile(std::string_view src, const std::array<int, 9>& args, zpaql& hz, zpaql& pz);

}  // namespace morwend::zpaq
