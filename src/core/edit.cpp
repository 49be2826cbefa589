// Editing an archive: one listing, the decisions on what to add, replace and remove,
// then either a new version appended in place or a rewrite through a temporary folder.
#include "core/edit.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>

#include "core/create.h"
#include "core/open.h"
#include "core/recovery.h"
#include "core/registry.h"
#include "core/sanitize.h"
#include "core/scope.h"
#include "core/tempname.h"
#include "core/versions.h"

namespace morwend::core {
namespace {

namespace fs = std::filesystem;

// Member names may use backslashes; everything downstream splits on forward slashes only.
std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string stripSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// Into as a folder name of the archive: dot segments resolved against a root that
// cannot be climbed out of, repeated slashes folded; empty is the root.
std::string targetFolder(const std::string& into) {
  std::vector<std::string> segs;
  const std::string p = slashes(into);
  // Running i up to p.size() means the last segment is handled even without a trailing slash. For
  // example, "a/./b/../c//" gives the segments a and c, so the result is "a/c". A leading "../x"
  // gives "x", because ".." at the root is dropped.
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string s = p.substr(i, j - i);
    if (s == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!s.empty() && s != ".") {
      segs.push_back(std::move(s));
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& s : segs) out += (out.empty() ? "" : "/") + s;
  return out;
}

bool liesUnder(std::string_view name, std::string_view folder) {
  // True only for strict descendants: "a/b" lies under "a", but "a" does not, and "ab/c" does not
  // either.
  return name.size() > folder.size() && name.starts_with(folder) && name[folder.size()] == '/';
}

size_t slashCount(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '/')); }

// The listing of the archive's latest version under cleaned names.
struct Listing {
  // Names keep their first-seen position even when a later entry with the same name replaces the
  // byName record.
  std::vector<std::string> names;  // first-seen order
  std::map<std::string, listed> byName;
  // "a/b/c" adds "a" and "a/b", so folders with no entry of their own still count as present.
  std::unordered_set<std::string> implied;  // folders that names lie under
  bool streams = false, security = false;
  std::vector<std::string> methods;  // first-seen order

  bool has(const std::string& n) const { return byName.contains(n); }
  bool inArchive(const std::string& n) const { return has(n) || implied.contains(n); }
  const listed* find(const std::string& n) const {
    auto it = byName.find(n);
    return it == byName.end() ? nullptr : &it->second;
  }
};

Error listArchive(Opened& a, Listing& l) {
  return a.Walk([&](const Entry& e) -> Error {
    std::string name = SanitizeName(e.Name);
    // Names that clean to nothing are left out of the listing entirely.
    if (name.empty()) return {};
    // When a name repeats, the later entry overwrites the record, so the listing reflects the last
    // occurrence.
    auto [it, fresh] = l.byName.try_emplace(name);
    if (fresh) {
      l.names.push_back(name);
      for (size_t s = name.find('/'); s != std::string::npos; s = name.find('/', s + 1))
        l.implied.insert(name.substr(0, s));
    }
    it->second = listed{e.Type, e.Size, e.ModTime, e.Mode, e.Link};
    if (e.Extra) {
      if (!e.Extra->Streams.empty()) l.streams = true;
      if (!e.Extra->Security.empty()) l.security = true;
    }
    if (!e.Method.empty() && std::find(l.methods.begin(), l.methods.end(), e.Method) == l.methods.end())
      l.methods.push_back(e.Method);
    return {};
  });
}

// This is a linear scan over every removal. A name is covered when it equals a removal or lies
// inside a removed folder.
bool covered(const std::string& name, const std::set<std::string>& removal) {
  for (const std::string& r : removal)
    if (name == r || liesUnder(name, r)) return true;
  return false;
}

// Removes the file or tree at name inside root, never through a linked folder: the
// path must stay inside the temporary folder.
Error removeInside(const std::string& root, const std::string& name) {
  std::string path = root;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) break;
    path = root + "/" + name.substr(0, slash);
    struct stat st;
    // A parent that is missing or is not a real folder (for example, a link) ends the call with no
    // error and removes nothing, so the removal never follows a link out of the temporary folder.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    start = slash + 1;
  }
  const std::string target = root + "/" + name;
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) return osError("remove", target, ec.value());
  return {};
}

