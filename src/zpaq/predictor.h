// The context-mixing predictor that runs a block's component list with its context
// program, and the binary arithmetic coder around it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zpaq/statetable.h"
#include "zpaq/tables.h"
#include "zpaq/zpaql.h"

namespace morwend::zpaq {

struct component {
  uint8_t typ = 0;
  std::array<uint8_t, 5> args{};
  uint64_t limit = 0;  // count limit (CM, SSE), 1023 (ICM), buffer position (MATCH)
  uint64_t cxt = 0;    // context chosen by the last prediction
  uint64_t a = 0, b = 0, c = 0;
  tableVec<uint32_t> cm;
  tableVec<uint8_t> ht;
  tableVec<uint16_t> a16;
  // The tables' data and index masks, taken once the tables are allocated, so that the
  // per-bit code reads them without going through the vectors.
  uint32_t* cmp = nullptr;
  uint8_t* htp = nullptr;
  uint16_t* a16p = nullptr;
  size_t cmMask = 0;  // cm.size() - 1
  size_t htMask = 0;  // ht.size() - 16 for the hashed rows of ICM and ISSE, ht.size() - 1 for MATCH
};

class predictor {
 public:
  explicit predictor(zpaql& z) : z(z) {}
  void init();
  int predict();  // probability that the next bit is 1, 0..32767
  void update(int bit);
  bool isModeled() const { return z.header.size() > 6 && z.header[6] != 0; }

 private:
  static size_t find(component& cr, uint32_t cxt);
  void train(component& cr, int y);
  static void prefetch(const component& cr, uint32_t hi, uint32_t nc8, uint32_t nh4);

  int c8 = 1;
  int hmap4 = 1;
  std::array<int32_t, 256> p{};
  std::array<uint32_t, 256> h{};
  zpaql& z;
  std::vector<component> comp;
  int n = 0;
  const Tables& t = tables();
  const StateTable& st = stateTable();
};

// The arithmetic encoder; appends to a byte list owned by its caller.
class encoder {
 public:
  encoder(std::vector<uint8_t>& out, zpaql& z) : out(out), pr(z) {}
  void init();
  // Codes a byte 0..255, or the end of a segment (-1).
  void compress(int c);

 private:
  void encode(int y, int p);
  std::vector<uint8_t>& out;
  uint32_t low = 1, high = 0xFFFFFFFF;
  predictor pr;
  std::vector<uint8_t> buf;  // stored runs of blocks without components
};

// The arithmetic decoder over a byte getter.
class decoder {
 public:
  decoder(getter& in, zpaql& z) : in(in), pr(z) {}
  void init();
  // The next byte 0..255, or -1 at the end of a segment.
  int decompress();
  // Skips the rest of the segment; gives the byte after its data, or -1.
  int skip();
  // Forgets any segment in progress (a new block starts).
  void reset() { curr = 0; }
  // In a block without a model: how many stored bytes follow before the next length
  // field (0 when one is due, and always 0 in a modelled block). Taking k of them
  // (k <= the run) passes them by.
  uint32_t storedRun() const { return pr.isModeled() ? 0 : curr; }
  void takeStored(uint32_t k) { curr -= k; }

 private:
  int decode(int p);
  getter& in;
  uint32_t low = 1, high = 0xFFFFFFFF, curr = 0;
  predictor pr;
};

}  // namespace morwend::zpaq
