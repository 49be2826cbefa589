// Test helper: other runs' temporary items as the sweeps meet them. A run's lock file in
// the writers' folder of a temporary folder lists the folders where the run made items;
// held, it stands for a run still going, let go for one that was killed. Items are named
// as that run names them.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/tempname.h"
#include "core/testutil.h"

namespace morwend::core::testing {

class OtherWriter {
 public:
  // A writer whose lock file lies in tmp's writers' folder and lists folders; alive: this
  // object holds its lock while it lives.
  OtherWriter(const std::string& tmp, const std::vector<std::string>& folders, bool alive) : id_(randomHex(8)) {
    std::string dir = tmp + "/morwend-writers-" + std::to_string(::geteuid());
    ::mkdir(dir.c_str(), 0700);
    lock_ = dir + "/" + id_ + ".lock";
    std::string listed;
    for (const auto& f : folders) listed += f + '\0';
    put(lock_, listed);
    if (alive) {
      fd_ = ::open(lock_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) std::abort();
    }
  }
  ~OtherWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;

  const std::string& lockPath() const { return lock_; }
  std::string lockName() const { return id_ + ".lock"; }

  // The path of an item of this writer's in dir: pattern with its star replaced as the
  // program replaces it.
  std::string item(const std::string& dir, const std::string& pattern) {
    std::string name = pattern;
    name.replace(name.find('*'), 1, id_ + "-" + randomHex(6));
    return dir + "/" + name;
  }

  // The run had set aside the original at rel (below dir) to replace it: a folder of this
  // writer's in dir holds the original and its record.
  void setAside(const std::string& dir, const std::string& rel, const std::string& original) {
    std::string aside = item(dir, ".morwend-aside-*");
    std::filesystem::create_directories(aside);
    put(aside + "/0", original);
    put(aside + "/0.name", rel);
  }

 private:
  std::string id_, lock_;
  int fd_ = -1;
};

}  // namespace morwend::core::testing
