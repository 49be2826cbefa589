#include "core/smart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/folders.h"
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

// An item by the folder that holds it, held open, and its name there: the merge moves
// items between folders it holds, never by a path walked again, so that a link another
// program puts at a folder's name meanwhile can't take an item outside the destination.
struct Item {
  Folder dir;
  std::string name;
  std::string shown() const { return dir->shown(name); }
  // A path to it for the calls that take one, that doesn't walk its folder's path again.
  std::string held() const { return heldPath(dir->fd, dir->path, name); }
};

// The folder an item is, held open; a link there is refused, not followed.
Result<Folder> openItem(const Item& it) { return openChild(*it.dir, it.name); }

Result<struct stat> statItem(const Item& it) {
  struct stat st {};
  if (::fstatat(it.dir->fd, it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(osError("lstat", it.shown()));
  return st;
}

// The names in a folder, in name order.
Result<std::vector<std::string>> listNames(const HeldFolder& dir) {
  auto names = listFolder(dir);
  if (names) std::sort(names->begin(), names->end());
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

// A new copy of the file or link source, made beside destination (on another volume)
// under a temporary name, with its mode, times and extended attributes; its name there.
Result<std::string> copyBeside(const Item& source, const struct stat& st, const Item& destination,
                               const std::stop_token& cancel) {
  const HeldFolder& folder = *destination.dir;
  Result<std::string> made = fail(osError("copy", source.shown(), EINVAL));
  if (S_ISLNK(st.st_mode)) {
    auto target = platform::readLink(source.held());
    if (!target) return fail(target.error());
    made = createTempAsAt(folder.fd, folder.path, ".morwend-*.part",
                          [&](const std::string& n) { return symlinkAt(*target, folder, n); });
  } else if (S_ISREG(st.st_mode)) {
    auto in = openAt(*source.dir, source.name);
    if (!in) return fail(in.error());
    ScopeGuard closeIn([&] { (void)(*in)->close(); });
    auto out = createTempAt(folder.fd, folder.path, ".morwend-*.part", 0600);
    if (!out) return fail(out.error());
    const std::string name = leafName((*out)->path());
    IoResult r = core::copy(**out, **in, cancel);
    Error err = r.err;
    if (Error c = (*out)->close(); !err) err = c;
    if (err) {
      unlinkAt(folder, name);
      return fail(wrap(err, destination.shown()));
    }
    made = name;
  }
  if (made) copyMeta(source.held(), st, heldPath(folder.fd, folder.path, *made));
  return made;
}

// One merge of extracted items into the destination: the rename that places them (for
// tests, one that takes the items' paths), the cancel signal that copies across volumes
// heed, and the first refusal met.
struct Merge {
  RenameFunc rename;
  std::stop_token cancel;
  Error refused;  // the first item not placed because a folder that holds anything stands there
  // The user's folders items went into, with the device and inode each had then.
  std::vector<std::tuple<std::string, dev_t, ino_t>> merged;

  Error move(const Item& from, const Item& to) {
    if (rename) return rename(from.shown(), to.shown());
    if (::renameat(from.dir->fd, from.name.c_str(), to.dir->fd, to.name.c_str()) != 0)
      return osError("rename", from.shown());
    return {};
  }

  // Moves source onto destination. A file or link goes over a file or link in one rename,
  // so the name holds the old item or the new one at every moment. A folder of the user's
  // that holds anything is never replaced: that item is not placed, `refused` keeps the
  // first such refusal (the error plain extraction gives), and the rest is placed. Where
  // the kinds differ otherwise (a folder over a file, a file over an empty folder), the old
  // item is first moved into a ".morwend-aside-*" folder beside it, recorded so that should
  // this run die, the next sweep puts it back or keeps it beside the new one; it goes once
  // the new one is in place, and goes back when the move fails.
  Error into(const Item& source, const Item& destination) {
    auto st = statItem(source);
    if (!st) return st.error();
    auto dst = statItem(destination);
    const bool fromDir = S_ISDIR(st->st_mode), toDir = dst && S_ISDIR(dst->st_mode);
    if (fromDir && toDir) return contents(source, destination);
    if (!dst || (!fromDir && !toDir)) return place(source, destination);
    if (toDir && !emptyFolderAt(*destination.dir, destination.name)) {
      if (!refused) refused = osError("replace", destination.shown(), ENOTEMPTY);
      return {};
    }
    const HeldFolder& folder = *destination.dir;
    auto aside = createTempDirAt(folder.fd, folder.path, ".morwend-aside-*");
    if (!aside) return aside.error();
    const Item asideItem{destination.dir, *aside};
    ScopeGuard dropAside([&] { (void)removeTree(asideItem.held()); });
    auto asideDir = openItem(asideItem);
    if (!asideDir) return asideDir.error();
    const Item old{*asideDir, "0"};
    if (Error e = markAside(asideItem.held(), 0, destination.name)) return e;
    if (Error e = move(destination, old)) return e;
    if (Error e = place(source, destination)) {
      if (move(old, destination)) dropAside.dismiss();  // stays for the next sweep
      return e;
    }
    return {};
  }

  // Each item of the folder source merged into the folder destination, in name order. A
  // link put at either's name meanwhile is refused, not followed.
  Error contents(const Item& source, const Item& destination) {
    auto from = openItem(source);
    if (!from) return from.error();
    auto to = openItem(destination);
    if (!to) return to.error();
    if (struct stat st {}; ::fstat((*to)->fd, &st) == 0) merged.emplace_back((*to)->path, st.st_dev, st.st_ino);
    auto names = listNames(**from);
    if (!names) return names.error();
    for (const std::string& n : *names)
      if (Error e = into({*from, n}, {*to, n})) return e;
    return {};
  }

  // Nothing is ever placed through a link put in a folder's place, but a folder moved away
  // while items go in takes them with it: the merge says so.
  Error stillInPlace() const {
    for (const auto& [path, dev, ino] : merged) {
      int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      const bool same = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
      if (fd >= 0) ::close(fd);
      if (!same) return newError(fmt::format("{} was moved or replaced while items were placed into it", path));
    }
    return {};
  }

  // Puts source at destination in one rename, over a file or link that stands there. Where
  // destination is on another volume (a mount point inside the destination folder), a
  // file or link is copied beside it and the copy renamed over it, as plain extraction
  // makes a member's new copy in its own folder; a folder is made there and filled item by
  // item.
  Error place(const Item& source, const Item& destination) {
    Error moved = move(source, destination);
    if (!moved || !hasErrno(moved, EXDEV)) return moved;
    auto st = statItem(source);
    if (!st) return st.error();
    const HeldFolder& folder = *destination.dir;
    if (S_ISDIR(st->st_mode)) {
      if (::mkdirat(folder.fd, destination.name.c_str(), 0700) != 0) return osError("mkdir", destination.shown());
      if (Error e = contents(source, destination)) return e;
      copyMeta(source.held(), *st, destination.held());
      return {};
    }
    auto copied = copyBeside(source, *st, destination, cancel);
    if (!copied) return copied.error();
    if (Error e = renameAt(folder, *copied, destination.name)) {
      unlinkAt(folder, *copied);
      return e;
    }
    unlinkAt(*source.dir, source.name);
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
  auto from = openFolder(parentOf(source));
  if (!from) return from.error();
  auto to = openFolder(parentOf(destination));
  if (!to) return to.error();
  Merge m{.rename = {}, .cancel = {}, .refused = {}, .merged = {}};
  if (Error e = m.into({*from, fs::path(source).filename().string()}, {*to, fs::path(destination).filename().string()}))
    return e;
  if (Error e = m.stillInPlace()) return e;
  return m.refused;
}

SmartResult ExtractSmart(Opened& archive, const std::string& dest, const std::string& archiveName,
                         const ExtractOptions& opts) {
  return extractSmartWith(archive, dest, archiveName, opts, {});
}

SmartResult extractSmartWith(Opened& archive, const std::string& dest, const std::string& archiveName,
                             const ExtractOptions& opts, const SmartSeams& seams) {
  if (Error e = platform::makeDirs(dest, 0755)) return {{}, {}, e};
  // The destination is held open: everything is placed relative to it.
  std::string base = dest;
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  auto destDir = openFolder(base);
  if (!destDir) return {{}, {}, destDir.error()};
  std::optional<SweepReport> report;
  if (opts.Warn)
    report.emplace([&](const std::string& path, const std::string& what) { opts.Warn(path, newError(what)); });
  // A killed run's leftovers in the destination go first, on every run.
  (void)sweepDeadTemps(dest);
  auto tmp = createTempDirAt((*destDir)->fd, base, ".morwend-x-*");
  report.reset();
  if (!tmp) return {{}, {}, tmp.error()};
  const Item tmpItem{*destDir, *tmp};
  ScopeGuard cleanup([&] { (void)removeTree(tmpItem.held()); });
  auto tmpDir = openItem(tmpItem);
  if (!tmpDir) return {{}, {}, tmpDir.error()};

  ExtractOptions inner = opts;
  inner.Overwrite = true;
  inner.Skip = false;
  ExtractResult x = extractGuarded(archive, tmpItem.shown(), inner, seams.Guards);
  if (x.Err && stopsPlacement(x.Err)) return {{}, x.Stats, x.Err};

  auto names = listNames(**tmpDir);
  if (!names) return {{}, x.Stats, names.error()};
  if (names->empty()) return {dest, x.Stats, x.Err};

  const bool several = names->size() > 1;
  Item source{*tmpDir, names->front()};
  Item target{*destDir, names->front()};
  if (several) {
    std::string folder = TrimExt(archiveName);
    if (folder.empty() || folder == archiveName) folder = archiveName + "_extracted";
    source = tmpItem;
    target.name = folder;
  }
  Merge m{.rename = seams.Rename, .cancel = opts.Cancel, .refused = {}, .merged = {}};
  if (statItem(target)) {
    if (opts.Overwrite) {
      if (Error e = m.into(source, target)) return {{}, x.Stats, e};
      if (Error e = m.stillInPlace()) return {target.shown(), x.Stats, e};
      // One item that was refused leaves nothing placed.
      auto left = statItem(source);
      const bool none = m.refused && !several && !(left && S_ISDIR(left->st_mode));
      return {none ? std::string() : target.shown(), x.Stats, x.Err ? x.Err : m.refused};
    }
    target.name = fs::path(uniqueName(target.shown())).filename().string();
  }
  if (Error e = m.move(source, target)) return {{}, x.Stats, e};
  if (several) (void)::fchmodat((*destDir)->fd, target.name.c_str(), 0755, 0);
  return {target.shown(), x.Stats, x.Err};
}

}  // namespace morwend::core
