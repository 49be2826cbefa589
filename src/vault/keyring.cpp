#include "vault/keyring.h"

#include <utf8proc.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/file.h"
#include "core/text.h"
#include "core/utf8.h"
#include "keys/keys.h"
#include "keys/text.h"
#include "vault/store.h"

namespace morwend::vault {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The simple case folding of one code point. utf8proc gives the full folding; where
// that is several code points (ß to "ss"), the simple one is the lower-case mapping,
// except for the dotted capital I, which has none.
int32_t foldRune(char32_t c) {
  utf8proc_int32_t out[4];
  int last = 0;
  auto u = static_cast<utf8proc_int32_t>(c);
  utf8proc_ssize_t n = utf8proc_decompose_char(u, out, 4, UTF8PROC_CASEFOLD, &last);
  if (n == 1) return out[0];
  if (c == 0x130) return u;
  return utf8proc_tolower(u);
}

// The folded code points; a byte outside well-formed UTF-8 stands for itself, apart
// from every code point.
std::vector<int32_t> folded(std::string_view s) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t c = core::nextRune(s, i);
    if (c == core::ReplacementChar && s.substr(at, 3) != "\xEF\xBF\xBD")
      out.push_back(-1 - static_cast<uint8_t>(s[at]));
    else
      out.push_back(foldRune(c));
  }
  return out;
}

ordered_json toJSON(const Key& k) {
  ordered_json j;
  j["name"] = k.Name;
  if (!k.Secret.empty()) j["secret"] = k.Secret;
  j["public"] = k.Public;
  j["added"] = k.Added.rfc3339();
  return j;
}

ordered_json listJSON(const std::vector<Key>& list) {
  if (list.empty()) return nullptr;
  ordered_json j = ordered_json::array();
  for (const auto& k : list) j.push_back(toJSON(k));
  return j;
}

// Own texts for a ring of the wrong shape: none of them carries a value.
core::Result<std::vector<Key>> keysFromJSON(const json& j, const char* list) {
  std::vector<Key> out;
  if (j.is_null()) return out;
  auto bad = [&](size_t i, const char* what) {
    std::string where = std::string("saved keys: \"") + list + "\"";
    if (i > 0) where += " key " + std::to_string(i);
    return core::fail(core::newError(where + ": " + what));
  };
  if (!j.is_array()) return bad(0, "not a JSON array");
  for (size_t i = 0; i < j.size(); i++) {
    const json& o = j[i];
    if (!o.is_object()) return bad(i + 1, "not a JSON object");
    Key k;
    for (auto& [key, field] :
         {std::pair{"name", &k.Name}, std::pair{"secret", &k.Secret}, std::pair{"public", &k.Public}}) {
      auto it = o.find(key);
      if (it == o.end() || it->is_null()) continue;
      if (!it->is_string()) return bad(i + 1, "a text is not a JSON string");
      *field = it->get<std::string>();
    }
    if (auto it = o.find("added"); it != o.end() && !it->is_null()) {
      std::optional<core::Time> t;
      if (it->is_string()) t = parseTime(it->get_ref<const std::string&>());
      if (!t) return bad(i + 1, "a time is not RFC 3339 text");
      k.Added = *t;
    }
    out.push_back(std::move(k));
  }
  return out;
}

core::Result<Keyring> loadKeys() {
  auto text = loadText(keysPath(), ErrKeysUnreadable);
  if (!text) return core::fail(text.error());
  Keyring ring;
  if (!*text) return ring;
  json j;
  try {
    j = json::parse(**text);
  } catch (const json::exception& e) {
    return core::fail(jsonError(e.what()));
  }
  if (j.is_null()) return ring;
  if (!j.is_object()) return core::fail(core::newError("saved keys: the key ring is not a JSON object"));
  for (auto& [name, list] : {std::pair{"mine", &ring.Mine}, std::pair{"contacts", &ring.Contacts}}) {
    auto it = j.find(name);
    if (it == j.end()) continue;
    auto keys = keysFromJSON(*it, name);
    if (!keys) return core::fail(keys.error());
    *list = std::move(*keys);
  }
  return ring;
}

