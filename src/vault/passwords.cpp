#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "vault/store.h"
#include "vault/vault.h"

namespace morwend::vault {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ordered_json toJSON(const Entry& e) {
  ordered_json j;
  j["password"] = e.Password;
  if (!e.Note.empty()) j["note"] = e.Note;
  j["added"] = e.Added.rfc3339();
  j["used"] = e.Used.rfc3339();
  return j;
}

// Own texts for a list of the wrong shape: none of them carries a value.
core::Result<std::vector<Entry>> fromJSON(const json& j) {
  std::vector<Entry> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return core::fail(core::newError("saved passwords: the list is not a JSON array"));
  for (size_t i = 0; i < j.size(); i++) {
    const json& o = j[i];
    auto bad = [&](const char* what) {
      return core::fail(core::newError("saved passwords: entry " + std::to_string(i + 1) + ": " + what));
    };
    if (!o.is_object()) return bad("not a JSON object");
    Entry e;
    for (auto& [key, field] : {std::pair{"password", &e.Password}, std::pair{"note", &e.Note}}) {
      auto it = o.find(key);
      if (it == o.end() || it->is_null()) continue;
      if (!it->is_string()) return bad("a text is not a JSON string");
      *field = it->get<std::string>();
    }
    for (auto& [key, field] : {std::pair{"added", &e.Added}, std::pair{"used", &e.Used}}) {
      auto it = o.find(key);
      if (it == o.end() || it->is_null()) continue;
      std::optional<core::Time> t;
      if (it->is_string()) t = parseTime(it->get_ref<const std::string&>());
      if (!t) return bad("a time is not RFC 3339 text");
      *field = *t;
    }
    out.push_back(std::move(e));
  }
  return out;
}

core::Result<std::vector<Entry>> load() {
  auto text = loadText(passwordsPath(), ErrPasswordsUnreadable);
  if (!text) return core::fail(text.error());
  if (!*text) return std::vector<Entry>();
  json j;
  try {
    j = json::parse(**text);
  } catch (const json::exception& e) {
    return core::fail(jsonError(e.what()));
  }
  return fromJSON(j);
}

ordered_json listJSON(const std::vector<Entry>& list, bool nullWhenEmpty) {
  ordered_json j = nullWhenEmpty && list.empty() ? ordered_json() : ordered_json::array();
  for (const auto& e : list) j.push_back(toJSON(e));
  return j;
}

core::Result<std::string> encode(const std::vector<Entry>& list) {
  try {
    return listJSON(list, true).dump();
  } catch (const json::exception&) {
    // The library's message would name the offending byte.
    return core::fail(core::newError("saved passwords: a text is not valid UTF-8"));
  }
}

core::Error save(const std::vector<Entry>& list) {
  auto text = encode(list);
  if (!text) return text.error();
  return saveText(passwordsPath(), *text);
}

}  // namespace

core::Result<std::vector<Entry>> List() {
  std::lock_guard lk(vaultLock());
  return load();
}

core::Error Add(const std::string& password, const std::string& note) {
  if (password.empty()) return ErrEmptyPassword;
  std::lock_guard lk(vaultLock());
  auto list = load();
  if (!list) return list.error();
  for (auto& e : *list) {
    if (e.Password != password) continue;
    if (!note.empty()) e.Note = note;
    return save(*list);
  }
  core::Time now = nowLocal();
  list->insert(list->begin(), Entry{password, std::string(core::trimSpace(note)), now, {}});
  return save(*list);
}

core::Error Remove(const std::string& password) {
  std::lock_guard lk(vaultLock());
  auto list = load();
  if (!list) return list.error();
  std::erase_if(*list, [&](const Entry& e) { return e.Password == password; });
  return save(*list);
}

core::Error Clear() {
  std::lock_guard lk(vaultLock());
  std::string path = passwordsPath();
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return core::osError("remove", path);
  return {};
}

void Touch(const std::string& password) {
  std::lock_guard lk(vaultLock());
  auto list = load();
  if (!list) return;
  auto it = std::find_if(list->begin(), list->end(), [&](const Entry& e) { return e.Password == password; });
  if (it == list->end()) return;
  Entry e = std::move(*it);
  e.Used = nowLocal();
  list->erase(it);
  list->insert(list->begin(), std::move(e));
  (void)save(*list);
}

std::vector<std::string> Passwords() {
  std::vector<std::string> out;
  auto list = List();
  if (!list) return out;
  for (auto& e : *list) out.push_back(std::move(e.Password));
  return out;
}

std::string entriesJSON(const std::vector<Entry>& list) {
  return listJSON(list, false).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace morwend::vault
