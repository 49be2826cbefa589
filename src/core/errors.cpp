/*
 * Builds the message text for the three core errors that carry data: a decompression-bomb stop, a
 * full disk, and names already in the archive.
 */
#include "core/errors.h"

#include <fmt/format.h>

#include "core/text.h"

namespace morwend::core {

std::string BombError::message() const {
  // Integer division, with a divisor of 1 when the archive size is zero or negative. For example,
  // 5000 bytes expanded from 100 gives 50.
  int64_t ratio = Expanded / (ArchiveSize > 0 ? ArchiveSize : 1);
  return fmt::format(
      "this archive expands to more than {} times its size ({} from {}); it may be a decompression bomb. "
      "Extraction was stopped",
      ratio, humanBytes(Expanded), humanBytes(ArchiveSize));
}

std::string DiskFullError::message() const {
  // A Need of zero comes from a stop during a write, when free space fell below the margin, rather
  // than from a check made before a member.
  if (Need > 0) return fmt::format("not enough disk space: {} needed, {} free", humanBytes(Need), humanBytes(Free));
  return fmt::format("the disk is almost full ({} free); extraction was stopped", humanBytes(Free));
}

std::string ExistsError::message() const {
  // Only exactly one name is quoted; any other count, including zero, is given as a number.
  if (Names.size() == 1) return Names[0] + " is already in the archive";
  return fmt::format("{} items are already in the archive", Names.size());
}

}  // namespace morwend::core
