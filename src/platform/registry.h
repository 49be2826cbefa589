// The current user's registry hive, kept as registry.json in the configuration folder:
// keys and value names compare ignoring case and keep the case they were written with.
// Every change reads, edits and writes the file whole under a file lock.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/error.h"

namespace morwend::platform {

class RegistryHive {
 public:
  void setValue(const std::string& key, const std::string& name, const std::string& data);
  std::optional<std::string> value(const std::string& key, const std::string& name) const;
  void deleteValue(const std::string& key, const std::string& name);
  // The key and every key below it.
  void deleteTree(const std::string& key);
  bool keyExists(const std::string& key) const;
  // Every value as "key\tname=data" lines in key order (name "" for the default value).
  std::string dump() const;

  std::string toJSON() const;
  static core::Result<RegistryHive> fromJSON(const std::string& text);

 private:
  struct Key {
    std::string path;
    std::map<std::string, std::pair<std::string, std::string>> values;  // folded name → (name, data)
  };
  std::map<std::string, Key> keys_;  // folded path → key
};

// $XDG_CONFIG_HOME/Morwend/registry.json (else ~/.config/Morwend).
std::string registryPath();
core::Result<RegistryHive> readRegistry();
// Runs edit on the current hive and writes the result (temporary file, rename, 0600).
core::Error updateRegistry(const std::function<core::Error(RegistryHive&)>& edit);

}  // namespace morwend::platform
