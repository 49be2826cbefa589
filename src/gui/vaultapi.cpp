// The endpoints over the vault: saved passwords, passwords joined with a key file,
// and the key ring's own key pairs and contacts. Private keys leave only through the
// export of an own key, and no secret is ever part of an error answer.
#include <nlohmann/json.hpp>

#include "core/password.h"
#include "core/text.h"
#include "gui/api.h"
#include "keys/text.h"
#include "vault/keyring.h"
#include "vault/vault.h"

namespace morwend::gui {

using json = nlohmann::ordered_json;

namespace {

// Serves the vault over HTTP: saved passwords, keyfile passwords, and the key ring's own keys and
// contacts. Each handler reads its fields from a JSON body, calls one vault, keys or core
// function, and answers with JSON or an error status. Bad input and vault refusals are mostly 400.
// Failures to load the stored lists, or to remove passwords, are 500, and export of an unknown own
// key is 404. Key rows are built from the public key alone, so only the export handler writes a
// Secret.
const RawJSON kOK{R"({"ok":true})"};

// Views the string's bytes without copying; the span is valid only as long as s is.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads the POST body's object and takes the named fields (text or true/false); a
// field of another type fails like a body that can't be read.
template <class... Fields>
core::Error readFields(HttpRequest& req, Fields&&... fields) {
  json j;
  if (core::Error err = readJSON(req, j)) return err;
  return decodeJSON("", [&](std::istream&) {
    if (!j.is_object()) return;
    // j.value returns the type's default (empty string, false) for a missing field, so an absent
    // field resets its target. A value of another type makes j.value throw, which decodeJSON's
    // callback turns into the error.
    auto take = [&](auto& f) { f.second = j.value(f.first, std::remove_reference_t<decltype(f.second)>{}); };
    (take(fields), ...);
  });
}

// readFields writes through the reference in the returned pair.
template <class T>
std::pair<const char*, T&> field(const char* name, T& target) {
  return {name, target};
}

// If the public text doesn't parse, kind and fingerprint stay empty and quantumSafe stays false,
// and the row is still produced.
json keyView(const vault::Key& k, bool mine) {
  json j;
  j["name"] = k.Name;
  j["public"] = k.Public;
  std::string kind, fingerprint;
  bool quantumSafe = false;
  if (auto r = keys::ParseRecipient(k.Public)) {
    kind = (*r)->Kind();
    fingerprint = keys::Fingerprint(**r);
    quantumSafe = (*r)->QuantumSafe();
  }
  j["kind"] = kind;
  j["fingerprint"] = fingerprint;
  j["quantumSafe"] = quantumSafe;
  j["mine"] = mine;
  return j;
}

void answerKey(HttpResponse& w, const vault::KeyResult& r, bool mine) {
  if (r.err) return writeErr(w, 400, r.err);
  writeJSON(w, toRaw(keyView(r.key, mine)));
}

void handlePasswords(HttpResponse& w) {
  auto list = vault::List();
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, RawJSON{vault::entriesJSON(*list)});
}

void handleAddPassword(HttpRequest& req, HttpResponse& w) {
  std::string password, note;
  if (core::Error err = readFields(req, field("password", password), field("note", note))) return writeErr(w, 400, err);
  if (core::Error err = vault::Add(password, note)) return writeErr(w, 400, err);
  writeJSON(w, kOK);
}

void handleRemovePassword(HttpRequest& req, HttpResponse& w) {
  std::string password;
  bool all = false;
  if (core::Error err = readFields(req, field("password", password), field("all", all))) return writeErr(w, 400, err);
  // all wins: when it is set, password is ignored and the whole list is cleared.
  if (core::Error err = all ? vault::Clear() : vault::Remove(password)) return writeErr(w, 500, err);
  writeJSON(w, kOK);
}

void handleKeyfile(HttpRequest& req, HttpResponse& w) {
  std::string password, path;
  if (core::Error err = readFields(req, field("password", password), field("path", path))) return writeErr(w, 400, err);
  // Returns the combined password for the client to use; this handler stores nothing.
  auto combined = core::KeyfilePassword(password, path);
  if (!combined) return writeErr(w, 400, combined.error());
  writeJSON(w, toRaw(json{{"password", *combined}}));
}

void handleKeys(HttpResponse& w) {
  auto ring = vault::LoadKeys();
  if (!ring) return writeErr(w, 500, ring.error());
  json rows = json::array();
  // Own keys come first, then contacts, each in the ring's order.
  for (const auto& k : ring->Mine) rows.push_back(keyView(k, true));
  for (const auto& k : ring->Contacts) rows.push_back(keyView(k, false));
  writeJSON(w, toRaw(rows));
}

void handleNewKey(HttpRequest& req, HttpResponse& w) {
  std::string name;
  if (core::Error err = readFields(req, field("name", name))) return writeErr(w, 400, err);
  answerKey(w, vault::NewKey(name), true);
}

void handleContact(HttpRequest& req, HttpResponse& w) {
  std::string name, pub;
  if (core::Error err = readFields(req, field("name", name), field("public", pub))) return writeErr(w, 400, err);
  answerKey(w, vault::AddContact(name, pub), false);
}

void handleImport(HttpRequest& req, HttpResponse& w) {
  std::string name, secret, passphrase;
  if (core::Error err = readFields(req, field("name", name), field("secret", secret), field("passphrase", passphrase)))
    return writeErr(w, 400, err);
  auto id = keys::ParseIdentity(bytesOf(secret));
  // Only the needs-passphrase error leads to unlocking. Any other parse failure reaches ImportKey
  // with the text unchanged, and ImportKey reports it.
  if (!id && core::is(id.error(), keys::errKeyNeedsPassphrase)) {
    if (passphrase.empty()) return writeErr(w, 400, id.error(), "passphrase");
    auto open = keys::UnlockSSH(bytesOf(secret), bytesOf(passphrase));
    if (!open) return writeErr(w, 400, open.error(), "passphrase");
    secret = std::move(*open);
  }
  answerKey(w, vault::ImportKey(name, secret), true);
}

void handleExport(HttpRequest& req, HttpResponse& w) {
  std::string name;
  if (core::Error err = readFields(req, field("name", name))) return writeErr(w, 400, err);
  auto ring = vault::LoadKeys();
  if (!ring) return writeErr(w, 500, ring.error());
  for (const auto& k : ring->Mine)
    if (vault::sameName(k.Name, name)) return writeJSON(w, toRaw(json{{"secret", k.Secret}}));
  writeErr(w, 404, "no key of yours named " + core::quote(name));
}

void handleRemoveKey(HttpRequest& req, HttpResponse& w) {
  std::string name;
  if (core::Error err = readFields(req, field("name", name))) return writeErr(w, 400, err);
  if (core::Error err = vault::RemoveKey(name)) return writeErr(w, 400, err);
  writeJSON(w, kOK);
}

}  // namespace

