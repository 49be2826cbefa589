#include "core/sanitize.h"

#include <vector>

#include "core/text.h"
#include "core/utf8.h"

namespace morwend::core {
namespace {

bool isDeviceName(std::string_view stem) {
  std::string up;
  for (char c : stem) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT"))) return up[3] >= '1' && up[3] <= '9';
  return false;
}

// The characters windowsSafe replaces: the controls and those Windows reserves.
constexpr bool replacedOnWindows(char32_t c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*': return true;
    default: return c < 0x20;
  }
}

// True when the cleaning below leaves every segment of the name as it is (the usual
// case): printable ASCII without the characters it replaces or a backslash, no empty,
// "." or ".." segment, none that ends in a space or a dot, no device name. One final
// "/" may follow, which the cleaning drops.
bool alreadyClean(std::string_view n) {
  if (n.ends_with('/')) n.remove_suffix(1);
  if (n.empty()) return false;
  size_t start = 0;
  for (size_t i = 0; i <= n.size(); i++) {
    if (i == n.size() || n[i] == '/') {
      std::string_view seg = n.substr(start, i - start);
      if (seg.empty() || seg.back() == '.' || seg.back() == ' ') return false;
      std::string_view stem = seg.substr(0, seg.find('.'));
      if ((stem.size() == 3 || stem.size() == 4) && isDeviceName(stem)) return false;
      start = i + 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(n[i]);
    if (c >= 0x7F || c == '\\' || replacedOnWindows(c)) return false;
  }
  return true;
}

}  // namespace

std::string windowsSafe(std::string_view seg) {
  std::string out;
  out.reserve(seg.size());
  for (size_t i = 0; i < seg.size();) {
    char32_t c = nextRune(seg, i);
    if (replacedOnWindows(c)) {
      out += '_';
    } else {
      appendRune(out, c);
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) return "_";
  if (isDeviceName(std::string_view(out).substr(0, out.find('.')))) return "_" + out;
  return out;
}

std::string SanitizeName(std::string_view name) {
  if (alreadyClean(name)) return std::string(name.substr(0, name.size() - (name.ends_with('/') ? 1 : 0)));
  std::string n(name);
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  if (n.size() >= 2 && n[1] == ':') n.erase(0, 2);
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= n.size()) {
    size_t end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    std::string seg = n.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    for (char& c : seg) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    }
    kept.push_back(windowsSafe(seg));
  }
  std::string out;
  for (const std::string& s : kept) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

}  // namespace morwend::core
