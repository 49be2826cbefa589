#include "core/sanitize.h"

#include <vector>

#include "core/utf8.h"

namespace morwend::core {

namespace {

bool isDeviceName(std::string_view stem) {
  std::string up;
  for (char c : stem) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9';
}

}  // namespace

std::string windowsSafe(std::string_view seg) {
  std::string out;
  for (size_t i = 0; i < seg.size();) {
    char32_t c = nextRune(seg, i);
    if (c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*')
      out += '_';
    else
      appendRune(out, c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) return "_";
  if (isDeviceName(std::string_view(out).substr(0, out.find('.')))) return "_" + out;
  return out;
}

std::string SanitizeName(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.size() >= 2 && s[1] == ':') s.erase(0, 2);
  std::vector<std::string> kept;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string seg = s.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    for (char& c : seg)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    kept.push_back(windowsSafe(seg));
  }
  std::string out;
  for (const auto& k : kept) {
    if (!out.empty()) out += '/';
    out += k;
  }
  return out;
}

}  // namespace morwend::core
