// The configuration compiler: ZPAQL source text to COMP, HCOMP and PCOMP bytecode.
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "core/text.h"
#include "zpaq/error.h"
#include "zpaq/zpaql.h"

namespace morwend::zpaq {

// Splits the source on bytes at or below 0x20 and drops parenthesized comments, which nest because
// depth counts each '(' and ')'. A '(' also ends the token it touches. Example: "a(x(y)z)b" gives
// the tokens "a" and "b", since depth goes 1, 2, 1, 0 across the comment. An unclosed '(' swallows
// the rest of the source.
void tokenizeInto(std::string_view src, std::vector<std::string>& tokens) {
  tokens.clear();
  size_t i = 0;
  int depth = 0;
  while (i < src.size()) {
    uint8_t ch = static_cast<uint8_t>(src[i]);
    if (depth > 0) {
      if (ch == '(') depth++;
      if (ch == ')') depth--;
      i++;
    } else if (ch == '(') {
      depth = 1;
      i++;
    } else if (ch <= 0x20) {
      i++;
    } else {
      size_t start = i++;
      while (i < src.size() && static_cast<uint8_t>(src[i]) > 0x20 && src[i] != '(') i++;
      tokens.emplace_back(src.substr(start, i - start));
    }
  }
}

namespace {

// The codes start at 256, past every one-byte opcode. A list index below 256 is emitted as the
// opcode byte itself, and one at or above it names a structural keyword.
enum : int {
  kPost = 256,
  kPcomp,
  kEnd,
  kIf,
  kIfnot,
  kElse,
  kEndif,
  kDo,
  kWhile,
  kUntil,
  kForever,
  kIfl,
  kIfnotl,
  kElsel,
  kSemi
};
// JT, JF and JMP take one signed offset byte. LJ takes a two-byte absolute target counted from the
// section's first code byte.
enum : uint8_t { JT = 39, JF = 47, JMP = 63, LJ = 255 };

// atoi: an optional "-", then digits up to the first non-digit.
int atoiPrefix(std::string_view s) {
  // Clamping the accumulator at 2^40 keeps it from overflowing on long digit strings. A positive
  // result is then capped at INT32_MAX. Examples: "12x" gives 12, and "" or "-" gives 0.
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') neg = true, i++;
  int64_t v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); i++) {
    v = v * 10 + (s[i] - '0');
    if (v > (int64_t(1) << 40)) v = int64_t(1) << 40;  // far beyond any bound; keeps it finite
  }
  return static_cast<int>(neg ? -v : v > INT32_MAX ? INT32_MAX : v);
}

class compiler {
 public:
  // The token list is kept per thread: a table of programs compiled one after another would
  // otherwise grow and free it for each, and the allocator hands the freed top of its heap
  // back to the system every time, which costs a TLB flush.
  compiler(std::string_view src, const std::array<int, 9>& args) : tokens(tokenBuffer()), args(args) {
    tokenizeInto(src, tokens);
  }

  // Header layout: bytes 0-1 hold the size, bytes 2..6 hold the five numbers after COMP, and byte
  // 6 is the component count. Component records follow from byte 7, and a 0 byte ends them.
  void run(zpaql& hz, zpaql& pz) {
    hz.clear();
    pz.clear();
    hz.header.assign(68000, 0);
    rtokenWord("comp");
    for (int i = 2; i < 7; i++) hz.header[i] = static_cast<uint8_t>(rtokenNum(0, 255));
    hz.cend = 7;
    int n = hz.header[6];
    for (int i = 0; i < n; i++) {
      // Each component line must begin with its own index i.
      rtokenNum(i, i);
      int type = rtokenList(componentNames);
      // compsize gives a record's length including its type byte. A type whose entry lies outside
      // 1..10 is refused.
      int size = compsize[type];
      if (size < 1 || size > 10) fail("invalid component");
      hz.header[hz.cend++] = static_cast<uint8_t>(type);
      for (int j = 1; j < size; j++) hz.header[hz.cend++] = static_cast<uint8_t>(rtokenNum(0, 255));
    }
    hz.header[hz.cend++] = 0;
    // The 128 bytes between cend and hbegin stay zero and are left out of the size.
    hz.hbegin = hz.hend = hz.cend + 128;
    rtokenWord("hcomp");
    int op = compileComp(hz);
    // The size excludes the two size bytes and the gap. Example: with cend 10 and 5 code bytes,
    // hsize is 10 - 2 + 5 = 13.
    int hsize = hz.cend - 2 + hz.hend - hz.hbegin;
    hz.header[0] = static_cast<uint8_t>(hsize & 255);
    hz.header[1] = static_cast<uint8_t>(hsize >> 8);
    if (op == kPost) {
      rtokenNum(0, 0);
      rtokenWord("end");
    } else if (op == kPcomp) {
      // This is the same fixed layout (cend 8, code from 136) that postProcessor::write rebuilds
      // when reading.
      pz.header.assign(68000, 0);
      pz.header[4] = hz.header[4];
      pz.header[5] = hz.header[5];
      pz.cend = 8;
      pz.hbegin = pz.hend = 136;
      // The post-processor's command word is not kept.
      for (;;) {
        std::string t = next();
        if (!t.empty() && t.back() == ';') break;
      }
      op = compileComp(pz);
      int psize = pz.cend - 2 + pz.hend - pz.hbegin;
      pz.header[0] = static_cast<uint8_t>(psize & 255);
      pz.header[1] = static_cast<uint8_t>(psize >> 8);
      if (op != kEnd) fail("expected END");
    } else if (op != kEnd) {
      fail("expected END or POST 0 END or PCOMP cmd ; ... END");
    }
  }

