/*
 * Fills a CoreOps record with this build's implementations. Functions whose signatures already
 * match are assigned directly, while lambdas adapt the core, vault, sfx and formats results into
 * the GUI's own types: Extracted, RecoveryReport, HashResult, BenchResult, ZipSalvage and
 * SearchHit. Failures come back either as an Error field in the result or through core::fail in a
 * Result. Each call builds a fresh record, so a caller can replace single members without touching
 * anyone else's copy.
 */
#include "gui/coreops.h"

#include "core/password.h"
#include "core/recovery.h"
#include "core/registry.h"
#include "core/sanitize.h"
#include "core/smart.h"
#include "core/versions.h"
#include "coretools/bench.h"
#include "coretools/checksum.h"
#include "coretools/search.h"
#include "formats/zipsalvage.h"
#include "vault/keyring.h"
#include "vault/vault.h"
#include "sfx/sfx.h"

namespace morwend::gui {

CoreOps defaultCoreOps() {
  CoreOps o;
  o.SanitizeName = core::SanitizeName;
  o.Extract = [](core::Opened& a, const std::string& dest, const ExtractOptions& opts) {
    core::ExtractResult r = core::Extract(a, dest, opts);
    // A plain extraction puts things only where it is told, so the destination given becomes the
    // reported Path.
    return Extracted{dest, r.Stats, r.Err};
  };
  o.ExtractSmart = [](core::Opened& a, const std::string& dest, const std::string& archiveName,
                      const ExtractOptions& opts) {
    core::SmartResult r = core::ExtractSmart(a, dest, archiveName, opts);
    // A smart extraction chooses its own place, so Path is r.Placed, which can differ from dest.
    return Extracted{r.Placed, r.Stats, r.Err};
  };
  o.TryPassword = core::TryPassword;
  o.Editable = core::Editable;
  o.Versions = core::Versions;
  o.RecoveryPercent = core::RecoveryPercent;
  o.CheckRecovery = [](const std::string& path, std::stop_token cancel) -> core::Result<RecoveryReport> {
    recovery::Checked c = core::CheckRecovery(path, cancel);
    if (c.err) return core::fail(c.err);
    // BadParity is not filled here and stays 0.
    return RecoveryReport{c.report.Found, c.report.OK(), c.report.Repairable, c.report.String()};
  };
  o.NeedsPassword = core::NeedsPassword;
  o.SavedPasswords = vault::Passwords;
  o.TouchPassword = vault::Touch;
  o.FindPublic = vault::FindPublic;
  o.SavePassword = vault::Add;
  o.CreateFromEntries = core::CreateFromEntries;
  o.VerifyArchive = core::VerifyArchive;
  o.DeleteSources = core::DeleteSources;
  o.BuildSFX = [](const std::string& output, std::span<core::SrcEntry> items, const std::string& target,
                  double recovery, const core::Options& opts) {
    return sfx::Create(output, items, target, recovery, opts);
  };
  // Copies the EditCall fields into core::EditOptions. Result points at the caller's r, so the
  // core fills it in place. Archive is passed as a separate argument.
  o.Edit = [](const EditCall& c, EditResult& r) {
    core::EditOptions eo;
    eo.Options = c.Options;
    eo.RemoveNames = c.Remove;
    eo.AddPaths = c.Add;
    eo.Into = c.Into;
    eo.Overwrite = c.Overwrite;
    eo.Mode = c.Mode;
    eo.Filter = c.Filter;
    eo.Result = &r;
    eo.Phase = c.Phase;
    eo.ExtractOpts.Progress = c.Progress;
    eo.ExtractOpts.OnBytes = c.OnBytes;
    eo.OnEntries = c.OnEntries;
    return core::Edit(c.Archive, std::move(eo));
  };
  // A backup uses only Options, Filter, Recovery, OnEntries and the Add paths as its sources;
  // Remove, Into, Overwrite, Mode and the progress callbacks are not passed on.
  o.Backup = [](const EditCall& c, EditResult& r) {
    core::BackupOptions bo;
    bo.Options = c.Options;
    bo.Filter = c.Filter;
    bo.Recovery = c.Recovery;
    bo.Result = &r;
    bo.OnEntries = c.OnEntries;
    return core::Backup(c.Archive, c.Add, std::move(bo));
  };
  o.HashFile = [](const std::string& path, const std::vector<std::string>& algos,
                  std::stop_token cancel) -> core::Result<HashResult> {
    auto r = core::HashFile(path, algos, cancel);
    if (!r) return core::fail(r.error());
    // Per-file results from HashFile carry no error of their own; a failure comes back through
    // core::fail instead.
    return HashResult{r->Name, r->Size, r->Sums, {}};
  };
  o.HashEntries = [](core::Opened& a, const std::vector<std::string>& algos,
                     const std::function<bool(const std::string&)>& select, std::stop_token cancel,
                     const std::function<void(int64_t)>& onBytes,
                     const std::function<void(const HashResult&)>& onResult) {
    // The core reports a failure as a string. An empty string becomes an empty Error, and any
    // other text is wrapped with newError. onResult is captured by reference, so this callback is
    // valid only while the call is running.
    return core::HashEntries(a, algos, select, cancel, onBytes, [&](const core::HashResult& r) {
      onResult(HashResult{r.Name, r.Size, r.Sums, r.Err.empty() ? core::Error() : core::newError(r.Err)});
    });
  };
  o.Bench = [](const std::string& folder, std::stop_token cancel,
               const std::function<void(const BenchResult&)>& onResult) {
    return core::Bench(folder, core::DefaultBench(), cancel, [&](const core::BenchResult& r) {
      onResult(BenchResult{r.Case.Label, r.Case.Ext, r.Case.Level, r.Case.Size, r.Packed, r.PackMBs, r.UnpackMBs,
                           r.Ratio, r.Err.empty() ? core::Error() : core::newError(r.Err)});
    });
  };
  o.RepairRecovery = [](const std::string& archive, const std::string& output, std::stop_token cancel) {
    // Only the error of the repair result is kept.
    return core::RepairRecovery(archive, output, cancel).err;
  };
  o.RepairZip = [](const std::string& archive, const std::string& output,
                   std::stop_token cancel) -> core::Result<ZipSalvage> {
    formats::RepairZipResult r = formats::RepairZip(archive, output, cancel);
    if (r.Err) return core::fail(r.Err);
    // The core's Rescued count is reported as Recovered.
    return ZipSalvage{r.Rescued, r.Damaged, r.Encrypted};
  };
  o.Search = [](core::Opened& a, const std::function<core::Error(const SearchHit&)>& onHit, const SearchOptions& so) {
    // The fields are listed by position, so this order must match the order of
    // core::SearchOptions's fields.
    core::SearchOptions c{so.Pattern,    so.Regex, so.IgnoreCase, so.NamesOnly,
                          so.MaxPerFile, so.Docs,  so.Cancel,     so.Progress};
    return core::Search(a, c, [&](const core::SearchHit& h) {
      return onHit(SearchHit{h.Name, h.Line, h.Text, h.InName, h.Binary});
    });
  };
  o.Prune = core::Prune;
  return o;
}

}  // namespace morwend::gui
