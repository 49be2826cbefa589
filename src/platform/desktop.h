// The freedesktop.org side of the desktop: the user's data and configuration folders,
// the quoting of desktop entries' Exec keys, the shared MIME database's globs and the
// default applications in mimeapps.list.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"

namespace morwend::platform {

// $XDG_DATA_HOME (else ~/.local/share) and $XDG_CONFIG_HOME (else ~/.config); a value
// that isn't an absolute path counts as unset.
std::string dataHome();
std::string configHome();
// $XDG_DATA_DIRS (else /usr/local/share and /usr/share), in order.
std::vector<std::string> dataDirs();

// A value of a desktop entry's string key: backslash, line feed, tab and carriage return
// escaped.
std::string keyfileString(const std::string& s);
// The text of such a value: its escapes (\s for a space too) undone.
std::string keyfileText(const std::string& value);
// One argument of an Exec key as a desktop entry (and with it a Dolphin service menu)
// states it: % doubled and, when it holds a reserved character, in double quotes with ",
// `, $ and \ escaped; then written as a string value.
std::string desktopExecArg(const std::string& arg);
// One argument for a command line that is split by shell rules without expansion (a Nemo
// action's Exec): in single quotes, % doubled; then written as a string value.
std::string shellExecArg(const std::string& arg);
// The first argument of an Exec value as written by desktopExecArg (or unquoted).
std::string firstExecArg(const std::string& keyfileValue);

// The MIME types whose simple glob "*.ext" matches each extension, ignoring case, from
// the globs2 files of the data home and the data folders, or of the folders given (the
// first folder that names an extension's types decides them). Keys are lower case with
// their dot.
std::map<std::string, std::vector<std::string>> globMimeTypes();
std::map<std::string, std::vector<std::string>> globMimeTypes(const std::vector<std::string>& dirs);
// The MIME types the databases of the folders know, by name or alias.
std::set<std::string> knownMimeTypes(const std::vector<std::string>& dirs);

// The [Default Applications] group of a mimeapps.list: MIME type → the first desktop id
// it names. A missing file gives none.
std::map<std::string, std::string> defaultApps(const std::string& mimeappsPath);
// Makes id the first choice for each type, keeping the ids named before it after it.
core::Error setDefaultApp(const std::string& mimeappsPath, const std::string& id,
                          const std::vector<std::string>& types);
// Takes id out of every default line; lines left empty go, and so does a group left
// empty, and the file when nothing is left in it. Nothing else changes.
core::Error removeDefaultApp(const std::string& mimeappsPath, const std::string& id);

// Writes a file whole through a temporary file beside it and a rename, with that mode.
core::Error replaceFile(const std::string& path, const std::string& content, unsigned mode);

// Runs a program found on PATH to its end, its output dropped; does nothing when it
// isn't there. Gives whether it ran and succeeded.
bool runIfPresent(const std::vector<std::string>& argv);

}  // namespace morwend::platform
