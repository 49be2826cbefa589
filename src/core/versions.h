// Archives that keep several versions in one file: listing the versions, backups that
// append a version, pruning versions, and the append road of an edit. A recovery record
// at the end of the file is taken off before the format changes it and added again
// afterwards with the same fraction.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/edit.h"
#include "core/filter.h"
#include "core/model.h"
#include "core/opened.h"

namespace morwend::core {

struct BackupOptions {
  core::Options Options;
  const core::Filter* Filter = nullptr;
  double Recovery = 0;  // fraction of the record of an archive created by the backup
  EditResult* Result = nullptr;
  // Given the gathered entries before they are written, as an edit's OnEntries is.
  std::function<void(std::vector<SrcEntry>&)> OnEntries;
};

using KeepFunc = std::function<bool(const Version&)>;

// The format's versions when it lists them and no codec layer lies around it; else one
// version numbered 1 with every other field zero.
Result<std::vector<Version>> Versions(const Opened& a);
Result<std::vector<Version>> versionsOf(const std::string& path, const Options& opts);
// The archive keeps a history: several versions, or one made by a backup.
bool isBackup(const Opened& a);
// The format can append versions and the opened data is the plain local file at path.
bool appendable(const Opened& a, const std::string& path);

struct Unprotected {
  double Fraction = 0;  // of the record taken off; 0 when there was none
  Error Err;
};
// Takes a trailing recovery record off the file.
Unprotected withoutRecovery(const std::string& path);

// The format's Append between taking the recovery record off and putting it back (also
// when Append failed, which leaves the file as it was).
[[nodiscard]] Error appendVersion(const Format& f, const std::string& path, std::span<const SrcEntry> entries,
                                  const Options& opts);

[[nodiscard]] Error Backup(const std::string& path, std::span<const std::string> sources, BackupOptions opts);
[[nodiscard]] Error Prune(const std::string& path, const KeepFunc& keep, const Options& opts);

// The append road of Edit: the latest version's members less the removed and replaced
// ones, plus the new entries, as one new version; an archive without history is then
// compacted to that version. Closes the archive.
[[nodiscard]] Error editByAppend(Opened& a, const std::string& path, const std::set<std::string>& removal,
                                 std::vector<SrcEntry> entries, bool recompressed, bool history,
                                 const EditOptions& opts);

}  // namespace morwend::core
