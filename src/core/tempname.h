// Random names for temporary files and folders, created exclusively.
#pragma once

#include <memory>
#include <string>

#include "core/file.h"

namespace morwend::core {

// Hex text from the system's random source (2 characters a byte).
std::string randomHex(size_t bytes);
// Fills buf from the system's random source.
void randomBytes(void* buf, size_t n);

// Creates a new file in dir whose name is pattern with its last '*' replaced by a
// random part (appended when there is none), retrying on a clash. The mode is given
// before the process's umask; a file that becomes a user's document asks for 0666.
Result<std::unique_ptr<File>> createTemp(const std::string& dir, const std::string& pattern, unsigned mode = 0600);
// Same for a folder (mode 0700); gives its path.
Result<std::string> createTempDir(const std::string& dir, const std::string& pattern);
// The system's temporary folder ($TMPDIR, else /tmp).
std::string tempDir();

}  // namespace morwend::core
