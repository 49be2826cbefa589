// Which member took each path on disk within one extraction, so that members whose
// different stored names clean to one file name get files of their own.
#pragma once

#include <cstddef>
#include <map>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>

namespace morwend::core {

// One extraction's claims on paths. The first member to reach a path keeps it; a member
// stored under another name that cleans to the same path is given "stem (N).ext" in the
// same folder, with the first N from 2 that no member of this extraction holds. Only the
// claims decide the number, never what is on disk, so a run repeated into the same folder
// meets the same names. One name stored twice (a later copy of a file) keeps its path, and
// the later copy replaces the earlier one there. Stored names are compared as paths: "./a",
// "a" and "x/../a" are one name.
class PathClaims {
 public:
  // nameMax: the longest component the volume takes; a numbered name is cut to fit it.
  explicit PathClaims(size_t nameMax = 255) : max_(nameMax) {}

  struct Claim {
    std::string path;
    bool renamed = false;  // path is not the one asked for
  };

  // The path for a member stored as `stored` whose cleaned path on disk is `path`.
  // A member the walk named after the archive (`namedAfterArchive`) is another member than
  // one stored under that name.
  Claim claim(std::string_view stored, bool namedAfterArchive, const std::string& path);

  // The path given to the member stored as `stored` with the cleaned path `path`, for a
  // hard link to it; `path` itself when no such member claimed one.
  std::string sourceOf(std::string_view stored, const std::string& path) const;

 private:
  using Member = std::pair<std::string, bool>;  // stored name as a path, named after the archive

  std::string numbered(const std::string& path, int n) const;

  size_t max_;
  std::unordered_map<std::string, Member> holders_;              // path on disk: its member
  std::map<std::pair<Member, std::string>, std::string> given_;  // member and cleaned path: another path given
};

}  // namespace morwend::core