 private:
  static std::vector<std::string>& tokenBuffer() {
    thread_local std::vector<std::string> buffer;
    return buffer;
  }
  std::vector<std::string>& tokens;
  size_t pos = 0;
  std::array<int, 9> args;
  std::vector<int> ifStack, doStack;

  std::string next() {
    if (pos >= tokens.size()) fail("unexpected end of config");
    return tokens[pos++];
  }
  [[noreturn]] void syntaxError(std::string_view token, std::string_view msg) {
    fail(fmt::format("config at {}: {}", core::quote(token), msg));
  }

  // The token is lowercased before matching, so only lowercase list entries can match. Empty
  // entries never match.
  template <size_t N>
  int rtokenList(const std::array<std::string_view, N>& list) {
    std::string t = core::lowerAscii(next());
    for (size_t i = 0; i < N; i++) {
      if (!list[i].empty() && list[i] == t) return static_cast<int>(i);
    }
    syntaxError(t, "unexpected");
  }

  void rtokenWord(std::string_view word) {
    std::string t = next();
    if (core::lowerAscii(t) != core::lowerAscii(word)) syntaxError(t, fmt::format("expected {}", word));
  }

  // "$n" with n from 1 to 9 takes args[n-1], and "$n+k" adds k. Example: "$2+3" with args[1] = 5
  // gives 8. The result is range-checked like a literal. "$0" is a syntax error.
  int rtokenNum(int lo, int hi) {
    std::string t = next();
    int v;
    if (t.size() >= 2 && t[0] == '$' && t[1] >= '1' && t[1] <= '9') {
      v = args[static_cast<size_t>(t[1] - '1')];
      if (t.size() >= 3 && t[2] == '+') v += atoiPrefix(std::string_view(t).substr(3));
    } else if (!t.empty() && (t[0] == '-' || std::isdigit(static_cast<unsigned char>(t[0])))) {
      v = atoiPrefix(t);
    } else {
      syntaxError(t, "expected a number");
    }
    if (v < lo) syntaxError(t, "number too low");
    if (v > hi) syntaxError(t, "number too high");
    return v;
  }

