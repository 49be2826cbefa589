// Password questions the program and the self-extractor ask of any archive: is this
// error about a password, does the archive need one, which candidate opens it; and
// the key-file password, a typed password joined with a digest of a file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/model.h"

namespace morwend::core {

// True for ErrEncrypted (through wrapping) and any error whose text mentions a password,
// unless it wraps ErrCorrupt: data that failed its checks under a proven password.
bool IsPasswordError(const Error& err);

// Whether the archive can't be listed or read without a password. Never fails.
bool NeedsPassword(const std::string& path, const Options& opts);

// Whether the candidate opens the archive: it opens and lists, and the first file with
// data gives up to 32 MiB (an own-format archive: its first member is reached).
bool TryPassword(const std::string& path, const std::string& candidate, const Options& opts);

// The first non-empty candidate that opens the archive, and true; else "" and false.
std::pair<std::string, bool> FindPassword(const std::string& path, const std::vector<std::string>& candidates,
                                          const Options& opts);

// password + "#" + unpadded URL-safe Base64 of SHA-256 over the key file's first 64 MiB.
Result<std::string> KeyfilePassword(const std::string& password, const std::string& keyFile);

// How much of a key file the digest covers, and of a member a probe reads.
inline constexpr int64_t kKeyfileBytes = int64_t{64} << 20;
inline constexpr int64_t kProbeBytes = int64_t{32} << 20;

}  // namespace morwend::core