struct RewriteInput {
  const Listing& listing;
  const std::set<std::string>& removal;
  std::vector<SrcEntry>& entries;
  const Chain& chain;
};

Error rewrite(Opened& a, const std::string& path, const RewriteInput& in, EditOptions& opts) {
  // Closes the archive on every early return. On success it is dismissed below, and the archive is
  // closed before the archive file is rewritten.
  ScopeGuard closeArchive([&] { (void)a.Close(); });
  const std::string dir = fs::path(path).parent_path().string();
  auto tmp = createTempDir(dir.empty() ? "." : dir, ".morwend-edit-*");
  if (!tmp) return tmp.error();
  // Deletes the temporary folder on every exit, including success, since the new archive has been
  // written to path by then.
  ScopeGuard removeTmp([dir = *tmp] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });

  ExtractOptions xo = opts.ExtractOpts;
  // Extraction overwrites freely and skips the bomb check, because it unpacks the archive's own
  // members into a fresh folder.
  xo.Overwrite = true;
  // The links the unpacking refuses are carried over below, so nothing is lost to tell of.
  if (!xo.Warn) xo.Warn = [](const std::string&, const Error&) {};
  // Uses the edit's cancellation when the extract options don't supply one.
  if (!xo.Cancel.stop_possible()) xo.Cancel = opts.Options.Cancel;
  xo.NoBombCheck = true;
  xo.Security = in.listing.security;
  if (opts.Phase) opts.Phase("Unpacking");
  if (ExtractResult x = Extract(a, *tmp, xo); x.Err) return x.Err;

  // Extraction passes over links it may not make (absolute ones, ones leading out of
  // the folder) with a warning; they are carried over from the listing so that the
  // rewrite keeps them. Anything else missing would be lost silently, so it stops here.
  std::vector<SrcEntry> carried;
  for (const std::string& name : in.listing.names) {
    if (covered(name, in.removal)) continue;
    struct stat st;
    // A member still present on disk needs nothing carried. Names under a removal are skipped,
    // because they will be deleted anyway.
    if (::lstat((*tmp + "/" + name).c_str(), &st) == 0) continue;
    const listed& l = *in.listing.find(name);
    // Only links may be missing; any other missing member ends the edit before anything is
    // written.
    if (l.typ != EntryType::Symlink)
      return newError(
          fmt::format("{} could not be unpacked, so the archive can't be rewritten without losing it", name));
    SrcEntry e;
    e.Name = name;
    e.Type = EntryType::Symlink;
    e.Mode = l.mode;
    e.ModTime = l.mod;
    e.Link = l.link;
    carried.push_back(std::move(e));
  }
  closeArchive.dismiss();
  (void)a.Close();

  // Removals are applied to the unpacked tree, so Gather below never sees them.
  for (const std::string& name : in.removal)
    if (Error e = removeInside(*tmp, name)) return e;

  // The trailing slash gathers the folder's contents, so names are relative to the temporary
  // folder rather than under its name.
  const std::string contents[] = {*tmp + "/"};
  auto gathered = Gather(contents);
  if (!gathered) return gathered.error();
  std::vector<SrcEntry> all = std::move(*gathered);
  for (SrcEntry& e : carried) all.push_back(std::move(e));
  // The new entries are moved out of the caller's vector, so in.entries is empty afterwards.
  for (SrcEntry& e : in.entries) all.push_back(std::move(e));
  SortEntries(all);
  if (opts.OnEntries) opts.OnEntries(all);

  Options wo = opts.Options;
  // A negative level means none was asked for, so one is derived from the methods the archive
  // already uses.
  if (wo.Level < 0 && in.chain.Format && in.chain.Format->LevelOf)
    wo.Level = in.chain.Format->LevelOf(in.listing.methods);
  if (opts.Phase) opts.Phase("Packing");
  CreateOptions co;
  co.Options = std::move(wo);
  co.Chain = &in.chain;
  co.Recovery = RecoveryPercent(path);
  co.Streams = in.listing.streams;
  co.Security = in.listing.security;
  // Recovery data, alternate streams and security data are kept only if the old archive had them.
  return CreateFromEntries(path, all, co);
}

}  // namespace

