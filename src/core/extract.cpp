#include "core/extract.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory_resource>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/cancel.h"
#include "core/claims.h"
#include "core/errors.h"
#include "core/extras.h"
#include "core/file.h"
#include "core/folders.h"
#include "core/lanes.h"
#include "core/sanitize.h"
#include "core/scope.h"
#include "core/tempname.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/fsops.h"
#include "platform/process.h"

namespace morwend::core {

namespace pf = platform;

int64_t FreeSpace(const std::string& path) { return pf::freeSpace(path); }

namespace {

// How many links one target may pass through before it is given up on.
constexpr int kMaxLinkHops = 40;

// a + b for two sizes, held at INT64_MAX: a declared size may be anything an archive
// header holds, and a sum past the top is past every limit.
int64_t sizeSum(int64_t a, int64_t b) {
  int64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? INT64_MAX : s;
}

uint32_t fileMode(uint32_t m) { return (m & mode::Perm) ? ((m & mode::Perm) | 0600) : 0644; }
uint32_t dirMode(uint32_t m) { return (m & mode::Perm) ? ((m & mode::Perm) | 0700) : 0755; }

std::vector<std::string> splitSegments(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Absolute in the Windows or the POSIX sense: rooted, a drive prefix, or UNC.
// Why a symbolic link's target can't be made as given: none (a reader that could not
// get it, or one longer than a target may be, which readers leave empty with Size the
// target's length), or longer than kMaxLinkTarget.
Error linkTargetRefused(const Entry& e) {
  int64_t len = e.Link.empty() ? e.Size : static_cast<int64_t>(e.Link.size());
  if (len > kMaxLinkTarget)
    return newError(fmt::format("symbolic link target of {} bytes is longer than {} bytes", len, kMaxLinkTarget));
  if (e.Link.empty()) return newError("symbolic link without a target");
  return {};
}

bool absoluteLink(std::string_view l) {
  return !l.empty() && (l[0] == '/' || l[0] == '\\' || (l.size() >= 2 && l[1] == ':'));
}

// The link's target joined to its folder and cleaned lexically climbs above the root.
bool lexicallyOutside(const std::string& name, const std::string& link) {
  if (absoluteLink(link)) return true;
  size_t cut = name.rfind('/');
  std::string joined = (cut == std::string::npos ? std::string() : name.substr(0, cut)) + "/" + slashes(link);
  std::vector<std::string> kept;
  for (std::string& seg : splitSegments(joined)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else {
        kept.push_back(seg);
      }
      continue;
    }
    kept.push_back(std::move(seg));
  }
  return !kept.empty() && kept.front() == "..";
}

// The longest name one folder entry may have on the destination's volume.
size_t nameMax(const std::string& dir) {
  long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n >= 16 ? static_cast<size_t>(n) : 255;
}

// Member names whose components are longer than the volume takes, and the shorter names
// they are written under: the same long folder always maps to the same short one, and two
// long names that shorten alike are told apart by a number.
class LongNames {
 public:
  explicit LongNames(size_t max) : max_(max) {}

  struct Shortened {
    std::string name;  // the member's path up to the long component
    std::string disk;  // the same on disk
  };

  // The path on disk for a cleaned member name; each component shortened here for the
  // first time is added to `fresh`.
  std::string map(const std::string& rel, std::vector<Shortened>& fresh) {
    if (rel.size() <= max_) return rel;
    std::string disk, shown;
    size_t start = 0;
    while (start <= rel.size()) {
      size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      std::string seg = rel.substr(start, end - start);
      shown += (shown.empty() ? "" : "/") + seg;
      if (seg.size() > max_) {
        auto [it, added] = short_.try_emplace(disk + '\0' + seg);
        if (added) {
          it->second = shorten(disk, seg);
          fresh.push_back({shown, disk + (disk.empty() ? "" : "/") + it->second});
        }
        seg = it->second;
      }
      disk += (disk.empty() ? "" : "/") + seg;
      start = end + 1;
    }
    return disk;
  }

 private:
  // The component cut to fit, its extension kept (when it is a short one), trailing dots
  // and spaces dropped as the cleaner drops them, and " (N)" before the extension when the
  // cut name is taken already in this folder.
  std::string shorten(const std::string& parent, const std::string& seg) {
    std::string ext;
    if (size_t dot = seg.rfind('.'); dot != std::string::npos && dot > 0 && seg.size() - dot <= max_ / 8)
      ext = seg.substr(dot);
    std::string_view stem = std::string_view(seg).substr(0, seg.size() - ext.size());
    for (int n = 1;; n++) {
      std::string num = n == 1 ? std::string() : fmt::format(" ({})", n);
      std::string cut(utf8Prefix(stem, max_ - ext.size() - num.size()));
      while (!cut.empty() && (cut.back() == ' ' || cut.back() == '.')) cut.pop_back();
      if (cut.empty()) cut = "_";
      std::string name = cut + num + ext;
      if (taken_.insert(parent + '/' + name).second) return name;
    }
  }

  size_t max_;
  std::map<std::string, std::string> short_;  // parent on disk, NUL, long component: its short form
  std::set<std::string> taken_;               // parent on disk, "/", short form
};

class GuardWriter final : public Writer {
 public:
  GuardWriter(Writer& w, int64_t& total, int64_t limit, int64_t archive, std::string dir,
              const std::function<int64_t(const std::string&)>& freeSpace)
      : w_(w), total_(total), limit_(limit), archive_(archive), dir_(std::move(dir)), freeSpace_(freeSpace) {}

  IoResult write(std::span<const uint8_t> buf) override {
    auto len = static_cast<int64_t>(buf.size());
    if (limit_ > 0 && total_ + len > limit_) return {0, typed(BombError{archive_, total_ + len})};
    sinceFS_ += len;
    if (sinceFS_ > freeSpaceInterval) {
      sinceFS_ = 0;
      int64_t free = freeSpace_(dir_);
      // -1 (unknown) reads as a huge unsigned number and so never stops the write.
      if (static_cast<uint64_t>(free) < static_cast<uint64_t>(freeSpaceMargin)) {
        return {0, typed(DiskFullError{0, free})};
      }
    }
    IoResult r = w_.write(buf);
    total_ += r.n;
    return r;
  }

 private:
  Writer& w_;
  int64_t& total_;
  int64_t limit_, archive_;
  std::string dir_;
  const std::function<int64_t(const std::string&)>& freeSpace_;
  int64_t sinceFS_ = 0;
};

// Some bytes read already, then the rest of a reader.
class BytesThen final : public Reader {
 public:
  BytesThen(std::span<const uint8_t> first, Reader& rest) : first_(first), rest_(rest) {}
  IoResult read(std::span<uint8_t> buf) override {
    if (first_.empty()) return rest_.read(buf);
    size_t n = std::min(buf.size(), first_.size());
    std::copy_n(first_.begin(), n, buf.begin());
    first_ = first_.subspan(n);
    return {static_cast<int64_t>(n), {}};
  }

