#include "core/smart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/io.h"
#include "core/password.h"
#include "core/registry.h"
#include "core/scope.h"
#include "core/tempname.h"
#include "platform/fileextras.h"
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

// The mode (for a file), times and extended attributes of the item described by st, put
// on the item at path (a link's own times; a link has no mode of its own).
void copyMeta(const std::string& source, const struct stat& st, const std::string& path) {
  if (!S_ISLNK(st.st_mode)) (void)::chmod(path.c_str(), st.st_mode & 07777);
  platform::copyUserAttributes(source, path);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A new copy of the file or link at source, made beside destination (on another volume)
// under a temporary name, with its mode, times and extended attributes; its path.
Result<std::string> copyBeside(const std::string& source, const struct stat& st, const std::string& destination,
                               const std::stop_token& cancel) {
  const std::string folder = parentOf(destination);
  Result<std::string> made = fail(osError("copy", source, EINVAL));
  if (S_ISLNK(st.st_mode)) {
    auto target = platform::readLink(source);
    if (!target) return fail(target.error());
    made = createTempAs(folder, ".morwend-*.part",
                        [&](const std::string& p) { return platform::makeSymlink(*target, p); });
  } else if (S_ISREG(st.st_mode)) {
    auto in = platform::openNoFollow(source);
    if (!in) return fail(in.error());
    ScopeGuard closeIn([&] { (void)(*in)->close(); });
    auto out = createTemp(folder, ".morwend-*.part", 0600);
    if (!out) return fail(out.error());
    const std::string path = (*out)->path();
    IoResult r = core::copy(**out, **in, cancel);
    Error err = r.err;
    if (Error c = (*out)->close(); !err) err = c;
    if (err) {
      (void)::unlink(path.c_str());
      return fail(wrap(err, destination));
    }
    made = path;
  }
  if (made) copyMeta(source, st, *made);
  return made;
}

// One merge of extracted items into the destination: the rename that places them, the
// cancel signal that copies across volumes heed, and the first refusal met.
struct Merge {
  RenameFunc rename;
  std::stop_token cancel;
  Error refused;  // the first item not placed because a folder that holds anything stands there

  // Moves source onto destination. A file or link goes over a file or link in one rename,
  // so the name holds the old item or the new one at every moment. A folder of the user's
  // that holds anything is never replaced: that item is not placed, `refused` keeps the
  // first such refusal (the error plain extraction gives), and the rest is placed. Where
  // the kinds differ otherwise (a folder over a file, a file over an empty folder), the old
  // item is first moved into a ".morwend-aside-*" folder beside it, recorded so that should
  // this run die, the next sweep puts it back or keeps it beside the new one; it goes once
  // the new one is in place, and goes back when the move fails.
  Error into(const std::string& source, const std::string& destination) {
    auto st = platform::statNoFollow(source);
    if (!st) return st.error();
    auto dst = platform::statNoFollow(destination);
    if (st->isDir() && dst && dst->isDir()) return contents(source, destination);
    if (!dst || (!st->isDir() && !dst->isDir())) return place(source, destination);
    if (dst->isDir()) {
      std::error_code ec;
      if (!fs::is_empty(destination, ec) || ec) {
        if (!refused) refused = osError("replace", destination, ec ? ec.value() : ENOTEMPTY);
        return {};
      }
    }
    const std::string folder = parentOf(destination);
    auto aside = createTempDir(folder, ".morwend-aside-*");
    if (!aside) return aside.error();
    ScopeGuard dropAside([&] { (void)removeTree(*aside); });
    const std::string old = *aside + "/0";
    if (Error e = markAside(*aside, 0, fs::path(destination).filename().string())) return e;
    if (Error e = rename(destination, old)) return e;
    if (Error e = place(source, destination)) {
      if (rename(old, destination)) dropAside.dismiss();  // stays for the next sweep
      return e;
    }
    return {};
  }

  // Each item of the folder source merged into the folder destination, in name order.
  Error contents(const std::string& source, const std::string& destination) {
    auto names = listNames(source);
    if (!names) return names.error();
    for (const std::string& n : *names)
      if (Error e = into(source + "/" + n, destination + "/" + n)) return e;
    return {};
  }

  // Puts source at destination in one rename, over a file or link that stands there. Where
  // destination is on another volume (a mount point inside the destination folder), a
  // file or link is copied beside it and the copy renamed over it, as plain extraction
  // makes a member's new copy in its own folder; a folder is made there and filled item by
  // item.
  Error place(const std::string& source, const std::string& destination) {
    Error moved = rename(source, destination);
    if (!moved || !hasErrno(moved, EXDEV)) return moved;
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return osError("stat", source);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(destination.c_str(), 0700) != 0) return osError("mkdir", destination);
      if (Error e = contents(source, destination)) return e;
      copyMeta(source, st, destination);
      return {};
    }
    auto copied = copyBeside(source, st, destination, cancel);
    if (!copied) return copied.error();
    if (std::rename(copied->c_str(), destination.c_str()) != 0) {
      Error e = osError("rename " + *copied, destination);
      (void)::unlink(copied->c_str());
      return e;
    }
    (void)::unlink(source.c_str());
    return {};
  }
};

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
  Merge m{.rename = renamePath, .cancel = {}, .refused = {}};
  if (Error e = m.into(source, destination)) return e;
  return m.refused;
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
      Merge m{.rename = rename, .cancel = opts.Cancel, .refused = {}};
      if (Error e = m.into(source, target)) return {{}, x.Stats, e};
      // One item that was refused leaves nothing placed.
      const bool none = m.refused && !several && !fs::is_directory(fs::symlink_status(source));
      return {none ? std::string() : target, x.Stats, x.Err ? x.Err : m.refused};
    }
    target = uniqueName(target);
  }
  if (Error e = rename(source, target)) return {{}, x.Stats, e};
  if (several) ::chmod(target.c_str(), 0755);
  return {target, x.Stats, x.Err};
}

}  // namespace morwend::core
