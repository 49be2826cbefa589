// Native file dialogs and showing a path in the file manager. This platform has no
// native file dialog: callers learn so and fall back to their own file browser.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace morwend::platform {

inline const core::Error ErrDialogCancelled = core::sentinel("cancelled");
inline const core::Error ErrNoNativeDialog = core::sentinel("no native file dialog available");

// A file or folder dialog of kind "save", "openFiles", "openFolder" or "openArchive";
// gives the chosen paths, ErrDialogCancelled, ErrNoNativeDialog, or "unknown dialog".
core::Result<std::vector<std::string>> showDialog(const std::string& kind, const std::string& title,
                                                  const std::string& start);

// Shows a path in the file manager: a folder is opened, a file's folder is opened.
core::Error reveal(const std::string& path);

}  // namespace morwend::platform
