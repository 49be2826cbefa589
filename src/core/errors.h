// The error values and error types that cross every interface of the core.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace morwend::core {

// A WalkFunc that wants no more members; Walk counts exactly this value as success.
inline const Error ErrStopWalk = sentinel("stop walk");
inline const Error ErrEncrypted = sentinel("archive is encrypted: a password is required (--password)");
inline const Error ErrNoKey = sentinel("this archive is encrypted to people's keys, and none of your keys opens it");
inline const Error ErrCancelled = sentinel("cancelled");
// Data that failed its own integrity check after its password was proven right (a
// matching check value): a corruption, never a password error, whatever its text says.
inline const Error ErrCorrupt = sentinel("corrupt data");
inline const Error ErrNoRecovery = sentinel("the file has no recovery record, so it can't be repaired");
// The cause of the note a walk gives when it names a member that has no usable name of
// its own: a note on the listing, not damage to the data.
inline const Error ErrMemberNamed = sentinel("member named after the archive");

struct BombError {
  int64_t ArchiveSize = 0;
  int64_t Expanded = 0;
  std::string message() const;
};

struct DiskFullError {
  int64_t Need = 0;
  int64_t Free = 0;
  std::string message() const;
};

struct ExistsError {
  std::vector<std::string> Names;
  std::string message() const;
};

}  // namespace morwend::core
