// UTF-8 checks and conversions between bytes and code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morwend::core {

inline constexpr char32_t ReplacementChar = 0xFFFD;

// True when s is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool validUtf8(std::string_view s);

// The code point starting at s[i], advancing i past it. A byte that begins no
// well-formed sequence gives U+FFFD and advances i by one.
char32_t nextRune(std::string_view s, size_t& i);

// At most `room` bytes of UTF-8 text, cut at a character's start.
std::string_view utf8Prefix(std::string_view s, size_t room);

// Appends the UTF-8 form of c (U+FFFD for surrogates and values above U+10FFFF).
void appendRune(std::string& out, char32_t c);

}  // namespace morwend::core
