#include "core/tempname.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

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

std::string randomHex(size_t bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  randomBytes(raw.data(), bytes);
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

namespace {

// The start time of a process in clock ticks since boot, from /proc; empty when the
// process doesn't exist.
std::optional<uint64_t> processStart(int64_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  // The command name in brackets may hold spaces and brackets: the fields follow the
  // last ')'. The start time is the 22nd field, the 20th after it.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  int field = 2;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') i++;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ') j++;
    if (j == i) break;
    if (++field == 22) {
      uint64_t v = 0;
      for (size_t k = i; k < j; k++) {
        if (rest[k] < '0' || rest[k] > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(rest[k] - '0');
      }
      return v;
    }
    i = j;
  }
  return std::nullopt;
}

// Kept per thread and process id (no lock, so a child forked mid-call can't hang on it),
// so that a forked child writes under its own name.
std::string ownTag() {
  thread_local int64_t cachedPid = -1;
  thread_local std::string cached;
  int64_t pid = ::getpid();
  if (pid != cachedPid) {
    cached = std::to_string(pid) + "-" + std::to_string(processStart(pid).value_or(0)) + "-";
    cachedPid = pid;
  }
  return cached;
}

std::string makeName(const std::string& dir, const std::string& pattern) {
  std::string name = pattern;
  std::string unique = ownTag() + randomHex(6);
  if (auto star = name.rfind('*'); star != std::string::npos)
    name.replace(star, 1, unique);
  else
    name += unique;
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Sweeps a folder the first time this process writes a temporary item there.
void sweepOnce(const std::string& dir) {
  if (dir.empty() || dir == tempDir()) return;
  static std::mutex mu;
  static std::set<std::string> swept;
  {
    std::lock_guard lk(mu);
    if (!swept.insert(dir).second) return;
  }
  (void)sweepDeadTemps(dir);
}

bool digits(std::string_view s) {
  return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<TempOwner> tempOwner(std::string_view name) {
  if (name.starts_with('.')) name.remove_prefix(1);
  if (!name.starts_with("morwend-")) return std::nullopt;
  // The tag: <pid>-<start>-<12 hex digits>, found as the last such run in the name.
  for (size_t at = name.size(); at-- > 0;) {
    if (name[at] != '-') continue;
    std::string_view hex = name.substr(at + 1, 12);
    if (hex.size() != 12 || !std::all_of(hex.begin(), hex.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
      continue;
    std::string_view head = name.substr(0, at);
    size_t d2 = head.rfind('-');
    if (d2 == std::string_view::npos) continue;
    size_t d1 = head.rfind('-', d2 - 1);
    if (d1 == std::string_view::npos || d2 == 0) continue;
    std::string_view pid = head.substr(d1 + 1, d2 - d1 - 1), start = head.substr(d2 + 1);
    if (!digits(pid) || !digits(start)) continue;
    TempOwner o;
    o.pid = std::stoll(std::string(pid));
    o.start = std::stoull(std::string(start));
    if (o.pid <= 0) continue;
    return o;
  }
  return std::nullopt;
}

bool tempOwnerAlive(const TempOwner& o) {
  auto start = processStart(o.pid);
  // A process whose start time can't be read is taken as the writer: never remove
  // what may still be in use.
  if (!start) return ::kill(static_cast<pid_t>(o.pid), 0) == 0 || errno == EPERM;
  return *start == o.start || o.start == 0;
}

int sweepDeadTemps(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return 0;
  }
  std::vector<std::string> dead;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    auto owner = tempOwner(name);
    if (!owner || tempOwnerAlive(*owner)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) continue;
    dead.emplace_back(name);
  }
  ::closedir(d);
  int removed = 0;
  for (const auto& name : dead) {
    std::string p = dir.empty() ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
    std::error_code ec;
    // remove_all takes a link itself, never what it points to.
    if (std::filesystem::remove_all(p, ec) > 0 && !ec) removed++;
  }
  return removed;
}

Result<std::unique_ptr<File>> createTemp(const std::string& dir, const std::string& pattern, unsigned mode) {
  sweepOnce(dir);
  Error last;
  for (int i = 0; i < 100; i++) {
    auto f = File::open(makeName(dir, pattern), O_RDWR | O_CREAT | O_EXCL, mode);
    if (f) return f;
    last = f.error();
    if (!hasErrno(last, EEXIST)) break;
  }
  return fail(last);
}

Result<std::string> createTempDir(const std::string& dir, const std::string& pattern) {
  sweepOnce(dir);
  Error last;
  for (int i = 0; i < 100; i++) {
    std::string p = makeName(dir, pattern);
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    last = osError("mkdir", p);
    if (errno != EEXIST) break;
  }
  return fail(last);
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace morwend::core
