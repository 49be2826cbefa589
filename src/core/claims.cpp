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

uint64_t pathHash(std::string_view path) { return std::hash<std::string_view>{}(path); }

// True when the stored name is a path as it is (asPath gives it back unchanged): no
// empty, "." or ".." segment.
bool plainPath(std::string_view stored) {
  size_t start = 0;
  for (;;) {
    size_t end = stored.find('/', start);
    if (end == std::string_view::npos) end = stored.size();
    std::string_view seg = stored.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == stored.size()) return true;
    start = end + 1;
  }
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

PathClaims::Holder PathClaims::holder(std::string_view stored, bool namedAfterArchive, const std::string& path) {
  if (plainPath(stored)) {
    if (stored == path) return {.stored = {}, .asPath = true, .namedAfterArchive = namedAfterArchive};
    return {.stored = std::string(stored), .namedAfterArchive = namedAfterArchive};
  }
  std::string own = asPath(stored);
  if (own == path) return {.stored = {}, .asPath = true, .namedAfterArchive = namedAfterArchive};
  return {.stored = std::move(own), .namedAfterArchive = namedAfterArchive};
}

PathClaims::Holder* PathClaims::holderOf(std::string_view path, uint64_t hash) {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.held == 0) return nullptr;
    Held& h = held_[s.held - 1];
    if (s.hash == hash && std::string_view(paths_).substr(h.at, h.len) == path) return &h.holder;
  }
}

void PathClaims::slot(uint64_t hash, size_t held) {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].held != 0) i = (i + 1) & mask;
  slots_[i] = {hash, held};
}

void PathClaims::hold(std::string_view path, uint64_t hash, Holder h) {
  if ((held_.size() + 1) * 2 > slots_.size()) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<size_t>(64, slots_.size() * 2)));
    for (const Slot& s : old)
      if (s.held != 0) slot(s.hash, s.held);
  }
  held_.push_back({paths_.size(), path.size(), std::move(h)});
  paths_.append(path);
  slot(hash, held_.size());
}

PathClaims::Claim PathClaims::claim(std::string_view stored, bool namedAfterArchive, const std::string& path) {
  // Only the members given another path than their own are remembered as such: the rest,
  // nearly all, hold their own path.
  if (!given_.empty()) {
    if (auto it = given_.find(std::make_pair(Member{asPath(stored), namedAfterArchive}, path)); it != given_.end())
      return {.path = it->second.path, .renamed = true, .folded = it->second.folded};
  }
  Holder h = holder(stored, namedAfterArchive, path);
  const uint64_t hash = pathHash(path);
  const Holder* was = holderOf(path, hash);
  if (!was) {
    hold(path, hash, std::move(h));
    return {path, false};
  }
  if (was->namedAfterArchive == h.namedAfterArchive &&
      std::string_view(was->asPath ? path : was->stored) == std::string_view(h.asPath ? path : h.stored))
    return {path, false};
  std::string got = numbered(path, 2);
  for (int n = 3; holderOf(got, pathHash(got)); n++) got = numbered(path, n);
  Member m{h.asPath ? path : std::move(h.stored), namedAfterArchive};
  hold(got, pathHash(got), Holder{.stored = m.first, .asPath = false, .namedAfterArchive = namedAfterArchive});
  given_.emplace(std::make_pair(std::move(m), path), Given{got, false});
  return {.path = got, .renamed = true, .folded = false};
}

PathClaims::Claim PathClaims::renumber(std::string_view stored, bool namedAfterArchive, const std::string& path,
                                      const std::string& held, const std::function<bool(const std::string&)>& taken) {
  Member m{asPath(stored), namedAfterArchive};
  auto key = std::make_pair(m, path);
  std::string got = numbered(held, 2);
  for (int n = 3; holderOf(got, pathHash(got)) || taken(got); n++) got = numbered(held, n);
  hold(got, pathHash(got), Holder{.stored = std::move(m.first), .asPath = false, .namedAfterArchive = namedAfterArchive});
  given_.insert_or_assign(std::move(key), Given{got, true});
  return {.path = got, .renamed = true, .folded = true};
}

std::string PathClaims::sourceOf(std::string_view stored, const std::string& path) const {
  auto it = given_.find(std::make_pair(Member{asPath(stored), false}, path));
  return it == given_.end() ? path : it->second.path;
}

}  // namespace morwend::core
