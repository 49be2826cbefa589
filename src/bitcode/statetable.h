// The 256-state bit-history table shared by the context-mixing engines: each state
// stands for a (discounted) count of zeros and ones seen in one context, with the
// next state after a 0 and after a 1. State 0 means nothing has been seen.
#pragma once

#include <cstdint>

namespace morwend::bitcode {

struct StateTable {
  uint8_t next[256][2];  // next state after bit 0 / bit 1
  uint8_t zeros[256];    // count of zeros the state stands for
  uint8_t ones[256];     // count of ones
};

// Generated on first use; read-only afterwards.
const StateTable& stateTable();

}  // namespace morwend::bitcode
