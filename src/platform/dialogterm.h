// The terminal form of the message dialogs (inside the platform package only): where no
// dialog program can be shown but standard input and error are a terminal, the same
// questions are asked as text there.
#pragma once

#include <memory>
#include <string>

#include "platform/dialog.h"

namespace morwend::platform::terminal {

// Standard input and standard error are both a terminal.
bool active();

// The password read without echo; an end of input (Ctrl-D) answers Cancelled.
Answered askPassword(const std::string& title);
// The buttons as one-letter choices: "y" (or the OK label), "n" (or the cancel label)
// and, with an extra label, "e" (or that label); other answers ask again.
Answer askQuestion(const std::string& title, const std::string& text, const std::string& okLabel,
                   const std::string& cancelLabel, const std::string& extraLabel);
// A folder typed as a path, relative ones to the working folder; an empty line keeps
// the start folder, a path that is no folder asks again.
Answered pickFolder(const std::string& title, const std::string& start);
// A line on standard error that updates in place; Ctrl-C is its cancel button.
std::unique_ptr<ProgressDialog> progress(const std::string& title, int64_t maximum);

}  // namespace morwend::platform::terminal
