#include "core/tempname.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "core/folders.h"
#include "core/sanitize.h"
#include "platform/fsops.h"

namespace morwend::core {

void randomBytes(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

namespace {

// Two lowercase hex digits a byte.
std::string hexOf(const uint8_t* bytes, size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = hex[bytes[i] >> 4];
    out[2 * i + 1] = hex[bytes[i] & 15];
  }
  return out;
}

}  // namespace

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  randomBytes(raw.data(), bytes);
  return hexOf(reinterpret_cast<const uint8_t*>(raw.data()), bytes);
}

namespace {

constexpr size_t kWriterDigits = 16;
// How many folders a process remembers having listed and swept (see beforeFirstItem).
constexpr size_t kFoldersRemembered = 50000;
constexpr size_t kItemDigits = 12;
constexpr std::string_view kAsidePattern = ".morwend-aside-*";
// The records kept beside each set-aside original (see markAside); ".made" and ".whole"
// are an earlier version's, read but no longer written.
constexpr const char* kMarks[] = {".name", ".made", ".whole"};
// An earlier version's record of the member it was writing at its own name.
constexpr const char* kInFlight = "writing";
// The record of the originals a stopped extraction is putting back (see markStopped), and
// the pattern of the links that keep them.
constexpr const char* kStopped = "stopped";
constexpr std::string_view kKeptPattern = ".morwend-*.tmp";

// Every pattern the program makes temporary items from. A name is ours only when it is
// one of these, whole, with a writer tag in place of the star; nothing else is swept.
constexpr std::string_view kPatterns[] = {
    ".morwend-*.part", ".morwend-*.tmp",    "morwend-*.tmp",     "morwend-aes-*.tmp", ".morwend-aside-*",
    ".morwend-x-*",    ".morwend-edit-*",   ".morwend-zipfix-*", "morwend-spill-*",   "morwend-bench-*",
    "morwend-test-*",  "morwend-convert-*", "morwend-view-*",    "morwend-drop-*",    "morwend-nested-*",
    "morwend-drag-*",  "morwend-mail-*",    "morwend-window-*",  "morwend-start-*",   ".vault.key-*.tmp",
    ".port-*",
};

bool hexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// This process's writer: its id and the lock it holds for as long as it runs. The lock
// file, "<id>.lock" in a folder of the user's own in the temporary folder, also lists the
// folders (other than the temporary folder) where the process made items, NUL-separated,
// so that the clean-up can find them after the process has died.
struct WriterState {
  std::mutex mu;
  pid_t pid = 0;
  std::string id;
  int lockFd = -1;
  std::string lockPath;
  std::set<std::string> recorded;  // folders written to the lock file
  std::set<std::string> swept;     // folders swept by this process
  std::unordered_set<std::string> given;  // folders as callers named them, once handled
};

// This process's id, without a system call each time: an extraction asks for it a few
// times a member. A forked child forgets it.
std::atomic<pid_t> gSelfPid{0};
pid_t selfPid() {
  if (pid_t p = gSelfPid.load(std::memory_order_relaxed)) return p;
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { gSelfPid.store(0, std::memory_order_relaxed); }); });
  pid_t p = ::getpid();
  gSelfPid.store(p, std::memory_order_relaxed);
  return p;
}

WriterState& writer() {
  static WriterState* w = [] {
    auto* s = new WriterState;
    // A child forked while another thread holds the lock would wait on it for ever.
    ::pthread_atfork([] { writer().mu.lock(); }, [] { writer().mu.unlock(); }, [] { writer().mu.unlock(); });
    return s;
  }();
  return *w;
}

// The folders where lock files may be, in order of preference. "morwend-writers-<uid>" in
// the temporary folder is seen by every run that shares that folder; but anyone may make a
// folder of that name there first, so when it is not plainly the user's own, a folder in the
// user's runtime folder, else in the user's cache folder, where no one else can make one,
// takes its place.
std::vector<std::string> lockDirCandidates() {
  std::vector<std::string> out{joinPath(tempDir(), "morwend-writers-" + std::to_string(::geteuid()))};
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') out.push_back(joinPath(r, "morwend-writers"));
  std::string cache;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/')
    cache = x;
  else if (const char* h = std::getenv("HOME"); h && *h == '/')
    cache = joinPath(h, ".cache");
  if (!cache.empty()) out.push_back(joinPath(joinPath(cache, "morwend"), "writers"));
  return out;
}

