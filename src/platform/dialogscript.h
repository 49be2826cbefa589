// The scripted form of the message dialogs (inside the platform package only): the
// front of every message dialog while MORWEND_DIALOG_SCRIPT is set.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/dialog.h"

namespace morwend::platform::scripted {

bool active();
// Takes the next answer line and records the dialog with it.
Answered ask(const std::string& kind, const std::string& title, const std::string& text,
             const std::vector<std::string>& buttons);
// A recording progress dialog, already cancelled when its answer line is "cancel";
// none when the line is "unsupported".
std::unique_ptr<ProgressDialog> progress(const std::string& title, int64_t maximum);
void reveal(const std::string& path);

}  // namespace morwend::platform::scripted
