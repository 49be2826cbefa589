#include "core/utf8.h"

#include <gtest/gtest.h>

namespace morwend::core {
namespace {

TEST(Utf8, ValidAndRunes) {
  struct {
    std::string in;
    bool valid;
    std::u32string runes;
  } cases[] = {
      {"", true, U""},
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, U"a\u00e9\u20ac\U0001F600"},
      {"\xc0\xaf", false, U"\ufffd\ufffd"},                      // overlong "/"
      {"\xed\xa0\x80", false, U"\ufffd\ufffd\ufffd"},            // surrogate
      {"\xf4\x90\x80\x80", false, U"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"ab\xe2\x82", false, U"ab\ufffd\ufffd"},                  // truncated at the end
      {"\x80z", false, U"\ufffdz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUtf8(c.in), c.valid) << c.in;
    std::u32string got;
    for (size_t i = 0; i < c.in.size();) got += nextRune(c.in, i);
    EXPECT_EQ(got, c.runes) << c.in;
    if (c.valid) {
      std::string back;
      for (char32_t r : got) appendRune(back, r);
      EXPECT_EQ(back, c.in);
    }
  }
  std::string s;
  appendRune(s, 0xD800);
  EXPECT_EQ(s, "\xef\xbf\xbd");
}

}  // namespace
}  // namespace morwend::core