// A real folder (not a link) of the user's that no one else may write in.
bool plainlyOwn(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// The folder for this process's lock file: the first candidate that is plainly the user's
// own, made when missing; empty when none is.
std::string lockDir() {
  std::vector<std::string> candidates = lockDirCandidates();
  for (const std::string& d : candidates) {
    // The cache folder and the program's folder in it may not be there yet.
    if (d.ends_with("/morwend/writers")) {
      std::string parent = d.substr(0, d.rfind('/'));
      (void)::mkdir(parent.substr(0, parent.rfind('/')).c_str(), 0700);
      (void)::mkdir(parent.c_str(), 0700);
    }
    (void)::mkdir(d.c_str(), 0700);
    if (plainlyOwn(d)) return d;
  }
  return {};
}

// The folders in which other runs' lock files are looked for: every candidate that is
// plainly the user's own, since a run may have found the first one unfit.
std::vector<std::string> lockDirsInUse() {
  std::vector<std::string> out = lockDirCandidates();
  std::erase_if(out, [](const std::string& d) { return !plainlyOwn(d); });
  return out;
}

// Opens a file to read without waiting (a FIFO named like a lock file must not hold up the
// caller); anything but a regular file is refused (EINVAL).
int openRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// What the way out by a signal needs, kept when the lock is taken: no lock is taken and
// nothing allocated there, since a signal handler may be the one to run it.
struct SignalEnd {
  std::atomic<pid_t> pid{0};  // the process these belong to; 0 while they are being set
  int lockFd = -1;
  char lockPath[PATH_MAX] = {};
  char temp[PATH_MAX] = {};  // the temporary folder
  char id[kWriterDigits + 1] = {};
};
SignalEnd gSignalEnd;

void keepForSignalEnd(const WriterState& w) {
  SignalEnd& s = gSignalEnd;
  s.pid.store(0);
  std::string temp = tempDir();
  if (w.lockFd < 0 || w.lockPath.size() >= sizeof s.lockPath || temp.size() >= sizeof s.temp) return;
  s.lockFd = w.lockFd;
  std::memcpy(s.lockPath, w.lockPath.c_str(), w.lockPath.size() + 1);
  std::memcpy(s.temp, temp.c_str(), temp.size() + 1);
  std::memcpy(s.id, w.id.c_str(), kWriterDigits + 1);
  s.pid.store(w.pid);
}

// Whether name is a temporary item of writer id (tempOwner's test, without allocating).
bool ownItemName(std::string_view name, std::string_view id) {
  for (std::string_view p : kPatterns) {
    size_t star = p.find('*');
    std::string_view head = p.substr(0, star), tail = p.substr(star + 1);
    if (name.size() != head.size() + kWriterDigits + 1 + kItemDigits + tail.size() || !name.starts_with(head) ||
        !name.ends_with(tail))
      continue;
    std::string_view tag = name.substr(head.size(), kWriterDigits + 1 + kItemDigits);
    if (tag.substr(0, kWriterDigits) == id && tag[kWriterDigits] == '-' && hexDigits(tag.substr(kWriterDigits + 1)))
      return true;
  }
  return false;
}

// Whether dir holds a temporary item of writer id; true too when that can't be told. A
// folder that is gone holds none.
bool ownItemIn(const char* dir, std::string_view id) {
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  alignas(8) char buf[4096];
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) {
      ::close(fd);
      return n < 0;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      if (ownItemName(e->d_name, id)) {
        ::close(fd);
        return true;
      }
      at += e->d_reclen;
    }
  }
}

// At a normal end the process's lock file goes, and the folder of lock files when it is
// empty: whatever the process still leaves behind then (an archive kept in its temporary
// file after its rename failed) was left on purpose, and no sweep is to take it for a
// dead run's.
void endWriter() {
  WriterState& w = writer();
  std::unique_lock lk(w.mu, std::try_to_lock);
  if (!lk.owns_lock() || w.pid != selfPid() || w.lockFd < 0) return;
  gSignalEnd.pid.store(0);
  (void)::unlink(w.lockPath.c_str());
  ::close(w.lockFd);
  w.lockFd = -1;
  (void)::rmdir(w.lockPath.substr(0, w.lockPath.rfind('/')).c_str());
}

