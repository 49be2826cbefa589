// The file manager integration for the current user, written into the platform's
// registry hive: the program's ProgIDs, the two cascading menus whose entries start the
// shell verbs, "Open with" entries for every archive type read here, and the
// Default-apps registration.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/model.h"

namespace morwend::gui {

struct IntegrationState {
  bool Menu = false;
  std::string Exe;
  bool OwnDefault = false;
};

core::Error Register(const std::string& exe);
// Never fails: whatever can be removed is.
void Unregister();
IntegrationState IntegrationStatus();
bool isWindows11();
// The program to register from the integration endpoint.
core::Result<std::string> guiExe();

// The associated extensions of a type table, in its order.
std::vector<std::string> associated(const std::vector<core::TypeInfo>& types);

}  // namespace morwend::gui
