// What the two vault files share: where they lie, the one process-wide lock, the
// protection with its fixed entropy, the write protocol, their time texts, and JSON
// errors that never quote the protected text.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace morwend::vault {

// The fixed entropy mixed into the protection of both files: a format constant
// (26 bytes), not a secret.
inline constexpr std::string_view kEntropy = "morwend vault protection 1";
static_assert(kEntropy.size() == 26);

// Held by every public operation from its load to its save, over both files.
std::mutex& vaultLock();

// The folder "Morwend" of the user's configuration folder, else of the temporary
// folder; fixed at first use (or by setFolder).
std::string folder();
// Fixes the folder: for tests, and for a program that decides it at start-up. An empty
// dir lets the next use choose it again from the environment.
void setFolder(std::string dir);
std::string passwordsPath();
std::string keysPath();

// The unprotected text of a vault file; none when the file does not exist. A file that
// can't be unprotected gives unreadable.
core::Result<std::optional<std::string>> loadText(const std::string& path, const core::Error& unreadable);
// Protects text and writes it: the folder made 0700, the text to path + ".tmp" with
// 0600, renamed over path. A ".tmp" left by a failed step stays.
core::Error saveText(const std::string& path, std::string_view text);

// A JSON parser's message with every quoted byte of the text left out: its
// description and position stay.
core::Error jsonError(std::string_view what);

// RFC 3339 in the process's local zone, nanoseconds with trailing zeros dropped.
core::Time nowLocal();
// The zero time ("0001-01-01T00:00:00Z") reads as unset.
std::optional<core::Time> parseTime(std::string_view text);

// The rename of the write protocol; tests make it fail.
extern int (*renameFile)(const char* from, const char* to);

}  // namespace morwend::vault
