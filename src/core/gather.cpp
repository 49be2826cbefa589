// Gathering source paths from disk into items, and pruning folders by the filter.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/bigbuf.h"
#include "core/create.h"
#include "core/file.h"
#include "core/tasks.h"
#include "platform/fsops.h"
#include "platform/process.h"

namespace morwend::core {
namespace {

// Lexical clean: no "." segments, ".." folded where it can be, no doubled or
// trailing separators ("." for an empty result).
std::string cleanPath(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> segs;
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view s = p.substr(i, j - i);
    if (s.empty() || s == ".") {
    } else if (s == "..") {
      if (!segs.empty() && segs.back() != "..")
        segs.pop_back();
      else if (!rooted)
        segs.push_back(s);
    } else {
      segs.push_back(s);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < segs.size(); i++) {
    if (i) out += '/';
    out += segs[i];
  }
  return out.empty() ? "." : out;
}

std::string baseOf(const std::string& clean) {
  if (clean == "/") return "/";
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

OpenFunc fileOpener(std::string path) {
  return [path = std::move(path)]() -> Result<std::unique_ptr<ReadCloser>> {
    auto f = File::open(path);
    if (!f) return fail(f.error());
    return std::unique_ptr<ReadCloser>(std::move(*f));
  };
}

// What one folder holds: its entries' names in order, which of them are folders, what the walk
// makes of each, the item made for each one that is kept, and the listing of each one that is
// walked (null for the others); and the error that stopped its reading, after the entries read
// before it.
struct listing {
  enum : uint8_t { passed, excluded, kept };  // passed over (a folder is still walked), or not
  std::vector<std::string> kids;
  std::vector<uint8_t> dir;
  std::vector<uint8_t> fate;
  std::vector<SrcEntry> made;
  std::vector<std::unique_ptr<listing>> subs;
  Error err;
};

// Walks one source in two passes. The first reads the folders, whose system calls are most of
// the cost for a tree of many small files, on a few tasks that take folders from a shared
// queue; each folder's entries are looked up through the folder itself rather than path by path
// from the root, and it is closed before its subfolders are read, so no task holds more than
// one open. The items are made there too. The second goes through the listings in walk order
// on the caller's task, so the entries and the error met first are those of a walk on one task.
struct Walker {
  const Filter* filter;
  const std::unordered_set<std::string>& seen;  // names from the sources before this one
  std::string prefix;

  std::string nameOf(const std::string& rel) const {
    return prefix.empty() ? rel : rel.empty() ? prefix : prefix + "/" + rel;
  }

  // What becomes of path, named rel, with its lstat: an item in e when it is kept.
  uint8_t judge(const std::string& path, const std::string& rel, const struct stat& st, SrcEntry& e) const {
    const bool dir = S_ISDIR(st.st_mode);
    std::string name = nameOf(rel);
    if (name.empty() || name == "." || seen.contains(name)) return listing::passed;
    if (filter && Excluded(filter, name, dir)) return listing::excluded;  // nor is a folder descended into
    if (!dir && !Included(filter, name, false)) return listing::passed;
    return make(path, std::move(name), st, e) ? listing::kept : listing::passed;
  }

  struct job {
    std::string path, rel;
    listing* into;
  };

  // Looks up each of a folder's entries through the folder and makes its item. A folder of
  // thousands of files (a manual section, a mail folder) is shared among up to tasks tasks; a
  // small one is done on the caller's. Returns the index of the first entry whose look-up
  // fails and its errno, or the count.
  std::pair<size_t, int> lookUp(int fd, const job& j, const std::string& base, size_t tasks) const {
    listing& l = *j.into;
    constexpr size_t step = 256;
    const size_t n = l.kids.size();
    l.dir.resize(n);
    l.fate.resize(n);
    l.made.resize(n);
    std::mutex mu;
    size_t bad = n;
    int badErr = 0;
    runInSteps(0, n, step, std::min(tasks, n / (4 * step) + 1), [&](size_t first, size_t last) {
      for (size_t k = first; k < last; k++) {
        const std::string& name = l.kids[k];
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          l.dir[k] = S_ISDIR(st.st_mode);
          l.fate[k] = judge(base + "/" + name, j.rel.empty() ? name : j.rel + "/" + name, st, l.made[k]);
          continue;
        }
        const int err = errno;
        std::lock_guard lk(mu);
        if (k < bad) bad = k, badErr = err;
        return;  // the rest of this step comes after the failure
      }
    });
    return {bad, badErr};
  }

  void read(const job& j, std::vector<job>& more, size_t tasks) const {
    listing& l = *j.into;
    const int fd = ::open(j.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      l.err = osError("open", j.path);
      return;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      l.err = osError("open", j.path);
      ::close(fd);
      return;
    }
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") l.kids.emplace_back(n);
    }
    const int readErr = errno;
    std::sort(l.kids.begin(), l.kids.end());
    const std::string base = j.path == "/" ? "" : j.path;
    // Entries up to one whose look-up fails are kept: a walk on one task meets them first.
    size_t good = l.kids.size();
    if (readErr) {
      l.err = osError("readdirent", j.path, readErr);
      good = 0;
    } else if (auto [bad, err] = lookUp(fd, j, base, tasks); bad < l.kids.size()) {
      l.err = osError("lstat", base + "/" + l.kids[bad], err);
      good = bad;
    }
    ::closedir(d);
    l.kids.resize(good);
    l.dir.resize(good);
    l.fate.resize(good);
    l.made.resize(good);
    l.subs.resize(good);
    for (size_t i = 0; i < l.kids.size(); i++) {
      const std::string& n = l.kids[i];
      if (!l.dir[i] || l.fate[i] == listing::excluded) continue;
      l.subs[i] = std::make_unique<listing>();
      more.push_back({base + "/" + n, j.rel.empty() ? n : j.rel + "/" + n, l.subs[i].get()});
    }
  }

