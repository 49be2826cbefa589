// The version-3 container header: magic, version, flags and, for an encrypted archive, the
// stanzas that carry the wrapped file key and the MAC that binds the header to that key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io.h"
#include "core/model.h"
#include "keys/keys.h"

namespace morwend::mwarchive {

using Bytes = std::vector<uint8_t>;

inline constexpr std::array<uint8_t, 8> magic = {'M', 'O', 'R', 'W', 'E', 'N', 'D', 0x1A};
inline constexpr uint8_t formatVersion = 3;
inline constexpr uint8_t flagEncrypted = 1;
inline constexpr uint8_t flagBackup = 2;

// Format constants: changing any of them makes every existing archive unreadable.
inline constexpr std::string_view dataKeyLabel = "morwend-data-v3";      // 15 bytes
inline constexpr std::string_view headerKeyLabel = "morwend-header-v3";  // 17 bytes
inline constexpr std::string_view passwordLabel = "morwend-passwd-3";    // 16 bytes
inline constexpr std::string_view keyCheckLabel = "morwend-v2-keychk";   // 17 bytes

// What the reader accepts: more stanzas or a longer header opens for nobody, so the writer
// refuses them too.
inline constexpr uint64_t maxStanzas = 10000;
inline constexpr int64_t maxHeaderRead = 1 << 20;
inline constexpr uint8_t writeCost = 16;  // log2 N of the password stanza
inline constexpr uint8_t minCost = 10, maxCost = 22;
inline constexpr size_t passwordBodySize = 1 + 32 + 48;

inline const core::Error errNotV3 = core::sentinel("morwend: not a version 3 archive");
inline const core::Error errCorruptHeader = core::sentinel("morwend: corrupt header");
inline const core::Error errTruncatedHeader = core::sentinel("morwend: corrupt or truncated header");
inline const core::Error errWrongPassword = core::sentinel("wrong password");
inline const core::Error errTampered = core::sentinel("morwend: the archive header has been tampered with");
inline const core::Error errTooManyRecipients =
    core::sentinel("morwend: too many recipients (at most 10,000 keys and a 1 MiB header)");

// AES-256-GCM over the data key: seals every block and session index.
class mwCrypt {
 public:
  ~mwCrypt();
  mwCrypt(const mwCrypt&) = delete;
  mwCrypt& operator=(const mwCrypt&) = delete;
  core::Result<Bytes> seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain) const;
  core::Result<Bytes> open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed) const;

 private:
  friend core::Result<std::shared_ptr<const mwCrypt>> newMwCrypt(std::span<const uint8_t> key);
  mwCrypt() = default;
  std::array<uint8_t, 32> key_{};
};

// A key of the wrong length is the cipher's error.
core::Result<std::shared_ptr<const mwCrypt>> newMwCrypt(std::span<const uint8_t> key);

// What a header yields. fileKey and crypt are empty for an unencrypted archive; header is the
// header's bytes as in the file, MAC included.
struct mwKeys {
  mwKeys() = default;
  mwKeys(const mwKeys&) = default;
  mwKeys(mwKeys&&) = default;
  mwKeys& operator=(const mwKeys&) = default;
  mwKeys& operator=(mwKeys&&) = default;
  ~mwKeys();
  Bytes fileKey;
  std::shared_ptr<const mwCrypt> crypt;
  Bytes header;
};

struct DerivedKeys {
  DerivedKeys() = default;
  DerivedKeys(DerivedKeys&&) = default;
  DerivedKeys(const DerivedKeys&) = delete;
  DerivedKeys& operator=(const DerivedKeys&) = delete;
  ~DerivedKeys();
  Bytes dataKey, headerKey;
};
core::Result<DerivedKeys> deriveKeys(std::span<const uint8_t> fileKey);

// The type-1 stanza: scrypt at 2^logN of the password with a fresh salt seals the file key.
core::Result<keys::Stanza> passwordStanza(std::string_view password, std::span<const uint8_t> fileKey,
                                          uint8_t logN = writeCost);
// The file key, or nothing when the body is damaged, its cost is out of range or the password
// does not open it.
std::optional<Bytes> unwrapPassword(std::string_view password, std::span<const uint8_t> body);

// Serialises an encrypted header over the given stanzas and appends its MAC.
core::Result<Bytes> sealHeader(uint8_t flags, std::span<const keys::Stanza> stanzas, std::span<const uint8_t> fileKey);

// A new archive's header from Password, Recipients and Backup of the options.
core::Result<mwKeys> newHeader(const core::Options& opts);

struct HeaderRead {
  mwKeys keys;
  uint8_t flags = 0;
};
// Reads and authenticates a header with Password and Identities of the options.
core::Result<HeaderRead> readHeader(core::ReaderAt& r, int64_t size, const core::Options& opts);

// The header h (read with these options) under a fresh file key, for a rewrite whose block
// numbers start again: each stanza is made anew for its holder, a password stanza with the
// options' Password when it opens the old one, a key stanza for the key of the same type and
// ID among the options' Recipients and the public halves of its Identities. Nothing when some
// holder's key is not at hand. A clear header comes back as it was.
core::Result<std::optional<mwKeys>> rekeyHeader(const HeaderRead& h, const core::Options& opts);

struct StanzaKinds {
  bool password = false;
  int64_t others = 0;
};
// Whether a password stanza exists and how many other stanzas there are; nothing is checked.
StanzaKinds stanzaKinds(core::ReaderAt& r, int64_t size);

}  // namespace morwend::mwarchive
