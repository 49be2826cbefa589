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

}  // namespace

std::string windowsSafe(std::string_view seg) {
  std::string out;
  out.reserve(seg.size());
  for (size_t i = 0; i < seg.size();) {
    char32_t c = nextRune(seg, i);
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*': out += '_'; break;
      default:
        if (c < 0x20) {
          out += '_';
        } else {
          appendRune(out, c);
        }
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) return "_";
  if (isDeviceName(std::string_view(out).substr(0, out.find('.')))) return "_" + out;
  return out;
}

std::string SanitizeName(std::string_view name) {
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
