// The core operations that the desktop program calls besides Open and Walk, gathered
// in one record so that each one is a single assignment: member-name sanitising,
// plain and smart extraction, the editability check, versions, the recovery record's
// size and check, the vault's saved passwords and public keys, archive creation with
// its verification, and the tools (editing, backups, checksums, the benchmark, repair,
// search, pruning, self-extractors). Operations that this build's core does not offer
// keep the stand-ins named below; tests replace them at will.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/create.h"
#include "core/edit.h"
#include "core/error.h"
#include "core/extract.h"
#include "core/model.h"
#include "core/opened.h"

namespace morwend::gui {

using ExtractOptions = core::ExtractOptions;
using ExtractStats = core::ExtractStats;

// What an extraction gives: the counts and the error together, and the path where the
// result was placed (the destination for a plain extraction).
struct Extracted {
  std::string Path;
  ExtractStats Stats;
  core::Error Err;
};

// The recovery record check of an archive file: the report's flags and its text.
struct RecoveryReport {
  bool Found = false;
  bool OK = true;  // no data slice is damaged
  bool Repairable = false;
  std::string Text;
  int64_t BadParity = 0;  // damaged recovery slices
};

// One checksum result: a file or member with its size and digests (name to lower-case
// hexadecimal), or the failure that stopped it.
struct HashResult {
  std::string Name;
  int64_t Size = 0;
  std::map<std::string, std::string> Sums;
  core::Error Err;
};

// One benchmark case and what it measured.
struct BenchResult {
  std::string Label, Ext;
  int64_t Level = 0, Size = 0;
  int64_t Packed = 0;
  double PackMBs = 0, UnpackMBs = 0, Ratio = 0;
  core::Error Err;
};

// What the ZIP salvage saved.
struct ZipSalvage {
  int64_t Recovered = 0;
  std::vector<std::string> Damaged, Encrypted;
};

struct SearchHit {
  std::string Name;  // the member's raw name
  int64_t Line = 0;
  std::string Text;
  bool InName = false, Binary = false;
};
struct SearchOptions {
  std::string Pattern;
  bool Regex = false, IgnoreCase = false, NamesOnly = false;
  int64_t MaxPerFile = 0;
  bool Docs = false;
  std::stop_token Cancel;
  std::function<void(const std::string& name, int64_t size)> Progress;
};

// An edit, backup, update or sync as the writing endpoints ask for it.
struct EditCall {
  std::string Archive;
  core::Options Options;
  std::vector<std::string> Remove, Add;
  std::string Into;
  bool Overwrite = false;
  int Mode = 0;  // 0 add, 1 update, 2 sync
  const core::Filter* Filter = nullptr;
  double Recovery = 0;
  std::function<void(const std::string&)> Phase;
  std::function<void(int64_t)> OnBytes;
  std::function<void(const core::Entry&, const std::string&)> Progress;
  std::function<void(std::vector<core::SrcEntry>&)> OnEntries;
};
using EditResult = core::EditResult;

using ExtractFunc = std::function<Extracted(core::Opened&, const std::string& dest, const ExtractOptions&)>;
using ExtractSmartFunc = std::function<Extracted(core::Opened&, const std::string& dest, const std::string& archiveName,
                                                 const ExtractOptions&)>;

struct CoreOps {
  std::function<std::string(std::string_view)> SanitizeName;
  ExtractFunc Extract;
  ExtractSmartFunc ExtractSmart;
  std::function<core::Error(const core::Opened&, const std::string& path)> Editable;
  std::function<core::Result<std::vector<core::Version>>(core::Opened&)> Versions;
  std::function<double(const std::string& path)> RecoveryPercent;
  std::function<core::Result<RecoveryReport>(const std::string& path, std::stop_token)> CheckRecovery;
  // The vault's saved passwords, most recently used first; none without a vault.
  std::function<std::vector<std::string>()> SavedPasswords;
  std::function<void(const std::string&)> TouchPassword;
  // Whether a candidate password opens the archive.
  std::function<bool(const std::string& path, const std::string& password, const core::Options&)> TryPassword;
  // Whether the archive needs a password to be read (its own password ignored).
  std::function<bool(const std::string& path, const core::Options&)> NeedsPassword;
  // The vault's own key or contact of that name (ignoring case), as public-key text.
  std::function<std::optional<std::string>(const std::string& name)> FindPublic;
  // Saves a password in the vault with a note.
  std::function<core::Error(const std::string& password, const std::string& note)> SavePassword;

  // Creation and what follows it.
  std::function<core::Error(const std::string& target, std::span<core::SrcEntry>, const core::CreateOptions&)>
      CreateFromEntries;
  std::function<core::Error(const std::string& path, std::span<const core::SrcEntry>, const core::Options&)>
      VerifyArchive;
  std::function<core::DeleteResult(std::span<const core::SrcEntry>)> DeleteSources;
  // A self-extracting program at output holding the items, for the target (a name of
  // sfx::Targets; empty = "windows/amd64").
  std::function<core::Error(const std::string& output, std::span<core::SrcEntry>, const std::string& target,
                            double recovery, const core::Options&)>
      BuildSFX;
  std::function<core::Error(const EditCall&, EditResult&)> Edit;
  std::function<core::Error(const EditCall&, EditResult&)> Backup;

  // The tools.
  std::function<core::Result<HashResult>(const std::string& path, const std::vector<std::string>& algos,
                                         std::stop_token)>
      HashFile;
  std::function<core::Error(core::Opened&, const std::vector<std::string>& algos,
                            const std::function<bool(const std::string&)>& select, std::stop_token,
                            const std::function<void(int64_t)>& onBytes,
                            const std::function<void(const HashResult&)>& onResult)>
      HashEntries;
  std::function<core::Error(const std::string& folder, std::stop_token,
                            const std::function<void(const BenchResult&)>& onResult)>
      Bench;
  std::function<core::Error(const std::string& archive, const std::string& output, std::stop_token)> RepairRecovery;
  std::function<core::Result<ZipSalvage>(const std::string& archive, const std::string& output, std::stop_token)>
      RepairZip;
  std::function<core::Error(core::Opened&, const std::function<core::Error(const SearchHit&)>& onHit,
                            const SearchOptions&)>
      Search;
  std::function<core::Error(const std::string& path, const std::function<bool(const core::Version&)>& keep,
                            const core::Options&)>
      Prune;
};

// The record with this build's operations.
CoreOps defaultCoreOps();

}  // namespace morwend::gui
