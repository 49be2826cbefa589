#include "gui/prefs.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/file.h"
#include "core/scope.h"
#include "core/tempname.h"

namespace morwend::gui {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Makes the folder (0755) and replaces the file whole: the new content goes to a
// temporary name beside it first, so a reader never sees half a file. With setAside,
// the file there now is a damaged one the user may want back: it moves to
// "<name>.damaged" only once the new content is complete, so a failed write leaves it
// where it was.
core::Error replaceFile(const std::string& path, std::string_view data, bool setAside = false) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::newError("mkdir " + dir + ": " + ec.message());
  ::chmod(dir.c_str(), 0755);
  auto f = core::createTemp(dir, ".morwend-*.tmp");
  if (!f) return f.error();
  std::string tmp = (*f)->path();
  core::ScopeGuard drop([&] { std::remove(tmp.c_str()); });
  if (core::Error err = core::writeAll(**f, data)) return err;
  if (::fchmod((*f)->fd(), 0644) != 0) return core::osError("chmod", tmp);
  if (core::Error err = (*f)->close()) return err;
  if (setAside) std::rename(path.c_str(), (path + ".damaged").c_str());
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return core::osError("rename", tmp);
  drop.dismiss();
  return {};
}

// The file's text; none when it is missing or can't be read.
std::optional<std::string> readText(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto d = core::readFile(path);
  if (!d) return std::nullopt;
  return std::string(d->begin(), d->end());
}

template <class T>
void take(const json& j, const char* key, T& field) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) field = it->get<bool>();
  } else {
    if (it->is_string()) field = it->get<std::string>();
  }
}

void overlay(const json& j, Settings& s) {
  take(j, "theme", s.theme);
  take(j, "language", s.language);
  take(j, "smartExtract", s.smartExtract);
  take(j, "trySavedPasswords", s.trySavedPasswords);
  take(j, "restorePermissions", s.restorePermissions);
  take(j, "keepStreams", s.keepStreams);
  take(j, "bombGuard", s.bombGuard);
}

ordered_json toJSON(const Settings& s) {
  ordered_json j;
  j["theme"] = s.theme;
  j["language"] = s.language;
  j["smartExtract"] = s.smartExtract;
  j["trySavedPasswords"] = s.trySavedPasswords;
  j["restorePermissions"] = s.restorePermissions;
  j["keepStreams"] = s.keepStreams;
  j["bombGuard"] = s.bombGuard;
  return j;
}

}  // namespace

RawJSON settingsJSON(const Settings& s) { return toRaw(toJSON(s)); }

Settings Prefs::loadSettingsLocked(bool* damaged) {
  Settings s;
  auto text = readText(settingsFile());
  if (!text) return s;
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    // Reading leaves the file alone; the next save sets it aside (replaceFile).
    if (damaged) *damaged = true;
    return s;
  }
  overlay(j, s);
  return s;
}

Settings Prefs::loadSettings() {
  std::lock_guard lk(settingsMu_);
  return loadSettingsLocked();
}

Prefs::Changed Prefs::changeSettings(const std::string& body) {
  std::lock_guard lk(settingsMu_);
  Changed out;
  bool damaged = false;
  out.settings = loadSettingsLocked(&damaged);
  json j;
  if (core::Error err = decodeBody(body, j)) {
    out.err = err;
    return out;
  }
  if (!j.is_object() && !j.is_null()) {
    out.err = core::newError("settings: the body must be an object");
    return out;
  }
  if (j.is_object()) {
    static const char* const texts[] = {"theme", "language"};
    static const char* const flags[] = {"smartExtract", "trySavedPasswords", "restorePermissions", "keepStreams",
                                        "bombGuard"};
    for (const char* k : texts)
      if (j.contains(k) && !j[k].is_string() && !j[k].is_null())
        out.err = core::newError(std::string("settings: \"") + k + "\" must be text");
    for (const char* k : flags)
      if (j.contains(k) && !j[k].is_boolean() && !j[k].is_null())
        out.err = core::newError(std::string("settings: \"") + k + "\" must be true or false");
    if (out.err) return out;
    overlay(j, out.settings);
  }
  if (std::string path = settingsFile(); !path.empty()) {
    if (core::Error err = replaceFile(path, toJSON(out.settings).dump(2), damaged)) {
      out.err = err;
      out.writeFailed = true;
    }
  }
  return out;
}

std::vector<std::string> Prefs::loadRecentLocked(bool* damaged) {
  std::vector<std::string> out;
  auto text = readText(recentFile());
  if (!text) return out;
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    if (damaged) *damaged = true;
    return out;
  }
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::vector<std::string> Prefs::loadRecent() {
  std::lock_guard lk(recentMu_);
  return loadRecentLocked();
}

void Prefs::addRecent(const std::string& path, const std::function<bool(const std::string&)>& skip) {
  std::lock_guard lk(recentMu_);
  if (skip && skip(path)) return;
  std::vector<std::string> list{path};
  bool damaged = false;
  for (auto& p : loadRecentLocked(&damaged)) {
    if (list.size() >= kRecentMax) break;
    if (p != path) list.push_back(std::move(p));
  }
  if (std::string file = recentFile(); !file.empty())
    (void)replaceFile(file, json(list).dump(-1, ' ', false, json::error_handler_t::replace), damaged);
}

void Prefs::clearRecent() {
  std::lock_guard lk(recentMu_);
  if (std::string file = recentFile(); !file.empty()) std::remove(file.c_str());
}

std::string configFolder(const std::string& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/Morwend";
  if (home.empty()) return {};
  return home + "/.config/Morwend";
}

namespace {

struct URLParts {
  size_t authStart = 0, authEnd = 0;  // the authority
  std::string path;
  bool ok = false;
};

URLParts splitURL(std::string_view a) {
  URLParts u;
  size_t s = a.find("://");
  if (s == std::string_view::npos || s == 0) return u;
  u.authStart = s + 3;
  u.authEnd = a.find_first_of("/?#", u.authStart);
  if (u.authEnd == std::string_view::npos) u.authEnd = a.size();
  size_t pathEnd = a.find_first_of("?#", u.authEnd);
  if (pathEnd == std::string_view::npos) pathEnd = a.size();
  u.path = std::string(a.substr(u.authEnd, pathEnd - u.authEnd));
  u.ok = true;
  return u;
}

}  // namespace

std::string stripUserinfo(std::string_view address) {
  URLParts u = splitURL(address);
  if (!u.ok) return std::string(address);
  std::string_view auth = address.substr(u.authStart, u.authEnd - u.authStart);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, u.authStart)) + std::string(address.substr(u.authStart + at + 1));
}

std::string addressName(std::string_view address) {
  URLParts u = splitURL(address);
  if (!u.ok) return {};
  if (u.path.empty()) return ".";
  std::string p = u.path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  return p.substr(p.rfind('/') + 1);
}

}  // namespace morwend::gui
