// Native dialogs and showing a path in the file manager. Here they are Debian's zenity
// when it is installed and reaches the display (kdialog stands in for the message
// dialogs where zenity is missing); without them callers learn so and fall back (file
// dialogs to their own browser, message boxes to standard error and a notification).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/model.h"

namespace morwend::platform {

inline const core::Error ErrDialogCancelled = core::sentinel("cancelled");
inline const core::Error ErrNoNativeDialog = core::sentinel("no native file dialog available");

// A file or folder dialog of kind "save", "openFiles", "openFolder" or "openArchive";
// gives the chosen paths, ErrDialogCancelled, ErrNoNativeDialog, or "unknown dialog".
core::Result<std::vector<std::string>> showDialog(const std::string& kind, const std::string& title,
                                                  const std::string& start);
// The archive dialog's patterns: "*" and each extension of the type table, lower-cased,
// in the table's order, each once.
std::vector<std::string> globsFromRegistry();
std::vector<std::string> globsOf(const std::vector<core::TypeInfo>& types);

// Shows a path in the file manager: a folder is opened, a file's folder is opened.
core::Error reveal(const std::string& path);

// The message dialogs of the shell verbs and the self-extractor, one set for both.
// With MORWEND_DIALOG_SCRIPT naming a file, a scripted form answers them: it replays
// one answer line per dialog ("ok", "ok TEXT", "cancel", "extra", "unsupported"; a
// missing line is "cancel") and appends every dialog shown, with its progress steps, as
// one JSON object per line to the file that MORWEND_DIALOG_TRANSCRIPT names. Otherwise
// zenity shows them when it can (see above), else kdialog (all but the progress dialog);
// a program that can't reach the display answers Unsupported, never Cancelled. Without
// one, where standard input and error are a terminal, the same questions are asked
// there as text; else each answers Unsupported, and the message boxes write their text
// to standard error instead, and on a desktop show it as a notification (notify-send).
enum class Answer { OK, Cancelled, Extra, Unsupported };

inline const core::Error ErrDialogUnsupported = core::sentinel("this dialog isn't available here");

// The error a run returns for an answer that is neither OK nor Extra.
core::Error answerError(Answer a);

// Why the message dialogs answered Unsupported, for the message that says so: no
// display (or one that can't be reached), or a display with no dialog program.
std::string whyNoDialogs();

struct Answered {
  Answer answer = Answer::Unsupported;
  std::string text;  // the typed password or the chosen folder, with OK
};

// An empty label leaves the button with the layer's own wording; an empty extra label
// shows no extra button.
Answered askPassword(const std::string& title, const std::string& okLabel = {});
Answer askQuestion(const std::string& title, const std::string& text, const std::string& okLabel,
                   const std::string& cancelLabel = {}, const std::string& extraLabel = {});
Answered pickFolder(const std::string& title, const std::string& start);
// Closing a box is no cancel of anything: it answers Cancelled, which callers take as
// dismissed. A box that no dialog can show is written to standard error and answers OK.
Answer showInfo(const std::string& title, const std::string& text, const std::string& extraLabel = {});
Answer showError(const std::string& title, const std::string& text, const std::string& extraLabel = {});

// Shows a report or an error that no dialog could show as a desktop notification, where
// a display is set and notify-send is on PATH; nothing otherwise.
void notifyDesktop(bool error, const std::string& title, const std::string& text);

// A progress dialog with the layer's cancel button, its bar running from 0 to the
// maximum given at opening. Its operations may be called from any task.
class ProgressDialog {
 public:
  virtual ~ProgressDialog() = default;
  virtual void setText(const std::string& text) = 0;
  virtual void setValue(int64_t value) = 0;
  // Fires when the user cancels or closes the dialog.
  virtual std::stop_token done() const = 0;
  virtual void close() = 0;
};
// ErrDialogUnsupported when no dialog can be shown.
core::Result<std::unique_ptr<ProgressDialog>> openProgress(const std::string& title, int64_t maximum);
// Closes the dialog on a task of its own and waits for that at most `wait`: a dialog
// that hangs on closing is left behind and the run goes on.
void closeWithin(std::shared_ptr<ProgressDialog> dlg, std::chrono::milliseconds wait);

// Shows the file manager with the item selected; under a script it is only recorded.
core::Error revealSelected(const std::string& path);

}  // namespace morwend::platform
