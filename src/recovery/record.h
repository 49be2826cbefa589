// The recovery record: Reed-Solomon parity over fixed-size slices of a file, appended
// after the file's own bytes between two copies of a header of per-slice checksums,
// and ended by the trailer (trailer.h) that points back to them.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/errors.h"
#include "core/io.h"

namespace morwend::recovery {

inline constexpr char kHeaderMagic[] = "MWRREC01";
inline constexpr int64_t kMinSlice = 512;
inline constexpr int64_t kMaxSlice = 4 << 20;
inline constexpr int64_t kMaxSlices = 1 << 24;
// The writer never puts more members in a group; readers refuse more, because a group
// of 255 or more members has coefficients (k + j) XOR l that reach zero.
inline constexpr int64_t kMaxGroup = 200;

inline const core::Error errNoHeader = core::sentinel("no recovery header");
inline const core::Error errCorruptHeader = core::sentinel("corrupt recovery header");
inline const core::Error errShortHeader = core::sentinel("short recovery header");
inline const core::Error errHeaderChecksum = core::sentinel("recovery header checksum mismatch");
inline const core::Error errNoRecord = core::sentinel("no recovery record");
// The package stops on its cancel signal with this value of its own; the core's
// operations report it as core::ErrCancelled.
inline const core::Error errCancelled = core::sentinel("cancelled");

struct layout {
  int64_t n = 0;       // data length
  int64_t slice = 0;   // slice size
  int64_t slices = 0;  // data slices
  int64_t groups = 0;
  double percent = 0;  // the fraction (0.05 for 5%)

  int64_t headerLen() const;
  // Members of group g in member order: g, g + groups, g + 2*groups, ...
  std::vector<int64_t> members(int64_t g) const;
  int64_t memberCount(int64_t g) const;
  // Parity slices of group g.
  int parity(int64_t g) const;
  // Parity number (across the file) of group g's first parity slice.
  int64_t parityStart(int64_t g) const;
  int64_t paritySlices() const;
  // Reads data slice i into buf (slice bytes), zero-filling past the data; a short
  // read gives the reader's error, or ErrUnexpectedEOF when it gave none.
  core::Error readSlice(core::ReaderAt& r, int64_t i, std::span<uint8_t> buf) const;
};

layout newLayout(int64_t n, double fraction);

struct header {
  layout l;
  std::vector<uint32_t> dataCRC;
  std::vector<uint32_t> parityCRC;

  std::vector<uint8_t> marshal() const;
};

core::Result<header> parseHeader(std::span<const uint8_t> b);
core::Result<header> headerAt(core::ReaderAt& r, int64_t off);

struct FoundHeader {
  header h;
  int64_t off = 0;
};
// The trailer's header or its copy, else the last header found scanning backwards.
core::Result<FoundHeader> findHeader(core::ReaderAt& r, int64_t size);

// Adds a record of the given fraction (0.001 to 0.5) to the file in place.
[[nodiscard]] core::Error Append(const std::string& path, std::stop_token cancel, double fraction);

// The fraction of the record the reader ends in; 0 when there is no readable one.
double Percent(core::ReaderAt& r, int64_t size);

}  // namespace morwend::recovery