// Makes this process's id and takes its lock; called with the state's lock held. A sweep
// may come upon the new lock file in the moment before it is locked, take it for a dead
// writer's and remove it; so once locked, it must still be the file at its name, or the
// process starts again under another id.
void startWriter(WriterState& w) {
  // A forked child does not keep its parent's lock alive.
  if (w.lockFd >= 0) ::close(w.lockFd);
  w.lockFd = -1;
  w.recorded.clear();
  w.swept.clear();
  w.given.clear();
  w.pid = selfPid();
  for (int attempt = 0; attempt < 5 && w.lockFd < 0; attempt++) {
    w.id = randomHex(kWriterDigits / 2);
    std::string dir = lockDir();
    if (dir.empty()) return;
    std::string path = joinPath(dir, w.id + ".lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    // ENOENT: another process's end removed the folder just after it was made; EEXIST: a
    // name taken already.
    if (fd < 0 && errno != ENOENT && errno != EEXIST) return;
    if (fd < 0) continue;
    struct stat mine {
    }, there{};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &mine) != 0 || ::lstat(path.c_str(), &there) != 0 ||
        mine.st_ino != there.st_ino || mine.st_dev != there.st_dev) {
      ::close(fd);
      continue;
    }
    w.lockFd = fd;
    w.lockPath = path;
  }
  static std::once_flag atEnd;
  if (w.lockFd >= 0) std::call_once(atEnd, [] { std::atexit(endWriter); });
  keepForSignalEnd(w);
}

std::string currentId() {
  WriterState& w = writer();
  std::lock_guard lk(w.mu);
  if (w.pid != selfPid()) startWriter(w);
  return w.id;
}

// The random part of an item's name. An extraction makes a name or two for every member,
// so the bytes come from the system's random source in batches, kept per thread; a forked
// child draws a batch of its own rather than repeat its parent's names.
std::string itemDigits() {
  constexpr size_t need = kItemDigits / 2;
  struct Batch {
    pid_t pid = 0;
    size_t at = 0;
    uint8_t bytes[need * 128] = {};
  };
  thread_local Batch b;
  if (b.pid != selfPid() || b.at + need > sizeof b.bytes) {
    randomBytes(b.bytes, sizeof b.bytes);
    b.at = 0;
    b.pid = selfPid();
  }
  std::string out = hexOf(b.bytes + b.at, need);
  b.at += need;
  return out;
}

std::string makeName(const std::string& dir, const std::string& pattern, const std::string& id) {
  std::string name = pattern;
  std::string unique = id + "-" + itemDigits();
  if (auto star = name.rfind('*'); star != std::string::npos)
    name.replace(star, 1, unique);
  else
    name += unique;
  return joinPath(dir, name);
}

thread_local SweepReport* currentReport = nullptr;

// The writers met in one sweep: a dead one's lock stays taken until the sweep ends, so no
// other sweep works on the same leftovers at once.
class Writers {
 public:
  Writers() = default;
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;
  ~Writers() {
    for (auto& [id, fd] : seen_)
      if (fd >= 0) ::close(fd);
  }
  // Takes over the lock of a writer already known dead.
  void deadWith(const std::string& id, int fd) { seen_[id] = fd; }
  bool dead(const std::string& id) {
    auto it = seen_.find(id);
    if (it != seen_.end()) return it->second >= 0;
    int fd = -1;
    if (id != currentId()) {
      for (const std::string& dir : lockDirsInUse()) {
        fd = openRegular(joinPath(dir, id + ".lock"));
        if (fd < 0 && errno == ENOENT) continue;
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
          ::close(fd);
          fd = -1;
        }
        break;
      }
    }
    seen_[id] = fd;
    return fd >= 0;
  }

 private:
  std::map<std::string, int> seen_;
};

struct SweepCount {
  int removed = 0;
  int left = 0;  // dead writers' items still there
};

