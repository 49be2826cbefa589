// Native twins of the post-processor programs the block writer generates: recognised by
// their compiled code and run in place of the interpreter with identical effects.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morwend::zpaq {

enum nativeKind : int { nLazy2Kind = 1, nLzpreKind = 2, nBWTKind = 3, nE8E9Kind = 4 };

struct nativeProg {
  nativeKind kind = nLazy2Kind;
  bool e8 = false;     // ends with the restoring pass of the x86 transform
  uint32_t rb = 0;     // lazy2: low offset bits coded apart
  uint32_t mm = 0;     // lzpre: minimum match length
  bool small = false;  // BWT: symbols packed into the low byte of each link
  bool operator==(const nativeProg&) const = default;
};

// The program whose compiled code (the PCOMP bytes from hbegin to hend) is code, when it
// is one of ours. The first call builds the table.
std::optional<nativeProg> findNative(std::span<const uint8_t> code);

class zpaql;
// Advises the memories of a machine about to run the native routine p as large pages
// where that routine fills them throughout.
void adviseNative(zpaql& z, const nativeProg& p);

// The methods the table is built from, each with its entry.
struct nativeMethod {
  std::string method;
  nativeProg prog;
};
const std::vector<nativeMethod>& nativeMethods();

// Native twins of the context programs (HCOMP) the numeric methods generate, recognised
// the same way by their compiled code (hbegin to hend): the block-sorted form's
// order-1 hash ("ci1"), the LZ form's token parse with its two hashes ("c0,0,511i2") or
// its first alone ("c0,0,511"), and the order-0 to order-6 chain with a match model and,
// for text, a word hash ("ci1,1,1,1,2am", "ci1,1,1,1,2awm"), and level 5's list with
// its word model ("w2c0,1010,255i1" for text, "w1i1" otherwise), up to two period
// contexts and its mixer and SSE selectors.
enum contextKind : int { cSortedKind = 1, cLzKind = 2, cChainKind = 3, cLevel5Kind = 4 };

struct contextProg {
  contextKind kind = cSortedKind;
  uint32_t start = 0;  // LZ: where the parse starts, the post-processor's length + 3
  bool second = true;  // LZ: the second hash (an ISSE's context) follows the first
  bool word = false;   // chain: the word hash of a text block follows the match's; level 5: text
  uint32_t periods = 0;                // level 5: how many period contexts (0-2)
  std::array<uint32_t, 2> period{};    // level 5: each period in bytes, 5..4095
  bool operator==(const contextProg&) const = default;
};

// Level 5's method text for a block of text or not, with the given periods (the form the
// level expands to, without its block-size and x86 fields).
std::string level5Method(bool text, std::span<const uint32_t> periods);

std::optional<contextProg> findContext(std::span<const uint8_t> code);

// The methods the context table is built from, each with its entry.
struct contextMethod {
  std::string method;
  contextProg prog;
};
const std::vector<contextMethod>& contextMethods();

}  // namespace morwend::zpaq
