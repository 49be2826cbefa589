// Rescuing members from a damaged ZIP by scanning for local headers.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/io.h"
#include "core/time.h"

namespace morwend::formats {

struct RepairZipResult {
  int64_t Rescued = 0;  // files (not folders) in the new archive
  std::vector<std::string> Damaged, Encrypted;
  core::Error Err;
};

// Scans source for local headers and writes every member whose CRC-32 checks out into a
// new ZIP at output; the last intact copy of a name wins.
RepairZipResult RepairZip(const std::string& source, const std::string& output, std::stop_token cancel);

enum class SalvageStatus { NotHeader = 0, Intact = 1, Damaged = 2, Encrypted = 3 };

struct SalvageOutcome {
  std::string Name;
  int64_t Next = 0;  // where the scan goes on when the member is intact
  core::Time ModTime;
  bool Folder = false;
  int64_t Size = 0;  // bytes of plain data written
  SalvageStatus Status = SalvageStatus::NotHeader;
};

// The data descriptor of a member with deferred sizes: the first "PK" 07 08 whose
// compressed-size field equals its distance from start.
struct StoredEnd {
  int64_t Pos = 0;
  uint32_t CRC = 0;
};

// The descriptors for every start in the same data: one pass over it, made at the first
// find, rather than one scan to the end per header (a file packed with such headers
// would take time growing with the square of its size).
class StoredEnds {
 public:
  StoredEnds(core::ReaderAt& data, int64_t end) : data_(data), end_(end) {}
  std::optional<StoredEnd> find(int64_t start);

 private:
  core::ReaderAt& data_;
  int64_t end_;
  bool built_ = false;
  std::unordered_map<int64_t, StoredEnd> byStart_;
};

// The local header at h: a file's plain data is written to out as it is decoded (the
// caller discards it unless the outcome is intact). ends holds the data descriptors.
// budget is what members that fail may still read: a member reads no further than it
// allows, and one that fails takes what it read from it; none is tried once it is spent.
SalvageOutcome salvageEntry(core::ReaderAt& data, int64_t size, int64_t h, core::Writer* out, StoredEnds& ends,
                            int64_t& budget);

// The first local, central or end signature at or after start; end when there is none.
int64_t nextSignature(core::ReaderAt& data, int64_t end, int64_t start);

}  // namespace morwend::formats
