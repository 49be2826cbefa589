// Include and exclude patterns that decide which gathered items go into an archive:
// case-insensitive globs, a pattern without "/" matching a base name at any depth,
// one with "/" anchored at the top, "**" spanning folders, a trailing "/" for folders
// only, and a match on a folder covering everything inside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morwend::core {

struct Filter {
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
};

// True without a filter, with an empty Include list, or when an include pattern
// matches the name or one of its ancestors.
bool Included(const Filter* f, std::string_view name, bool dir);
// True when there is a filter and an exclude pattern matches the name or an ancestor.
bool Excluded(const Filter* f, std::string_view name, bool dir);
// Whether one pattern matches one name ("/" separators, no leading or trailing "/").
bool MatchPattern(std::string_view pattern, std::string_view name, bool dir);

// One shell glob against one segment; both already lower-cased. "?" is one UTF-8
// character; a malformed glob (an unclosed or empty class) matches nothing.
bool globMatch(std::string_view glob, std::string_view text);
// Unicode simple lower-casing; bytes that are not UTF-8 stay as they are.
std::string lowerUnicode(std::string_view s);

}  // namespace morwend::core
