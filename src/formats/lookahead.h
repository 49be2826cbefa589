// Reading a sequential archive stream ahead of its walk, so that a streaming reader can
// learn what it must know before the first member (its names' charset) and then walk the
// stream from its start.
#pragma once

#include <cstdint>
#include <vector>

#include "core/io.h"

namespace morwend::formats {

// How many bytes of a stream the readers of tar and cpio keep to look at its names.
inline constexpr size_t kNameLookAhead = 16 << 20;

// A reader over a stream that is read twice: ahead first, keeping at most `cap` bytes
// (past them each read gives ErrLookAheadFull), then, after rewind(), from its start: the
// kept bytes, then the rest of the stream. A failure of the stream met while reading
// ahead comes back with the last kept bytes, rather than the stream being read again.
class LookAhead final : public core::Reader {
 public:
  LookAhead(core::Reader& src, size_t cap) : src_(src), cap_(cap) {}
  core::IoResult read(std::span<uint8_t> buf) override;
  void rewind();

 private:
  core::Reader& src_;
  size_t cap_;
  std::vector<uint8_t> kept_;
  size_t pos_ = 0;
  bool replay_ = false;
  core::Error err_;  // the stream's own end or failure, met while reading ahead
};

inline const core::Error ErrLookAheadFull = core::sentinel("look-ahead full");

}  // namespace morwend::formats
