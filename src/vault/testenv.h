// Test helper: a vault of its own for each test, in a fake home with its own data
// folder (and so its own master key), the variables restored afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "core/testutil.h"
#include "vault/store.h"

namespace morwend::vault::testing {

// Sets an environment variable for one scope.
class EnvScope {
 public:
  EnvScope(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvScope() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

}  // namespace morwend::vault::testing
