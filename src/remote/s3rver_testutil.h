// Tests only: a throwaway S3-compatible store (s3rver from tests/node, run by node) on a
// loopback port, with objects put into it by s3cmd through a temporary configuration.
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/testutil.h"
#include "remote/nginx_testutil.h"

namespace morwend::remote::testing {

class S3rver {
 public:
  // s3rver's one account.
  static constexpr const char* kKeyID = "S3RVER";
  static constexpr const char* kSecret = "S3RVER";

  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;
  S3rver() = default;
  ~S3rver() { stopServer(pid_); }

  // Starts the store with the buckets; the reason it could not start otherwise.
  std::string start(const std::vector<std::string>& buckets) {
    const std::string node = "/usr/bin/node";
    const std::string nodeDir = std::string(MORWEND_SOURCE_DIR) + "/tests/node";
    if (::access(node.c_str(), X_OK) != 0) return "node is not installed (run scripts/setup)";
    if (!std::filesystem::exists(nodeDir + "/node_modules/s3rver"))
      return "s3rver is not installed (run scripts/setup)";
    if (std::system("command -v s3cmd >/dev/null 2>&1") != 0) return "s3cmd is not installed (run scripts/setup)";
    const std::string d = dir_.path();
    std::filesystem::create_directories(d + "/data");
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      std::string log = d + "/s3rver.log";
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      std::vector<std::string> args{node, nodeDir + "/s3rver_fixture.js", d + "/data", d + "/port"};
      args.insert(args.end(), buckets.begin(), buckets.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(node.c_str(), argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    // node takes a moment to load s3rver; a loaded machine, a few seconds.
    for (int i = 0; i < 1500 && port_ == 0; i++) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "s3rver ended at start: " + core::testing::slurp(d + "/s3rver.log");
      }
      if (std::filesystem::exists(d + "/port")) port_ = std::stoi(core::testing::slurp(d + "/port"));
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_ == 0) return "s3rver did not start listening: " + core::testing::slurp(d + "/s3rver.log");
    core::testing::put(d + "/s3cfg",
                       fmt::format("[default]\naccess_key = {key}\nsecret_key = {secret}\n"
                                   "host_base = 127.0.0.1:{port}\nhost_bucket = 127.0.0.1:{port}\n"
                                   "use_https = False\nsignature_v2 = False\n"
                                   "bucket_location = us-east-1\n",
                                   fmt::arg("key", kKeyID), fmt::arg("secret", kSecret), fmt::arg("port", port_)));
    return {};
  }

  // The command line of s3cmd, set up for this store, that puts the local file as the
  // object s3://bucket/key.
  std::vector<std::string> putCommand(const std::string& local, const std::string& bucket,
                                      const std::string& key) const {
    return {"s3cmd", "-c", dir_ / "s3cfg", "--no-progress", "--quiet", "put", local, "s3://" + bucket + "/" + key};
  }

  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // The object's address, the endpoint given in it; key escaped as an address path.
  std::string url(const std::string& bucket, const std::string& key) const {
    return fmt::format("s3://{}/{}?endpoint={}", bucket, key, endpoint());
  }

 private:
  core::testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace morwend::remote::testing
