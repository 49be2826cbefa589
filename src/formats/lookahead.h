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

// A stream that its walk reads once, whose first `cap` bytes are kept so that a scan can
// read it from its start at any point of the walk, as a LookAhead reads ahead: the bytes
// the walk has read, then further bytes of the stream (kept for the walk, which reads
// them next) up to the cap, past which the scan's reads give ErrLookAheadFull. A failure
// or end of the stream that the scan meets reaches the walk with the last kept bytes.
// Until scanned() the kept bytes stay, even once the walk is past them.
class KeptStart final : public core::Reader {
 public:
  KeptStart(core::Reader& src, size_t cap) : src_(src), cap_(cap), scan_(*this) {}
  // The walk's reads.
  core::IoResult read(std::span<uint8_t> buf) override;
  // A reader from the stream's start, for the one scan.
  core::Reader& fromStart() {
    scan_.pos = 0;
    return scan_;
  }
  // The scan is over: the kept bytes go once the walk has read them.
  void scanned();

 private:
  struct Scan final : core::Reader {
    explicit Scan(KeptStart& k) : k(k) {}
    core::IoResult read(std::span<uint8_t> buf) override;
    KeptStart& k;
    size_t pos = 0;
  };
  // Reads the stream, keeping what fits under the cap (all of buf while there is room).
  core::IoResult fill(std::span<uint8_t> buf);

  core::Reader& src_;
  size_t cap_;
  Scan scan_;
  std::vector<uint8_t> kept_;
  size_t pos_ = 0;       // the walk's position in kept_
  bool dropped_ = false;  // scanned, and the walk is past the kept bytes
  bool done_ = false;     // scanned() was called
  core::Error err_;       // the stream's own end or failure
};

inline const core::Error ErrLookAheadFull = core::sentinel("look-ahead full");

}  // namespace morwend::formats
