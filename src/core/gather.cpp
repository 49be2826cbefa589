// Gathering source paths from disk into items, and pruning folders by the filter.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "core/create.h"
#include "core/file.h"
#include "platform/fsops.h"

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

struct Walker {
  const Filter* filter;
  std::set<std::string>& seen;
  std::vector<SrcEntry>& out;
  std::string prefix;

  // Visits path (named rel below the root, "" for the root) and what lies below it.
  Error visit(const std::string& path, const std::string& rel) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return osError("lstat", path);
    const bool dir = S_ISDIR(st.st_mode);
    std::string name = prefix.empty() ? rel : rel.empty() ? prefix : prefix + "/" + rel;
    if (name.empty() || name == "." || seen.contains(name)) {
      // passed over, but a folder is still walked
    } else if (filter && Excluded(filter, name, dir)) {
      return {};  // an excluded folder is not descended into
    } else if (dir || Included(filter, name, false)) {
      seen.insert(name);
      add(path, name, st);
    }
    if (!dir) return {};
    DIR* d = ::opendir(path.c_str());
    if (!d) return osError("open", path);
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int readErr = errno;
    ::closedir(d);
    if (readErr) return osError("readdirent", path, readErr);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (Error e = visit(path == "/" ? "/" + n : path + "/" + n, rel.empty() ? n : rel + "/" + n)) return e;
    }
    return {};
  }

  void add(const std::string& path, const std::string& name, const struct stat& st) {
    SrcEntry e;
    e.Name = name;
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
      return;  // devices, pipes and sockets have no place in an archive
    }
    out.push_back(std::move(e));
  }
};

}  // namespace

Result<std::vector<SrcEntry>> GatherFiltered(std::span<const std::string> sources, const Filter* filter) {
  std::set<std::string> seen;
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
    Walker w{filter, seen, out, std::move(prefix)};
    if (Error e = w.visit(root, "")) return fail(e);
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