// Example: with equal sizes, l.mod at 10 s and e.ModTime at 12.5 s give secs = -2 and diff =
// -2.5e9, so they do not match. The whole-second pre-check keeps the nanosecond product far from
// overflow. An unset time never matches.
bool sameFile(const listed& l, const SrcEntry& e) {
  if (l.typ != EntryType::File || e.Type != EntryType::File || l.size != e.Size) return false;
  if (l.mod.isZero() || e.ModTime.isZero()) return false;
  const int64_t secs = l.mod.sec - e.ModTime.sec;
  if (secs > 3 || secs < -3) return false;
  const int64_t diff = secs * 1'000'000'000 + (l.mod.nsec - e.ModTime.nsec);
  return diff <= 2'000'000'000 && diff >= -2'000'000'000;
}

Error Editable(const Opened& a, const std::string& path) {
  const Format* f = a.Chain.Format;
  // Archives with one member and chains that lack a format are rejected first; every codec in the
  // chain must also be writable.
  if (!f || f->Single) return newError("a compressed file holds one file; it can't have files added or removed");
  if (!f->Write) return newError(fmt::format("Morwend can't write {} archives, so it can't change them", f->Name));
  for (const Codec* c : a.Chain.Codecs)
    if (!c->NewWriter)
      return newError(fmt::format("Morwend can't write {} compression, so it can't change this archive", c->Name));
  Resolved r = ResolveName(fs::path(path).filename().string());
  // The filename must resolve to the same format and the same codec chain, in order, as the
  // contents, because the rewrite names its output format from the file's name.
  if (!r.OK || r.Format != f || r.Codecs.size() != a.Chain.Codecs.size())
    return newError(
        "this archive's name doesn't match its contents (a self-extracting or renamed archive), so Morwend can't "
        "rewrite it");
  for (size_t i = 0; i < r.Codecs.size(); i++)
    if (r.Codecs[i] != a.Chain.Codecs[i])
      return newError("this archive's name doesn't match its compression, so Morwend can't rewrite it");
  return {};
}

std::function<void(const Error&)> noteWarnings(const Options& o, EditResult& res) {
  // The result is captured by reference, so it must outlive every call of the returned function;
  // the outer Warn is copied.
  return [outer = o.Warn, &res](const Error& e) {
    res.Warnings.push_back(e.message());
    if (outer) outer(e);
  };
}

