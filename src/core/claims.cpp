#include "core/claims.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstdlib>

#include <algorithm>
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

std::string foldName(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(name);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string in(name);  // NUL-terminated for the library
  utf8proc_uint8_t* folded = utf8proc_NFKC_Casefold(reinterpret_cast<const utf8proc_uint8_t*>(in.c_str()));
  if (!folded) return in;
  std::string out(reinterpret_cast<const char*>(folded));
  std::free(folded);
  return out;
}

PathClaims::Claim PathClaims::claim(std::string_view stored, bool namedAfterArchive, const std::string& path) {
  Member m{asPath(stored), namedAfterArchive};
  // Only the members given another path than their own are remembered as such: the rest,
  // nearly all, hold their own path.
  if (!given_.empty()) {
    if (auto it = given_.find(std::make_pair(m, path)); it != given_.end())
      return {.path = it->second.path, .renamed = true, .folded = it->second.folded};
  }
  auto [held, fresh] = holders_.try_emplace(path, m);
  if (fresh || held->second == m) return {path, false};
  std::string got = numbered(path, 2);
  for (int n = 3; holders_.contains(got); n++) got = numbered(path, n);
  holders_.emplace(got, m);
  given_.emplace(std::make_pair(std::move(m), path), Given{got, false});
  return {.path = got, .renamed = true, .folded = false};
}

PathClaims::Claim PathClaims::renumber(std::string_view stored, bool namedAfterArchive, const std::string& path,
                                      const std::string& held, const std::function<bool(const std::string&)>& taken) {
  Member m{asPath(stored), namedAfterArchive};
  auto key = std::make_pair(m, path);
  std::string got = numbered(held, 2);
  for (int n = 3; holders_.contains(got) || taken(got); n++) got = numbered(held, n);
  holders_.emplace(got, m);
  given_.insert_or_assign(std::move(key), Given{got, true});
  return {.path = got, .renamed = true, .folded = true};
}

std::string PathClaims::sourceOf(std::string_view stored, const std::string& path) const {
  auto it = given_.find(std::make_pair(Member{asPath(stored), false}, path));
  return it == given_.end() ? path : it->second.path;
}

}  // namespace morwend::core
