/*
 * Reads and rewrites freedesktop.org configuration text: XDG folder lookups from the environment,
 * escaping and unescaping of desktop-entry string values and Exec arguments, extension-to-MIME
 * maps built from each data folder's globs2, and the [Default Applications] group of
 * mimeapps.list. The mimeapps edits read the whole file into lines, change those lines in memory
 * and write the result back through replaceFile, so a reader sees either the old file or the new
 * one. readLines reports through its flag whether the file opened, and of the callers only
 * removeDefaultApp acts on it.
 */
#include "platform/desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/io.h"
#include "core/scope.h"
#include "core/tempname.h"
#include "platform/process.h"

namespace morwend::platform {

namespace {

namespace fs = std::filesystem;

const char kDefaultGroup[] = "[Default Applications]";

std::string home() {
  const char* h = std::getenv("HOME");
  // An unset or empty HOME falls back to ".", which makes the XDG fallbacks relative to the
  // working directory.
  return h && *h ? h : ".";
}

std::string xdgDir(const char* name, const char* fallback) {
  if (const char* x = std::getenv(name); x && *x == '/') return x;
  return home() + fallback;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  // Leading spaces and tabs go, and trailing ones with any carriage return; "  a/b \r" gives
  // "a/b", and a line of blanks gives "".
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Lines split on '\n' only; a missing file gives no lines and sets exists to false. joinLines ends
// every line with "\n", so a last line that lacked one gains it.
std::vector<std::string> readLines(const std::string& path, bool& exists) {
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

bool isGroup(const std::string& line) { return !line.empty() && line[0] == '['; }

// The ids of a list value, empty entries dropped.
std::vector<std::string> ids(const std::string& value) {
  std::vector<std::string> out;
  std::stringstream ss(value);
  // Entries are trimmed and empty ones skipped: " a;;b ;" gives {"a", "b"}.
  for (std::string id; std::getline(ss, id, ';');)
    if (auto t = trim(id); !t.empty()) out.push_back(t);
  return out;
}

}  // namespace

std::string dataHome() { return xdgDir("XDG_DATA_HOME", "/.local/share"); }
std::string configHome() { return xdgDir("XDG_CONFIG_HOME", "/.config"); }

std::vector<std::string> dataDirs() {
  std::vector<std::string> out;
  const char* x = std::getenv("XDG_DATA_DIRS");
  std::stringstream ss(x && *x ? x : "/usr/local/share:/usr/share");
  // Relative entries are dropped, and an empty or unset variable takes the two default folders.
  for (std::string d; std::getline(ss, d, ':');)
    if (!d.empty() && d[0] == '/') out.push_back(d);
  return out;
}

std::string keyfileString(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktopExecArg(const std::string& arg) {
  // Quoted only when it must be: some readers (xdg-mime) take the first word as it stands.
  if (!arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos) {
    std::string plain;
    // '%' is doubled because Exec gives it field-code meaning: "/opt/50%/x" becomes "/opt/50%%/x".
    for (char c : arg) plain += c == '%' ? std::string("%%") : std::string(1, c);
    return keyfileString(plain);
  }
  std::string q = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  return keyfileString(q + "\"");
}

std::string shellExecArg(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) {
    if (c == '\'') {
      // A single quote closes the quoting, adds an escaped quote and reopens it: it's gives
      // 'it'\''s', written as 'it'\\''s' after keyfileString.
      q += "'\\''";
    } else {
      if (c == '%') q += '%';
      q += c;
    }
  }
  return keyfileString(q + "'");
}

std::string keyfileText(const std::string& value) {
  std::string s;
  for (size_t i = 0; i < value.size(); i++) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      // An unknown escape yields the character itself ("\\\\" gives "\\"); a lone backslash at the
      // end is kept as it is.
      s += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
    } else {
      s += value[i];
    }
  }
  return s;
}

std::string firstExecArg(const std::string& value) {
  // The string value's own escapes first, then the Exec quoting.
  std::string s = keyfileText(value);
  std::string arg;
  if (s.empty() || s[0] != '"') {
    // Unquoted: everything up to the first space, or the whole text when there is none.
    arg = s.substr(0, s.find(' '));
  } else {
    // Quoted: up to the next unescaped quote, each backslash taking the character after it
    // literally.
    for (size_t i = 1; i < s.size() && s[i] != '"'; i++) {
      if (s[i] == '\\' && i + 1 < s.size()) i++;
      arg += s[i];
    }
  }
  std::string out;
  for (size_t i = 0; i < arg.size(); i++) {
    out += arg[i];
    // Last, "%%" collapses back to "%": "/opt/50%%/x --shell" gives "/opt/50%/x".
    if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') i++;
  }
  return out;
}

std::map<std::string, std::vector<std::string>> globMimeTypes() {
  // The data home comes first, so its globs win over those of the system folders.
  std::vector<std::string> dirs{dataHome()};
  for (const auto& d : dataDirs()) dirs.push_back(d);
  return globMimeTypes(dirs);
}

std::set<std::string> knownMimeTypes(const std::vector<std::string>& dirs) {
  std::set<std::string> out;
  for (const auto& d : dirs) {
    bool exists = false;
    // The files' absence is ignored; a folder without a database adds nothing.
    for (const auto& line : readLines(d + "/mime/types", exists))
      if (!line.empty()) out.insert(line);
    // "alias canonical"
    for (const auto& line : readLines(d + "/mime/aliases", exists))
      if (size_t sp = line.find(' '); sp != std::string::npos) out.insert(line.substr(0, sp));
  }
  return out;
}

std::map<std::string, std::vector<std::string>> globMimeTypes(const std::vector<std::string>& dirs) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& d : dirs) {
    std::map<std::string, std::vector<std::string>> here;
    bool exists = false;
    // weight:type:glob[:flags]
    for (const auto& line : readLines(d + "/mime/globs2", exists)) {
      if (line.empty() || line[0] == '#') continue;
      // A usable line needs at least two colons; the type lies between the first two.
      size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      std::string type = line.substr(a + 1, b - a - 1);
      std::string glob = line.substr(b + 1);
      glob = glob.substr(0, glob.find(':'));
      // Only "*.ext" with no further wildcard is kept: "*.Z:cs" gives ".z" once its flags are cut,
      // "*.tar.gz" stays whole, and "README*" or "*.[ch]" is skipped.
      if (glob.size() < 3 || glob[0] != '*' || glob[1] != '.' ||
          glob.find_first_of("*?[", 1) != std::string::npos)
        continue;
      auto& types = here[lower(glob.substr(1))];
      // Within one folder, types keep file order and repeats are dropped.
      if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    }
    // Each folder's map is built whole and then merged with try_emplace, so the earliest folder
    // naming an extension supplies its entire type list and later folders add nothing to it.
    for (auto& [ext, types] : here) out.try_emplace(ext, std::move(types));
  }
  return out;
}

