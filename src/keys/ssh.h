// SSH keys: the public-key wire form and authorized-keys lines, reading SSH
// private keys (OpenSSH, PKCS #1 and PKCS #8 PEM, protected or not), writing
// the OpenSSH private-key form, and the two SSH recipient and identity kinds.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "keys/crypto.h"
#include "keys/keys.h"

namespace morwend::keys {

// A parsed SSH public key. Ed holds an Ed25519 key, RSA an RSA key; other
// types keep only their name and blob.
struct SSHPublicKey {
  std::string Type;
  Bytes Blob;  // the RFC 4253 wire form
  std::array<uint8_t, 32> Ed{};
  PKey RSA;
};

// "type base64-blob [comment]".
core::Result<SSHPublicKey> parseAuthorizedKey(std::string_view line);
core::Result<SSHPublicKey> parseSSHBlob(std::span<const uint8_t> blob);
// "type base64-blob", no comment, no line end.
std::string authorizedKey(const SSHPublicKey& pk);
KeyID sshID(const SSHPublicKey& pk);

core::Result<RecipientPtr> sshRecipient(const SSHPublicKey& pk);
// From the usual 64-byte form: seed (32) then public key (32).
core::Result<IdentityPtr> sshEd(std::span<const uint8_t> priv);
core::Result<IdentityPtr> sshRSA(const PKey& priv);
// Wrap of an SSH Ed25519 recipient with a given ephemeral X25519 private key in
// place of fresh randomness (deterministic; for tests). Other kinds are refused.
core::Result<Stanza> sshEdWrapWith(const Recipient& r, std::span<const uint8_t> fileKey,
                                   std::span<const uint8_t> ephPriv);

inline const core::Error errKeyNeedsPassphrase = core::sentinel("this SSH key is protected by a passphrase");

using Passphrase = std::optional<std::span<const uint8_t>>;

// A private key read from its text. Type is "ssh-ed25519", "ssh-rsa" or the
// name of another kind, for which neither Ed nor RSA is set.
struct SSHPrivateKey {
  SSHPrivateKey() = default;
  SSHPrivateKey(const SSHPrivateKey&) = default;
  SSHPrivateKey& operator=(const SSHPrivateKey&) = default;
  ~SSHPrivateKey();
  std::string Type;
  std::array<uint8_t, 64> Ed{};  // seed then public key
  PKey RSA;
};

// Reads a private key, with the passphrase when one is present. Gives
// errKeyNeedsPassphrase for a protected key without one; any other failure is
// the reader's own error (a passphrase for an unprotected key is one).
core::Result<SSHPrivateKey> readSSHPrivateKey(std::span<const uint8_t> text, Passphrase passphrase);
// The key in the OpenSSH private-key form, unprotected, with an empty comment.
core::Result<std::string> writeOpenSSH(const SSHPrivateKey& key);

// Standard Base64 with padding; decoding may skip white space.
inline std::string base64(std::span<const uint8_t> data) { return core::base64Encode(data); }
inline core::Result<Bytes> unbase64(std::string_view text, bool skipSpace) {
  return core::base64Decode(text, skipSpace);
}

}  // namespace morwend::keys
