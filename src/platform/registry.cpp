#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/file.h"
#include "core/io.h"
#include "core/scope.h"
#include "core/tempname.h"

namespace morwend::platform {

namespace {

std::string fold(const std::string& s) {
  std::string out = s;
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

void RegistryHive::setValue(const std::string& key, const std::string& name, const std::string& data) {
  auto [it, fresh] = keys_.try_emplace(fold(key), Key{key, {}});
  it->second.values[fold(name)] = {name, data};
}

std::optional<std::string> RegistryHive::value(const std::string& key, const std::string& name) const {
  auto k = keys_.find(fold(key));
  if (k == keys_.end()) return std::nullopt;
  auto v = k->second.values.find(fold(name));
  if (v == k->second.values.end()) return std::nullopt;
  return v->second.second;
}

void RegistryHive::deleteValue(const std::string& key, const std::string& name) {
  auto k = keys_.find(fold(key));
  if (k != keys_.end()) k->second.values.erase(fold(name));
}

void RegistryHive::deleteTree(const std::string& key) {
  std::string f = fold(key), below = f + "\\";
  for (auto it = keys_.begin(); it != keys_.end();)
    it = it->first == f || it->first.starts_with(below) ? keys_.erase(it) : std::next(it);
}

bool RegistryHive::keyExists(const std::string& key) const {
  std::string f = fold(key), below = f + "\\";
  for (const auto& [k, v] : keys_)
    if (k == f || k.starts_with(below)) return true;
  return false;
}

std::string RegistryHive::dump() const {
  std::string out;
  for (const auto& [f, k] : keys_)
    for (const auto& [fn, v] : k.values) out += k.path + "\t" + v.first + "=" + v.second + "\n";
  return out;
}

std::string RegistryHive::toJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [f, k] : keys_) {
    auto& vals = j[k.path] = nlohmann::ordered_json::object();
    for (const auto& [fn, v] : k.values) vals[v.first] = v.second;
  }
  return j.dump(1);
}

core::Result<RegistryHive> RegistryHive::fromJSON(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return core::fail(core::newError("the registry file is damaged"));
  RegistryHive h;
  for (const auto& [key, vals] : j.items()) {
    if (!vals.is_object()) return core::fail(core::newError("the registry file is damaged"));
    h.keys_.try_emplace(fold(key), Key{key, {}});
    for (const auto& [name, data] : vals.items()) {
      if (!data.is_string()) return core::fail(core::newError("the registry file is damaged"));
      h.setValue(key, name, data.get<std::string>());
    }
  }
  return h;
}

std::string registryPath() {
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else {
    const char* h = std::getenv("HOME");
    base = std::string(h && *h ? h : ".") + "/.config";
  }
  return base + "/Morwend/registry.json";
}

core::Result<RegistryHive> readRegistry() {
  std::string path = registryPath();
  auto f = core::File::open(path, O_RDONLY);
  if (!f) {
    if (core::isNotExist(f.error())) return RegistryHive{};
    return core::fail(f.error());
  }
  std::string text;
  uint8_t buf[65536];
  for (;;) {
    auto r = (*f)->read(buf);
    text.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(r.n));
    if (r.err || r.n == 0) break;
  }
  return RegistryHive::fromJSON(text);
}

core::Error updateRegistry(const std::function<core::Error(RegistryHive&)>& edit) {
  std::string path = registryPath();
  std::string dir = std::filesystem::path(path).parent_path().string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return core::osError("open", path + ".lock");
  core::ScopeGuard unlock([lock] { ::close(lock); });
  if (::flock(lock, LOCK_EX) != 0) return core::osError("lock", path);
  auto hive = readRegistry();
  if (!hive) return hive.error();
  if (auto err = edit(*hive)) return err;
  auto tmp = core::createTemp(dir, ".registry-*", 0600);
  if (!tmp) return tmp.error();
  std::string tmpPath = (*tmp)->path();
  core::ScopeGuard drop([&] { ::unlink(tmpPath.c_str()); });
  if (auto err = core::writeAll(**tmp, hive->toJSON())) return err;
  if (auto err = (*tmp)->close()) return err;
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) return core::osError("rename", path);
  return {};
}

}  // namespace morwend::platform