// Whether the folders between root and root/rel are real folders, not links.
bool realParents(const std::string& root, const std::string& rel) {
  std::string p = root;
  for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1)) {
    p = joinPath(root, rel.substr(0, at));
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// A file's inode number and birth time, which no other file shares even when the inode
// number is used again; empty where the file system keeps no birth time.
std::string fileIdentity(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (::statx(dirfd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) return {};
  if (!(sx.stx_mask & STATX_BTIME) || !(sx.stx_mask & STATX_INO)) return {};
  return std::to_string(sx.stx_ino) + " " + std::to_string(sx.stx_btime.tv_sec) + "." +
         std::to_string(sx.stx_btime.tv_nsec);
}

// Moves from to the first free "<stem> (original)<ext>", "<stem> (original 2)<ext>", ...
// beside path, never over anything; gives the name, or empty.
std::string keepBeside(const std::string& from, const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= slash + 1) dot = path.size();
  std::string stem = path.substr(0, dot), ext = path.substr(dot);
  for (int n = 1; n < 1000; n++) {
    std::string p = stem + (n == 1 ? " (original)" : " (original " + std::to_string(n) + ")") + ext;
    core::Error e = platform::renameNoReplace(from, p);
    if (!e) return p;
    if (!hasErrno(e, EEXIST)) break;
  }
  return {};
}

// A small file's bytes, at most about `most` of them.
std::optional<std::string> readSmall(const std::string& path, size_t most = size_t{1} << 20) {
  int fd = openRegular(path);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while (out.size() < most && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return out;
}

// An earlier version wrote a member with no older version straight at its own name and
// named it in a record ("writing"). Whatever stands at that name now stays: it may be the
// user's by now. Where it is still the very file that run made (or the run died before it
// could say which), the user hears that it may be unfinished. False when the record must
// stay for a later sweep.
bool recoverInFlight(const std::string& dir, const std::string& aside, const SweepReport& report) {
  const std::string record = joinPath(aside, kInFlight);
  auto text = readSmall(record);
  if (!text) return ::access(record.c_str(), F_OK) != 0 && errno == ENOENT;
  size_t nul = text->find('\0');
  if (nul != std::string::npos) {
    std::string rel = text->substr(0, nul), made = text->substr(nul + 1);
    std::string target = joinPath(dir, rel);
    struct stat st {};
    if (!rel.empty() && SanitizeName(rel) == rel && realParents(dir, rel) && ::lstat(target.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && (made.empty() || made == fileIdentity(AT_FDCWD, target.c_str(), 0)))
      report(target, "an extraction was interrupted while writing this file; it may be unfinished");
  }
  return ::unlink(record.c_str()) == 0;
}

// The (link, name) pairs of a "stopped" record; a pair cut short is not one.
std::vector<KeptOriginal> parseStopped(std::string_view text) {
  std::vector<KeptOriginal> out;
  for (size_t at = 0;;) {
    size_t mid = text.find('\0', at);
    if (mid == std::string_view::npos) break;
    size_t end = text.find('\0', mid + 1);
    if (end == std::string_view::npos) break;
    out.push_back({std::string(text.substr(at, mid - at)), std::string(text.substr(mid + 1, end - mid - 1))});
    at = end + 1;
  }
  return out;
}

// Whether name is a link that keeps an original, made by writer.
bool keptLinkOf(std::string_view name, const std::string& writer) {
  auto o = tempOwner(name);
  return o && o->pattern == kKeptPattern && o->writer == writer;
}

// One name in a folder: no separator, not "." or "..".
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The writer of a stopped extraction that was putting back originals in dir, where aside
// (a folder in dir) holds its "stopped" record: each original it had not put back yet is
// still at the link that kept it. That goes back where its name is free, and is kept beside
// what stands at the name otherwise (the archive's copy, or by now the user's), which stays.
// A link of that writer's in dir that the record does not name (the record was cut short)
// stays where it is and is told. Drops the record once no such link is left; false while
// one is.
bool recoverStopped(const std::string& dir, const std::string& aside, const SweepReport& report) {
  const std::string record = joinPath(aside, kStopped);
  auto text = readSmall(record, size_t{256} << 20);
  if (!text) return ::access(record.c_str(), F_OK) != 0 && errno == ENOENT;
  auto owner = tempOwner(aside.substr(aside.rfind('/') + 1));
  if (!owner) return false;
  const std::string stopped = "an extraction stopped as a possible decompression bomb was interrupted while putting "
                              "back the files it had replaced; ";
  bool left = false;
  std::set<std::string> listed;
  for (const KeptOriginal& k : parseStopped(*text)) {
    if (!keptLinkOf(k.kept, owner->writer)) continue;
    listed.insert(k.kept);
    const std::string from = joinPath(dir, k.kept);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
      left |= errno != ENOENT;  // gone: put back before the run died
      continue;
    }
    if (st.st_uid != ::geteuid()) continue;
    if (!plainName(k.name)) {
      report(from, stopped + "an original whose name is not known is kept here");
      left = true;
      continue;
    }
    const std::string target = joinPath(dir, k.name);
    std::string to = target;
    if (platform::renameNoReplace(from, target)) to = keepBeside(from, target);
    if (to.empty()) {
      report(from, stopped + "the original of " + target + " is kept here");
      left = true;
    } else if (to == target) {
      report(target, stopped + "the original of this file is back in its place");
    } else {
      report(to, stopped + "the original of " + target + " is kept under this name");
    }
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!keptLinkOf(n, owner->writer) || listed.contains(n)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    report(it->path().string(), stopped + "an original whose name is not known is kept here");
    left = true;
  }
  if (ec) return false;
  return !left && ::unlink(record.c_str()) == 0;
}

// Puts back the originals an earlier version's extraction set aside in aside (a folder in
// dir) where their names are free, and keeps each of the others beside what stands at its
// name now; nothing there is replaced. Removes the folder once it is empty. False when
// something stays in it.
bool recoverAside(const std::string& dir, const std::string& aside, const SweepReport& report) {
  (void)recoverInFlight(dir, aside, report);
  (void)recoverStopped(dir, aside, report);
  std::vector<std::string> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(aside, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path().filename().string());
  if (ec) return false;
  for (const std::string& n : entries) {
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string moved = joinPath(aside, n);
    auto rel = readSmall(moved + ".name");
    if (!rel || rel->empty() || SanitizeName(*rel) != *rel || !realParents(dir, *rel)) {
      report(moved, "an interrupted extraction set this file aside; it is kept here");
      continue;
    }
    std::string target = joinPath(dir, *rel);
    struct stat st {};
    bool present = ::lstat(target.c_str(), &st) == 0;
    // The copy the run was writing over it, when that is still the file there.
    auto made = readSmall(moved + ".made");
    bool cut = present && S_ISREG(st.st_mode) && ::access((moved + ".whole").c_str(), F_OK) != 0 &&
               (made && !made->empty() ? *made == fileIdentity(AT_FDCWD, target.c_str(), 0) : st.st_size == 0);
    std::string to = target;
    if (!present) {
      std::filesystem::create_directories(target.substr(0, target.rfind('/')), ec);
      if (platform::renameNoReplace(moved, target)) to.clear();
    } else {
      to = keepBeside(moved, target);
    }
    if (to.empty()) {
      report(moved, "an interrupted extraction set aside the file that stood at " + target + "; it is kept here");
      continue;
    }
    for (const char* suffix : kMarks) (void)::unlink((moved + suffix).c_str());
    if (to == target)
      report(target, "an extraction was interrupted while replacing this file; the original is back in its place");
    else if (cut)
      report(to, "an extraction was interrupted while replacing " + target +
                     ", which may be unfinished; the original is kept under this name");
    else
      report(to, "an extraction was interrupted after replacing " + target + "; the original is kept under this name");
  }
  // Records of originals that were never moved (the run died in between).
  for (const std::string& n : entries) {
    for (std::string_view suffix : kMarks) {
      if (!n.ends_with(suffix)) continue;
      std::string base = joinPath(aside, n.substr(0, n.size() - suffix.size()));
      struct stat st {};
      if (::lstat(base.c_str(), &st) != 0 && errno == ENOENT) (void)::unlink(joinPath(aside, n).c_str());
    }
  }
  return ::rmdir(aside.c_str()) == 0;
}

// The sweep of one folder; only the items of writer `only` when that is set.
SweepCount sweepFolder(const std::string& dir, Writers& writers, const std::string& only = {}) {
  SweepCount count;
  // A folder that can't be read now (a disk not plugged in, a folder renamed away) may
  // hold a dead writer's items: it counts as left, so its writer's lock file stays until
  // a sweep can read it.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    count.left++;
    return count;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    count.left++;
    return count;
  }
  struct Item {
    std::string name;
    std::string writer;
    bool aside;
  };
  std::vector<Item> dead;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    auto owner = tempOwner(name);
    if (!owner || (!only.empty() && owner->writer != only)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) continue;
    if (!writers.dead(owner->writer)) continue;
    dead.push_back({std::string(name), owner->writer, owner->pattern == kAsidePattern && S_ISDIR(st.st_mode)});
  }
  ::closedir(d);
  // A writer that died putting back the originals a stopped extraction replaced keeps them
  // in links named like any leftover: while its record stays, none of its links here goes.
  std::set<std::string> stopped;
  for (const auto& item : dead) {
    struct stat st {};
    if (item.aside && (::lstat(joinPath(joinPath(dir, item.name), kStopped).c_str(), &st) == 0 || errno != ENOENT))
      stopped.insert(item.writer);
  }
  // Set-aside originals first, before the links that keep them could go.
  std::stable_partition(dead.begin(), dead.end(), [](const Item& i) { return i.aside; });
  for (const auto& item : dead) {
    std::string p = joinPath(dir, item.name);
    if (item.aside) {
      // The user's originals: put back or kept, never removed.
      if (!currentReport || !recoverAside(dir.empty() ? "." : dir, p, *currentReport)) count.left++;
      continue;
    }
    if (stopped.contains(item.writer) && keptLinkOf(item.name, item.writer)) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0) count.left++;
      continue;
    }
    std::error_code ec;
    // remove_all takes a link itself, never what it points to.
    if (std::filesystem::remove_all(p, ec) > 0 && !ec)
      count.removed++;
    else
      count.left++;
  }
  return count;
}

