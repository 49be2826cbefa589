#include "core/claims.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morwend::core {
namespace {

// Who keeps a path and who is given a numbered one, in claim order: stored names that
// are one path keep theirs, another name of the same path, or the same name named after
// the archive, moves on to the first number no member holds.
TEST(PathClaims, FirstHolderKeepsThePath) {
  struct Step {
    std::string stored;
    bool afterArchive;
    std::string path;
    std::string want;
  };
  std::vector<Step> steps = {
      {"d/a.txt", false, "d/a.txt", "d/a.txt"},
      {"./d/a.txt", false, "d/a.txt", "d/a.txt"},     // one name as a path
      {"x/../d//a.txt", false, "d/a.txt", "d/a.txt"},  // the same
      {"d/A.txt", false, "d/a.txt", "d/a (2).txt"},   // cleaned to a held path
      {"d/a (3).txt", false, "d/a (3).txt", "d/a (3).txt"},
      {"d/a:txt", false, "d/a.txt", "d/a (4).txt"},    // past the numbers members hold
      {"d/a.txt", true, "d/a.txt", "d/a (5).txt"},     // named after the archive: another member
      {"d/A.txt", false, "d/a.txt", "d/a (2).txt"},   // a member claiming again gets its path again
      {"d/a:txt", false, "d/a.txt", "d/a (4).txt"},
      {"e/./b", false, "e/b", "e/b"},
      {"e/b/", false, "e/b", "e/b"},
      {"e/B", false, "e/b", "e/b (2)"},
  };
  PathClaims claims;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.stored);
    PathClaims::Claim c = claims.claim(s.stored, s.afterArchive, s.path);
    EXPECT_EQ(c.path, s.want);
    EXPECT_EQ(c.renamed, s.want != s.path);
  }
  EXPECT_EQ(claims.sourceOf("d/A.txt", "d/a.txt"), "d/a (2).txt");
  EXPECT_EQ(claims.sourceOf("./d/a.txt", "d/a.txt"), "d/a.txt");
}

// Many members, as a large archive has them: each keeps its own path however large the
// claims grow, and clashes met late are numbered past what earlier members hold.
TEST(PathClaims, ManyMembers) {
  PathClaims claims;
  const int n = 5000;
  auto path = [](int i) { return "dir" + std::to_string(i % 37) + "/f" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < n; i++) ASSERT_EQ(claims.claim(path(i), false, path(i)).path, path(i)) << i;
  for (int i = 0; i < n; i += 7) ASSERT_EQ(claims.claim("./" + path(i), false, path(i)).path, path(i)) << i;
  // Members whose names clean to held paths, among them to the numbered ones.
  for (int i = 0; i < n; i += 13) {
    std::string p = path(i);
    std::string numbered = p.substr(0, p.size() - 4) + " (2).txt";
    ASSERT_EQ(claims.claim(p + "~", false, p).path, numbered) << i;
    ASSERT_EQ(claims.claim(p + "~~", false, p).path, p.substr(0, p.size() - 4) + " (3).txt") << i;
    ASSERT_EQ(claims.claim(numbered + "~", false, numbered).path, p.substr(0, p.size() - 4) + " (2) (2).txt") << i;
  }
  for (int i = 0; i < n; i += 13) {
    std::string p = path(i);
    EXPECT_EQ(claims.sourceOf(p + "~", p), p.substr(0, p.size() - 4) + " (2).txt") << i;
  }
}

}  // namespace
}  // namespace morwend::core
