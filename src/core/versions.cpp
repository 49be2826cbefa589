// Versions, backups, pruning and the append road of an edit, with the recovery record
// taken off before the format changes the file and put back after it.
#include "core/versions.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "core/create.h"
#include "core/file.h"
#include "core/hooks.h"
#include "core/open.h"
#include "core/recovery.h"
#include "core/sanitize.h"
#include "recovery/trailer.h"

namespace morwend::core {
namespace {

// Opening for these operations takes only what reading needs from the caller.
Options readingOptions(const Options& o, bool cancel) {
  Options r;
  r.Password = o.Password;
  r.Identities = o.Identities;
  if (cancel) r.Cancel = o.Cancel;
  return r;
}

bool liesUnder(std::string_view name, std::string_view folder) {
  return name.size() > folder.size() && name.starts_with(folder) && name[folder.size()] == '/';
}

}  // namespace

Result<std::vector<Version>> Versions(const Opened& a) {
  if (a.Chain.Format && a.Chain.Format->Versions && a.Chain.Codecs.empty() && a.input)
    return a.Chain.Format->Versions(*a.input);
  Version v;
  v.Num = 1;
  return std::vector<Version>{v};
}

Result<std::vector<Version>> versionsOf(const std::string& path, const Options& opts) {
  auto a = Open(path, readingOptions(opts, false));
  if (!a) return fail(a.error());
  auto v = Versions(*a);
  (void)a->Close();
  return v;
}

bool isBackup(const Opened& a) {
  auto v = Versions(a);
  if (!v || v->empty()) return false;
  return v->size() > 1 || v->front().Backup;
}

bool appendable(const Opened& a, const std::string& path) {
  const Format* f = a.Chain.Format;
  if (!f || !f->Append || !a.Chain.Codecs.empty() || !a.input || path.empty()) return false;
  return a.input->Path == path || a.recoveryCut == path;
}

Unprotected withoutRecovery(const std::string& path) {
  const double fraction = RecoveryPercent(path);
  if (fraction == 0) return {};
  auto f = File::open(path, O_RDWR);
  if (!f) return {0, f.error()};
  auto size = (*f)->size();
  if (!size) {
    (void)(*f)->close();
    return {0, size.error()};
  }
  Unprotected out;
  if (auto t = recovery::readTrailer(**f, *size)) {
    out.Fraction = fraction;
    out.Err = (*f)->truncate(t->n);
  }
  if (Error c = (*f)->close(); c && !out.Err) out.Err = c;
  return out;
}

Error appendVersion(const Format& f, const std::string& path, std::span<const SrcEntry> entries, const Options& opts) {
  Unprotected u = withoutRecovery(path);
  if (u.Err) return u.Err;
  // The header is opened again by the format, with the keys that opening the archive had.
  Error appended = f.Append ? f.Append(path, entries, withDefaultIdentities(opts))
                            : newError(f.Name + " archives can't take new versions");
  // A failed Append leaves the file as it was, which is then protected again as well.
  Error again;
  if (u.Fraction > 0) again = AppendRecovery(path, u.Fraction, opts);
  if (appended) return appended;
  if (again) {
    if (is(again, ErrCancelled)) return ErrCancelled;
    return wrapMsg(again, "adding the recovery record: " + again.message());
  }
  return {};
}

Error Backup(const std::string& path, std::span<const std::string> sources, BackupOptions opts) {
  auto gathered = GatherFiltered(sources, opts.Filter);
  if (!gathered) return gathered.error();
  if (opts.OnEntries) opts.OnEntries(*gathered);
  EditResult own;
  EditResult& res = opts.Result ? *opts.Result : own;
  res = {};
  Options bo = opts.Options;
  bo.Backup = true;

  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    for (const SrcEntry& e : *gathered)
      if (e.Type == EntryType::File) res.Added++;
    res.Rewritten = true;
    CreateOptions co;
    co.Options = bo;
    co.Options.Warn = noteWarnings(opts.Options, res);
    co.Recovery = opts.Recovery;
    return CreateFromEntries(path, *gathered, co);
  }