  // Compiles one section into z; gives the keyword that ended it.
  int compileComp(zpaql& z) {
    // Short jump offsets count from the byte after their operand. LJ targets count from begin.
    const int begin = z.hend;
    auto& hd = z.header;
    auto emit = [&](int byte) { hd[static_cast<size_t>(z.hend++)] = static_cast<uint8_t>(byte); };
    auto pop = [&](std::vector<int>& st) {
      if (st.empty()) fail("unmatched IF or DO");
      int v = st.back();
      st.pop_back();
      return v;
    };
    for (;;) {
      int op = rtokenList(opcodeNames);
      if (op == kPost || op == kPcomp || op == kEnd) {
        emit(0);
        return op;
      }
      switch (op) {
        case kIf:
        case kIfnot:
          // IF jumps with JF when the condition is false. The position of its placeholder offset
          // is pushed so that ELSE or ENDIF can patch it.
          emit(op == kIf ? JF : JT);
          emit(0);
          ifStack.push_back(z.hend - 1);
          break;
        case kIfl:
        case kIfnotl:
          // For IFL, the JT 3 (JF for IFNOTL) hops over the following LJ into the body. When the
          // condition fails, execution falls into the LJ, whose two target bytes are pushed.
          emit(op == kIfl ? JT : JF);
          emit(3);
          emit(LJ);
          emit(0);
          emit(0);
          ifStack.push_back(z.hend - 2);
          break;
        case kElse:
        case kElsel: {
          int a = pop(ifStack);
          int extra = op == kElsel ? 1 : 0;
          // The byte before the pending operand tells whether it belongs to an LJ. Either way the
          // jump lands just after the JMP (2 bytes) or LJ (3 bytes) about to be emitted. Example:
          // with a short operand at 140 and hend at 150, ELSE stores 11, so the jump lands at 152.
          if (hd[static_cast<size_t>(a - 1)] == LJ) {
            int j = z.hend - begin + 2 + extra;
            hd[static_cast<size_t>(a)] = static_cast<uint8_t>(j & 255);
            hd[static_cast<size_t>(a + 1)] = static_cast<uint8_t>(j >> 8);
          } else {
            int j = z.hend - a + 1 + extra;
            if (j > 127) fail("IF too big, try IFL, IFNOTL");
            hd[static_cast<size_t>(a)] = static_cast<uint8_t>(j);
          }
          if (op == kElse) {
            emit(JMP);
            emit(0);
            ifStack.push_back(z.hend - 1);
          } else {
            emit(LJ);
            emit(0);
            emit(0);
            ifStack.push_back(z.hend - 2);
          }
          break;
        }
        case kEndif: {
          int a = pop(ifStack);
          if (hd[static_cast<size_t>(a - 1)] == LJ) {
            int j = z.hend - begin;
            hd[static_cast<size_t>(a)] = static_cast<uint8_t>(j & 255);
            hd[static_cast<size_t>(a + 1)] = static_cast<uint8_t>(j >> 8);
          } else {
            // The offset counts from the byte after the operand to the current end. Example: an
            // operand at 140 and hend at 160 gives 19.
            int j = z.hend - a - 1;
            if (j > 127) fail("IF too big, try IFL, IFNOTL, ELSEL");
            hd[static_cast<size_t>(a)] = static_cast<uint8_t>(j);
          }
          break;
        }
        case kDo: doStack.push_back(z.hend); break;
        case kWhile:
        case kUntil:
        case kForever: {
          int a = pop(doStack);
          // The backward offset is measured from just after a 2-byte jump. Example: a DO at 200
          // and hend at 210 give -12. When the loop is too long for a short jump, WHILE and UNTIL
          // emit an inverted jump of 3 that skips an LJ back to the DO.
          int j = a - z.hend - 2;
          if (j >= -127) {
            emit(op == kWhile ? JT : op == kUntil ? JF : JMP);
            emit(j & 255);
          } else {
            if (op == kWhile) emit(JF), emit(3);
            if (op == kUntil) emit(JT), emit(3);
            int target = a - begin;
            emit(LJ);
            emit(target & 255);
            emit(target >> 8);
          }
          break;
        }
        case kSemi: break;
        default:
          emit(op);
          // Only opcodes whose low three bits are 7 take an operand. The LJ target is stored low
          // byte first.
          if ((op & 7) == 7) {
            if (op == LJ) {
              int v = rtokenNum(0, 65535);
              emit(v & 255);
              emit(v >> 8);
            } else if (op == JT || op == JF || op == JMP) {
              emit(rtokenNum(-128, 127) & 255);
            } else {
              emit(rtokenNum(0, 255));
            }
          }
          break;
      }
      // Stops before hend comes within 130 bytes of the header's end, or once the header size no
      // longer fits its 16-bit field.
      if (z.hend >= static_cast<int>(hd.size()) - 130 || z.hend - z.hbegin + z.cend - 2 > 65535) {
        fail("program too big");
      }
    }
  }
};

}  // namespace

void compile(std::string_view src, const std::array<int, 9>& args, zpaql& hz, zpaql& pz) {
  compiler(src, args).run(hz, pz);
}

}  // namespace morwend::zpaq
