// The desktop integration for the current user, the freedesktop.org way: a desktop entry
// offering the program for every archive type read here (with the archive menu's verbs
// as its actions), a shared-mime-info package for the own type, the archive menu and the
// menu for files in Dolphin, Nautilus and Nemo, and default applications on request.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/model.h"

namespace morwend::gui {

struct IntegrationState {
  bool Menu = false;    // every file of the integration is in place
  std::string Exe;      // the program the desktop entry starts
  bool OwnDefault = false;
  std::vector<std::string> Defaults;  // the extensions whose type opens here by default
};

core::Error Register(const std::string& exe);
// Never fails: whatever can be removed is.
void Unregister();
IntegrationState IntegrationStatus();
// Makes the program the default application for the archive types it is registered for.
core::Error SetDefaults();
bool isWindows11();
// The program to register from the integration endpoint.
core::Result<std::string> guiExe();

// The associated extensions of a type table, in its order: lower case, each once, the
// excluded document and package types left out.
std::vector<std::string> associated(const std::vector<core::TypeInfo>& types);

}  // namespace morwend::gui