core::Error saveKeys(const Keyring& ring) {
  ordered_json j;
  j["mine"] = listJSON(ring.Mine);
  j["contacts"] = listJSON(ring.Contacts);
  std::string text;
  try {
    text = j.dump();
  } catch (const json::exception&) {
    // The library's message would name the offending byte.
    return core::newError("saved keys: a text is not valid UTF-8");
  }
  return saveText(keysPath(), text);
}

bool taken(const Keyring& ring, std::string_view name) {
  for (const auto* list : {&ring.Mine, &ring.Contacts})
    for (const auto& k : *list)
      if (sameName(k.Name, name)) return true;
  return false;
}

core::Error errExists(std::string_view name) {
  return core::newError("a key named " + core::quote(name) + " already exists");
}

// Stores one key at the end of a list under the lock.
KeyResult store(bool mine, std::string name, std::string secret, std::string pub) {
  std::lock_guard lk(vaultLock());
  auto ring = loadKeys();
  if (!ring) return {{}, ring.error()};
  if (taken(*ring, name)) return {{}, errExists(name)};
  Key k{std::move(name), std::move(secret), std::move(pub), nowLocal()};
  (mine ? ring->Mine : ring->Contacts).push_back(k);
  return {k, saveKeys(*ring)};
}

KeyResult addMine(std::string name, std::string secret, std::string pub) {
  return store(true, std::move(name), std::move(secret), std::move(pub));
}

}  // namespace

bool sameName(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

core::Result<Keyring> LoadKeys() {
  std::lock_guard lk(vaultLock());
  return loadKeys();
}

KeyResult NewKey(const std::string& name) {
  std::string n(core::trimSpace(name));
  if (n.empty()) return {{}, core::newError("give the key a name")};
  auto id = keys::Generate();
  if (!id) return {{}, id.error()};
  return addMine(std::move(n), (*id)->String(), (*id)->Recipient()->String());
}

KeyResult ImportKey(const std::string& name, const std::string& text) {
  auto id = keys::ParseIdentity(bytesOf(text));
  if (!id) return {{}, id.error()};
  return addMine(std::string(core::trimSpace(name)), std::string(core::trimSpace(text)), (*id)->Recipient()->String());
}

KeyResult AddContact(const std::string& name, const std::string& text) {
  std::string n(core::trimSpace(name));
  if (n.empty()) return {{}, core::newError("give the contact a name")};
  auto r = keys::ParseRecipient(text);
  if (!r) return {{}, r.error()};
  return store(false, std::move(n), {}, (*r)->String());
}

core::Error RemoveKey(const std::string& name) {
  std::lock_guard lk(vaultLock());
  auto ring = loadKeys();
  if (!ring) return ring.error();
  size_t removed = std::erase_if(ring->Mine, [&](const Key& k) { return sameName(k.Name, name); }) +
                   std::erase_if(ring->Contacts, [&](const Key& k) { return sameName(k.Name, name); });
  if (removed == 0) return core::newError("no key named " + core::quote(name));
  return saveKeys(*ring);
}

std::optional<std::string> FindPublic(const std::string& name) {
  auto ring = LoadKeys();
  if (!ring) return std::nullopt;
  for (const auto* list : {&ring->Mine, &ring->Contacts})
    for (const auto& k : *list)
      if (sameName(k.Name, name)) return k.Public;
  return std::nullopt;
}

std::vector<std::string> Identities() {
  std::vector<std::string> out;
  if (auto ring = LoadKeys())
    for (auto& k : ring->Mine) out.push_back(std::move(k.Secret));
  const char* home = std::getenv("HOME");
  if (!home || !*home) return out;
  for (const char* file : {"id_ed25519", "id_rsa"}) {
    auto data = core::readFile(std::string(home) + "/.ssh/" + file);
    if (!data || !keys::ParseIdentity(*data)) continue;
    out.emplace_back(data->begin(), data->end());
  }
  return out;
}

std::vector<std::string> Publics() {
  std::vector<std::string> out;
  if (auto ring = LoadKeys())
    for (auto* list : {&ring->Mine, &ring->Contacts})
      for (auto& k : *list) out.push_back(std::move(k.Public));
  return out;
}

}  // namespace morwend::vault