RouteTable passwordRoutes(Api&) {
  RouteTable t;
  t["/api/passwords"] = [](HttpRequest&, HttpResponse& w) { handlePasswords(w); };
  t["/api/passwords/add"] = [](HttpRequest& q, HttpResponse& w) { handleAddPassword(q, w); };
  t["/api/passwords/remove"] = [](HttpRequest& q, HttpResponse& w) { handleRemovePassword(q, w); };
  t["/api/keyfile"] = [](HttpRequest& q, HttpResponse& w) { handleKeyfile(q, w); };
  return t;
}

RouteTable keyRoutes(Api&) {
  RouteTable t;
  t["/api/keys"] = [](HttpRequest&, HttpResponse& w) { handleKeys(w); };
  t["/api/keys/new"] = [](HttpRequest& q, HttpResponse& w) { handleNewKey(q, w); };
  t["/api/keys/contact"] = [](HttpRequest& q, HttpResponse& w) { handleContact(q, w); };
  t["/api/keys/import"] = [](HttpRequest& q, HttpResponse& w) { handleImport(q, w); };
  t["/api/keys/export"] = [](HttpRequest& q, HttpResponse& w) { handleExport(q, w); };
  t["/api/keys/remove"] = [](HttpRequest& q, HttpResponse& w) { handleRemoveKey(q, w); };
  return t;
}

}  // namespace morwend::gui
