// The key ring (the file keys.dat beside passwords.dat, under the same protection and
// lock): the user's own key pairs, which open archives encrypted to them, and other
// people's public keys, to which archives are encrypted by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace morwend::vault {

struct Key {
  std::string Name;    // unique over both lists, case ignored
  std::string Secret;  // own keys only: the private-key text
  std::string Public;  // the public-key text
  core::Time Added;
};

struct Keyring {
  std::vector<Key> Mine;      // oldest first
  std::vector<Key> Contacts;  // oldest first; no secrets
};

// A stored key and the error of storing it: the key comes back also when only its
// saving failed.
struct KeyResult {
  Key key;
  core::Error err;
};

inline const core::Error ErrKeysUnreadable = core::sentinel("the saved keys can't be read on this account");

core::Result<Keyring> LoadKeys();
// A new quantum-safe key pair among the own keys, under the trimmed name.
KeyResult NewKey(const std::string& name);
// A private key that needs no passphrase, stored trimmed among the own keys.
KeyResult ImportKey(const std::string& name, const std::string& text);
// A public key, stored in its canonical text among the contacts.
KeyResult AddContact(const std::string& name, const std::string& text);
// Removes every own key and contact of that name, case ignored.
core::Error RemoveKey(const std::string& name);
// The public-key text of the first own key, then contact, of that name; none when
// there is no such key or the ring can't be read.
std::optional<std::string> FindPublic(const std::string& name);
// The private-key texts to try on an archive: the own keys', then ~/.ssh/id_ed25519
// and ~/.ssh/id_rsa when they need no passphrase.
std::vector<std::string> Identities();
// The public-key texts of the key ring: the own keys', then the contacts'; none when the
// ring can't be read.
std::vector<std::string> Publics();

// Names compared by Unicode simple case folding, code point by code point.
bool sameName(std::string_view a, std::string_view b);

}  // namespace morwend::vault