  // The first pass from the root folder path (named rel ""). The root is read on the
  // caller's task; only when it holds folders do other tasks join.
  void readAll(const std::string& path, listing& root) const {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<job> queue;
    const size_t tasks = static_cast<size_t>(platform::usableProcessors());
    read({path, "", &root}, queue, tasks);
    std::reverse(queue.begin(), queue.end());
    int busy = 0;
    auto run = [&] {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return !queue.empty() || busy == 0; });
        if (queue.empty()) return;
        job j = std::move(queue.back());
        queue.pop_back();
        busy++;
        lk.unlock();
        std::vector<job> more;
        read(j, more, tasks);
        lk.lock();
        busy--;
        // Taken last first: a task goes deep, where the folders are, rather than wide.
        for (auto it = more.rbegin(); it != more.rend(); ++it) queue.push_back(std::move(*it));
        cv.notify_all();
      }
    };
    if (!queue.empty()) runOnTasks(tasks, run);
  }

  // The second pass: the items of a listing and of the folders it holds, in walk order.
  static Error visit(listing& l, std::vector<SrcEntry>& out) {
    for (size_t i = 0; i < l.kids.size(); i++) {
      if (l.fate[i] == listing::kept) out.push_back(std::move(l.made[i]));
      if (l.subs[i])
        if (Error e = visit(*l.subs[i], out)) return e;
    }
    return l.err;
  }

  static size_t count(const listing& l) {
    size_t n = l.kids.size();
    for (const auto& sub : l.subs)
      if (sub) n += count(*sub);
    return n;
  }

  Error walk(const std::string& root, std::vector<SrcEntry>& out) const {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return osError("lstat", root);
    SrcEntry e;
    const uint8_t fate = judge(root, "", st, e);
    if (fate == listing::kept) out.push_back(std::move(e));
    if (!S_ISDIR(st.st_mode) || fate == listing::excluded) return {};
    listing l;
    readAll(root, l);
    out.reserve(out.size() + count(l));
    // Tens of thousands of items are megabytes written once, in 2 MiB pages.
    adviseHuge(out.data(), out.capacity() * sizeof(SrcEntry));
    return visit(l, out);
  }

  // The item for path, unless it is of a kind an archive has no place for.
  static bool make(const std::string& path, std::string name, const struct stat& st, SrcEntry& e) {
    e.Name = std::move(name);
    e.Mode = platform::modeWord(st.st_mode);
    e.ModTime = Time::local(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    e.Path = path;
    if (S_ISDIR(st.st_mode)) {
      e.Type = EntryType::Dir;
    } else if (S_ISLNK(st.st_mode)) {
      e.Type = EntryType::Symlink;
      if (auto l = platform::readLink(path)) {
        e.Link = *l;
        std::replace(e.Link.begin(), e.Link.end(), '\\', '/');
      }
    } else if (S_ISREG(st.st_mode)) {
      e.Type = EntryType::File;
      e.Size = st.st_size;
      e.Open = fileOpener(path);
    } else {
      return false;  // devices, pipes and sockets have no place in an archive
    }
    return true;
  }
};

}  // namespace

Result<std::vector<SrcEntry>> GatherFiltered(std::span<const std::string> sources, const Filter* filter) {
  std::unordered_set<std::string> seen;
  std::vector<SrcEntry> out;
  for (const std::string& src : sources) {
    const bool contentsOnly = src.ends_with('/') || src.ends_with('\\');
    const std::string clean = cleanPath(src);
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(clean, ec);
    const std::string root = ec ? clean : cleanPath(abs.string());
    std::string last = baseOf(clean);
    // ".." would put names above the archive's root; the folder it stands for names them.
    if (last == "..") last = baseOf(root);
    std::string prefix = (contentsOnly || last == "." || last == "/") ? "" : last;
    Walker w{filter, seen, std::move(prefix)};
    std::vector<SrcEntry> got;
    if (Error e = w.walk(root, got)) return fail(e);
    // Names met in an earlier source were passed over, and within one source no two are
    // alike; the names are kept only for the sources still to come.
    if (&src != &sources.back())
      for (const SrcEntry& e : got) seen.insert(e.Name);
    if (out.empty()) {
      out = std::move(got);
    } else {
      out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    }
  }
  if (filter && !filter->Include.empty()) out = pruneDirs(std::move(out), filter);
  return out;
}

std::vector<SrcEntry> pruneDirs(std::vector<SrcEntry> items, const Filter* filter) {
  std::set<std::string, std::less<>> marked;
  for (const SrcEntry& e : items) {
    if (e.Type == EntryType::Dir && !Included(filter, e.Name, true)) continue;
    marked.insert(e.Name);
    for (size_t slash = e.Name.find('/'); slash != std::string::npos; slash = e.Name.find('/', slash + 1))
      marked.insert(e.Name.substr(0, slash));
  }
  std::vector<SrcEntry> out;
  for (SrcEntry& e : items)
    if (marked.contains(e.Name)) out.push_back(std::move(e));
  return out;
}

}  // namespace morwend::core
