#include "zpaq/statetable.h"

#include "bitcode/statetable.h"

namespace morwend::zpaq {

// The rows come from the table the context-mixing engines share, in this engine's
// flat layout.
StateTable::StateTable() {
  const bitcode::StateTable& t = bitcode::stateTable();
  for (unsigned s = 0; s < 256; s++) {
    ns_[s * 4] = t.next[s][0];
    ns_[s * 4 + 1] = t.next[s][1];
    ns_[s * 4 + 2] = t.zeros[s];
    ns_[s * 4 + 3] = t.ones[s];
  }
}

const StateTable& stateTable() {
  static const StateTable table;
  return table;
}

}  // namespace morwend::zpaq
