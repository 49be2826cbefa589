// The bit-history state table of the context-mixing models (built from the shared one
// in bitcode): 256 states (255
// in use), each remembering a pair of bit counts and, for small mixed counts, the
// last bit seen.
#pragma once

#include <array>
#include <cstdint>

namespace morwend::zpaq {

class StateTable {
 public:
  // The next state after seeing bit (0 or 1) in state s.
  uint8_t next(unsigned s, unsigned bit) const { return ns_[s * 4 + bit]; }
  // How many zeros and ones state s stands for.
  unsigned zeros(unsigned s) const { return ns_[s * 4 + 2]; }
  unsigned ones(unsigned s) const { return ns_[s * 4 + 3]; }
  // The table as 256 rows of (next after 0, next after 1, zeros, ones).
  const std::array<uint8_t, 1024>& rows() const { return ns_; }

 private:
  friend const StateTable& stateTable();
  StateTable();
  std::array<uint8_t, 1024> ns_{};
};

// The one table, built on first use (thread-safe).
const StateTable& stateTable();

}  // namespace morwend::zpaq
