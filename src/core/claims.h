// Which member took each path on disk within one extraction, so that members whose
// different stored names clean to one file name get files of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morwend::core {

// One extraction's claims on paths. The first member to reach a path keeps it; a member
// stored under another name that cleans to the same path is given "stem (N).ext" in the
// same folder, with the first N from 2 that no member of this extraction holds. Only the
// claims decide the number, never what is on disk, so a run repeated into the same folder
// meets the same names. One name stored twice (a later copy of a file) keeps its path, and
// the later copy replaces the earlier one there. Stored names are compared as paths: "./a",
// "a" and "x/../a" are one name.
// The name as a volume that ignores case and Unicode forms may take it: compatibility
// composed, case folded. Two names of one key may be one item on such a volume; names of
// different keys never are on any volume this program meets. Broad on purpose: a match
// only leads to a look at the folder.
std::string foldName(std::string_view name);

class PathClaims {
 public:
  // nameMax: the longest component the volume takes; a numbered name is cut to fit it.
  explicit PathClaims(size_t nameMax = 255) : max_(nameMax) {}

  struct Claim {
    std::string path;
    bool renamed = false;  // path is not the one asked for
    bool folded = false;   // renamed because the volume took its name for another's (renumber)
  };

  // The path for a member stored as `stored` whose cleaned path on disk is `path`.
  // A member the walk named after the archive (`namedAfterArchive`) is another member than
  // one stored under that name.
  Claim claim(std::string_view stored, bool namedAfterArchive, const std::string& path);

  // The member stored as `stored` (cleaned to `path`), whose claim gave it `held`, lands on
  // an item another member of this extraction placed, because the volume takes the two
  // names for one (case, Unicode forms): it is given "stem (N).ext" of `held` instead, with
  // the first N from 2 that no member holds and that `taken` does not refuse. Later claims
  // of the same member give the same path.
  Claim renumber(std::string_view stored, bool namedAfterArchive, const std::string& path, const std::string& held,
                 const std::function<bool(const std::string&)>& taken);

  // The path given to the member stored as `stored` with the cleaned path `path`, for a
  // hard link to it; `path` itself when no such member claimed one.
  std::string sourceOf(std::string_view stored, const std::string& path) const;

 private:
  using Member = std::pair<std::string, bool>;  // stored name as a path, named after the archive
  // The member that holds a path on disk. Nearly every member's stored name is its path
  // on disk: such a name is not kept twice.
  struct Holder {
    std::string stored;  // the stored name as a path, unless `asPath`
    bool asPath = false;  // the stored name as a path is the path on disk
    bool namedAfterArchive = false;
  };

  std::string numbered(const std::string& path, int n) const;
  static Holder holder(std::string_view stored, bool namedAfterArchive, const std::string& path);

  // Paths on disk and their holders. Every member of an extraction looks its path up, in
  // a table that outgrows the caches while the walk's file work evicts it: so the table
  // is open addressing over the paths' hashes, and the paths' bytes lie in one buffer. A
  // path not held yet, nearly every one, costs a look at one line of memory rather than
  // a chain of nodes, and no allocation of its own.
  struct Held {
    size_t at = 0, len = 0;  // the path, in paths_
    Holder holder;
  };
  struct Slot {
    uint64_t hash = 0;
    size_t held = 0;  // index in held_ + 1; 0: empty
  };
  Holder* holderOf(std::string_view path, uint64_t hash);
  void hold(std::string_view path, uint64_t hash, Holder h);
  void slot(uint64_t hash, size_t held);

  size_t max_;
  std::string paths_;
  std::vector<Held> held_;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
  struct Given {
    std::string path;
    bool folded = false;
  };
  std::map<std::pair<Member, std::string>, Given> given_;  // member and cleaned path: another path given
};

}  // namespace morwend::core
