#include "core/smart.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/password.h"
#include "core/registry.h"
#include "core/scope.h"
#include "core/tempname.h"
#include "platform/fsops.h"

namespace morwend::core {

namespace {

namespace fs = std::filesystem;

Error renamePath(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return osError("rename", from);
  return {};
}

Error removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return osError("remove", path, ec.value());
  return {};
}

bool exists(const std::string& path) { return static_cast<bool>(platform::statNoFollow(path)); }

std::string parentOf(const std::string& path) {
  std::string p = fs::path(path).parent_path().string();
  return p.empty() ? "." : p;
}

Result<std::vector<std::string>> listNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return fail(osError("read folder", dir, ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

using RenameFunc = std::function<Error(const std::string&, const std::string&)>;

// Moves source onto destination. A file or link goes over a file or link in one rename,
// so the name holds the old item or the new one at every moment. Where the kinds differ
// (a folder over a file, or a file over a folder), the old item is first moved into a
// ".morwend-aside-*" folder beside it, recorded so that should this run die, the next
// sweep puts it back or keeps it beside the new one; it goes once the new one is in place,
// and goes back when the move fails.
Error mergeInto(const std::string& source, const std::string& destination, const RenameFunc& rename) {
  auto st = platform::statNoFollow(source);
  if (!st) return st.error();
  auto dst = platform::statNoFollow(destination);
  if (st->isDir() && dst && dst->isDir()) {
    auto names = listNames(source);
    if (!names) return names.error();
    for (const std::string& n : *names)
      if (Error e = mergeInto(source + "/" + n, destination + "/" + n, rename)) return e;
    return {};
  }
  if (!dst || (!st->isDir() && !dst->isDir())) return rename(source, destination);
  const std::string folder = parentOf(destination);
  auto aside = createTempDir(folder, ".morwend-aside-*");
  if (!aside) return aside.error();
  ScopeGuard dropAside([&] { (void)removeTree(*aside); });
  const std::string old = *aside + "/0";
  if (Error e = markAside(*aside, 0, fs::path(destination).filename().string())) return e;
  if (Error e = rename(destination, old)) return e;
  if (Error e = rename(source, destination)) {
    if (rename(old, destination)) dropAside.dismiss();  // stays for the next sweep
    return e;
  }
  return {};
}

bool stopsPlacement(const Error& err) {
  return is(err, ErrCancelled) || as<BombError>(err) != nullptr || IsPasswordError(err);
}

}  // namespace

std::string uniqueName(const std::string& path) {
  fs::path p(path);
  std::string dir = p.parent_path().string();
  std::string elem = p.filename().string();
  std::string stem = elem, ext;
  auto st = platform::statNoFollow(path);
  if (st && !st->isDir()) {
    if (auto dot = elem.rfind('.'); dot != std::string::npos) {
      stem = elem.substr(0, dot);
      ext = elem.substr(dot);
    }
  }
  for (int n = 2;; n++) {
    std::string name = stem + " (" + std::to_string(n) + ")" + ext;
    std::string cand = dir.empty() ? name : dir + "/" + name;
    if (!exists(cand)) return cand;
  }
}

Error mergeMove(const std::string& source, const std::string& destination) {
  return mergeInto(source, destination, renamePath);
}

SmartResult ExtractSmart(Opened& archive, const std::string& dest, const std::string& archiveName,
                         const ExtractOptions& opts) {
  return extractSmartWith(archive, dest, archiveName, opts, {});
}

SmartResult extractSmartWith(Opened& archive, const std::string& dest, const std::string& archiveName,
                             const ExtractOptions& opts, const SmartSeams& seams) {
  const RenameFunc rename = seams.Rename ? seams.Rename : RenameFunc(renamePath);
  if (Error e = platform::makeDirs(dest, 0755)) return {{}, {}, e};
  std::optional<SweepReport> report;
  if (opts.Warn)
    report.emplace([&](const std::string& path, const std::string& what) { opts.Warn(path, newError(what)); });
  // A killed run's leftovers in the destination go first, on every run.
  (void)sweepDeadTemps(dest);
  auto tmp = createTempDir(dest, ".morwend-x-*");
  report.reset();
  if (!tmp) return {{}, {}, tmp.error()};
  ScopeGuard cleanup([&] { (void)removeTree(*tmp); });

  ExtractOptions inner = opts;
  inner.Overwrite = true;
  inner.Skip = false;
  ExtractResult x = extractGuarded(archive, *tmp, inner, seams.Guards);
  if (x.Err && stopsPlacement(x.Err)) return {{}, x.Stats, x.Err};

  auto names = listNames(*tmp);
  if (!names) return {{}, x.Stats, names.error()};
  if (names->empty()) return {dest, x.Stats, x.Err};

  std::string source, target;
  const bool several = names->size() > 1;
  // The root folder ends in its slash already.
  const std::string into = dest.ends_with('/') ? dest : dest + "/";
  if (!several) {
    source = *tmp + "/" + names->front();
    target = into + names->front();
  } else {
    std::string folder = TrimExt(archiveName);
    if (folder.empty() || folder == archiveName) folder = archiveName + "_extracted";
    source = *tmp;
    target = into + folder;
  }
  if (exists(target)) {
    if (opts.Overwrite) {
      if (Error e = mergeInto(source, target, rename)) return {{}, x.Stats, e};
      return {target, x.Stats, x.Err};
    }
    target = uniqueName(target);
  }
  if (Error e = rename(source, target)) return {{}, x.Stats, e};
  if (several) ::chmod(target.c_str(), 0755);
  return {target, x.Stats, x.Err};
}

}  // namespace morwend::core