// Every [Default Applications] group in the file is read; a type's first line wins, and a line
// naming no ids is skipped.
std::map<std::string, std::string> defaultApps(const std::string& path) {
  std::map<std::string, std::string> out;
  bool exists = false, in = false;
  for (const auto& line : readLines(path, exists)) {
    if (isGroup(line)) {
      in = trim(line) == kDefaultGroup;
    } else if (in) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      auto list = ids(line.substr(eq + 1));
      if (!list.empty()) out.try_emplace(trim(line.substr(0, eq)), list.front());
    }
  }
  return out;
}

core::Error setDefaultApp(const std::string& path, const std::string& id, const std::vector<std::string>& types) {
  bool exists = false;
  auto lines = readLines(path, exists);
  // The types not yet found on a line of the default group; what is left gets new lines.
  std::set<std::string> pending(types.begin(), types.end());
  // The group's lines: ours go first in the list, what was named stays after it.
  size_t groupEnd = std::string::npos;
  bool in = false;
  for (size_t i = 0; i < lines.size(); i++) {
    if (isGroup(lines[i])) {
      // groupEnd ends at the header that follows the last default group seen.
      if (in) groupEnd = i;
      in = trim(lines[i]) == kDefaultGroup;
      continue;
    }
    size_t eq = lines[i].find('=');
    if (!in || eq == std::string::npos) continue;
    std::string type = trim(lines[i].substr(0, eq));
    // Only the first line for each requested type is rewritten; other types and later repeats stay
    // as they were.
    if (!pending.erase(type)) continue;
    std::string value = lines[i].substr(eq + 1);
    auto list = ids(value);
    // A line that already starts with id is left untouched, which makes a second call change
    // nothing.
    if (!list.empty() && list.front() == id) continue;
    std::string rest;
    for (const auto& other : list)
      if (other != id) rest += other + ";";
    // The old text kept as it was when it names only others, so that taking ours out
    // again gives it back unchanged.
    lines[i] = type + "=" + id + ";" + (std::find(list.begin(), list.end(), id) == list.end() ? value : rest);
  }
  // A default group that runs to the end of the file ends there.
  if (in && groupEnd == std::string::npos) groupEnd = lines.size();
  std::vector<std::string> added;
  for (const auto& type : types)
    if (pending.count(type)) added.push_back(type + "=" + id + ";");
  if (!added.empty()) {
    // Without a default group, one is appended, set off by a blank line only when the file already
    // holds text.
    if (groupEnd == std::string::npos) {
      bool hasText = false;
      for (const auto& l : lines) hasText |= !trim(l).empty();
      if (hasText) lines.push_back("");
      lines.push_back(kDefaultGroup);
      groupEnd = lines.size();
    } else {
      // Before the blank lines that end the group.
      while (groupEnd > 0 && trim(lines[groupEnd - 1]).empty() && !isGroup(lines[groupEnd - 1])) groupEnd--;
    }
    lines.insert(lines.begin() + static_cast<ptrdiff_t>(groupEnd), added.begin(), added.end());
  }
  // The file is written back even when no line changed, always with mode 0644.
  return replaceFile(path, joinLines(lines), 0644);
}

