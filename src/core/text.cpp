/*
 * Formats text for messages. quote escapes a string for display but keeps valid multi-byte UTF-8
 * sequences as they are. humanBytes renders a byte count with a binary unit. lowerAscii, trimSpace
 * and endsWithFold work on ASCII only, and endsWithFold uses lowerAscii. None of the functions
 * keeps state, so they can be called in any order.
 */
#include "core/text.h"

#include <fmt/format.h>

#include <cmath>

#include "core/utf8.h"

namespace morwend::core {
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t start = i;
      // For a byte of 0x80 or more, nextRune moves i past a whole sequence. A valid multi-byte
      // sequence, including a real U+FFFD of three bytes, is copied unchanged below.
      char32_t r = nextRune(s, i);
      // nextRune turns a stray byte into U+FFFD and moves on by one.
      if (r == ReplacementChar && i - start == 1) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out.append(s.substr(start, i - start));
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
  return out;
}

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char units[] = "KMGTPE";
  // The unit is chosen by whole-number division: a double would round counts above
  // 2^53 up into the next unit.
  int64_t q = n / 1024;
  int u = 0;
  // The u < 5 bound keeps units[u] at 'E' or before. For INT64_MAX, q starts at 2^53-1 and falls
  // to 2^43-1 and onward down to 7, with u ending at 5, so it prints 8.0 EiB.
  while (q >= 1024 && u < 5) {
    q /= 1024;
    u++;
  }
  // Only the displayed quotient is a double. For 1,048,575, q is 1023 and u stays 0, so it prints
  // as KiB and rounds to 1024.0 KiB.
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / std::ldexp(1.0, 10 * (u + 1)), units[u]);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  size_t a = s.find_first_not_of(ws);
  // Empty or all-white-space input gives an empty view. Otherwise the result points into s's own
  // bytes, so it must not outlive s.
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  // This guard is needed because substr would throw for a suffix longer than s. An empty suffix
  // always matches.
  if (suffix.size() > s.size()) return false;
  return lowerAscii(s.substr(s.size() - suffix.size())) == lowerAscii(suffix);
}

}  // namespace morwend::core