Error Edit(const std::string& path, EditOptions opts) {
  EditResult own;
  EditResult& res = opts.Result ? *opts.Result : own;
  // A caller-supplied result is reset, so counts from an earlier edit don't carry over.
  res = {};
  const std::string target = targetFolder(opts.Into);
  if (opts.RemoveNames.empty() && opts.AddPaths.empty()) return newError("nothing to add or remove");

  Options oo;
  // A level of -1 here only opens the archive for listing; the level used for writing is chosen
  // later.
  oo.Level = -1;
  oo.Password = opts.Options.Password;
  oo.Identities = opts.Options.Identities;
  oo.Cancel = opts.Options.Cancel;
  Listing l;
  Chain chain;
  {
    auto a = Open(path, oo);
    if (!a) return a.error();
    if (Error e = Editable(*a, path)) {
      (void)a->Close();
      return e;
    }
    chain = a->Chain;
    // The listing is taken in its own scope, and the archive is closed before anything else is
    // decided.
    Error werr = listArchive(*a, l);
    (void)a->Close();
    if (werr) return werr;
  }

  std::set<std::string> removal;
  std::vector<std::string> asked;
  for (const std::string& n : opts.RemoveNames) {
    std::string clean = stripSlashes(SanitizeName(slashes(n)));
    // A name made only of slashes, dots or other parts that SanitizeName drops cleans to empty and
    // would mean the root.
    if (clean.empty()) return newError("can't remove the whole archive");
    // Implied folders count, so a folder that only has descendants can still be removed.
    if (!l.inArchive(clean)) return newError(clean + " is not in the archive");
    removal.insert(clean);
    asked.push_back(std::move(clean));
  }

  if (!opts.AddPaths.empty() && !target.empty()) {
    const listed* t = l.find(target);
    // The target must be a listed folder, or, when it has no entry, a folder implied by other
    // names; a listed file of that name is refused.
    if (t ? t->typ != EntryType::Dir : !l.implied.contains(target))
      return newError(fmt::format("the folder {} is not in the archive", target));
  }

  std::vector<SrcEntry> gathered;
  if (!opts.AddPaths.empty()) {
    auto g = GatherFiltered(opts.AddPaths, opts.Filter);
    if (!g) return g.error();
    gathered = std::move(*g);
    if (!target.empty())
      for (SrcEntry& e : gathered) e.Name = target + "/" + e.Name;
  }

  std::vector<SrcEntry> entries;
  std::set<std::string> gatheredNames;
  if (opts.Mode == 1 || opts.Mode == 2) {
    for (SrcEntry& e : gathered) {
      gatheredNames.insert(e.Name);
      const listed* have = l.find(e.Name);
      if (e.Type != EntryType::Dir) {
        // Update and sync skip files that match by size and time, and replace the rest by removing
        // the old member.
        if (have && sameFile(*have, e)) {
          res.Unchanged++;
          continue;
        }
        if (have) {
          removal.insert(e.Name);
          res.Updated++;
        } else {
          res.Added++;
        }
        entries.push_back(std::move(e));
      } else if (!have) {
        entries.push_back(std::move(e));
      }
    }
    if (opts.Mode == 2) {
      for (const std::string& n : l.names) {
        // Sync removes members under the target that weren't gathered. A folder is kept when some
        // gathered name inside it is already a member, since that name stays in the archive.
        if (!(target.empty() || liesUnder(n, target)) || gatheredNames.contains(n)) continue;
        const listed* have = l.find(n);
        const bool folder = have->typ == EntryType::Dir;
        if (folder && std::any_of(gatheredNames.begin(), gatheredNames.end(),
                                  [&](const std::string& g) { return liesUnder(g, n) && l.has(g); }))
          continue;
        removal.insert(n);
        if (!folder) res.Removed++;
      }
    }
    for (const std::string& n : asked) {
      const listed* have = l.find(n);
      // Asked-for removals are counted when they are files or exist only as implied folders.
      if (!have || have->typ == EntryType::File) res.Removed++;
    }
  } else {
    // The depth is the number of segments in the target. Names with that many slashes sit directly
    // in the target: for target "docs/x" (depth 2), "docs/x/a.txt" is checked, but "docs/x/a/b" is
    // not.
    const size_t depth = target.empty() ? 0 : slashCount(target) + 1;
    std::vector<std::string> clashes;
    for (const SrcEntry& e : gathered)
      if (l.inArchive(e.Name) && slashCount(e.Name) == depth) clashes.push_back(e.Name);
    if (!clashes.empty() && !opts.Overwrite) return typed(ExistsError{clashes});
    // A clashing top-level name is removed whole, so a replaced folder loses members the new copy
    // lacks.
    for (const std::string& n : clashes) removal.insert(n);
    for (SrcEntry& e : gathered) {
      gatheredNames.insert(e.Name);
      if (e.Type == EntryType::File) (l.has(e.Name) ? res.Updated : res.Added)++;
      entries.push_back(std::move(e));
    }
    for (const std::string& n : removal) {
      const listed* have = l.find(n);
      // A name that is both removed and re-added is counted as updated above, not as removed.
      if ((!have || have->typ == EntryType::File) && !gatheredNames.contains(n)) res.Removed++;
    }
  }

  // When nothing would change, the archive is not reopened, and Rewritten stays false.
  if (removal.empty() && entries.empty()) return {};

  auto a = Open(path, oo);
  if (!a) return a.error();
  Error err;
  // Appending keeps the file in place and adds a new version; otherwise the archive is unpacked
  // and written anew.
  if (appendable(*a, path)) {
    EditOptions ao = opts;
    ao.Options.Warn = noteWarnings(opts.Options, res);
    const Format* f = a->Chain.Format;
    if (ao.Options.Level < 0 && f->LevelOf) ao.Options.Level = f->LevelOf(l.methods);
    // Any method name ending in "recompressed" marks the archive for the append path.
    const bool recompressed = std::any_of(l.methods.begin(), l.methods.end(),
                                          [](const std::string& m) { return m.ends_with("recompressed"); });
    const bool history = isBackup(*a);
    err = editByAppend(*a, path, removal, std::move(entries), recompressed, history, ao);
  } else {
    opts.Options.Warn = noteWarnings(opts.Options, res);
    err = rewrite(*a, path, RewriteInput{l, removal, entries, chain}, opts);
  }
  if (err) return err;
  res.Rewritten = true;
  return {};
}

}  // namespace morwend::core