// Clears the lock files of dead writers in one folder of lock files: each folder a writer
// listed is swept of its items, and its lock file goes once nothing of it is left there.
void sweepLocks(const std::string& dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.size() == kWriterDigits + 5 && n.ends_with(".lock") && hexDigits(n.substr(0, kWriterDigits)))
      ids.push_back(n.substr(0, kWriterDigits));
  }
  const std::string own = currentId();
  for (const std::string& id : ids) {
    if (id == own) continue;
    std::string path = joinPath(dir, id + ".lock");
    int fd = openRegular(path);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // A long-running program lists every folder it wrote in.
    auto listed = readSmall(path, size_t{256} << 20);
    Writers writers;
    writers.deadWith(id, fd);  // closes it
    if (!listed) continue;
    int left = sweepFolder(tempDir(), writers, id).left;
    for (size_t at = 0; at < listed->size();) {
      size_t end = listed->find('\0', at);
      if (end == std::string::npos) end = listed->size();
      std::string folder = listed->substr(at, end - at);
      at = end + 1;
      if (!folder.empty() && folder.front() == '/') left += sweepFolder(folder, writers, id).left;
    }
    if (left == 0) (void)::unlink(path.c_str());
  }
}

// Tells the caller's report, once in the process's life, that this process holds no lock
// file: no folder of lock files served, so nothing it leaves behind can be known dead,
// and what other runs left is told from a live run's only where they found a folder.
void tellNoLockOnce() {
  if (!currentReport) return;
  WriterState& w = writer();
  bool none = false;
  {
    std::lock_guard lk(w.mu);
    if (w.pid != selfPid()) startWriter(w);
    none = w.lockFd < 0;
  }
  static std::atomic<bool> told{false};
  if (none && !told.exchange(true))
    (*currentReport)(lockDirCandidates().front(),
                     "neither this folder nor a folder only you can own could hold the program's lock files, so "
                     "what interrupted runs leave behind is not cleaned up");
}

