// Test helper: a vault of its own for each test, in a fake home with its own data
// folder (and so its own master key), the variables restored afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <filesystem>

#include "core/testutil.h"
#include "platform/protect.h"
#include "vault/store.h"

namespace morwend::vault::testing {

using core::testing::EnvScope;

// One account's places: HOME, the vault folder and the master key's data folder.
struct Account {
  core::testing::TempDir root;
  std::string home = root / "home";
  std::string data = root / "data";
  std::string vaultDir = root / "home/.config/Morwend";
  // Makes this account the current one: its vault folder, data folder and HOME.
  void use() {
    setFolder(vaultDir);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  }
  std::string keyFile() const { return data + "/morwend/vault.key"; }
};

// Keeps HOME and XDG_DATA_HOME as they were for the process around a test.
struct KeepEnv {
  EnvScope home{"HOME", std::getenv("HOME") ? std::getenv("HOME") : ""};
  EnvScope data{"XDG_DATA_HOME", std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : ""};
};

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The JSON text inside a vault file, through the same protection.
inline std::string unprotected(const std::string& path) {
  auto data = core::readFile(path);
  if (!data) return "<missing>";
  auto plain = platform::unprotectForUser(*data, bytesOf(kEntropy));
  if (!plain) return "<unreadable>";
  return std::string(plain->begin(), plain->end());
}

// Writes a valid protected file holding text, whatever the text is.
inline void protectInto(const std::string& path, std::string_view text) {
  auto sealed = platform::protectForUser(bytesOf(text), bytesOf(kEntropy));
  if (!sealed) std::abort();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  core::testing::put(path, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
}

}  // namespace morwend::vault::testing
