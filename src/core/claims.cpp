#include "core/claims.h"

#include <fmt/format.h>

#include <vector>

#include "core/utf8.h"

namespace morwend::core {
namespace {

// The stored name as a path: empty and "." segments dropped, ".." taking back the segment
// before it. Only the bytes of the segments that stay tell two names apart.
std::string asPath(std::string_view stored) {
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= stored.size()) {
    size_t end = stored.find('/', start);
    if (end == std::string_view::npos) end = stored.size();
    std::string_view seg = stored.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (std::string_view s : kept) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

}  // namespace

std::string PathClaims::numbered(const std::string& path, int n) const {
  size_t slash = path.rfind('/');
  std::string_view folder, seg(path);
  if (slash != std::string::npos) {
    folder = std::string_view(path).substr(0, slash + 1);
    seg.remove_prefix(slash + 1);
  }
  std::string_view ext;
  if (size_t dot = seg.rfind('.'); dot != std::string_view::npos && dot > 0) ext = seg.substr(dot);
  std::string_view stem = seg.substr(0, seg.size() - ext.size());
  const std::string num = fmt::format(" ({})", n);
  if (stem.size() + num.size() + ext.size() > max_) {
    // Too long with the number: the stem gives way, or, beside a long extension, the
    // whole name is cut and the number ends it.
    if (num.size() + ext.size() + 8 > max_) {
      stem = seg;
      ext = {};
    }
    stem = utf8Prefix(stem, max_ - num.size() - ext.size());
  }
  std::string out(folder);
  out += stem;
  out += num;
  out += ext;
  return out;
}

PathClaims::Claim PathClaims::claim(std::string_view stored, bool namedAfterArchive, const std::string& path) {
  Member m{asPath(stored), namedAfterArchive};
  // Only the members given another path than their own are remembered as such: the rest,
  // nearly all, hold their own path.
  if (!given_.empty()) {
    if (auto it = given_.find(std::make_pair(m, path)); it != given_.end()) return {it->second, true};
  }
  auto [held, fresh] = holders_.try_emplace(path, m);
  if (fresh || held->second == m) return {path, false};
  std::string got = numbered(path, 2);
  for (int n = 3; holders_.contains(got); n++) got = numbered(path, n);
  holders_.emplace(got, m);
  given_.emplace(std::make_pair(std::move(m), path), got);
  return {got, true};
}

std::string PathClaims::sourceOf(std::string_view stored, const std::string& path) const {
  auto it = given_.find(std::make_pair(Member{asPath(stored), false}, path));
  return it == given_.end() ? path : it->second;
}

}  // namespace morwend::core