 private:
  std::span<const uint8_t> first_;
  Reader& rest_;
};

struct DirTime {
  std::string path;
  std::string rel;  // relative to the destination
  Time t;
  std::shared_ptr<const core::Extra> extra;
};

// The record of the originals a bomb stop is putting back in one folder (markStopped).
constexpr const char* kStopRecord = ".morwend-aside-*";

// A user's file or link that a member replaced, and the name of the hard link in the same
// folder that keeps it until the extraction ends, so that a bomb stop can put it back (none
// where the volume would not make one).
struct Replaced {
  std::string target;
  std::string kept;
};

// The members given out to the workers (see lanes.h): the largest so written, and how
// many bytes, members and runs of members in one folder may be out and not taken back.
constexpr int64_t kOverlapMember = int64_t{64} << 10;
constexpr int64_t kOverlapBytes = int64_t{16} << 20;
constexpr size_t kOverlapJobs = 1024;
// Each run holds its folder open: this keeps the descriptors held well below the usual
// limit of 1,024.
constexpr size_t kOverlapRuns = 256;

// Runs fn on each item, on up to n threads (for work that waits on the disk more than it
// computes, such as removing many files).
template <typename T, typename F>
void eachOnThreads(const std::vector<T>& items, int n, F fn) {
  if (n <= 1 || items.size() < 64) {
    for (const T& it : items) fn(it);
    return;
  }
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < items.size();) fn(items[i]);
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 1; t < n; t++) threads.emplace_back(run);
    run();
  }
}

// Paths kept for the length of one extraction, one copy each, NUL-terminated, in large
// blocks that go at once: an extraction of many members keeps a few per member, and
// freeing them one by one cost it more than making them.
class PathArena {
 public:
  std::string_view keep(std::string_view s) {
    auto* p = static_cast<char*>(mem_.allocate(s.size() + 1, 1));
    std::copy(s.begin(), s.end(), p);
    p[s.size()] = '\0';
    return {p, s.size()};
  }
  std::pmr::memory_resource* resource() { return &mem_; }

 private:
  std::pmr::monotonic_buffer_resource mem_{size_t{64} << 10};
};

std::string folderOf(const std::string& path) {
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string(".") : cut == 0 ? std::string("/") : path.substr(0, cut);
}

// What an extraction counted of an item it placed.
struct OurItem {
  int64_t bytes = 0;
  bool link = false;
};

class Extractor {
 public:
  Extractor(const ExtractOptions& opts, const ExtractGuards& guards) : opts_(opts), guards_(guards) {}

  ExtractResult run(Opened& archive, const std::string& destIn) {
    // What a sweep of the destination does with originals an earlier version set aside is
    // this extraction's warning (for a caller without Warn, a console, a line of its own).
    SweepReport report([this](const std::string& path, const std::string& what) { note(path, newError(what)); });
    std::error_code ec;
    auto abs = std::filesystem::absolute(destIn, ec);
    if (ec) return {{}, osError("abs", destIn, ec.value())};
    dest_ = abs.lexically_normal().string();
    while (dest_.size() > 1 && dest_.ends_with('/')) dest_.pop_back();
    // Every item is made relative to the folder that holds it, held open and reached from
    // the destination with no link followed (folders.h).
    if (Error e = folders_.open(dest_)) return {{}, e};
    // A killed run's leftovers here go first, whatever the policy (its unfinished copies,
    // and the originals an earlier version set aside, back in their places before any
    // member is skipped or refused for them). Each folder below is swept before the first
    // new copy is made in it.
    (void)sweepDeadTemps(dest_);
    destFold_ = foldName(dest_).size();
    longNames_.emplace(nameMax(dest_));
    claims_.emplace(nameMax(dest_));

    archiveSize_ = archive.DiskSize();
    if (!opts_.NoBombCheck && archiveSize_ >= 1) {
      int64_t ratio = opts_.BombRatio < 1 ? defaultBombRatio : opts_.BombRatio;
      limit_ = archiveSize_ > INT64_MAX / ratio ? INT64_MAX : archiveSize_ * ratio;
      if (limit_ < guards_.BombFloor) limit_ = guards_.BombFloor;
    }

    Error err = archive.Walk([this](const Entry& e) { return member(e); });
    err = afterGivenOut(err);
    lanes_.reset();
    lastDir_.reset();
    if (!err) err = foldersStillInPlace();

    if (as<BombError>(err)) {
      undo();
      return {{}, err};
    }
    // The replaced originals kept for a bomb stop go. Removing a file may wait on the disk
    // (a volume that discards freed blocks at once), so many go on several threads.
    std::vector<std::pair<std::string, std::string>> kept;
    for (const Replaced& r : replaced_)
      if (!r.kept.empty()) kept.emplace_back(r.target, r.kept);
    inHeldFolders(kept, [](const HeldFolder& f, const std::string& k) { unlinkAt(f, k); });
    for (auto it = dirTimes_.rbegin(); it != dirTimes_.rend(); ++it) {
      // A folder no longer there as it was made (moved, or a link in its place) keeps no time.
      auto f = folders_.reach(parentOf(it->rel), it->path, false);
      if (!f) continue;
      const std::string leaf = leafOf(it->rel);
      if (it->extra) {
        Error e = applyExtra(heldPath((*f)->fd, (*f)->path, leaf), it->extra.get(), opts_.Security);
        if (e && opts_.Warn) opts_.Warn(it->path, e);
      }
      if (!it->t.isZero()) (void)setTimesAt(**f, leaf, it->t);
      (void)applyAttrs(heldPath((*f)->fd, (*f)->path, leaf), it->extra.get());
    }
    return {stats_, err};
  }

 private:
  std::string join(const std::string& rel) const { return rel.empty() ? dest_ : dest_ + "/" + rel; }

  static std::string parentOf(const std::string& rel) {
    size_t cut = rel.rfind('/');
    return cut == std::string::npos ? std::string() : rel.substr(0, cut);
  }
  static std::string leafOf(const std::string& rel) { return leafName(rel); }

  // Runs fn on each (target, name in the target's folder) with the target's folder held,
  // on several threads, a batch of folders at a time so that few are held at once. A
  // folder no longer reached as it was (moved away, a link in its place) is passed over.
  template <typename F>
  void inHeldFolders(const std::vector<std::pair<std::string, std::string>>& items, F fn) {
    std::vector<std::pair<Folder, std::string>> batch;
    size_t folders = 0;
    auto flush = [&] {
      eachOnThreads(batch, std::clamp(pf::usableProcessors(), 4, 8),
                    [&](const std::pair<Folder, std::string>& b) { fn(*b.first, b.second); });
      batch.clear();
      folders = 0;
    };
    std::optional<std::string> lastRel;
    Folder last;
    for (const auto& [target, name] : items) {
      std::string rel = parentOf(target.substr(dest_.size() + 1));
      if (!lastRel || rel != *lastRel) {
        if (folders >= 32) flush();
        auto f = folders_.reach(rel, target, false);
        last = f ? std::move(*f) : nullptr;
        lastRel = std::move(rel);
        folders++;
      }
      if (last) batch.emplace_back(last, name);
    }
    flush();
  }