// Whether one of the folders on path (itself included) is a temporary item of writer id.
bool insideOwnItem(std::string_view path, std::string_view id) {
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (auto o = tempOwner(path.substr(start, end - start)); o && o->writer == id) return true;
    start = end + 1;
  }
  return false;
}

// Before the first temporary item this process makes in a folder: the folder goes into
// the lock file (so a sweep finds the item should the process die) and is swept.
// `via`, when not -1, is the folder held open: it is listed and swept through that
// descriptor (so a link put at dir's name meanwhile is not followed), while dir names it in
// the lock file.
void beforeFirstItem(const std::string& dir, int via = -1) {
  WriterState& w = writer();
  {
    // An extraction asks for each member: a folder met before costs a look-up.
    std::lock_guard lk(w.mu);
    if (w.pid == selfPid() && w.given.contains(dir)) return;
  }
  tellNoLockOnce();
  if (dir == tempDir()) return;
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir.empty() ? "." : dir, ec);
  std::string key = ec ? dir : abs.lexically_normal().string();
  while (key.size() > 1 && key.ends_with('/')) key.pop_back();
  {
    std::lock_guard lk(w.mu);
    if (w.pid != selfPid()) startWriter(w);
    // A long-running program meets folders without end (one per extracted folder): what it
    // remembers of them is dropped now and then, which costs a folder met again a second
    // sweep and a second line in the lock file, both harmless.
    if (w.swept.size() > kFoldersRemembered) {
      w.swept.clear();
      w.given.clear();
      w.recorded.clear();
    }
    // A folder inside one of this process's own items (a smart extraction's ".morwend-x-*")
    // needs no listing: the sweep of the folder that holds that item takes it whole, and
    // the folder itself is gone by the time the item is.
    if (w.lockFd >= 0 && !key.empty() && key.front() == '/' && !insideOwnItem(key, w.id) &&
        w.recorded.insert(key).second) {
      std::string line = key + '\0';
      (void)!::write(w.lockFd, line.data(), line.size());
    }
    if (!w.swept.insert(key).second) {
      w.given.insert(dir);
      return;
    }
  }
  Writers writers;
  SweepCount c;
  const std::string held = via >= 0 ? heldPath(via, dir) : dir;
  if (held != dir && currentReport) {
    // What the sweep tells names the folder by its path, not by the descriptor's.
    SweepReport* outer = currentReport;
    auto shown = [&](std::string text) {
      if (text == held) return dir;
      const std::string from = held + "/", to = dir + "/";
      for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
      return text;
    };
    SweepReport inner([&](const std::string& path, const std::string& what) { (*outer)(shown(path), shown(what)); });
    c = sweepFolder(held, writers);
  } else {
    c = sweepFolder(held, writers);
  }
  std::lock_guard lk(w.mu);
  // Set-aside originals wait for a sweep that can say what it did with them.
  if (c.left > 0 && !currentReport)
    w.swept.erase(key);
  else
    w.given.insert(dir);
}

}  // namespace

