// The user's saved passwords between runs (the file passwords.dat): listed in order
// of use, the most recently added or used first, protected for the user's account.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace morwend::vault {

// One saved password (not the core's archive Entry).
struct Entry {
  std::string Password;
  std::string Note;  // left out of the JSON form when empty
  core::Time Added;
  core::Time Used;  // unset (the zero time) when never used
};

inline const core::Error ErrPasswordsUnreadable = core::sentinel("the saved passwords can't be read on this account");
inline const core::Error ErrEmptyPassword = core::sentinel("empty password");

core::Result<std::vector<Entry>> List();
// An equal password only has its note replaced, and only by a non-empty one; a new
// one goes first with its note trimmed.
core::Error Add(const std::string& password, const std::string& note);
// Every entry equal to password goes; the file is written even when none did.
core::Error Remove(const std::string& password);
// Deletes passwords.dat; the key ring stays.
core::Error Clear();
// Marks the first equal entry used now and moves it to the front; failures are ignored.
void Touch(const std::string& password);
// The passwords in list order; none when the vault can't be read.
std::vector<std::string> Passwords();

// The JSON array of the entries for display (an empty list is "[]"; text that is not
// UTF-8 shows replacement characters).
std::string entriesJSON(const std::vector<Entry>& list);

}  // namespace morwend::vault
