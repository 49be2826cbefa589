#include "core/filter.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>

#include "core/utf8.h"

namespace morwend::core {
namespace {

// A byte that starts no UTF-8 character becomes a unit of its own above the code
// point range, so it matches only itself and "?" still counts it as one.
constexpr char32_t kRawByte = 0x110000;

std::vector<char32_t> units(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    char32_t c = nextRune(s, i);
    if (c == ReplacementChar && i - start == 1) c = kRawByte + static_cast<uint8_t>(s[start]);
    out.push_back(c);
  }
  return out;
}

struct Item {
  char32_t lo, hi;
};
struct Token {
  enum Kind { Lit, Any, Star, Class } kind;
  char32_t c = 0;
  bool negated = false;
  std::vector<Item> items = {};
};

// Parses the glob; false when it is malformed.
bool compile(const std::vector<char32_t>& g, std::vector<Token>& out) {
  for (size_t i = 0; i < g.size(); i++) {
    if (g[i] == U'*') {
      if (out.empty() || out.back().kind != Token::Star) out.push_back({Token::Star});
    } else if (g[i] == U'?') {
      out.push_back({Token::Any});
    } else if (g[i] == U'[') {
      Token t{Token::Class};
      size_t j = i + 1;
      if (j < g.size() && g[j] == U'^') t.negated = true, j++;
      while (j < g.size() && g[j] != U']') {
        Item it{g[j], g[j]};
        if (j + 2 < g.size() && g[j + 1] == U'-' && g[j + 2] != U']') {
          it.hi = g[j + 2];
          j += 2;
        }
        t.items.push_back(it);
        j++;
      }
      if (j >= g.size() || t.items.empty()) return false;
      out.push_back(std::move(t));
      i = j;
    } else {
      out.push_back({Token::Lit, g[i]});
    }
  }
  return true;
}

bool matchOne(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::Lit: return t.c == c;
    case Token::Any: return true;
    case Token::Class: {
      bool in = std::any_of(t.items.begin(), t.items.end(), [c](const Item& it) { return it.lo <= c && c <= it.hi; });
      return in != t.negated;
    }
    case Token::Star: break;
  }
  return false;
}

std::vector<std::string> splitLower(std::string_view s) {
  std::vector<std::string> out;
  std::string low = lowerUnicode(s);
  size_t start = 0;
  for (;;) {
    size_t slash = low.find('/', start);
    out.push_back(low.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// Segment lists with "**" matching any number of segments. Memoised over
// (pattern position, name position), so consecutive "**" stay polynomial.
bool matchSegs(const std::vector<std::string>& p, const std::vector<std::string>& n) {
  const size_t P = p.size(), N = n.size();
  // ok[i][j]: pattern segments from i match name segments from j.
  std::vector<std::vector<char>> ok(P + 1, std::vector<char>(N + 1, 0));
  ok[P][N] = 1;
  for (size_t i = P; i-- > 0;) {
    for (size_t j = N + 1; j-- > 0;) {
      if (p[i] == "**") {
        // None of the rest consumed here, or one more name segment.
        ok[i][j] = ok[i + 1][j] || (j < N && ok[i][j + 1]);
      } else {
        ok[i][j] = j < N && ok[i + 1][j + 1] && globMatch(p[i], n[j]);
      }
    }
  }
  return ok[0][0];
}

bool matchUp(std::string_view pattern, std::string_view name, bool dir) {
  if (MatchPattern(pattern, name, dir)) return true;
  // Ancestors from the deepest up, each as a folder.
  for (size_t end = name.size(); end > 0;) {
    size_t slash = name.rfind('/', end - 1);
    if (slash == std::string_view::npos || slash == 0) break;
    if (MatchPattern(pattern, name.substr(0, slash), true)) return true;
    end = slash;
  }
  return false;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t u : units(s)) {
    if (u >= kRawByte)
      out.push_back(static_cast<char>(u - kRawByte));
    else
      appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(u))));
  }
  return out;
}

bool globMatch(std::string_view glob, std::string_view text) {
  std::vector<Token> toks;
  if (!compile(units(glob), toks)) return false;
  const std::vector<char32_t> t = units(text);
  // Greedy with a return to the last star: each star resumes one unit further on, so
  // the work is bounded by pattern length times text length.
  size_t pi = 0, ti = 0, starP = SIZE_MAX, starT = 0;
  while (ti < t.size()) {
    if (pi < toks.size() && toks[pi].kind == Token::Star) {
      starP = pi++;
      starT = ti;
    } else if (pi < toks.size() && matchOne(toks[pi], t[ti])) {
      pi++, ti++;
    } else if (starP != SIZE_MAX) {
      pi = starP + 1;
      ti = ++starT;
    } else {
      return false;
    }
  }
  while (pi < toks.size() && toks[pi].kind == Token::Star) pi++;
  return pi == toks.size();
}

bool MatchPattern(std::string_view pattern, std::string_view name, bool dir) {
  while (!pattern.empty() && isSpace(pattern.front())) pattern.remove_prefix(1);
  while (!pattern.empty() && isSpace(pattern.back())) pattern.remove_suffix(1);
  std::string p(pattern);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return false;
  if (p.back() == '/') {
    if (!dir) return false;
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty()) return false;
  }
  if (p.starts_with("./")) p.erase(0, 2);
  if (p.find('/') == std::string::npos) {
    size_t slash = name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (name.empty()) base = ".";
    return globMatch(lowerUnicode(p), lowerUnicode(base));
  }
  if (p.starts_with('/')) p.erase(0, 1);
  return matchSegs(splitLower(p), splitLower(name));
}

bool Included(const Filter* f, std::string_view name, bool dir) {
  if (!f || f->Include.empty()) return true;
  return std::any_of(f->Include.begin(), f->Include.end(), [&](const std::string& p) { return matchUp(p, name, dir); });
}

bool Excluded(const Filter* f, std::string_view name, bool dir) {
  if (!f) return false;
  return std::any_of(f->Exclude.begin(), f->Exclude.end(), [&](const std::string& p) { return matchUp(p, name, dir); });
}

}  // namespace morwend::core