void endWriterBySignal() {
  const SignalEnd& s = gSignalEnd;
  if (s.pid.load() != ::getpid()) return;
  const std::string_view id(s.id, kWriterDigits);
  if (ownItemIn(s.temp, id)) return;
  // The other folders where the process made items: its lock file lists them, each
  // followed by a NUL.
  char buf[PATH_MAX + 1];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(s.lockFd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    const char* end = static_cast<const char*>(std::memchr(buf, '\0', static_cast<size_t>(n)));
    if (!end) return;  // not as it was written: the lock stays
    if (end > buf && ownItemIn(buf, id)) return;
    at += end - buf + 1;
  }
  (void)::unlink(s.lockPath);
  // The folder of lock files goes when it is empty, as at a normal end.
  char dir[PATH_MAX];
  std::memcpy(dir, s.lockPath, sizeof dir);
  if (char* slash = std::strrchr(dir, '/'); slash && slash != dir) {
    *slash = '\0';
    (void)::rmdir(dir);
  }
}

std::string writerId() { return currentId(); }

void sweepBeforeWriting(const std::string& dir) { beforeFirstItem(dir); }
void sweepBeforeWriting(int dirfd, const std::string& dir) { beforeFirstItem(dir, dirfd); }

SweepReport::SweepReport(Fn fn) : fn_(std::move(fn)), prev_(currentReport) { currentReport = this; }
SweepReport::~SweepReport() { currentReport = prev_; }