  auto a = Open(path, readingOptions(opts.Options, true));
  if (!a) return a.error();
  if (!appendable(*a, path)) {
    (void)a->Close();
    return newError("backups with versions need a .morwend archive");
  }
  const Format* f = a->Chain.Format;
  std::map<std::string, listed> have;
  Error werr = a->Walk([&](const Entry& e) -> Error {
    have[e.Name] = listed{e.Type, e.Size, e.ModTime, e.Mode, e.Link};
    if (e.Method.ends_with("recompressed")) bo.Recompress = true;
    return {};
  });
  (void)a->Close();
  if (werr) return werr;

  std::set<std::string> names;
  for (const SrcEntry& e : *gathered) {
    names.insert(e.Name);
    if (e.Type != EntryType::File) continue;
    auto it = have.find(e.Name);
    if (it == have.end())
      res.Added++;
    else if (sameFile(it->second, e))
      res.Unchanged++;
    else
      res.Updated++;
  }
  for (const auto& [name, l] : have)
    if (l.typ == EntryType::File && !names.contains(name)) res.Removed++;
  res.Rewritten = true;
  bo.Warn = noteWarnings(opts.Options, res);
  return appendVersion(*f, path, *gathered, bo);
}

Error Prune(const std::string& path, const KeepFunc& keep, const Options& opts) {
  const Format* f = nullptr;
  {
    auto a = Open(path, readingOptions(opts, true));
    if (!a) return a.error();
    if (appendable(*a, path) && a->Chain.Format->Prune) f = a->Chain.Format;
    (void)a->Close();
  }
  if (!f) return newError("only .morwend archives have versions to prune");
  const double fraction = RecoveryPercent(path);
  if (Unprotected u = withoutRecovery(path); u.Err) return u.Err;
  // The format opens the header again, and may lock the rewrite under a new key to the
  // same holders, whose public keys it looks for among these.
  Options po = withDefaultIdentities(opts);
  if (DefaultRecipients)
    for (std::string& r : DefaultRecipients()) po.Recipients.push_back(std::move(r));
  Error pruned = f->Prune(path, keep, po);
  if (fraction > 0) {
    Error again = AppendRecovery(path, fraction, opts);
    if (!pruned && again) return is(again, ErrCancelled) ? ErrCancelled : again;
  }
  return pruned;
}

Error editByAppend(Opened& a, const std::string& path, const std::set<std::string>& removal,
                   std::vector<SrcEntry> entries, bool recompressed, bool history, const EditOptions& opts) {
  const Format* f = a.Chain.Format;
  std::set<std::string> fresh;
  for (const SrcEntry& e : entries) fresh.insert(e.Name);
  std::vector<SrcEntry> list;
  Error werr = a.Walk([&](const Entry& m) -> Error {
    // The cleaned name decides what goes; the stored one names the data to keep, since
    // that is the name under which the archive holds it.
    const std::string name = SanitizeName(m.Name);
    if (name.empty() || fresh.contains(name) || fresh.contains(m.Name)) return {};
    for (const std::string& r : removal)
      if (name == r || liesUnder(name, r)) return {};
    SrcEntry e = SourceOf(m);
    e.Keep = m.Type == EntryType::File;
    list.push_back(std::move(e));
    return {};
  });
  (void)a.Close();
  if (werr) return werr;
  for (SrcEntry& e : entries) list.push_back(std::move(e));
  SortEntries(list);
  if (opts.OnEntries) opts.OnEntries(list);

  Options o = opts.Options;
  if (recompressed) o.Recompress = true;
  if (opts.Phase) opts.Phase("Packing");
  if (Error e = appendVersion(*f, path, list, o)) return e;

  if (history || removal.empty() || !f->Prune) return {};
  auto vs = versionsOf(path, o);
  if (!vs) return vs.error();
  if (vs->empty()) return {};
  const int64_t last = vs->back().Num;
  if (opts.Phase) opts.Phase("Compacting");
  return Prune(
      path, [last](const Version& v) { return v.Num == last; }, o);
}

}  // namespace morwend::core
