// The container's side of recompression: which files are offered to the recompressor, the
// transform of one file on its way into a session, and the restore of a recompressed entry
// on its way out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>

#include "core/error.h"
#include "core/io.h"
#include "core/model.h"
#include "mwarchive/block.h"
#include "mwm/spare.h"

namespace morwend::mwarchive {

inline const core::Error errCorruptRecompressed = core::sentinel("morwend: corrupt recompressed file");

// The entry's xform byte: what its stored bytes are.
inline constexpr uint8_t xformNone = 0;     // the file's own bytes
inline constexpr uint8_t xformRecords = 1;  // a record stream that recomp::Restore turns into them

// Files read ahead of the writer are read whole up to this size to be transformed.
inline constexpr int64_t maxTransformFile = int64_t(256) << 20;

// Whether the first bytes of a file look like a format the scanners handle.
bool recompressible(std::span<const uint8_t> head);
// Whether a source item is worth preparing ahead for recompression: by its name's
// extension, else by its first 512 bytes.
bool mayRecompress(const core::SrcEntry& src);

struct transformedFile {
  uint8_t xform = xformNone;
  // What to store; it may go on reading the source reader given to transformFile, which
  // must outlive it.
  std::unique_ptr<core::Reader> data;
};
// Reads a file (announced as size bytes) and gives what to store for it: a record stream
// (xform 1), or the file's own bytes (xform 0), the latter streamed when the file is not
// held whole. The caller stores what data yields, then reads src to its end itself, so
// that its own count and CRC-32C cover the whole file. Source read errors come back as
// they are. The name is not used. With a level, a record stream is kept only where it
// pays at that level (recordsPay); else the file's own bytes are stored.
// With spare, the recompressor also works on the processors it lends while it lends them.
// Once cancel fires, reading and recompressing stop with ErrCancelled.
core::Result<transformedFile> transformFile(std::string_view name, core::Reader& src, int64_t size,
                                            const mwLevel* lv = nullptr, const mwm::Spare* spare = nullptr,
                                            const std::stop_token& cancel = {});
// Whether storing a file's record stream instead of its own bytes makes it smaller at a
// level: compared as they are when the level stores, both through the fast engine at
// the fast levels. At the stronger levels, whose engines beat the original's own deflate
// wherever the inflated data still holds redundancy, records pay unless the fast engine
// finds none in them and they are larger than the original.
// A verdict the cancel signal cut short is of no use: the caller looks at the signal after.
bool recordsPay(const mwLevel& lv, std::span<const uint8_t> records, std::span<const uint8_t> original,
                const std::stop_token& cancel = {});

// The reader of a recompressed entry's file bytes over its stored bytes (stored long).
core::Result<std::unique_ptr<core::ReadCloser>> untransform(uint8_t xform, std::unique_ptr<core::Reader> stored,
                                                            int64_t storedLen);

}  // namespace morwend::mwarchive
