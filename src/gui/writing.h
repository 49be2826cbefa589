// The pieces of the writing endpoints that the tool endpoints and the tests share.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/model.h"
#include "gui/coreops.h"
#include "gui/jobs.h"

namespace morwend::gui {

// Turns people to encrypt to into public-key texts, in order: a saved key's name
// (own keys first), else a public-key text taken as it stands, trimmed. An entry that
// is neither fails the whole list with "%q: %w" over the entry, shortened.
core::Result<std::vector<std::string>> resolveRecipients(const CoreOps& ops, const std::vector<std::string>& list);
// An entry longer than 32 bytes becomes its first 29 bytes and "...".
std::string shortEntry(const std::string& s);


// countReads into the job: the current file, the bytes and the files done; the job's byte
// total becomes the files' sizes, and its progress is these reads from now on, whatever
// the writer reports.
void wrapForProgress(std::vector<core::SrcEntry>& items, Job& job);

// The progress of an edit's new version: as wrapForProgress, except for a version that
// only takes members over from the one before (a deletion from an archive that keeps
// versions reads no file). Its progress is then the writer's own figure against those
// members' sizes.
void progressForEdit(std::vector<core::SrcEntry>& items, Job& job);

// Recompression as asked, else on for the default level (-1) and levels 4 and above.
bool recompressFor(const std::optional<bool>& asked, int64_t level);

}  // namespace morwend::gui
