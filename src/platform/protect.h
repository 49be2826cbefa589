// Per-user protection of small secrets, standing in for the system's data protection
// for the current user: only the same account on this machine turns the protected
// bytes back into the text. A 32-byte master key of the user's own, kept apart from
// what it protects, is mixed with the caller's fixed entropy for each text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace morwend::platform {

// The master key's file: $XDG_DATA_HOME/morwend/vault.key, else under
// ~/.local/share; empty when neither folder is known. Read from the environment on
// each call.
std::string protectionKeyPath();

// The protected form of plain: magic, version, fresh salt and nonce, and the sealed
// text. Makes the master key when there is none; a damaged one is set aside first.
core::Result<std::vector<uint8_t>> protectForUser(std::span<const uint8_t> plain, std::span<const uint8_t> entropy);

// The text back. Never makes a key: without the one that protected the text (another
// account, another machine, a key file lost or damaged) it fails.
core::Result<std::vector<uint8_t>> unprotectForUser(std::span<const uint8_t> data, std::span<const uint8_t> entropy);

// Folders and files that hold secrets are used only when they belong to this user,
// are what they claim to be (no link) and are closed to everyone else.
core::Error checkPrivate(const std::string& path, bool folder);

}  // namespace morwend::platform