core::Error removeDefaultApp(const std::string& path, const std::string& id) {
  bool exists = false;
  auto lines = readLines(path, exists);
  // A missing file has nothing to remove and is not created.
  if (!exists) return {};
  std::vector<std::string> out;
  bool in = false, changed = false, removedInGroup = false;
  // The index in out of the current group's header, which closeGroup may cut back to.
  size_t groupAt = 0;
  // Drops the header of a group whose lines all went, with the blank line before it.
  auto closeGroup = [&] {
    if (!in || !removedInGroup) return;
    // Only a group in which something was removed is dropped, and only when nothing but blank
    // lines follows its header; a group that was empty already stays.
    for (size_t i = groupAt + 1; i < out.size(); i++)
      if (!trim(out[i]).empty()) return;
    out.resize(groupAt);
    if (!out.empty() && trim(out.back()).empty()) out.pop_back();
  };
  for (const auto& line : lines) {
    if (isGroup(line)) {
      closeGroup();
      in = trim(line) == kDefaultGroup;
      removedInGroup = false;
      groupAt = out.size();
      out.push_back(line);
      continue;
    }
    size_t eq = line.find('=');
    if (!in || eq == std::string::npos) {
      out.push_back(line);
      continue;
    }
    std::string type = trim(line.substr(0, eq)), value = line.substr(eq + 1);
    auto list = ids(value);
    if (std::find(list.begin(), list.end(), id) == list.end()) {
      out.push_back(line);
      continue;
    }
    changed = removedInGroup = true;
    std::string rest;
    // When id leads and occurs once, the rest of the text is kept byte for byte, so
    // "morwend.desktop;other.desktop" gives back "other.desktop"; otherwise the remaining ids are
    // rebuilt, each followed by ";".
    if (value.starts_with(id + ";") && std::count(list.begin(), list.end(), id) == 1) {
      rest = value.substr(id.size() + 1);
    } else {
      for (const auto& other : list)
        if (other != id) rest += other + ";";
    }
    // A line left with no ids is dropped.
    if (!ids(rest).empty()) out.push_back(type + "=" + rest);
  }
  closeGroup();
  // A file that named id nowhere in a default group is not rewritten.
  if (!changed) return {};
  bool hasText = false;
  for (const auto& l : out) hasText |= !trim(l).empty();
  if (!hasText) {
    // A file left with only blank lines is deleted; one already gone counts as done.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::osError("remove", path);
    return {};
  }
  return replaceFile(path, joinLines(out), 0644);
}

core::Error replaceFile(const std::string& path, const std::string& content, unsigned mode) {
  std::string dir = fs::path(path).parent_path().string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::newError("can't make the folder " + dir + ": " + ec.message());
  // The temporary file sits in the target's folder, so the rename replaces the target within one
  // file system.
  auto tmp = core::createTemp(dir, ".morwend-*.tmp", mode);
  if (!tmp) return tmp.error();
  std::string tmpPath = (*tmp)->path();
  // Runs on every return; after a successful rename the temporary name no longer exists and the
  // unlink does nothing.
  core::ScopeGuard drop([&] { ::unlink(tmpPath.c_str()); });
  if (auto err = core::writeAll(**tmp, content)) return err;
  if (auto err = (*tmp)->close()) return err;
  // The temporary file's mode went through the umask.
  if (::chmod(tmpPath.c_str(), mode) != 0) return core::osError("chmod", tmpPath);
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) return core::osError("rename", path);
  return {};
}

bool runIfPresent(const std::vector<std::string>& argv) {
  // False without running anything when argv is empty or its program isn't found on PATH.
  if (argv.empty() || findOnPath(argv[0]).empty()) return false;
  auto r = runOutput(argv);
  return r && r->Status == 0;
}

}  // namespace morwend::platform
