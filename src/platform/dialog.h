// Native dialogs and showing a path in the file manager. Here they are Debian's zenity
// when it is installed and a display is set; without it callers learn so and fall back
// (file dialogs to their own browser, message boxes to standard error).
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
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

// The typed password, ErrDialogCancelled, or ErrDialogUnsupported.
core::Result<std::string> askPassword(const std::string& title);
// No error when the user chose OK; ErrDialogCancelled, or ErrDialogUnsupported.
core::Error askQuestion(const std::string& title, const std::string& text, const std::string& okLabel);
// Message boxes; without a dialog program the text goes to standard error.
core::Error infoBox(const std::string& title, const std::string& text);
core::Error errorBox(const std::string& title, const std::string& text);

// Shows a path in the file manager: a folder is opened, a file's folder is opened.
core::Error reveal(const std::string& path);

// The message dialogs of the self-extractor and the shell verbs. This platform shows
// none: without a script each answers Unsupported. With MORWEND_DIALOG_SCRIPT naming a
// file, a scripted form replays one answer line per dialog ("ok", "ok TEXT", "cancel",
// "extra", "unsupported"; a missing line is "cancel") and appends every dialog shown,
// with its progress steps, as one JSON object per line to the file that
// MORWEND_DIALOG_TRANSCRIPT names.
enum class Answer { OK, Cancelled, Extra, Unsupported };

inline const core::Error ErrDialogUnsupported = core::sentinel("this dialog isn't available here");

// The error a run returns for an answer that is neither OK nor Extra.
core::Error answerError(Answer a);

struct Answered {
  Answer answer = Answer::Unsupported;
  std::string text;  // the typed password or the chosen folder, with OK
};

Answered askPassword(const std::string& title, const std::string& okLabel);
Answer askQuestion(const std::string& title, const std::string& text, const std::string& okLabel,
                   const std::string& cancelLabel, const std::string& extraLabel);
Answered pickFolder(const std::string& title, const std::string& start);
// An empty extra label shows the box with the layer's OK alone.
Answer showInfo(const std::string& title, const std::string& text, const std::string& extraLabel);
Answer showError(const std::string& title, const std::string& text, const std::string& extraLabel);

// A progress dialog with the layer's cancel button. Its operations may be called from
// any task.
class ProgressDialog {
 public:
  virtual ~ProgressDialog() = default;
  virtual void setText(const std::string& text) = 0;
  virtual void setValue(int64_t value) = 0;
  // Fires when the user cancels or closes the dialog.
  virtual std::stop_token done() const = 0;
  virtual void close() = 0;
};
core::Result<std::unique_ptr<ProgressDialog>> openProgress(const std::string& title, int64_t maximum);

// Shows the file manager with the item selected; under a script it is only recorded.
core::Error revealSelected(const std::string& path);

}  // namespace morwend::platform
