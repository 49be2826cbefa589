// Per-user state kept beside the vault: the interface settings in settings.json and
// the recently opened archives in recent.json, both in the folder "Morwend" of the
// user's configuration folder and both rewritten whole. A file that can't be
// understood reads as the defaults and stays untouched until the next write, which
// moves it to "<name>.damaged".
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gui/json.h"

namespace morwend::gui {

struct Settings {
  std::string theme = "system";
  std::string language;
  bool smartExtract = true;
  bool trySavedPasswords = true;
  bool restorePermissions = false;
  bool keepStreams = false;
  bool bombGuard = true;
};
// The seven keys in their fixed order.
RawJSON settingsJSON(const Settings& s);

inline constexpr size_t kRecentMax = 12;

class Prefs {
 public:
  // folder: where the two files live; empty when it can't be determined, and then
  // nothing is read or written.
  explicit Prefs(std::string folder) : folder_(std::move(folder)) {}

  std::string settingsFile() const { return folder_.empty() ? "" : folder_ + "/settings.json"; }
  std::string recentFile() const { return folder_.empty() ? "" : folder_ + "/recent.json"; }

  // The defaults overlaid with what the file holds.
  Settings loadSettings();
  // Lays a JSON object's keys over the current settings and writes them; gives the
  // new settings, or the body's or the write's failure (write is true for the latter).
  struct Changed {
    Settings settings;
    core::Error err;
    bool writeFailed = false;
  };
  Changed changeSettings(const std::string& body);

  // Puts path (already absolute, or an address without user information) at the
  // head of the list unless skip says it lies in a temporary folder of the run.
  void addRecent(const std::string& path, const std::function<bool(const std::string&)>& skip);
  std::vector<std::string> loadRecent();
  void clearRecent();

 private:
  // damaged, when given, is set when the file exists but can't be understood.
  Settings loadSettingsLocked(bool* damaged = nullptr);
  std::vector<std::string> loadRecentLocked(bool* damaged = nullptr);

  std::string folder_;
  std::mutex settingsMu_;
  std::mutex recentMu_;
};

// $XDG_CONFIG_HOME, else ~/.config, then "Morwend"; empty when neither is known.
std::string configFolder(const std::string& home);

// A network address without its user name and password; unchanged when it can't be
// parsed or has neither.
std::string stripUserinfo(std::string_view address);

// The name that the recent list shows for an address: the last element of its path,
// "/" for a path of slashes only, "." for none; empty when it can't be parsed.
std::string addressName(std::string_view address);

}  // namespace morwend::gui