std::optional<TempOwner> tempOwner(std::string_view name) {
  constexpr size_t tagSize = kWriterDigits + 1 + kItemDigits;
  for (std::string_view p : kPatterns) {
    size_t star = p.find('*');
    std::string_view head = p.substr(0, star), tail = p.substr(star + 1);
    if (name.size() != head.size() + tagSize + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
      continue;
    std::string_view tag = name.substr(head.size(), tagSize);
    if (tag[kWriterDigits] != '-' || !hexDigits(tag.substr(0, kWriterDigits)) ||
        !hexDigits(tag.substr(kWriterDigits + 1)))
      continue;
    return TempOwner{std::string(tag.substr(0, kWriterDigits)), std::string(p)};
  }
  return std::nullopt;
}

bool tempOwnerAlive(const TempOwner& o) {
  Writers writers;
  return !writers.dead(o.writer);
}

int sweepDeadTemps(const std::string& dir) {
  int removed = 0;
  {
    // The dead writers' locks are let go before sweepLocks takes them again.
    Writers writers;
    removed = sweepFolder(dir, writers).removed;
  }
  if (dir == tempDir())
    for (const std::string& locks : lockDirsInUse()) sweepLocks(locks);
  tellNoLockOnce();
  return removed;
}

Error markAside(const std::string& dir, size_t index, const std::string& rel) {
  return writeFile(joinPath(dir, std::to_string(index) + ".name"), bytesOf(rel));
}

Error markStopped(const std::string& dir, const std::vector<KeptOriginal>& kept) {
  std::string text;
  for (const KeptOriginal& k : kept) {
    text += k.kept;
    text += '\0';
    text += k.name;
    text += '\0';
  }
  return writeFile(joinPath(dir, kStopped), bytesOf(text), 0600);
}

namespace {

// Makes an item under a fresh name from pattern in dir: make gets the name alone and the
// path, and an EEXIST from it means another name is tried. `via`, when not -1, is dir held
// open (see beforeFirstItem). Gives the path.
Result<std::string> makeTemp(int via, const std::string& dir, const std::string& pattern,
                             const std::function<Error(const std::string& name, const std::string& path)>& make) {
  beforeFirstItem(dir, via);
  std::string id = currentId();
  Error last;
  for (int i = 0; i < 100; i++) {
    std::string p = makeName(dir, pattern, id);
    last = make(leafName(p), p);
    if (!last) return p;
    if (!hasErrno(last, EEXIST)) break;
  }
  return fail(last);
}

Error openNew(int dirfd, const std::string& name, const std::string& path, unsigned mode,
              std::unique_ptr<File>& made) {
  int fd = ::openat(dirfd, dirfd == AT_FDCWD ? path.c_str() : name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return osError("open", path);
  made = File::adopt(fd, path);
  return {};
}

}  // namespace

Result<std::unique_ptr<File>> createTemp(const std::string& dir, const std::string& pattern, unsigned mode) {
  std::unique_ptr<File> made;
  auto p = makeTemp(-1, dir, pattern,
                    [&](const std::string& n, const std::string& path) { return openNew(AT_FDCWD, n, path, mode, made); });
  if (!p) return fail(p.error());
  return made;
}

Result<std::unique_ptr<File>> createTempAt(int dirfd, const std::string& dir, const std::string& pattern,
                                           unsigned mode) {
  std::unique_ptr<File> made;
  auto p = makeTemp(dirfd, dir, pattern,
                    [&](const std::string& n, const std::string& path) { return openNew(dirfd, n, path, mode, made); });
  if (!p) return fail(p.error());
  return made;
}

Result<std::string> createTempDir(const std::string& dir, const std::string& pattern) {
  return makeTemp(-1, dir, pattern, [](const std::string&, const std::string& p) -> Error {
    if (::mkdir(p.c_str(), 0700) != 0) return osError("mkdir", p);
    return {};
  });
}

Result<std::string> createTempDirAt(int dirfd, const std::string& dir, const std::string& pattern) {
  auto p = makeTemp(dirfd, dir, pattern, [&](const std::string& n, const std::string& path) -> Error {
    if (::mkdirat(dirfd, n.c_str(), 0700) != 0) return osError("mkdir", path);
    return {};
  });
  if (!p) return fail(p.error());
  return leafName(*p);
}

Result<std::string> createTempAs(const std::string& dir, const std::string& pattern,
                                 const std::function<Error(const std::string& path)>& make) {
  return makeTemp(-1, dir, pattern, [&](const std::string&, const std::string& p) { return make(p); });
}

Result<std::string> createTempAsAt(int dirfd, const std::string& dir, const std::string& pattern,
                                   const std::function<Error(const std::string& name)>& make) {
  auto p = makeTemp(dirfd, dir, pattern, [&](const std::string& n, const std::string&) { return make(n); });
  if (!p) return fail(p.error());
  return leafName(*p);
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace morwend::core
