// Public-key wrapping of archive file keys: recipients (public keys) wrap a
// 32-byte file key into a stanza, identities (private keys) unwrap it. Three
// kinds: the own hybrid X25519 + ML-KEM-768 pair, SSH Ed25519 and SSH RSA.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "keys/crypto.h"
#include "keys/mlkem.h"

namespace morwend::keys {

using KeyID = std::array<uint8_t, 8>;

// Stanza types.
inline constexpr uint8_t StanzaPassword = 1;
inline constexpr uint8_t StanzaHybrid = 2;
inline constexpr uint8_t StanzaSSHEd25519 = 3;
inline constexpr uint8_t StanzaSSHRSA = 4;

// One wrapped copy of the file key.
struct Stanza {
  uint8_t Type = 0;
  KeyID ID{};
  Bytes Body;
};

// Body sizes of the fixed-size kinds.
inline constexpr size_t HybridBodySize = 32 + mlkem::CiphertextSize + 48;  // 1168
inline constexpr size_t SSHEdBodySize = 32 + 48;                           // 80

// Labels of the key derivations: format constants, never to change.
inline constexpr std::string_view hybridLabel = "morwend-hybrid-kem-v1";
inline constexpr std::string_view ed25519Label = "morwend-ssh-ed25519-v1";
inline constexpr std::string_view rsaLabel = "morwend-ssh-rsa-v1";

// Sizes of the hybrid key material.
inline constexpr size_t HybridPublicSize = 32 + mlkem::EncapsulationKeySize;  // 1216
inline constexpr size_t HybridSeedSize = 32 + mlkem::SeedSize;                // 96

inline const core::Error errNotForThisKey = core::sentinel("not for this key");
inline const core::Error errNoKeyOpens =
    core::sentinel("this archive is encrypted to people's keys, and none of your keys opens it");

class Recipient {
 public:
  virtual ~Recipient() = default;
  virtual KeyID ID() const = 0;
  virtual std::string Kind() const = 0;
  virtual bool QuantumSafe() const = 0;
  virtual std::string String() const = 0;
  virtual core::Result<Stanza> Wrap(std::span<const uint8_t> fileKey) const = 0;
};
using RecipientPtr = std::shared_ptr<const Recipient>;

class Identity {
 public:
  virtual ~Identity() = default;
  virtual RecipientPtr Recipient() const = 0;
  // The file key, errNotForThisKey, or another error.
  virtual core::Result<Bytes> Unwrap(const Stanza& s) const = 0;
};
using IdentityPtr = std::shared_ptr<const Identity>;

class HybridRecipient final : public keys::Recipient {
 public:
  KeyID ID() const override;
  std::string Kind() const override { return "Morwend (quantum-safe)"; }
  bool QuantumSafe() const override { return true; }
  std::string String() const override;
  core::Result<Stanza> Wrap(std::span<const uint8_t> fileKey) const override;
  // Wrap with a given ephemeral X25519 private key and ML-KEM message m in
  // place of fresh randomness (deterministic; for tests).
  core::Result<Stanza> wrapWith(std::span<const uint8_t> fileKey, std::span<const uint8_t> ephPriv,
                                std::span<const uint8_t> m) const;

  // The 1216-byte raw public key.
  std::span<const uint8_t> raw() const { return raw_; }

 private:
  friend core::Result<std::shared_ptr<const HybridRecipient>> newHybridRecipient(std::span<const uint8_t> raw);
  HybridRecipient() = default;
  Bytes raw_;  // X25519 public key (32) then the ML-KEM-768 encapsulation key
};

class HybridIdentity final : public Identity {
 public:
  ~HybridIdentity() override;
  RecipientPtr Recipient() const override { return pub_; }
  core::Result<Bytes> Unwrap(const Stanza& s) const override;
  // The private-key text.
  std::string String() const;
  std::shared_ptr<const HybridRecipient> hybridRecipient() const { return pub_; }

 private:
  friend core::Result<std::shared_ptr<const HybridIdentity>> newHybridIdentity(std::span<const uint8_t> seed);
  HybridIdentity() = default;
  X25519Key x_{};
  mlkem::DecapsulationKey kem_;
  std::array<uint8_t, HybridSeedSize> seed_{};
  std::shared_ptr<const HybridRecipient> pub_;
};

// A new hybrid key pair from the cryptographic random source.
core::Result<std::shared_ptr<const HybridIdentity>> Generate();
core::Result<std::shared_ptr<const HybridIdentity>> newHybridIdentity(std::span<const uint8_t> seed);
core::Result<std::shared_ptr<const HybridRecipient>> newHybridRecipient(std::span<const uint8_t> raw);

// The file key of the first stanza that one of the identities opens, trying
// stanzas in order and, for each, the identities whose key ID matches.
core::Result<Bytes> Unwrap(std::span<const Stanza> stanzas, std::span<const IdentityPtr> identities);

// The first 8 bytes of SHA-256.
KeyID digestID(std::span<const uint8_t> data);

// The birational map from an Ed25519 public key to its X25519 u-coordinate.
core::Result<X25519Key> edToX25519(std::span<const uint8_t> ed);

}  // namespace morwend::keys
