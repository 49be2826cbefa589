// Native dialogs and showing a path in the file manager. Here they are Debian's zenity
// when it is installed and a display is set; without it callers learn so and fall back
// (file dialogs to their own browser, message boxes to standard error).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace morwend::platform {

inline const core::Error ErrDialogCancelled = core::sentinel("cancelled");
inline const core::Error ErrNoNativeDialog = core::sentinel("no native file dialog available");
inline const core::Error ErrDialogUnsupported = core::sentinel("unsupported");

// A file or folder dialog of kind "save", "openFiles", "openFolder" or "openArchive";
// gives the chosen paths, ErrDialogCancelled, ErrNoNativeDialog, or "unknown dialog".
core::Result<std::vector<std::string>> showDialog(const std::string& kind, const std::string& title,
                                                  const std::string& start);

// The typed password, ErrDialogCancelled, or ErrDialogUnsupported.
core::Result<std::string> askPassword(const std::string& title);
// No error when the user chose OK; ErrDialogCancelled, or ErrDialogUnsupported.
core::Error askQuestion(const std::string& title, const std::string& text, const std::string& okLabel);
// Message boxes; without a dialog program the text goes to standard error.
core::Error infoBox(const std::string& title, const std::string& text);
core::Error errorBox(const std::string& title, const std::string& text);

// Shows a path in the file manager: a folder is opened, a file's folder is opened.
core::Error reveal(const std::string& path);

}  // namespace morwend::platform
