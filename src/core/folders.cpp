#include "core/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

namespace morwend::core {

HeldFolder::~HeldFolder() {
  if (fd >= 0) ::close(fd);
}

std::string heldPath(int fd, const std::string& path, std::string_view name) {
  std::string p;
  if (::access("/proc/self/fd", X_OK) == 0)
    p = fmt::format("/proc/self/fd/{}", fd);
  else
    p = path;
  if (!name.empty()) {
    p += '/';
    p += name;
  }
  return p;
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Set once the system has shown it lacks openat2 (before Linux 5.6, or a filter that
// refuses it): the folders are then opened one component at a time.
std::atomic<bool> noOpenat2{false};

int openBeneath(int root, const std::string& rel) {
  struct open_how how {};
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
}

Error linkRefused(const std::string& shown, const std::string& path) {
  return newError(fmt::format("refusing to extract {}: parent {} is a symlink", shown, path));
}

}  // namespace

Error DestFolders::open(const std::string& dest) {
  if (Error e = platform::makeDirs(dest, 0755)) return e;
  auto f = openFolder(dest);
  if (!f) return f.error();
  root_ = std::move(*f);
  return {};
}

Result<Folder> DestFolders::reach(const std::string& rel, const std::string& shown, bool make, uint32_t mode,
                                  bool* made) {
  if (made) *made = false;
  if (rel.empty()) return root_;
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    int fd = openBeneath(root_->fd, rel);
    if (fd >= 0) return std::make_shared<const HeldFolder>(fd, root_->path + "/" + rel);
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) noOpenat2.store(true);
    // Anything else (a folder missing, a link, a rename meanwhile) is looked at one
    // component at a time, which makes what is missing and names what is in the way.
  }
  int cur = ::openat(root_->fd, ".", kFolderFlags);
  if (cur < 0) return fail(osError("open", root_->path));
  std::string path = root_->path;
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string seg = rel.substr(start, end - start);
    const bool last = end == rel.size();
    start = end + 1;
    if (seg.empty()) continue;
    path += "/" + seg;
    int next = ::openat(cur, seg.c_str(), kFolderFlags | O_NOFOLLOW);
    if (next < 0 && errno == ENOENT && make) {
      if (::mkdirat(cur, seg.c_str(), mode & 07777) == 0) {
        if (last && made) *made = true;
      } else if (errno != EEXIST) {
        Error e = osError("mkdir", path);
        ::close(cur);
        return fail(e);
      }
      next = ::openat(cur, seg.c_str(), kFolderFlags | O_NOFOLLOW);
    }
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      Error e;
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(cur, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        e = linkRefused(shown, path);
      else if (err == ELOOP || err == ENOTDIR)
        e = osError("mkdir", path, ENOTDIR);
      else
        e = osError(err == ENOENT ? "stat" : "open", path, err);
      ::close(cur);
      return fail(e);
    }
    ::close(cur);
    cur = next;
  }
  return std::make_shared<const HeldFolder>(cur, path);
}

Result<platform::FileStatus> statAt(const HeldFolder& f, const std::string& name) {
  struct stat st {};
  if (::fstatat(f.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(osError("lstat", f.shown(name)));
  return platform::FileStatus{platform::modeWord(st.st_mode), static_cast<int64_t>(st.st_size)};
}

Error renameAt(const HeldFolder& f, const std::string& from, const std::string& to) {
  if (::renameat(f.fd, from.c_str(), f.fd, to.c_str()) != 0) return osError("rename " + f.shown(from), f.shown(to));
  return {};
}

Error renameNoReplaceAt(const HeldFolder& f, const std::string& from, const std::string& to) {
  return platform::renameNoReplaceAt(f.fd, from, to, f.path);
}

void unlinkAt(const HeldFolder& f, const std::string& name) { (void)::unlinkat(f.fd, name.c_str(), 0); }

Error rmdirAt(const HeldFolder& f, const std::string& name) {
  if (::unlinkat(f.fd, name.c_str(), AT_REMOVEDIR) != 0) return osError("replace", f.shown(name));
  return {};
}

Error hardLinkAt(const HeldFolder& src, const std::string& srcName, const HeldFolder& f, const std::string& name) {
  if (::linkat(src.fd, srcName.c_str(), f.fd, name.c_str(), 0) != 0)
    return osError("link " + src.shown(srcName), f.shown(name));
  return {};
}

Error symlinkAt(const std::string& linkTarget, const HeldFolder& f, const std::string& name) {
  return platform::makeSymlinkAt(linkTarget, f.fd, name, f.path);
}

Error setTimesAt(const HeldFolder& f, const std::string& name, const Time& t) {
  struct timespec ts[2] = {{static_cast<time_t>(t.sec), t.nsec}, {static_cast<time_t>(t.sec), t.nsec}};
  if (::utimensat(f.fd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return osError("utimes", f.shown(name));
  return {};
}

Result<std::unique_ptr<File>> openAt(const HeldFolder& f, const std::string& name) {
  int fd = ::openat(f.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", f.shown(name)));
  return File::adopt(fd, f.shown(name));
}

Result<Folder> openFolder(const std::string& path) {
  int fd = ::open(path.c_str(), kFolderFlags);
  if (fd < 0) return fail(osError("open", path));
  return std::make_shared<const HeldFolder>(fd, path);
}

Result<Folder> openChild(const HeldFolder& f, const std::string& name) {
  int fd = ::openat(f.fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd < 0) return fail(osError("open", f.shown(name)));
  return std::make_shared<const HeldFolder>(fd, f.shown(name));
}

Result<std::vector<std::string>> listFolder(const HeldFolder& f) {
  int fd = ::openat(f.fd, ".", kFolderFlags);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    Error e = osError("read folder", f.path);
    if (fd >= 0) ::close(fd);
    return fail(e);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

bool emptyFolderAt(const HeldFolder& f, const std::string& name) {
  auto d = openChild(f, name);
  if (!d) return false;
  auto names = listFolder(**d);
  return names && names->empty();
}

}  // namespace morwend::core
