// Every rule here decides output bits: the order of heap ties, the skipped byte in the match
// comparison, the bytes left in the window after a slide. Changing any of them breaks
// restoring archives already written.
#include "recomp/zdeflate.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/errors.h"

namespace morwend::recomp {

namespace {

constexpr int minMatch = 3;
constexpr int maxMatch = 258;
// Equals 262, the largest match plus the next three hash bytes. Whenever lookahead drops below
// this, nextString refills the window before the next search.
constexpr int minLookahead = maxMatch + minMatch + 1;
// This many bytes past the end of the data are zeroed by fillWindow, so longestMatch can read up
// to strstart + 258 without touching bytes left over from earlier input or an earlier run.
constexpr int winInit = maxMatch;
// 573 = 2 * 286 + 1. That is room for every leaf and internal node of the largest tree.
constexpr int heapSize = 573;
constexpr int lCodes = 286;
constexpr int dCodes = 30;
constexpr int blCodes = 19;
// Every per-window buffer is sized for this largest window (wbits 15), whatever the run's wbits.
constexpr int maxWsize = 1 << 15;
// In slow, a 3-byte match farther back than this is thrown away and the byte goes out as a
// literal.
constexpr int tooFar = 4096;

// How each field is used: when prevLength reaches good, the chain budget is quartered; lazy limits
// hash insertion in fast and the search in slow; a match of nice bytes ends the search; chain caps
// how many candidates are tried.
struct zconfig {
  int good, lazy, nice, chain;
};
// Indexed by level 0..9. The all-zero level 0 row makes run() do nothing, and every public entry
// point rejects it.
constexpr zconfig configTable[10] = {{0, 0, 0, 0},         {4, 4, 8, 4},        {4, 5, 16, 8},     {4, 6, 32, 32},
                                     {4, 4, 16, 16},       {8, 16, 32, 32},     {8, 16, 128, 128}, {8, 32, 128, 256},
                                     {32, 128, 258, 1024}, {32, 258, 258, 4096}};

constexpr uint8_t blOrder[blCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
// Extra bits for bit-length symbols 16, 17 and 18: 2, 3 and 7. They match the repeat counts that
// walkTree writes.
constexpr int extraBlbits[blCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// Lookup tables and static trees, built once by makeTables and shared through tab().
struct tables {
  std::array<uint8_t, 256> lengthCode{};
  std::array<int, 29> baseLength{};
  std::array<uint8_t, 512> distCode{};
  std::array<int, 30> baseDist{};
  std::array<zcode, 288> sl{};
  std::array<zcode, 30> sd{};
};

// Extra bits per length code, indexed by code minus 257. The last entry is 0 because code 285
// means exactly 258.
const std::array<int, 29> xl = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const std::array<int, 30> xd = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Tables are indexed by length minus 3 and by distance minus 1. Code 8 has one extra bit and base
// 8, so lengthCode[8] and lengthCode[9] are both 8. The first loop fills exactly 256 slots.
tables makeTables() {
  tables t;
  int length = 0, code = 0;
  for (code = 0; code < 28; code++) {
    t.baseLength[code] = length;
    for (int n = 0; n < (1 << xl[code]); n++) t.lengthCode[length++] = static_cast<uint8_t>(code);
  }
  // Length 258 has two codings; the one-symbol form wins.
  t.lengthCode[length - 1] = static_cast<uint8_t>(code);
  // xl[28] is 0, so compressBlock never subtracts this base.
  t.baseLength[28] = 0;
  int dist = 0;
  // Codes 0..15 cover distances 1..256 one slot each, which fills slots 0..255.
  for (code = 0; code < 16; code++) {
    t.baseDist[code] = dist;
    for (int n = 0; n < (1 << xd[code]); n++) t.distCode[dist++] = static_cast<uint8_t>(code);
  }
  // From slot 256 on, each entry covers 128 distances. Code 16 (7 extra bits) gets slot 258 and
  // base 256; code 18 (8 extra bits) gets slots 260 and 261 and base 512.
  dist >>= 7;
  for (; code < dCodes; code++) {
    t.baseDist[code] = dist << 7;
    for (int n = 0; n < (1 << (xd[code] - 7)); n++) t.distCode[256 + dist++] = static_cast<uint8_t>(code);
  }
  std::array<int, 16> count{};
  for (int n = 0; n < 288; n++) {
    // Fixed deflate literal/length lengths: 0-143 take 8 bits, 144-255 take 9, 256-279 take 7,
    // 280-287 take 8.
    int l = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
    t.sl[n].len = static_cast<uint16_t>(l);
    count[l]++;
  }
  std::array<unsigned, 16> next{};
  unsigned c = 0;
  // Canonical first code for each bit length, built from the counts of shorter lengths. genCodes
  // does the same for dynamic trees.
  for (int b = 1; b <= 15; b++) {
    c = (c + count[b - 1]) << 1;
    next[b] = c;
  }
  // Codes are stored bit-reversed, because deflate packs Huffman codes most significant bit first.
  for (int n = 0; n < 288; n++) t.sl[n].code = static_cast<uint16_t>(biReverse(next[t.sl[n].len]++, t.sl[n].len));
  // Every static distance code is 5 bits long, with its code being its own index reversed.
  for (int n = 0; n < dCodes; n++) t.sd[n] = {static_cast<uint16_t>(biReverse(static_cast<unsigned>(n), 5)), 5};
  return t;
}

// The function-local static is built once, on first use, and C++ makes that first build
// thread-safe.
const tables& tab() {
  static const tables t = makeTables();
  return t;
}

// A tree node: freq doubles as the code and dad as the length once the tree is built, as
// the guard written past the last code relies on.
struct node {
  uint16_t fc = 0;
  // Holds the parent's node index while buildTree runs. genBitlen then replaces it with the bit
  // length.
  uint16_t dl = 0;
};

// Binds a node array to its static counterpart (null for the bit-length tree), its extra-bit
// table, the first symbol that has extra bits (base), its symbol count and its length cap maxL.
struct treeDesc {
  node* tree;
  int maxCode;
  const zcode* stree;
  const int* extra;
  int base;
  int elems;
  // 15 for the literal and distance trees, 7 for the bit-length tree.
  int maxL;
};

// Holds all state for one deflate run. setup must come before run(). Instances are recycled
// through pool, so setup resets every field a run reads.
class zdeflater {
 public:
  zparams p;
  zconfig cfg{};
  unsigned wsize = 0, wmask = 0, windowSize = 0;
  // Sized for the largest window plus 2 * 258 + 8 bytes of slack past it, for match reads and zero
  // fill.
  std::vector<uint8_t> window = std::vector<uint8_t>(2 * maxWsize + 2 * maxMatch + 8);
  // The end of the window bytes this run has written, by copy or by zero fill. The fill never goes
  // past windowSize.
  uint64_t highWater = 0;
  // Indexed by position & wmask. Each entry links a position to the previous one with the same
  // hash, and a value of 0 ends the chain.
  std::vector<uint16_t> prev = std::vector<uint16_t>(maxWsize);
  // 65536 entries suit memLevel 9, where hashBits is 16. Only the first 1 << hashBits are used.
  std::vector<uint16_t> head = std::vector<uint16_t>(1 << 16);
  unsigned hashBits = 0, hashMask = 0, hshift = 0, insH = 0;
  unsigned strstart = 0, lookahead = 0, matchStart = 0, matchLength = 0, prevLength = 0, prevMatch = 0;
  bool matchAvailable = false;
  // Signed, because a slide can push it below zero. flushBlock then refuses a stored block, since
  // its bytes are gone.
  int64_t blockStart = 0;
  std::span<const uint8_t> in;
  size_t inPos = 0;
  // A block is flushed when nsyms reaches litBufsize - 1.
  unsigned litBufsize = 0, symEnd = 0;
  // Each entry is either a literal byte (upper half 0) or distance << 16 | (length - 3). 32768
  // equals the largest litBufsize (memLevel 9).
  std::vector<uint32_t> syms = std::vector<uint32_t>(maxWsize);
  size_t nsyms = 0;
  // 286 leaves, 285 internal nodes, and one slot past the last used code for walkTree's guard.
  std::array<node, 2 * lCodes + 1> lt{};
  std::array<node, 2 * dCodes + 1> dt{};
  std::array<node, 2 * blCodes + 1> bt{};
  treeDesc ld{}, dd{}, bd{};
  // The front, from index 1, is the priority queue. From heapMax upward, buildTree stores nodes as
  // they leave it, root first.
  std::array<int, heapSize> heap{};
  int heapLen = 0, heapMax = 0;
  // Subtree heights, used only to break frequency ties in smaller.
  std::array<uint8_t, heapSize> depth{};
  std::array<uint16_t, 16> blCount{};
  // Block cost in bits under the dynamic trees and under the static trees, compared in flushBlock.
  uint64_t optLen = 0, staticLen = 0;
  zout* out = nullptr;
  std::span<const dtoken> want;
  std::span<const int64_t> wantBlk;
  // Each token and block end checked against want and wantBlk as it is made; with out
  // set as well, the blocks are written (compared) too, in the same run.
  bool tokenMode = false;
  size_t wi = 0, bi = 0;
  // Set by a token that differs and by the cancel signal alike, so that the loops look at
  // one flag.
  bool bad = false;
  // The cancel signal, looked at each time the window takes in more input (every window's
  // worth of bytes); once it has fired the run stops as a failed comparison does.
  std::stop_token cancel;
  // Set only when the cancel signal fired, which lets callers tell cancellation apart from a
  // mismatch.
  bool halted = false;

  // Example with wbits 15 and memLevel 8: hashBits 15, hshift (15 + 2) / 3 = 5, so a byte leaves
  // the hash after three updates. litBufsize is 16384 and symEnd is 16383.
  void setup(const zparams& s, std::span<const uint8_t> data, zout* o) {
    p = s;
    cfg = configTable[s.level];
    // wbits 8 is run as a 9-bit window, 512 bytes.
    int wb = s.wbits == 8 ? 9 : s.wbits;
    wsize = 1u << wb;
    wmask = wsize - 1;
    windowSize = 2 * wsize;
    hashBits = static_cast<unsigned>(s.memLevel) + 7;
    hashMask = (1u << hashBits) - 1;
    hshift = (hashBits + minMatch - 1) / minMatch;
    // Only the head slots this run uses are cleared, so no chain starts from an earlier run's
    // positions.
    std::fill_n(head.begin(), 1u << hashBits, uint16_t(0));
    litBufsize = 1u << (s.memLevel + 6);
    symEnd = litBufsize - 1;
    strstart = lookahead = 0;
    blockStart = 0;
    inPos = 0;
    highWater = 0;
    wi = bi = 0;
    insH = 0;
    matchStart = 0;
    // A starting length of 2 means no match is held.
    matchLength = prevLength = minMatch - 1;
    prevMatch = 0;
    matchAvailable = false;
    in = data;
    out = o;
    want = {};
    wantBlk = {};
    tokenMode = false;
    bad = false;
    cancel = {};
    halted = false;
    ld = {lt.data(), 0, tab().sl.data(), xl.data(), 257, lCodes, 15};
    dd = {dt.data(), 0, tab().sd.data(), xd.data(), 0, dCodes, 15};
    // The bit-length tree has no static tree, so buildTree and genBitlen leave staticLen alone for
    // it.
    bd = {bt.data(), 0, nullptr, extraBlbits, 0, blCodes, 7};
    initBlock();
  }

  // Symbol 256, end of block, is counted once up front because every block ends with it.
  void initBlock() {
    for (int n = 0; n < lCodes; n++) lt[n].fc = 0;
    for (int n = 0; n < dCodes; n++) dt[n].fc = 0;
    for (int n = 0; n < blCodes; n++) bt[n].fc = 0;
    lt[256].fc = 1;
    optLen = staticLen = 0;
    nsyms = 0;
  }

  // With wsize 32768 this gives 32506. Candidates farther back are not searched.
  unsigned maxDist() const { return wsize - minLookahead; }

  // A rolling hash of the last three bytes. Older bytes fall out through the shift and hashMask.
  void updateHash(uint8_t c) { insH = ((insH << hshift) ^ c) & hashMask; }
  // Adds the third byte at pos to the rolling hash and pushes pos onto that chain. It returns the
  // previous head, or 0 if there is none, so a match at position 0 is never offered.
  unsigned insertString(unsigned pos) {
    updateHash(window[pos + minMatch - 1]);
    unsigned h = head[insH];
    prev[pos & wmask] = static_cast<uint16_t>(h);
    head[insH] = static_cast<uint16_t>(pos);
    return h;
  }

  // Runs after the window moves down by wsize. Positions below wsize become 0, which ends the
  // chain.
  void slideHash() {
    for (unsigned n = 0; n < (1u << hashBits); n++)
      head[n] = static_cast<uint16_t>(head[n] >= wsize ? head[n] - wsize : 0);
    for (unsigned n = 0; n < wsize; n++) prev[n] = static_cast<uint16_t>(prev[n] >= wsize ? prev[n] - wsize : 0);
  }

  void fillWindow() {
    // Cancellation is checked once per refill, before any bytes are copied.
    if (cancel.stop_requested()) {
      halted = bad = true;
      return;
    }
    do {
      // Free space after the live bytes: windowSize - strstart - lookahead.
      unsigned more = windowSize - lookahead - strstart;
      // Slides once strstart reaches wsize + maxDist (65274 for a 32 KiB window). Only wsize -
      // more bytes move, which are the live bytes from wsize up to strstart + lookahead.
      if (strstart >= wsize + maxDist()) {
        std::memmove(window.data(), window.data() + wsize, wsize - more);
        matchStart -= wsize;
        strstart -= wsize;
        blockStart -= wsize;
        slideHash();
        more += wsize;
      }
      // Once input runs out the loop stops, but a slide due this pass has still been done.
      if (inPos >= in.size()) break;
      size_t n = std::min<size_t>(more, in.size() - inPos);
      std::memcpy(window.data() + strstart + lookahead, in.data() + inPos, n);
      inPos += n;
      lookahead += static_cast<unsigned>(n);
      // Primes the rolling hash with the first two bytes at strstart, so insertString only needs
      // to add the third.
      if (lookahead >= minMatch) {
        insH = window[strstart];
        updateHash(window[strstart + 1]);
      }
    } while (lookahead < minLookahead && inPos < in.size());
    // Keeps winInit zero bytes after the data, capped at windowSize. Example: data ending at 1000
    // with nothing written beyond it zeroes 1000..1257 and sets highWater to 1258.
    if (highWater < windowSize) {
      uint64_t curr = uint64_t(strstart) + lookahead;
      if (highWater < curr) {
        uint64_t init = std::min<uint64_t>(windowSize - curr, winInit);
        std::memset(window.data() + curr, 0, init);
        highWater = curr + init;
      } else if (highWater < curr + winInit) {
        uint64_t init = std::min<uint64_t>(curr + winInit - highWater, windowSize - highWater);
        std::memset(window.data() + highWater, 0, init);
        highWater += init;
      }
    }
  }

  // Walks the hash chain from cur and keeps matchStart on the longest match. Starting best at
  // prevLength means only strictly longer matches win. Example: level 6 with prevLength 8 reaches
  // good 8, so 128 candidates drop to 32.
  unsigned longestMatch(unsigned cur) {
    unsigned chain = static_cast<unsigned>(cfg.chain);
    const uint8_t* w = window.data();
    const uint8_t* scan = w + strstart;
    int best = static_cast<int>(prevLength);
    int nice = cfg.nice;
    unsigned limit = strstart > maxDist() ? strstart - maxDist() : 0;
    const uint8_t* strend = w + strstart + maxMatch;
    // These can lie past lookahead, in the zeroed tail. The cap at the return trims any length
    // that runs into it.
    uint8_t end1 = scan[best - 1], end0 = scan[best];
    if (prevLength >= static_cast<unsigned>(cfg.good)) chain >>= 2;
    if (static_cast<unsigned>(nice) > lookahead) nice = static_cast<int>(lookahead);
    do {
      const uint8_t* match = w + cur;
      // Cheap reject: the byte just past the current best and the one before it, then the first
      // two bytes. continue moves on to the next chain entry.
      if (match[best] != end0 || match[best - 1] != end1 || match[0] != scan[0] || match[1] != scan[1]) continue;
      // The third byte is not compared: equal hashes imply it, as zlib assumes.
      const uint8_t* s = scan + 2;
      const uint8_t* m = match + 2;
      // The pre-increments start the comparison at byte 3. It stops at strend, so len is at most
      // 258.
      while (s < strend && *++s == *++m) {
      }
      int len = static_cast<int>(s - scan);
      if (len > best) {
        matchStart = cur;
        best = len;
        if (len >= nice) break;
        end1 = scan[best - 1];
        end0 = scan[best];
      }
    } while ((cur = prev[cur & wmask]) > limit && --chain != 0);
    return static_cast<unsigned>(best) <= lookahead ? static_cast<unsigned>(best) : lookahead;
  }

  // Tallies; true when the block is full.
  bool tallyLit(uint8_t c) {
    // A literal is checked as the token length 1, distance 0.
    if (tokenMode) checkToken(1, 0);
    syms[nsyms++] = c;
    lt[c].fc++;
    return nsyms == symEnd;
  }
  bool tallyDist(unsigned dist, unsigned lc) {
    if (tokenMode) checkToken(lc + minMatch, dist);
    syms[nsyms++] = (dist << 16) | lc;
    // Example: a 10-byte match has lc 7 and length code 7, so symbol 264 is counted.
    lt[tab().lengthCode[lc] + 257].fc++;
    dt[distCode(dist - 1)].fc++;
    return nsyms == symEnd;
  }
  // The first mismatch, or a token beyond want, sets bad. Later tokens are ignored.
  void checkToken(unsigned len, unsigned dist) {
    if (bad) return;
    if (wi >= want.size()) {
      bad = true;
      return;
    }
    const dtoken& t = want[wi++];
    if (t.len != len || t.dist != dist) bad = true;
  }

  // out->failed also stops the loops, so a write or comparison failure ends the run early.
  bool stopped() const { return bad || (out && out->failed); }

  void flushBlock(bool last) {
    if (tokenMode) {
      // The block's token count must equal the expected one, and last must hold exactly for the
      // final expected block.
      if (bad || bi >= wantBlk.size() || wantBlk[bi] != static_cast<int64_t>(nsyms) ||
          last != (bi + 1 == wantBlk.size()))
        bad = true;
      bi++;
      // With no output to compare, a checked block is just discarded once its tokens are counted.
      if (bad || !out) {
        initBlock();
        blockStart = strstart;
        return;
      }
    }
    buildTree(ld);
    buildTree(dd);
    int maxBlindex = buildBLTree();
    // Bits to bytes, with 3 header bits, rounded up. An optLen of 100 gives 13.
    uint64_t opt = (optLen + 3 + 7) >> 3;
    uint64_t stat = (staticLen + 3 + 7) >> 3;
    // On a tie, the static coding is chosen over the dynamic one.
    if (stat <= opt) opt = stat;
    uint64_t storedLen = static_cast<uint64_t>(static_cast<int64_t>(strstart) - blockStart);
    // A stored block costs 4 length bytes plus the raw data, and needs its bytes still in the
    // window.
    if (storedLen + 4 <= opt && blockStart >= 0) {
      out->send(last ? 1 : 0, 3);
      out->windup();
      // LEN and then its one's complement NLEN, each low byte first.
      out->byte(static_cast<uint8_t>(storedLen));
      out->byte(static_cast<uint8_t>(storedLen >> 8));
      out->byte(static_cast<uint8_t>(~storedLen));
      out->byte(static_cast<uint8_t>(~storedLen >> 8));
      for (uint64_t i = 0; i < storedLen && !out->failed; i++) out->byte(window[static_cast<size_t>(blockStart) + i]);
    } else if (stat == opt) {
      out->send(2 + (last ? 1 : 0), 3);
      compressBlock(tab().sl.data(), tab().sd.data());
    } else {
      out->send(4 + (last ? 1 : 0), 3);
      sendAllTrees(ld.maxCode + 1, dd.maxCode + 1, maxBlindex + 1);
      // After genCodes, fc holds each code and dl its length, so the copies are ready-made code
      // tables.
      static thread_local std::array<zcode, 2 * lCodes + 1> lc;
      static thread_local std::array<zcode, 2 * dCodes + 1> dc;
      for (int n = 0; n <= ld.maxCode; n++) lc[n] = {lt[n].fc, lt[n].dl};
      for (int n = 0; n <= dd.maxCode; n++) dc[n] = {dt[n].fc, dt[n].dl};
      compressBlock(lc.data(), dc.data());
    }
    initBlock();
    blockStart = strstart;
    if (last) out->windup();
  }

  // Example: length 10, distance 5 gives symbol 264 with no extra bits, then distance code 4 (base
  // 4) with a 0 in 1 extra bit.
  void compressBlock(const zcode* ltree, const zcode* dtree) {
    const tables& t = tab();
    for (size_t i = 0; i < nsyms && !out->failed; i++) {
      uint32_t s = syms[i];
      unsigned dist = s >> 16, lc = s & 0xFFFF;
      if (dist == 0) {
        out->send(ltree[lc].code, ltree[lc].len);
        continue;
      }
      unsigned code = t.lengthCode[lc];
      out->send(ltree[code + 257].code, ltree[code + 257].len);
      if (xl[code]) out->send(lc - static_cast<unsigned>(t.baseLength[code]), xl[code]);
      dist--;
      code = static_cast<unsigned>(distCode(dist));
      out->send(dtree[code].code, dtree[code].len);
      if (xd[code]) out->send(dist - static_cast<unsigned>(t.baseDist[code]), xd[code]);
    }
    out->send(ltree[256].code, ltree[256].len);
  }

  bool smaller(const node* tree, int n, int m) const {
    // Frequency ties go to the shallower subtree, and equal depth counts as smaller, so the heap
    // order is fully fixed.
    return tree[n].fc < tree[m].fc || (tree[n].fc == tree[m].fc && depth[n] <= depth[m]);
  }

  void pqdownheap(const node* tree, int k) {
    int v = heap[k];
    int j = k << 1;
    while (j <= heapLen) {
      if (j < heapLen && smaller(tree, heap[j + 1], heap[j])) j++;
      if (smaller(tree, v, heap[j])) break;
      heap[k] = heap[j];
      k = j;
      j <<= 1;
    }
    heap[k] = v;
  }

  // Builds a Huffman tree with the heap: fills dl with code lengths and fc with codes, and adds
  // the block's cost to optLen and staticLen.
  void buildTree(treeDesc& d) {
    node* tree = d.tree;
    int maxCode = -1;
    heapLen = 0;
    heapMax = heapSize;
    for (int n = 0; n < d.elems; n++) {
      if (tree[n].fc != 0) {
        heap[++heapLen] = maxCode = n;
        depth[n] = 0;
      } else {
        tree[n].dl = 0;
      }
    }
    // At least two codes must exist. With only symbol 1 used, symbol 2 is added; with none used, 0
    // and 1 are. Each added leaf gets frequency 1, and the cost it will add later is taken off
    // here.
    while (heapLen < 2) {
      int nd = heap[++heapLen] = maxCode < 2 ? ++maxCode : 0;
      tree[nd].fc = 1;
      depth[nd] = 0;
      optLen--;
      if (d.stree) staticLen -= d.stree[nd].len;
    }
    d.maxCode = maxCode;
    for (int n = heapLen / 2; n >= 1; n--) pqdownheap(tree, n);
    int nd = d.elems;
    // Merges the two lowest nodes into a new node numbered from elems upward. Both children go to
    // the back of heap, and dl records their parent.
    do {
      int n = heap[1];
      heap[1] = heap[heapLen--];
      pqdownheap(tree, 1);
      int m = heap[1];
      heap[--heapMax] = n;
      heap[--heapMax] = m;
      tree[nd].fc = static_cast<uint16_t>(tree[n].fc + tree[m].fc);
      depth[nd] = static_cast<uint8_t>(std::max(depth[n], depth[m]) + 1);
      tree[n].dl = tree[m].dl = static_cast<uint16_t>(nd);
      heap[1] = nd++;
      pqdownheap(tree, 1);
    } while (heapLen >= 2);
    heap[--heapMax] = heap[1];
    genBitlen(d);
    genCodes(tree, maxCode);
  }

  // Walks nodes root first, so each parent's length is known before its children. Leaves past maxL
  // are clamped and counted as overflow.
  void genBitlen(treeDesc& d) {
    node* tree = d.tree;
    int overflow = 0;
    blCount.fill(0);
    tree[heap[heapMax]].dl = 0;
    int h;
    for (h = heapMax + 1; h < heapSize; h++) {
      int n = heap[h];
      // The parent's dl already holds its bit length, so a child gets one more.
      int bits = tree[tree[n].dl].dl + 1;
      if (bits > d.maxL) bits = d.maxL, overflow++;
      tree[n].dl = static_cast<uint16_t>(bits);
      if (n > d.maxCode) continue;
      blCount[bits]++;
      int xbits = n >= d.base ? d.extra[n - d.base] : 0;
      uint64_t f = tree[n].fc;
      optLen += f * static_cast<unsigned>(bits + xbits);
      if (d.stree) staticLen += f * static_cast<unsigned>(d.stree[n].len + xbits);
    }
    if (overflow == 0) return;
    // Each pass moves one leaf from the deepest level below maxL down one level, pairing it with
    // an overflowing leaf. That removes two overflows.
    do {
      int bits = d.maxL - 1;
      while (blCount[bits] == 0) bits--;
      blCount[bits]--;
      blCount[bits + 1] += 2;
      blCount[d.maxL]--;
      overflow -= 2;
    } while (overflow > 0);
    // Gives the lengths back out, longest first, to leaves taken from the end of heap, which holds
    // the lowest frequencies.
    for (int bits = d.maxL; bits != 0; bits--) {
      int n = blCount[bits];
      while (n != 0) {
        int m = heap[--h];
        if (m > d.maxCode) continue;
        if (tree[m].dl != static_cast<unsigned>(bits)) {
          optLen += (static_cast<uint64_t>(bits) - tree[m].dl) * tree[m].fc;
          tree[m].dl = static_cast<uint16_t>(bits);
        }
        n--;
      }
    }
  }

  // Uses blCount from the genBitlen just run for this tree. Symbols of length 0 get no code.
  void genCodes(node* tree, int maxCode) {
    std::array<unsigned, 16> next{};
    unsigned code = 0;
    for (int bits = 1; bits <= 15; bits++) {
      code = (code + blCount[bits - 1]) << 1;
      next[bits] = code;
    }
    for (int n = 0; n <= maxCode; n++) {
      int len = tree[n].dl;
      if (len == 0) continue;
      tree[n].fc = static_cast<uint16_t>(biReverse(next[len]++, len));
    }
  }

  // Run-length codes a tree's lengths. Send=false only counts bit-length symbols into bt;
  // Send=true writes them. 16 repeats the previous length 3-6 times, 17 writes 3-10 zeros, 18
  // writes 11-138 zeros.
  template <bool Send>
  void walkTree(node* tree, int maxCode) {
    int prevlen = -1, nextlen = tree[0].dl, count = 0, maxCount = 7, minCount = 4;
    if (nextlen == 0) maxCount = 138, minCount = 3;
    // The guard ends the last run. The Send pass relies on the guard left by the counting pass,
    // which buildBLTree runs first.
    if (!Send) tree[maxCode + 1].dl = 0xFFFF;
    for (int n = 0; n <= maxCode; n++) {
      int curlen = nextlen;
      nextlen = tree[n + 1].dl;
      if (++count < maxCount && curlen == nextlen) continue;
      if (count < minCount) {
        if (Send) {
          do sendCode(curlen);
          while (--count != 0);
        } else {
          bt[curlen].fc = static_cast<uint16_t>(bt[curlen].fc + count);
        }
      } else if (curlen != 0) {
        if (curlen != prevlen) {
          if (Send) {
            sendCode(curlen);
            count--;
          } else {
            bt[curlen].fc++;
          }
        }
        if (Send) {
          sendCode(16);
          out->send(static_cast<uint32_t>(count - 3), 2);
        } else {
          bt[16].fc++;
        }
      } else if (count <= 10) {
        if (Send) {
          sendCode(17);
          out->send(static_cast<uint32_t>(count - 3), 3);
        } else {
          bt[17].fc++;
        }
      } else {
        if (Send) {
          sendCode(18);
          out->send(static_cast<uint32_t>(count - 11), 7);
        } else {
          bt[18].fc++;
        }
      }
      count = 0;
      prevlen = curlen;
      if (nextlen == 0) {
        maxCount = 138, minCount = 3;
      } else if (curlen == nextlen) {
        maxCount = 6, minCount = 3;
      } else {
        maxCount = 7, minCount = 4;
      }
    }
  }
  void sendCode(int c) { out->send(bt[c].fc, bt[c].dl); }

  // Trailing bit-length codes in blOrder with length 0 are dropped, but at least four are always
  // sent.
  int buildBLTree() {
    walkTree<false>(lt.data(), ld.maxCode);
    walkTree<false>(dt.data(), dd.maxCode);
    buildTree(bd);
    int maxBlindex;
    for (maxBlindex = blCodes - 1; maxBlindex >= 3; maxBlindex--)
      if (bt[blOrder[maxBlindex]].dl != 0) break;
    // Three bits per bit-length code sent, plus the 5-, 5- and 4-bit counts sendAllTrees writes.
    optLen += 3 * (static_cast<uint64_t>(maxBlindex) + 1) + 5 + 5 + 4;
    return maxBlindex;
  }

  void sendAllTrees(int lcodes, int dcodes, int blcodes) {
    out->send(static_cast<uint32_t>(lcodes - 257), 5);
    out->send(static_cast<uint32_t>(dcodes - 1), 5);
    out->send(static_cast<uint32_t>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; rank++) out->send(bt[blOrder[rank]].dl, 3);
    walkTree<true>(lt.data(), lcodes - 1);
    walkTree<true>(dt.data(), dcodes - 1);
  }

  // The head of both loops: the window topped up and the string at strstart entered into
  // its chain; false once the input is used up.
  bool nextString(unsigned& hh) {
    if (lookahead < minLookahead) {
      fillWindow();
      // Stops when cancelled, or when the window is empty after a refill.
      if (halted || lookahead == 0) return false;
    }
    // With fewer than 3 bytes left there is nothing to hash, and hh 0 disables the search.
    hh = lookahead >= minMatch ? insertString(strstart) : 0;
    return true;
  }

  // Greedy parsing, used for levels 1-3: each match is emitted at once.
  void fast() {
    unsigned hh = 0;
    while (!stopped() && nextString(hh)) {
      if (hh != 0 && strstart - hh <= maxDist()) matchLength = longestMatch(hh);
      bool full;
      if (matchLength >= minMatch) {
        full = tallyDist(strstart - matchStart, matchLength - minMatch);
        lookahead -= matchLength;
        // A match no longer than lazy, with bytes left to hash, has every covered position
        // inserted. A longer one is skipped over, and the hash is re-primed from its end.
        if (matchLength <= static_cast<unsigned>(cfg.lazy) && lookahead >= minMatch) {
          matchLength--;
          do {
            strstart++;
            insertString(strstart);
          } while (--matchLength != 0);
          strstart++;
        } else {
          strstart += matchLength;
          matchLength = 0;
          insH = window[strstart];
          updateHash(window[strstart + 1]);
        }
      } else {
        full = tallyLit(window[strstart]);
        lookahead--;
        strstart++;
      }
      if (full && !stopped()) flushBlock(false);
    }
    if (!stopped()) flushBlock(true);
  }

  // Lazy parsing: a match is held one step, and emitted only if the next position does no better.
  // Otherwise the held position goes out as a literal.
  void slow() {
    unsigned hh = 0;
    while (!stopped() && nextString(hh)) {
      prevLength = matchLength;
      prevMatch = matchStart;
      matchLength = minMatch - 1;
      if (hh != 0 && prevLength < static_cast<unsigned>(cfg.lazy) && strstart - hh <= maxDist()) {
        matchLength = longestMatch(hh);
        // Drops matches of up to 5 bytes in filtered mode, and 3-byte matches farther than tooFar.
        if (matchLength <= 5 && (p.filtered || (matchLength == minMatch && strstart - matchStart > tooFar)))
          matchLength = minMatch - 1;
      }
      // strstart is one past the held match's start, hence strstart - 1 - prevMatch.
      if (prevLength >= minMatch && matchLength <= prevLength) {
        // Positions whose three hash bytes are not all loaded are not inserted.
        unsigned maxInsert = strstart + lookahead - minMatch;
        bool full = tallyDist(strstart - 1 - prevMatch, prevLength - minMatch);
        // Example: prevLength 5 held from s - 1. lookahead drops 4, the loop inserts s + 1 through
        // s + 3, and strstart ends at s + 4, the match end.
        lookahead -= prevLength - 1;
        prevLength -= 2;
        do {
          if (++strstart <= maxInsert) insertString(strstart);
        } while (--prevLength != 0);
        matchAvailable = false;
        matchLength = minMatch - 1;
        strstart++;
        if (full && !stopped()) flushBlock(false);
      } else if (matchAvailable) {
        // The held position did not start a better match, so its byte goes out as a literal.
        bool full = tallyLit(window[strstart - 1]);
        if (full && !stopped()) flushBlock(false);
        strstart++;
        lookahead--;
      } else {
        matchAvailable = true;
        strstart++;
        lookahead--;
      }
    }
    if (stopped()) return;
    if (matchAvailable) {
      // A byte still held when the input ends goes out as a literal in the final block.
      tallyLit(window[strstart - 1]);
      matchAvailable = false;
    }
    if (!stopped()) flushBlock(true);
  }

  void run() {
    // Level 0's all-zero config does nothing here.
    if (cfg.lazy == 0 && cfg.chain == 0) return;
    if (p.level <= 3)
      fast();
    else
      slow();
  }
};

// Idle deflaters: each is about 0.4 MiB, and the settings search takes one per try.
class pool {
 public:
  // The lock covers only the idle list; allocation happens outside it.
  std::unique_ptr<zdeflater> take() {
    {
      std::lock_guard l(mu_);
      if (!idle_.empty()) {
        auto d = std::move(idle_.back());
        idle_.pop_back();
        return d;
      }
    }
    return std::make_unique<zdeflater>();
  }
  void give(std::unique_ptr<zdeflater> d) {
    // Clears every view into caller memory before the deflater idles. At most 16 are kept; the
    // rest are freed.
    d->in = {};
    d->out = nullptr;
    d->want = {};
    d->wantBlk = {};
    d->cancel = {};
    std::lock_guard l(mu_);
    if (idle_.size() < 16) idle_.push_back(std::move(d));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<zdeflater>> idle_;
};

pool& thePool() {
  static pool p;
  return p;
}

// Returns the deflater to the pool when it leaves scope, on every return path.
struct taken {
  std::unique_ptr<zdeflater> d = thePool().take();
  ~taken() { thePool().give(std::move(d)); }
};

bool validParams(const zparams& p) {
  return p.level >= 0 && p.level <= 9 && p.memLevel >= 1 && p.memLevel <= 9 && p.wbits >= 8 && p.wbits <= 15;
}

}  // namespace

// The low len bits of code, reversed. Example: 0b011 with len 3 gives 0b110. At least one bit is
// always processed.
unsigned biReverse(unsigned code, int len) {
  unsigned r = 0;
  do {
    r |= code & 1;
    code >>= 1;
    r <<= 1;
  } while (--len > 0);
  return r >> 1;
}

// Read-only copies of the built tables, for use outside this file.
const std::array<uint8_t, 256> lengthCode = tab().lengthCode;
const std::array<int, 29> baseLength = tab().baseLength;
const std::array<int, 29> extraLbits = xl;
const std::array<uint8_t, 512> distCodeTab = tab().distCode;
const std::array<int, 30> baseDist = tab().baseDist;
const std::array<int, 30> extraDbits = xd;
const std::array<zcode, 288> staticLtree = tab().sl;
const std::array<zcode, 30> staticDtree = tab().sd;

core::Result<std::vector<uint8_t>> zdeflate(const zparams& p, std::span<const uint8_t> data,
                                            const std::stop_token& cancel) {
  // Level 0 is rejected with errLevel0.
  if (!validParams(p) || configTable[p.level].chain == 0) return core::fail(errLevel0);
  zout o;
  // Capacity hint only: half the input plus 64 bytes.
  o.buf.reserve(data.size() / 2 + 64);
  taken t;
  t.d->setup(p, data, &o);
  t.d->cancel = cancel;
  t.d->run();
  if (t.d->halted) return core::fail(core::ErrCancelled);
  return std::move(o.buf);
}

namespace {

// One deflate run that checks what it makes as it goes: its tokens and block ends against
// want, its bytes against expected, either or both.
bool checkedRun(const zparams& p, std::span<const uint8_t> data, const expectedTokens* want,
                const std::span<const uint8_t>* expected, const std::stop_token& cancel) {
  // Success needs no mismatch, every expected block used up, and, when bytes are compared, output
  // exactly as long as expected. Cancellation also sets bad, so it reads as false.
  if (!validParams(p) || configTable[p.level].chain == 0) return false;
  zout o;
  o.comparing = true;
  if (expected) o.expect = *expected;
  taken t;
  // Output is produced only when bytes are to be compared.
  t.d->setup(p, data, expected ? &o : nullptr);
  if (want) {
    t.d->tokenMode = true;
    t.d->want = want->tokens;
    t.d->wantBlk = want->perBlock;
  }
  t.d->cancel = cancel;
  t.d->run();
  if (t.d->bad || (want && t.d->bi != want->perBlock.size())) return false;
  return !expected || (!o.failed && o.pos == static_cast<int64_t>(expected->size()));
}

}  // namespace

bool zmatches(const zparams& p, std::span<const uint8_t> data, std::span<const uint8_t> expected,
              const std::stop_token& cancel) {
  return checkedRun(p, data, nullptr, &expected, cancel);
}

// Gathers every block's tokens in order, plus each block's token count. At the first block with
// typ 0 it marks the stream stored and stops, so blocks after it are not gathered.
expectedTokens flattenTokens(std::span<const dblock> blocks) {
  expectedTokens e;
  for (const auto& b : blocks) {
    if (b.typ == 0) {
      e.stored = true;
      break;
    }
    e.tokens.insert(e.tokens.end(), b.tokens.begin(), b.tokens.end());
    e.perBlock.push_back(static_cast<int64_t>(b.tokens.size()));
  }
  return e;
}

bool tokensMatch(const zparams& p, std::span<const uint8_t> data, const expectedTokens& want,
                 const std::stop_token& cancel) {
  if (!validParams(p) || configTable[p.level].chain == 0) return false;
  // A stored stream has no tokens to compare and is accepted without running the deflater.
  if (want.stored) return true;
  return checkedRun(p, data, &want, nullptr, cancel);
}

bool rebuilds(const zparams& p, std::span<const uint8_t> data, const expectedTokens& want,
              std::span<const uint8_t> raw, const std::stop_token& cancel) {
  // For a stored stream only the bytes are compared.
  return checkedRun(p, data, want.stored ? nullptr : &want, &raw, cancel);
}

// Runs with a default stop_token.
bool tokensMatch(const zparams& p, std::span<const uint8_t> data, std::span<const dblock> blocks) {
  return tokensMatch(p, data, flattenTokens(blocks));
}

}  // namespace morwend::recomp