  // Follows the target through what is on disk, segment by segment, starting in the
  // link's own folder and expanding the links met on the way. A name that is not there
  // yet is taken as it reads, so ".." may climb out of it; but a later member could
  // still make that name, or a folder above it that is empty, or a link followed
  // before, into a link that moves what ".." means. Such names are added to pins, and
  // no link is made at them once this one stands. False when the target climbs above
  // the destination or cannot be followed.
  bool resolvesInside(const std::string& rel, const std::string& link, std::set<std::string>& pins) const {
    std::string parent = parentOf(rel);
    std::vector<std::string> stack;
    if (!parent.empty()) stack = splitSegments(parent);
    // Folders that hold the link itself can be neither emptied nor replaced.
    auto holdsLink = [&](const std::string& p) { return p == parent || parent.starts_with(p + "/"); };
    auto relPath = [&] {
      std::string p;
      for (const std::string& s : stack) p += (p.empty() ? "" : "/") + s;
      return p;
    };
    std::vector<std::string> followed;
    std::vector<std::string> first = splitSegments(slashes(link));
    std::deque<std::string> pending(first.begin(), first.end());
    int hops = 0;
    while (!pending.empty()) {
      std::string seg = std::move(pending.front());
      pending.pop_front();
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") {
        if (stack.empty()) return false;
        std::string p;
        for (const std::string& s : stack) {
          p += (p.empty() ? "" : "/") + s;
          if (!holdsLink(p)) pins.insert(p);
        }
        pins.insert(followed.begin(), followed.end());
        stack.pop_back();
        continue;
      }
      stack.push_back(std::move(seg));
      std::string here = join(relPath());
      auto st = pf::statNoFollow(here);
      if (!st || !st->isSymlink()) continue;
      if (++hops > kMaxLinkHops) return false;
      auto t = pf::readLink(here);
      if (!t || t->empty() || absoluteLink(*t)) return false;
      followed.push_back(relPath());
      stack.pop_back();
      std::vector<std::string> more = splitSegments(slashes(*t));
      pending.insert(pending.begin(), more.begin(), more.end());
    }
    return true;
  }

  // The existing-target rule for files and links: whether the new copy goes over what
  // stands at the target, or the member is skipped, or the extraction stops.
  struct Policy {
    bool skip = false;
    bool replace = false;
    Error err;
  };
  Policy existingTarget(const HeldFolder& dir, const std::string& name, const std::string& target) {
    auto st = statAt(dir, name);
    if (!st) return {};
    // The same member again (a tar's later copy of a file): the later one wins.
    if (ours_.contains(target)) return {.skip = false, .replace = true, .err = {}};
    if (opts_.Skip) {
      holds(target);
      stats_.Skipped++;
      return {.skip = true, .replace = false, .err = {}};
    }
    if (!opts_.Overwrite) return {.skip = false, .replace = false, .err = typed(TargetExistsError{target})};
    // An empty folder gives way; one that holds anything is never replaced.
    if (st->isDir() && !emptyFolderAt(dir, name)) return {.skip = false, .replace = false, .err = osError("replace", target, ENOTEMPTY)};
    return {.skip = false, .replace = true, .err = {}};
  }

  // Where a member goes: its target's folder, held open, the target's name in it, and its
  // path (for messages and the extraction's tables).
  struct At {
    Folder dir;
    std::string name;
    std::string target;
  };

  // Puts a member's finished copy (made beside its target, `copy` its name there) at the
  // target's name: over what stands there only when the policy said so, and otherwise
  // never over anything, so that an item made at that name meanwhile meets the policy like
  // one that stood there before. The copy is placed or removed on every way out. Gives the
  // policy's skip when it keeps what came meanwhile, whether the copy replaced an item of
  // the user's, and whether it replaced one this extraction placed before.
  struct Placed {
    bool skip = false;
    bool overUsers = false;
    bool overOurs = false;
    Error err;
  };
  Placed place(const std::string& copy, const At& at, Policy pol) {
    const HeldFolder& dir = *at.dir;
    const std::string& target = at.target;
    ScopeGuard drop([&] { unlinkAt(dir, copy); });
    if (!pol.replace) {
      Error err = renameNoReplaceAt(dir, copy, at.name);
      if (!err) {
        drop.dismiss();
        markOurs(target);
        holds(target);
        return {};
      }
      if (!hasErrno(err, EEXIST)) return {.err = err};
      pol = existingTarget(dir, at.name, target);
      if (pol.err || pol.skip) return {.skip = pol.skip, .err = pol.err};
      if (!pol.replace) return {.err = err};
    }
    std::string kept;
    const bool ours = ours_.contains(target);
    auto st = statAt(dir, at.name);
    if (st && st->isDir()) {
      if (Error err = rmdirAt(dir, at.name)) return {.err = err};
      forgetFolders();
      std::erase_if(dirTimes_, [&](const DirTime& d) { return d.path == target; });
    } else if (st && !ours && mayUnlink(dir, at.name)) {
      // The user's item stays linked under a second name until the extraction ends, for
      // a bomb stop to put back.
      auto k = createTempAsAt(dir.fd, dir.path, kKeptOriginal,
                              [&](const std::string& n) { return hardLinkAt(dir, at.name, dir, n); });
      if (k) kept = *k;
    }
    if (Error err = renameAt(dir, copy, at.name)) {
      if (!kept.empty()) unlinkAt(dir, kept);
      return {.err = err};
    }
    drop.dismiss();
    const bool overUsers = st && !ours && !st->isDir();
    if (overUsers) replaced_.push_back({target, kept});
    markOurs(target);
    holds(target);
    return {.overUsers = overUsers, .overOurs = st && ours, .err = {}};
  }

  // A new copy beside the target, from in, through the guards; its name in the target's
  // folder, or the error (the copy then gone). `name` is the member's, for messages.
  Result<std::string> writeBeside(const std::string& name, const HeldFolder& dir, uint32_t perm, Reader& in,
                                  int64_t declared, int64_t& written) {
    auto out = createTempAt(dir.fd, dir.path, kNewCopy, perm);
    if (!out) return fail(wrap(out.error(), fmt::format("{}: its new copy can't be made in {}", name, dir.path)));
    const std::string made = leafName((*out)->path());
    GuardWriter guard(**out, total_, limit_, archiveSize_, dest_, guards_.FreeSpace);
    IoResult r = copy(guard, in);
    written = r.n;
    // A member that ends before the size its header gives is cut short, whatever its
    // reader made of that.
    if (!r.err && declared > 0 && r.n < declared)
      r.err = newError(fmt::format("size mismatch ({} of {} bytes)", r.n, declared));
    Error closeErr = (*out)->close();
    Error err = r.err ? r.err : closeErr;
    if (err) {
      unlinkAt(dir, made);
      if (as<BombError>(err) || as<DiskFullError>(err)) return fail(err);
      return fail(wrap(err, name));
    }
    return made;
  }

  // A folder members go into, as it was when first reached.
  void markWrittenInto(const std::string& rel, const HeldFolder& f) {
    struct stat st {};
    if (rel.empty() || writtenInto_.contains(rel) || ::fstat(f.fd, &st) != 0) return;
    writtenInto_.try_emplace(rel, st.st_dev, st.st_ino);
  }

  // Nothing is ever written through a link put in a folder's place, but a folder moved
  // away while its members go in takes them with it: the run says so.
  Error foldersStillInPlace() {
    for (const auto& [rel, id] : writtenInto_) {
      auto f = folders_.reach(rel, rel, false);
      struct stat st {};
      if (f && ::fstat((*f)->fd, &st) == 0 && st.st_dev == id.first && st.st_ino == id.second) continue;
      return newError(fmt::format("{} was moved or replaced while members were written into it", join(rel)));
    }
    return {};
  }

  // What this extraction knew of the folders on disk, forgotten once it could have changed
  // what stands at one.
  void forgetFolders() {
    madeDirs_.clear();
    lastParent_.clear();
    lastDir_.reset();
  }

  // Whether this process may remove the name `path` from its folder. In a folder with the
  // sticky bit (a shared temporary folder) only the owner of the item or of the folder may;
  // a second link to another user's item there would be theirs, and stay for ever. A
  // folder is looked at once; only in such a folder is the item.
  bool mayUnlink(const HeldFolder& dir, const std::string& name) {
    const uid_t me = ::geteuid();
    if (me == 0) return true;
    auto [it, fresh] = othersSticky_.try_emplace(dir.path, false);
    if (fresh) {
      struct stat st {};
      it->second = ::fstat(dir.fd, &st) != 0 || ((st.st_mode & S_ISVTX) && st.st_uid != me);
    }
    if (!it->second) return true;
    struct stat item {};
    return ::fstatat(dir.fd, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) == 0 && item.st_uid == me;
  }

  // A file this extraction made at a free name, which a bomb stop removes (place() has
  // already taken every placed name for the extraction's own).
  void created(std::string_view path) { createdFiles_.push_back(paths_.keep(path)); }

  // A target this extraction placed.
  std::string_view markOurs(const std::string& target) {
    auto it = ours_.find(target);
    return it != ours_.end() ? it->first : ours_.emplace(paths_.keep(target), OurItem{}).first->first;
  }
  OurItem& ourItem(const std::string& target) { return ours_.find(markOurs(target))->second; }

  // One member, after the members before it: when it fails, those still being written
  // are placed first, and an error among them is the one that stops the walk.
  Error member(const Entry& e) {
    Error err = memberAfter(e);
    return err ? afterGivenOut(err) : err;
  }

  // Takes back the members given out before err (a member's, or whatever ended the walk),
  // which come before it: an error among them is the one to give. A cancel or a bomb stop
  // doesn't wait for the copies not begun: they go unwritten.
  Error afterGivenOut(Error err) {
    if (pending_.empty()) return err;
    if (is(err, ErrCancelled) || as<BombError>(err)) stopWorkers();
    Error d = drain();
    return d ? d : err;
  }

  // The workers place nothing more and begin nothing more; what they have placed is
  // counted as it is taken back.
  void stopWorkers() {
    stopped_ = true;
    if (lanes_) lanes_->stopAt(0);
  }

  Error memberAfter(const Entry& e) {
    if (Error c = Cancelled(opts_.Cancel)) return c;
    // What the workers have finished is taken back as the walk goes.
    while (!pending_.empty() && pending_.front()->job.done.load(std::memory_order_acquire)) {
      if (Error err = takeBack()) return err;
    }
    // A link is made after every member before it stands (a hard link's source may be one).
    if (e.Type == EntryType::Hardlink || e.Type == EntryType::Symlink) {
      if (Error d = drain()) return d;
    }
    std::string name = SanitizeName(e.Name);
    if (name.empty()) return {};
    if (opts_.Match && !opts_.Match(name)) return {};
    // Where the volume can't hold a component of the name, a shorter one stands in; a
    // file or link whose path another member's name took already gets a numbered one.
    const std::string cleaned = onDisk(name);
    std::string disk = e.Type == EntryType::Dir ? cleaned : claimed(e, name, cleaned);
    std::string target = join(disk);
    // A member at a name one being written takes (as the volume may fold it), or below it,
    // waits for that one to stand.
    std::string fold = foldName(target);
    if (!pending_.empty() && waitsForPending(fold)) {
      if (Error d = drain()) return d;
    }

    if (e.Type == EntryType::Dir) {
      auto dir = folders_.reach(parentOf(disk), name, true);
      if (!dir) return dir.error();
      if (opts_.Progress) opts_.Progress(e, target);
      const std::string leaf = leafOf(disk);
      if (::mkdirat((*dir)->fd, leaf.c_str(), dirMode(e.Mode) & 07777) == 0) {
        madeDirs_.insert(target);
      } else {
        // A folder there (or a link to one, which no member is written through) will do.
        const int err = errno;
        struct stat st {};
        if (err != EEXIST || ::fstatat((*dir)->fd, leaf.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode))
          return osError("mkdir", target, err == EEXIST ? ENOTDIR : err);
      }
      if (!e.ModTime.isZero() || e.Extra) dirTimes_.push_back({target, disk, e.ModTime, e.Extra});
      stats_.Dirs++;
      return {};
    }

    // On a volume that takes two names for one (case, Unicode forms), the name may land on
    // an item this extraction placed under another name: the member gets a numbered one.
    landsOnOurs(e, name, cleaned, disk, target, fold);
    // The member's folder, reached from the destination with no link followed and made
    // where missing; what a killed run left in it goes before the policy meets its names,
    // whatever the policy (once a folder; a look-up after that). The folder of the member
    // before, when it is this one, was all that already.
    const std::string parentRel = parentOf(disk);
    const std::string parent = join(parentRel);
    if (parent != lastParent_ || !lastDir_) {
      bool made = false;
      auto dir = folders_.reach(parentRel, name, true, 0755, &made);
      if (!dir) return dir.error();
      if (made) madeDirs_.insert(parent);
      markWrittenInto(parentRel, **dir);
      sweepBeforeWriting((*dir)->fd, parent);
      lastParent_ = parent;
      lastDir_ = std::move(*dir);
      lastParentMade_ = madeDirs_.contains(parent);
    }
    const At at{lastDir_, leafOf(disk), target};
    if (opts_.Progress) opts_.Progress(e, target);
    // In a folder this extraction made, only its own items can stand (or one another
    // program makes meanwhile, which the placing rename meets like any other).
    Policy pol = lastParentMade_ && !ours_.contains(target) ? Policy{} : existingTarget(*at.dir, at.name, target);
    if (pol.err) return pol.err;
    if (pol.skip) {
      if (opts_.OnSkip) opts_.OnSkip(e);
      return {};
    }

    switch (e.Type) {
      case EntryType::Hardlink: {
        std::string link = SanitizeName(e.Link);
        if (link.empty()) return {};
        // The source's own path, numbered where its member's was.
        link = claims_->sourceOf(e.Link, onDisk(link));
        // The source is reached like a target: no linked folders on its way and not a
        // link itself, so a hard link cannot copy in a file from outside.
        const std::string source = join(link);
        auto from = folders_.reach(parentOf(link), name, false);
        if (!from && !isNotExist(from.error())) return from.error();
        const std::string sourceName = leafOf(link);
        if (from) {
          if (auto st = statAt(**from, sourceName); st && st->isSymlink())
            return newError(fmt::format("refusing to extract {}: link source {} is a symlink", name, source));
        }
        // A source whose folder isn't there fails as the link would.
        Error linkErr = from ? Error{} : osError("link " + source, target, ENOENT);
        Result<std::string> made = fail(linkErr);
        if (from) {
          made = createTempAsAt(at.dir->fd, at.dir->path, kNewCopy, [&](const std::string& n) {
            linkErr = guards_.HardLink ? guards_.HardLink(source, at.dir->shown(n))
                                       : hardLinkAt(**from, sourceName, *at.dir, n);
            return linkErr;
          });
        }
        bool copied = false;
        if (!made) {
          if (!linkErr) linkErr = made.error();
          if (from) made = copyFile(**from, sourceName, *at.dir, target);
          if (!made) {
            const Error& copyErr = made.error();
            if (as<BombError>(copyErr) || as<DiskFullError>(copyErr) || is(copyErr, ErrCancelled)) return copyErr;
            return wrap(linkErr, "hardlink " + name);
          }
          copied = true;
        }
        Placed pl = place(*made, at, pol);
        if (pl.err || pl.skip) return skipped(e, pl);
        // A copy is a file this extraction wrote, which a bomb stop removes.
        if (copied && !pl.overUsers) created(target);
        linked(target, pl.overOurs);
        return {};
      }
      case EntryType::Symlink: {
        if (Error why = linkTargetRefused(e)) {
          refuse(name, why, fmt::format("warning: skipping symlink {}: {}\n", name, why.message()));
          return {};
        }
        std::set<std::string> pins;
        if (lexicallyOutside(disk, e.Link) || pinned_.contains(disk) || !resolvesInside(disk, e.Link, pins)) {
          refuse(
              name,
              newError(fmt::format("symbolic link to {} left out: it points outside the destination", quote(e.Link))),
              fmt::format("warning: skipping symlink {} -> {} (points outside destination)\n", name, e.Link));
          return {};
        }
        const At here = at;  // forgetFolders lets go of the walk's hold on the folder
        forgetFolders();
        auto made = createTempAsAt(here.dir->fd, here.dir->path, kNewCopy,
                                   [&](const std::string& n) { return symlinkAt(e.Link, *here.dir, n); });
        if (!made) {
          const Error& err = made.error();
          refuse(name, wrapMsg(err, "symbolic link left out: " + err.message()),
                 fmt::format("warning: cannot create symlink {}: {}\n", name, err.message()));
          return {};
        }
        Placed pl = place(*made, here, pol);
        if (pl.err || pl.skip) return skipped(e, pl);
        pinned_.merge(pins);
        linked(target, pl.overOurs);
        return {};
      }
      default:
        if (overlapped(e)) return giveOut(e, name, at, fold, pol);
        if (Error d = drain()) return d;
        return writeFile(e, name, at, pol);
    }
  }

  // A member whose copy may be written while the walk goes on: a file of known, small
  // size with no extras to apply, where there are two processors or more.
  bool overlapped(const Entry& e) {
    if (e.Size < 0 || e.Size > kOverlapMember || !Empty(e.Extra.get())) return false;
    if (!lanes_) {
      if (noLanes_) return false;
      // Three workers at least where there are two processors: a worker's time is mostly
      // the kernel's, which also waits (on the journal, on the folder's lock), so that on
      // two processors three keep both busier than one does (see bench/README.md).
      const int procs = pf::usableProcessors();
      const int n = procs < 2 ? 0 : std::clamp(procs - 1, 3, 4);
      if (n < 1) {
        noLanes_ = true;
        return false;
      }
      lanes_.emplace(n);
    }
    return true;
  }

  // Whether target, or a folder on its way, is (as the volume may fold names) the target
  // of a member still being written.
  bool waitsForPending(const std::string& fold) const {
    if (pendingFold_.contains(fold)) return true;
    for (size_t at = fold.find('/', destFold_ + 1); at != std::string::npos; at = fold.find('/', at + 1))
      if (pendingFold_.contains(fold.substr(0, at))) return true;
    return false;
  }

  // A member written as writeFile writes it, its bytes read now through the guards and
  // its copy made and placed by a worker; taken back by takeBack, in the walk's order.
  struct Pending {
    CopyJob job;
    Entry entry;  // what OnSkip and OnWritten hear of: the member without its data
    std::string name, fold;
    Policy pol;
    int64_t written = 0;
    bool newRun = false;  // its folder is not the one of the member given out before it
    At at() const { return {job.dir, job.name, job.target}; }
  };

  // A member's data, opened once the checks made before any byte of it pass, through the
  // progress count and the cancel signal where the caller has them.
  struct MemberIn {
    std::unique_ptr<ReadCloser> in;
    std::optional<ProgressReader> progress;
    MemberIn() = default;
    MemberIn(const MemberIn&) = delete;
    MemberIn& operator=(const MemberIn&) = delete;
    ~MemberIn() {
      if (in) (void)in->close();
    }
    Reader& reader() { return progress ? static_cast<Reader&>(*progress) : *in; }
  };

  Error openMember(const Entry& e, const std::string& name, MemberIn& m) {
    if (Error err = checkRoomFor(e.Size)) return err;
    if (!e.Open) return newError(fmt::format("{}: member has no data", name));
    auto rc = e.Open();
    if (!rc) return wrap(rc.error(), name);
    m.in = std::move(*rc);
    if (opts_.OnBytes || opts_.Cancel.stop_possible()) m.progress.emplace(*m.in, opts_.OnBytes, opts_.Cancel);
    return {};
  }

  Error giveOut(const Entry& e, const std::string& name, const At& at, const std::string& fold, const Policy& pol) {
    MemberIn m;
    if (Error err = openMember(e, name, m)) return err;
    Reader* src = &m.reader();
    std::unique_ptr<Pending> p = freshPending();
    VectorWriter buf;
    buf.data = std::move(p->job.bytes);
    buf.data.clear();
    buf.data.reserve(std::max(static_cast<size_t>(e.Size) + 1, kSpareSize));
    GuardWriter guard(buf, total_, limit_, archiveSize_, dest_, guards_.FreeSpace);
    // One byte more than the member says it holds tells a member that holds more.
    LimitReader head(*src, e.Size + 1);
    IoResult r = copy(guard, head);
    if (!r.err && e.Size > 0 && r.n < e.Size)
      r.err = newError(fmt::format("size mismatch ({} of {} bytes)", r.n, e.Size));
    if (r.err) {
      if (as<BombError>(r.err) || as<DiskFullError>(r.err)) return r.err;
      return wrap(r.err, name);
    }
    if (r.n > e.Size) {
      // Written as writeFile writes it, after the members before it stand; its bytes so far
      // count again as they are written.
      total_ -= r.n;
      if (Error d = drain()) return d;
      BytesThen rest(buf.data, *src);
      return writeFrom(e, name, at, pol, rest);
    }
    CopyJob& j = p->job;
    j.seq = nextSeq_++;
    j.bytes = std::move(buf.data);
    p->newRun = pending_.empty() || pending_.back()->job.dir != at.dir;
    j.dir = at.dir;
    j.name = at.name;
    j.target = at.target;
    j.perm = fileMode(e.Mode);
    j.mtime = e.ModTime;
    j.replace = pol.replace;
    if (pol.replace) {
      j.ours = ours_.contains(at.target);
      j.mayKeep = !j.ours && mayUnlink(*at.dir, at.name);
    }
    p->written = r.n;
    p->entry.Name = e.Name;
    p->entry.Type = e.Type;
    p->entry.Size = e.Size;
    p->entry.Packed = e.Packed;
    p->entry.Mode = e.Mode;
    p->entry.ModTime = e.ModTime;
    p->entry.Method = e.Method;
    p->entry.NamedAfterArchive = e.NamedAfterArchive;
    p->name = name;
    p->fold = fold;
    p->pol = pol;
    pendingBytes_ += p->written;
    pendingFold_.insert(p->fold);
    if (p->newRun) pendingRuns_++;
    lanes_->give(&j);
    pending_.push_back(std::move(p));
    // The oldest ones are taken back once too much is given out.
    while (!pending_.empty() && (pending_.size() > kOverlapJobs || pendingBytes_ > kOverlapBytes ||
                                 pendingRuns_ > kOverlapRuns)) {
      if (Error err = takeBack()) return err;
    }
    return {};
  }

  // Takes back the oldest member given out, once its worker is done with it. After one
  // fails, the workers place no more.
  Error takeBack() {
    Error err = placeOldest();
    if (err) stopWorkers();
    return err;
  }

  std::unique_ptr<Pending> popOldest() {
    std::unique_ptr<Pending> p = std::move(pending_.front());
    pending_.pop_front();
    lanes_->wait(&p->job);
    pendingBytes_ -= p->written;
    pendingFold_.erase(p->fold);
    if (p->newRun) {
      // The next one, in the same folder, now starts its run.
      if (!pending_.empty() && !pending_.front()->newRun)
        pending_.front()->newRun = true;
      else
        pendingRuns_--;
    }
    return p;
  }

  // A member taken back is used again for the next one given out: its strings and its
  // buffer keep their room, so that most members cost the allocator nothing.
  std::unique_ptr<Pending> freshPending() {
    if (spare_.empty()) return std::make_unique<Pending>();
    std::unique_ptr<Pending> p = std::move(spare_.back());
    spare_.pop_back();
    CopyJob& j = p->job;
    j.replace = j.ours = j.mayKeep = j.placed = j.overUsers = j.madeNot = false;
    j.made.clear();
    j.kept.clear();
    j.dir.reset();
    j.err = {};
    j.done.store(false);
    return p;
  }

  void recycle(std::unique_ptr<Pending> p) {
    p->job.dir.reset();  // lets go of the folder
    if (spare_.size() >= kOverlapJobs) return;
    if (p->job.bytes.capacity() > 4 * kSpareSize) std::vector<uint8_t>().swap(p->job.bytes);
    spare_.push_back(std::move(p));
  }

  Error placeOldest() {
    std::unique_ptr<Pending> p = popOldest();
    Error err = settle(p.get());
    recycle(std::move(p));
    return err;
  }

  Error settle(Pending* p) {
    CopyJob& j = p->job;
    if (j.err) {
      if (j.madeNot) return wrap(j.err, fmt::format("{}: its new copy can't be made in {}", p->name, j.dir->path));
      if (as<BombError>(j.err) || as<DiskFullError>(j.err)) return j.err;
      return wrap(j.err, p->name);
    }
    Placed pl;
    if (j.placed) {
      pl = tookPlaced(*p);
    } else if (j.made.empty()) {
      return newError(fmt::format("{}: its new copy was not made", p->name));
    } else {
      pl = place(j.made, p->at(), p->pol);
      if (pl.err || pl.skip) return skipped(p->entry, pl);
    }
    written(p->entry, j.target, pl, p->written);
    return {};
  }

  // The account of a copy a worker placed; what it went over.
  Placed tookPlaced(const Pending& p) {
    const CopyJob& j = p.job;
    if (j.overUsers) replaced_.push_back({j.target, j.kept});
    std::string_view t = markOurs(j.target);
    if (!folded_.contains(p.fold)) folded_.emplace(p.fold == j.target ? t : paths_.keep(p.fold), t);
    return {.overUsers = j.overUsers, .overOurs = j.replace && j.ours, .err = {}};
  }

  // A member's copy stands at its target. A later copy of the same name (a tar's) stands
  // in for the earlier one, in the counts too: they tell what is on disk.
  void written(const Entry& e, const std::string& target, const Placed& pl, int64_t bytes) {
    if (!pl.overUsers) created(target);
    if (pl.overOurs) uncount(target);
    ourItem(target) = {.bytes = bytes, .link = false};
    stats_.Bytes += bytes;
    stats_.Files++;
    if (opts_.OnWritten) opts_.OnWritten(e);
  }

  // A link member stands at its target.
  void linked(const std::string& target, bool overOurs) {
    if (overOurs) uncount(target);
    ourItem(target) = {.bytes = 0, .link = true};
    stats_.Links++;
  }

  // Takes out of the counts the item this extraction placed at target before.
  void uncount(const std::string& target) {
    const OurItem& was = ourItem(target);
    if (was.link) {
      stats_.Links--;
    } else {
      stats_.Files--;
      stats_.Bytes -= was.bytes;
    }
  }

  // Takes back every member given out, in order. After the first that fails (here or
  // before), or once the cancel signal fires, the copies not placed yet go; those the
  // workers placed are counted. Gives the error met here.
  Error drain() {
    Error first;
    while (!pending_.empty()) {
      if (!stopped_ && opts_.Cancel.stop_requested()) {
        stopWorkers();
        first = ErrCancelled;
      }
      if (!stopped_) {
        if (Error err = takeBack(); err && !first) first = err;
        continue;
      }
      std::unique_ptr<Pending> p = popOldest();
      if (p->job.placed) {
        written(p->entry, p->job.target, tookPlaced(*p), p->written);
      } else if (!p->job.made.empty()) {
        unlinkAt(*p->job.dir, p->job.made);
      }
      recycle(std::move(p));
    }
    pendingBytes_ = 0;
    pendingRuns_ = 0;
    pendingFold_.clear();
    return first;
  }

  // A member whose placement found, at the last moment, an item that the policy keeps
  // (skip) or refuses (the error).
  Error skipped(const Entry& e, const Placed& pl) {
    if (pl.skip && opts_.OnSkip) opts_.OnSkip(e);
    return pl.err;
  }

  // A member left out: counted apart from the kept ones and told to Warn, or, for a
  // caller without one (a console), printed as `line`.
  void refuse(const std::string& name, const Error& why, const std::string& line) {
    stats_.Refused++;
    if (opts_.Warn)
      opts_.Warn(name, why);
    else
      std::fputs(line.c_str(), stderr);
  }

  // A warning about a path: told to Warn, or, for a caller without one, printed.
  void note(const std::string& path, const Error& why) {
    if (opts_.Warn)
      opts_.Warn(path, why);
    else
      std::fputs(fmt::format("warning: {}: {}\n", path, why.message()).c_str(), stderr);
  }

  // The member's path on disk: the cleaned name, with each component the volume can't
  // hold shortened. Each shortening is told once, with the name it stands for.
  std::string onDisk(const std::string& name) {
    std::vector<LongNames::Shortened> fresh;
    std::string disk = longNames_->map(name, fresh);
    for (const auto& f : fresh)
      note(f.name, newError(fmt::format("name too long for the file system; extracted as {}", quote(f.disk))));
    return disk;
  }

  // The path on disk for a file or link member cleaned to `name` and `disk`: that path,
  // unless a member stored under another name holds it, and then a numbered one, told to
  // Warn with the member's name.
  std::string claimed(const Entry& e, const std::string& name, const std::string& disk) {
    PathClaims::Claim c = claims_->claim(e.Name, e.NamedAfterArchive, disk);
    if (c.renamed) renamedNote(e, name, c);
    return c.path;
  }

  void renamedNote(const Entry& e, const std::string& name, const PathClaims::Claim& c) {
    const char* why = c.folded ? "the volume takes its name and another member's for one"
                               : "another member's name cleans to the same file name";
    note(name, newError(fmt::format("{} is given the name {}: {}", quote(e.Name), quote(c.path), why)));
  }

  // A file or link member whose target, on a volume that takes two names for one, is an
  // item this extraction placed (or kept) under another name: it is given a numbered name
  // instead (disk and target change), as names that clean alike are, and told to Warn.
  // What the volume folds is not guessed: a name whose folded form matches a placed
  // item's is looked up, and only where the folder holds no entry spelled as it is does it
  // count as landing there.
  void landsOnOurs(const Entry& e, const std::string& name, const std::string& cleaned, std::string& disk,
                   std::string& target, std::string& fold) {
    if (folded_.empty() || ours_.contains(target)) return;
    auto it = folded_.find(fold);
    if (it == folded_.end() || it->second == target || !sameItem(target, std::string(it->second))) return;
    PathClaims::Claim c = claims_->renumber(e.Name, e.NamedAfterArchive, cleaned, disk, [&](const std::string& p) {
      const std::string key = foldName(join(p));
      return folded_.contains(key) || pendingFold_.contains(key);
    });
    renamedNote(e, name, c);
    disk = c.path;
    target = join(disk);
    fold = foldName(target);
  }

  // Whether the volume finds the item at `placed` under the name `target`, the two names
  // being one under foldName: something stands at target, and each component where the
  // two are spelled differently is one the folder lists under no entry spelled so.
  bool sameItem(const std::string& target, const std::string& placed) const {
    if (!pf::statNoFollow(target)) return false;
    std::vector<std::string> t = splitSegments(target.substr(dest_.size() + 1));
    std::vector<std::string> p = splitSegments(placed.substr(dest_.size() + 1));
    // Names that fold alike but split otherwise: taken for one, which costs a number, never a file.
    if (t.size() != p.size()) return true;
    std::string folder = dest_;
    for (size_t i = 0; i < t.size(); i++) {
      if (t[i] != p[i] && listsEntry(folder, t[i])) return false;
      folder += "/" + p[i];
    }
    return true;
  }

  static bool listsEntry(const std::string& folder, const std::string& name) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == name) return true;
    return false;
  }

  // A target this extraction placed, or kept under Skip: what a later member's name may
  // land on where the volume folds names.
  void holds(const std::string& target) {
    std::string fold = foldName(target);
    if (!folded_.contains(fold)) folded_.emplace(paths_.keep(fold), paths_.keep(target));
  }

  // A copy stands in for a hard link the volume refuses; its bytes count like a
  // member's, so it passes the same guards and the same cancel signal. Gives the copy,
  // made beside the target.
  Result<std::string> copyFile(const HeldFolder& from, const std::string& sourceName, const HeldFolder& dir,
                               const std::string& target) {
    auto src = openAt(from, sourceName);
    if (!src) return fail(src.error());
    ScopeGuard closeSrc([&] { (void)(*src)->close(); });
    auto size = (*src)->size();
    if (!size) return fail(size.error());
    if (Error err = checkRoomFor(*size)) return fail(err);
    Reader* in = src->get();
    std::optional<ProgressReader> cancellable;
    if (opts_.Cancel.stop_possible()) {
      cancellable.emplace(**src, nullptr, opts_.Cancel);
      in = &*cancellable;
    }
    struct stat st {};
    uint32_t perm = ::fstat((*src)->fd(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    int64_t written = 0;
    return writeBeside(target.substr(dest_.size() + 1), dir, perm, *in, -1, written);
  }

  // The checks made before any byte of a file of known size is written.
  Error checkRoomFor(int64_t size) {
    if (size <= 0) return {};
    int64_t expanded = sizeSum(size, total_);
    if (limit_ > 0 && expanded > limit_) return typed(BombError{archiveSize_, expanded});
    // For a small member the free space is asked for again only once a few megabytes were
    // written since the last answer, or when what is left of it by count would not hold
    // the member: many small members cost one question, and a refusal always rests on a
    // fresh answer. A larger member always asks.
    const int64_t since = total_ - freeAt_;
    const bool fresh = size > kOverlapMember || freeAt_ < 0 || since > kFreeRecheck ||
                       (free_ >= 0 && free_ - since < sizeSum(size, freeSpaceMargin));
    if (fresh) {
      free_ = guards_.FreeSpace(dest_);
      freeAt_ = total_;
    }
    if (free_ >= 0 && free_ < sizeSum(size, freeSpaceMargin)) return typed(DiskFullError{size, free_});
    return {};
  }

  Error writeFile(const Entry& e, const std::string& name, const At& at, const Policy& pol) {
    MemberIn m;
    if (Error err = openMember(e, name, m)) return err;
    return writeFrom(e, name, at, pol, m.reader());
  }

  // writeFile from the member's reader on.
  Error writeFrom(const Entry& e, const std::string& name, const At& at, const Policy& pol, Reader& src) {
    int64_t written = 0;
    const HeldFolder& dir = *at.dir;
    auto made = writeBeside(name, dir, fileMode(e.Mode), src, e.Size, written);
    if (!made) return made.error();
    // Times and extras go on the new copy before it takes the name: what stands there is
    // whole and finished.
    const core::Extra* x = e.Extra.get();
    if (x) {
      Error err = applyExtra(heldPath(dir.fd, dir.path, *made), x, opts_.Security);
      if (err && opts_.Warn) opts_.Warn(name, err);
    }
    if (!e.ModTime.isZero()) (void)setTimesAt(dir, *made, e.ModTime);
    if (x) {
      if (Error err = applyAttrs(heldPath(dir.fd, dir.path, *made), x); err && opts_.Warn) opts_.Warn(name, err);
    }
    Placed pl = place(*made, at, pol);
    if (pl.err || pl.skip) return skipped(e, pl);
    this->written(e, at.target, pl, written);
    return {};
  }

  // After a bomb: every file this extraction made at a free name goes, and the originals
  // it replaced come back. Before anything changes, each folder that holds originals to put
  // back gets a record of them (markStopped, in a ".morwend-aside-*" folder there), so that
  // should the run die on the way, the next sweep keeps each one not yet back (at its name
  // or beside it) rather than taking the link that keeps it for a leftover. The record goes
  // once its folder's originals are back.
  void undo() {
    struct Folder {
      std::vector<KeptOriginal> kept;
      std::string record;  // its ".morwend-aside-*" folder; empty when none could be made
      bool back = true;
    };
    std::map<std::string, Folder> folders;
    for (const Replaced& r : replaced_)
      if (!r.kept.empty()) folders[folderOf(r.target)].kept.push_back({r.kept, leafOf(r.target)});
    for (auto& [folder, f] : folders) {
      auto record = createTempDir(folder, kStopRecord);
      if (!record) continue;
      if (markStopped(*record, f.kept)) {
        std::error_code ec;
        std::filesystem::remove_all(*record, ec);
        continue;
      }
      f.record = *record;
    }
    std::vector<std::pair<std::string, std::string>> made;
    for (std::string_view f : createdFiles_) made.emplace_back(std::string(f), leafOf(std::string(f)));
    inHeldFolders(made, [](const HeldFolder& f, const std::string& name) { unlinkAt(f, name); });
    for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it) {
      if (it->kept.empty()) continue;
      const std::string kept = folderOf(it->target) + "/" + it->kept;
      Error err;
      if (guards_.PutBack) {
        err = guards_.PutBack(kept, it->target);
      } else {
        auto f = folders_.reach(parentOf(it->target.substr(dest_.size() + 1)), it->target, false);
        err = f ? renameAt(**f, it->kept, leafOf(it->target)) : f.error();
      }
      if (!err) continue;
      // The original stays where it is kept, and so does the record that names it.
      folders[folderOf(it->target)].back = false;
      note(it->target, wrapMsg(err, fmt::format("the original could not be put back ({}); it is kept as {}",
                                                err.message(), quote(kept))));
    }
    for (const auto& [folder, f] : folders) {
      if (!f.back || f.record.empty()) continue;
      std::error_code ec;
      std::filesystem::remove_all(f.record, ec);
    }
    replaced_.clear();
    removeEmptyDirs(dest_);
  }

  const ExtractOptions& opts_;
  const ExtractGuards& guards_;
  std::string dest_;
  int64_t archiveSize_ = 0;
  int64_t limit_ = 0;
  int64_t total_ = 0;
  // The volume's free space as last asked (-1: unknown), and total_ then (-1: never asked).
  static constexpr int64_t kFreeRecheck = int64_t{4} << 20;
  int64_t free_ = -1, freeAt_ = -1;
  PathArena paths_;  // first: the tables below keep their paths in it
  std::pmr::vector<std::string_view> createdFiles_{paths_.resource()};
  // Targets this extraction placed, and what it counted of each.
  std::pmr::unordered_map<std::string_view, OurItem> ours_{paths_.resource()};
  // foldName of a target placed or kept: that target.
  std::pmr::unordered_map<std::string_view, std::string_view> folded_{paths_.resource()};
  // Names (relative to the destination) that links made so far climb out of.
  std::set<std::string> pinned_;
  std::vector<DirTime> dirTimes_;
  ExtractStats stats_;
  std::vector<Replaced> replaced_;
  DestFolders folders_;
  // The folders file and link members went into (relative to the destination), with the
  // device and inode each had then.
  std::map<std::string, std::pair<dev_t, ino_t>> writtenInto_;
  std::optional<LongNames> longNames_;                // set once the destination is known
  std::optional<PathClaims> claims_;                  // the same
  // Folders this extraction made (the last folder of a path it made), where nothing can
  // stand that it did not place but what another program puts there meanwhile, which the
  // rename that places a member never replaces: its members' targets need no look before
  // they are written. Forgotten by forgetFolders.
  std::unordered_set<std::string> madeDirs_;
  // The folder of the last file or link member: reached, made where missing and swept
  // (see memberAfter), and held; forgotten by forgetFolders. Whether this extraction made it.
  std::string lastParent_;
  Folder lastDir_;
  bool lastParentMade_ = false;
  // Folders where only an item's owner may remove it (see mayUnlink): sticky, not ours.
  std::unordered_map<std::string, bool> othersSticky_;
  // Members given out to the workers and not yet taken back, oldest first (see giveOut).
  std::deque<std::unique_ptr<Pending>> pending_;
  int64_t pendingBytes_ = 0;
  size_t pendingRuns_ = 0;  // runs of them in one folder, each holding it (see kOverlapRuns)
  std::unordered_set<std::string> pendingFold_;  // foldName of their targets
  // Members taken back, for the next ones (see freshPending); each buffer holds at least
  // kSpareSize bytes, so that most small members fit the first one they get.
  static constexpr size_t kSpareSize = 4096;
  std::vector<std::unique_ptr<Pending>> spare_;
  uint64_t nextSeq_ = 0;
  bool stopped_ = false;  // a member given out failed: the workers place no more
  bool noLanes_ = false;  // one processor: no workers
  size_t destFold_ = 0;   // the length of foldName(dest_), which starts every target's
  std::optional<CopyLanes> lanes_;  // started at the first such member; last, so stopped first
};

// True when the folder holds nothing after its empty subfolders are removed.
bool pruneEmpty(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return false;
  bool empty = true;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (!sec && std::filesystem::is_directory(st) && pruneEmpty(it->path())) {
      std::error_code rec;
      if (std::filesystem::remove(it->path(), rec) && !rec) continue;
    }
    empty = false;
  }
  return !ec && empty;
}

}  // namespace

void removeEmptyDirs(const std::string& root) { (void)pruneEmpty(root); }

ExtractResult extractGuarded(Opened& archive, const std::string& dest, const ExtractOptions& opts,
                             const ExtractGuards& guards) {
  Extractor x(opts, guards);
  return x.run(archive, dest);
}

ExtractResult Extract(Opened& archive, const std::string& dest, const ExtractOptions& opts) {
  return extractGuarded(archive, dest, opts, ExtractGuards{});
}

}  // namespace morwend::core
