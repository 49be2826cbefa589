// Key texts and parsing: the own checksummed Base32 texts of hybrid keys, SSH
// public and private keys, files of public keys, fingerprints, and taking the
// passphrase off an SSH private key.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys/keys.h"
#include "keys/ssh.h"

namespace morwend::keys {

inline constexpr std::string_view PublicPrefix = "morwend1";
inline constexpr std::string_view SecretPrefix = "MORWEND-SECRET-KEY-1";

// prefix + Base32(payload + first 4 bytes of SHA-256(prefix + payload)).
std::string encode(std::string_view prefix, std::span<const uint8_t> payload, bool lower);
// The n payload bytes of a key text; prefix and letters may be in any case.
core::Result<Bytes> decode(std::string_view prefix, std::string_view text, size_t n);

core::Result<RecipientPtr> ParseRecipient(std::string_view text);
// A public key, or the path of a file of public keys (one a line, "#" comments).
core::Result<std::vector<RecipientPtr>> ParseRecipients(std::string_view text);
// An own private-key text or an SSH private key. An absent passphrase and an
// empty one differ: a present one is used, even when empty.
core::Result<IdentityPtr> ParseIdentity(std::span<const uint8_t> key, Passphrase passphrase = std::nullopt);
// "XXXX-XXXX-XXXX-XXXX" from the key ID.
std::string Fingerprint(const Recipient& r);
// The protected SSH private key in the OpenSSH form without protection.
core::Result<std::string> UnlockSSH(std::span<const uint8_t> pem, std::span<const uint8_t> passphrase);

}  // namespace morwend::keys
