#include "core/sanitize.h"

#include <gtest/gtest.h>

namespace morwend::core {
namespace {

TEST(SanitizeName, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // climbing, roots and drives
      {"../../etc/passwd", "etc/passwd"},
      {"a/../../b", "b"},
      {"/abs/x", "abs/x"},
      {"D:\\abs\\x", "abs/x"},
      {"x:y", "y"},
      {"./a//b/.", "a/b"},
      {"\\\\server\\share\\f", "server/share/f"},
      {"a\\..\\..\\..\\b", "b"},
      // names that are all separators and dots are skipped
      {"/./", ""},
      {"..", ""},
      {"", ""},
      // trailing dots and spaces
      {"...", "_"},
      {"a/ . /b", "a/_/b"},
      {"name. ", "name"},
      {"dir./f", "dir/f"},
      // device names
      {"con", "_con"},
      {"CON.txt", "_CON.txt"},
      {"lpt9.log", "_lpt9.log"},
      {"Com1", "_Com1"},
      {"d/nul.tar.gz", "d/_nul.tar.gz"},
      {"com0", "com0"},
      {"lpt10", "lpt10"},
      {"console", "console"},
      // reserved and control characters
      {"a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
      {"tab\there", "tab_here"},
      {"del\x7f", "del_"},
      {"nl\nx", "nl_x"},
      // invalid UTF-8 becomes U+FFFD; valid text stays
      {"bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
      {"caf\xc3\xa9/\xe6\x97\xa5", "caf\xc3\xa9/\xe6\x97\xa5"},
      {"\xc3", "\xEF\xBF\xBD"},
      // names that need no change, as most do, and their near misses
      {"dir/", "dir"},
      {"dir//", "dir"},
      {"a/b c/d e.txt", "a/b c/d e.txt"},
      {".hidden/a..b/~$x&y!=[]{}", ".hidden/a..b/~$x&y!=[]{}"},
      {"conx.txt/aux2/comx", "conx.txt/aux2/comx"},
      {"src/aux/", "src/_aux"},
      {"src/Nul", "src/_Nul"},
      {"a /b", "a/b"},
      {"a/b.", "a/b"},
      {"a/./b", "a/b"},
      {"a/b\\c/", "a/b/c"},
      {"/a/", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeName(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace morwend::core
