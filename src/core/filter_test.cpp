#include "core/filter.h"

#include <gtest/gtest.h>

namespace morwend::core {
namespace {

TEST(Filter, PatternTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool dir;
    bool want;
  };
  const Case cases[] = {
      // base-name mode at any depth, case ignored, folders cover their contents
      {"*.txt", "notes.txt", false, true},
      {"*.txt", "a/b/NOTES.TXT", false, true},
      {"*.txt", "old.txt/inner/file.bin", false, true},
      {"*.txt", "a/txt", false, false},
      // folders only
      {"build/", "build", true, true},
      {"build/", "x/build", true, true},
      {"build/", "x/build/obj/a.o", false, true},
      {"build/", "build", false, false},
      // anchored
      {"/docs", "docs", true, true},
      {"/docs", "docs/a/b.md", false, true},
      {"/docs", "a/docs", true, false},
      {"docs/*.md", "docs/x.md", false, true},
      {"docs/*.md", "docs/x.md/inner", false, true},
      {"docs/*.md", "a/docs/x.md", false, false},
      {"./docs/*.md", "docs/x.md", false, true},
      // "**"
      {"**/docs", "docs", true, true},
      {"**/docs", "a/b/docs", true, true},
      {"a/**/b", "a/b", true, true},
      {"a/**/b", "a/x/b", true, true},
      {"a/**/b", "a/x/y/b", true, true},
      {"a/**/b", "a/x/y/c", true, false},
      {"a/**", "a", true, true},
      {"a/**", "a/x/y", false, true},
      {"**", "anything/at/all", false, true},
      {"**", "top", false, true},
      // separators, blanks, malformed
      {"dir\\*.log", "dir/x.log", false, true},
      {"dir\\*.log", "other/x.log", false, false},
      {"   ", "x", false, false},
      {"", "x", false, false},
      {"/", "x", true, false},
      {"  *.c  ", "m.c", false, true},
      {"a[b", "a[b", false, false},
      {"a[b", "ab", false, false},
      {"[]", "x", false, false},
      // classes, ranges, negation, "?" as one character
      {"[a-c]x", "bx", false, true},
      {"[a-c]x", "dx", false, false},
      {"[^a-c]x", "dx", false, true},
      {"[^a-c]x", "ax", false, false},
      {"[A-C]x", "bX", false, true},
      {"?.txt", "\xC3\xA9.txt", false, true},
      {"??.txt", "\xC3\xA9.txt", false, false},
      {"\xC3\x89T\xC3\x89.txt", "\xC3\xA9t\xC3\xA9.TXT", false, true},  // ÉTÉ against été
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\x89", false, true},                 // É lower-cased into à-ÿ
      {"\xCE\xA3*", "\xCF\x83\xCE\xBF\xCF\x86", false, true},           // Σ* against σοφ
      // bytes that are not UTF-8 match only themselves, and count as one for "?"
      {"?x", "\xFFx", false, true},
      {"\xFF*", "\xFFzz", false, true},
      {"\xFE*", "\xFFzz", false, false},
  };
  for (const Case& c : cases) {
    Filter f{{c.pattern}, {}};
    bool got = MatchPattern(c.pattern, c.name, c.dir);
    // Every case with an ancestor match goes through matchUp, which Included uses.
    bool viaFilter = Included(&f, c.name, c.dir);
    EXPECT_EQ(viaFilter, c.want) << c.pattern << " vs " << c.name;
    if (std::string_view(c.name).find('/') == std::string_view::npos) {
      EXPECT_EQ(got, c.want) << c.pattern << " vs " << c.name;
    }
  }
}

TEST(Filter, IncludedAndExcludedLists) {
  EXPECT_TRUE(Included(nullptr, "a/b", false));
  EXPECT_FALSE(Excluded(nullptr, "a/b", false));
  Filter empty;
  EXPECT_TRUE(Included(&empty, "a/b", false));
  EXPECT_FALSE(Excluded(&empty, "a/b", false));
  Filter f{{"*.txt", "/keep/"}, {"tmp/", "*.bak"}};
  EXPECT_TRUE(Included(&f, "a/x.txt", false));
  EXPECT_TRUE(Included(&f, "keep/deep/file.bin", false));
  EXPECT_FALSE(Included(&f, "a/x.bin", false));
  EXPECT_TRUE(Excluded(&f, "src/tmp/a.txt", false));
  EXPECT_TRUE(Excluded(&f, "x.BAK", false));
  EXPECT_FALSE(Excluded(&f, "tmp", false));  // a file named tmp is not the folder tmp/
}

TEST(Filter, PathologicalPatternsFinish) {
  // Backtracking would take exponential time on these; both stay polynomial.
  std::string name;
  for (int i = 0; i < 60; i++) name += "a/";
  name += "c";
  std::string pattern;
  for (int i = 0; i < 20; i++) pattern += "**/a/";
  pattern += "b";
  EXPECT_FALSE(MatchPattern(pattern, name, false));
  EXPECT_TRUE(MatchPattern(pattern.substr(0, pattern.size() - 1) + "c", name, false));
  std::string glob;
  for (int i = 0; i < 30; i++) glob += "*a";
  EXPECT_FALSE(globMatch(glob + "b", std::string(5000, 'a')));
  EXPECT_TRUE(globMatch(glob, std::string(5000, 'a')));
}

}  // namespace
}  // namespace morwend::core
