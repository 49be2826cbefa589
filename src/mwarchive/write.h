// The whole-archive operations that change files: a new archive (the format's Write), a new
// version appended in place (Append) and a rewrite keeping only some versions (Prune).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/io.h"
#include "core/model.h"
#include "mwarchive/header.h"

namespace morwend::mwarchive {

inline const core::Error errEarlierArchive =
    core::sentinel("morwend: this archive was made by an earlier Morwend; rewrite it before adding versions");
inline const core::Error errRemoveEvery = core::sentinel("that would remove every version");

[[nodiscard]] core::Error writeMorwend(core::Writer& w, std::span<const core::SrcEntry> srcs, const core::Options& o);
[[nodiscard]] core::Error writeMorwend3(core::Writer& w, std::span<const core::SrcEntry> srcs, core::Options o);
[[nodiscard]] core::Error writeWithHeader(core::Writer& w, std::span<const core::SrcEntry> srcs, const mwKeys& keys,
                                          const core::Options& o);
[[nodiscard]] core::Error appendMorwend(const std::string& path, std::span<const core::SrcEntry> srcs,
                                        const core::Options& o);
[[nodiscard]] core::Error pruneMorwend(const std::string& path, const std::function<bool(const core::Version&)>& keep,
                                       const core::Options& o);

// The message an append hands to Warn when it cuts off a session that no longer reads.
std::string droppedVersionMessage(int64_t bytes);

// What Warn is told when encrypted blocks of a copy made before the operation and of the file
// after it share their key and numbers, which only discarding the old copies makes safe: a
// prune that can't give the archive a new key, since some holder's key is not at hand, and
// an append that cuts off what an interrupted or damaged write left.
inline constexpr std::string_view keptKeyMessage =
    "morwend: not every key this archive is locked to is at hand, so the pruned archive keeps its old key; "
    "delete every copy of it made before this prune";
inline constexpr std::string_view reusedNumbersMessage =
    "morwend: what followed the last readable version was cut off, and the new version's blocks reuse its "
    "numbers under the same key; delete every copy of the archive made before this version";

}  // namespace morwend::mwarchive
