// Tests only: environment variables cleared for a scope and restored after it.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace morwend::remote::testing {

// Every variable the S3 settings read.
inline constexpr const char* kS3Vars[] = {"AWS_ACCESS_KEY_ID",
                                          "AWS_SECRET_ACCESS_KEY",
                                          "AWS_SESSION_TOKEN",
                                          "AWS_REGION",
                                          "AWS_DEFAULT_REGION",
                                          "AWS_ENDPOINT_URL_S3",
                                          "AWS_ENDPOINT_URL",
                                          "MORWEND_S3_ENDPOINT",
                                          "AWS_PROFILE",
                                          "MORWEND_S3_PATH_STYLE",
                                          "HOME"};

// Clears each named variable for the object's lifetime and on destruction puts back the values
// present at construction; names that were unset before stay unset afterwards.
class ClearedEnv {
 public:
  // Names may be any range whose elements convert to const char*, such as kS3Vars.
  template <class Names>
  explicit ClearedEnv(const Names& names) {
    for (const char* v : names) {
      names_.emplace_back(v);
      // The value is copied before unsetenv, since the pointer getenv gave may not survive the
      // change.
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  ~ClearedEnv() {
    // Unsetting first also removes variables a test set inside the scope that had no value before
    // it.
    for (const auto& v : names_) ::unsetenv(v.c_str());
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ClearedEnv(const ClearedEnv&) = delete;
  ClearedEnv& operator=(const ClearedEnv&) = delete;

 private:
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace morwend::remote::testing
