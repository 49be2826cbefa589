/*
 * Thin POSIX wrappers for status, creation, linking, renaming, symlinks, times and free space,
 * with failures returned as core errors that name the operation and path. Most calls act on a
 * final symlink itself rather than its target, but makeDirs uses stat and so follows one. modeWord
 * turns st_mode into the core::mode word, and freeSpace delegates its arithmetic to
 * freeSpaceFromCounts.
 */
#include "platform/fsops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/model.h"

namespace morwend::platform {

namespace mode = core::mode;

// Keeps the nine permission bits and adds flags for the type and the setuid, setgid and sticky
// bits. Example: 0100644 gives 0644 and 040755 gives 0755 plus Dir. A character device gets both
// Device and CharDevice, and an unknown type is Irregular.
uint32_t modeWord(unsigned st) {
  uint32_t m = st & 0777;
  switch (st & S_IFMT) {
    case S_IFDIR: m |= mode::Dir; break;
    case S_IFLNK: m |= mode::Symlink; break;
    case S_IFIFO: m |= mode::NamedPipe; break;
    case S_IFSOCK: m |= mode::Socket; break;
    case S_IFBLK: m |= mode::Device; break;
    case S_IFCHR: m |= mode::Device | mode::CharDevice; break;
    case S_IFREG: break;
    default: m |= mode::Irregular; break;
  }
  if (st & S_ISUID) m |= mode::Setuid;
  if (st & S_ISGID) m |= mode::Setgid;
  if (st & S_ISVTX) m |= mode::Sticky;
  return m;
}

bool FileStatus::isDir() const { return (Mode & mode::Dir) != 0; }
bool FileStatus::isSymlink() const { return (Mode & mode::Symlink) != 0; }

core::Result<FileStatus> statNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::fail(core::osError("lstat", path));
  return FileStatus{modeWord(st.st_mode), static_cast<int64_t>(st.st_size)};
}

core::Result<std::unique_ptr<core::File>> createExclusive(const std::string& path, uint32_t perm) {
  return core::File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, perm & 07777);
}

core::Result<std::unique_ptr<core::File>> openNoFollow(const std::string& path) {
  return core::File::open(path, O_RDONLY | O_NOFOLLOW);
}

// Recursion creates parents first, e.g. "a/b/c" makes "a", then "a/b", then "a/b/c". It stops at a
// top-level name or at the component right under "/". An existing folder, or a link to one, is
// accepted, and anything else already there fails with ENOTDIR.
core::Error makeDirs(const std::string& path, uint32_t perm) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::osError("mkdir", path, ENOTDIR);
  }
  // Parents first; the root and "." always exist.
  size_t cut = path.find_last_of('/');
  if (cut != std::string::npos && cut > 0) {
    if (core::Error e = makeDirs(path.substr(0, cut), perm)) return e;
  }
  if (::mkdir(path.c_str(), perm & 07777) != 0) {
    int err = errno;
    // Another creator may have won the race; a folder there is all we wanted.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return core::osError("mkdir", path, err);
  }
  return {};
}

core::Error makeHardLink(const std::string& source, const std::string& target) {
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
    return core::osError("link " + source, target);
  }
  return {};
}

namespace {

// An item's path for messages: its name in the folder shown as `dir` (empty: the name is
// a path already).
std::string shownIn(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  // The root needs no extra slash: ("/", "x") gives "/x".
  return (dir == "/" ? dir : dir + "/") + name;
}

}  // namespace

core::Error renameNoReplace(const std::string& from, const std::string& to) {
  return renameNoReplaceAt(AT_FDCWD, from, to, "");
}

// renameat2 with RENAME_NOREPLACE is atomic. Where the kernel or file system rejects it (EINVAL,
// ENOSYS), a hard link to the new name followed by removing the old one keeps the same no-replace
// rule, since linking fails with EEXIST on an existing target. If linking fails for another
// reason, the target is checked to be absent and a plain rename is done.
core::Error renameNoReplaceAt(int dir, const std::string& from, const std::string& to, const std::string& shown) {
  const char* a = from.c_str();
  const char* b = to.c_str();
  auto fail = [&](int err) { return core::osError("rename " + shownIn(shown, from), shownIn(shown, to), err); };
  if (::renameat2(dir, a, dir, b, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(errno);
  if (::linkat(dir, a, dir, b, 0) == 0) {
    (void)::unlinkat(dir, a, 0);
    return {};
  }
  if (errno == EEXIST) return fail(errno);
  struct stat st {};
  if (::fstatat(dir, b, &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(EEXIST);
  if (::renameat(dir, a, dir, b) != 0) return fail(errno);
  return {};
}

core::Error makeSymlink(const std::string& linkTarget, const std::string& path) {
  return makeSymlinkAt(linkTarget, AT_FDCWD, path, "");
}

// Backslashes become slashes, so a target written "..\\a\\b" is stored as "../a/b".
core::Error makeSymlinkAt(const std::string& linkTarget, int dir, const std::string& name, const std::string& shown) {
  std::string t = linkTarget;
  for (char& c : t) {
    if (c == '\\') c = '/';
  }
  if (::symlinkat(t.c_str(), dir, name.c_str()) != 0) return core::osError("symlink " + t, shownIn(shown, name));
  return {};
}

// readlink does not terminate the text, and a result that fills the buffer may be cut short, so
// the buffer doubles (256, 512, ...) until the length is below its size.
core::Result<std::string> readLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return core::fail(core::osError("readlink", path));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

core::Error setTimes(const std::string& path, const core::Time& atime, const core::Time& mtime) {
  struct timespec ts[2] = {{static_cast<time_t>(atime.sec), atime.nsec}, {static_cast<time_t>(mtime.sec), mtime.nsec}};
  // AT_SYMLINK_NOFOLLOW sets the times of a link itself, not of its target.
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return core::osError("utimes", path);
  return {};
}

// -1 means unknown: the statvfs call failed or the volume reports no size.
int64_t freeSpace(const std::string& path) {
  struct statvfs vs {};
  if (::statvfs(path.c_str(), &vs) != 0) return -1;
  return freeSpaceFromCounts(vs.f_blocks, vs.f_bavail, vs.f_frsize);
}

int64_t freeSpaceFromCounts(uint64_t totalBlocks, uint64_t availBlocks, uint64_t fragmentSize) {
  // A volume without a size (ramfs, some FUSE file systems) reports all counts as 0:
  // its free space is unknown, not none.
  if (totalBlocks == 0 || fragmentSize == 0) return -1;
  uint64_t bytes = 0;
  // Saturates instead of wrapping: 1000 available blocks of 4096 bytes give 4,096,000, while a
  // product that overflows or exceeds INT64_MAX gives INT64_MAX.
  if (__builtin_mul_overflow(availBlocks, fragmentSize, &bytes) || bytes > uint64_t{INT64_MAX}) return INT64_MAX;
  return static_cast<int64_t>(bytes);
}

}  // namespace morwend::platform
