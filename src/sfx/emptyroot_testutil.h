// Tests only: a self-extractor run as on a bare machine. The program is copied alone into
// an empty root folder and started there through a user and mount namespace of its own
// (unshare) and chroot: no libraries, no /usr, no /etc, only a fresh /proc (where it finds
// its own executable) and the folders the test makes. Standard input is empty.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "formats/peertool.h"

namespace morwend::sfx::testing {

// Makes root/proc and root/<the program's file name>; runs it with args inside the root,
// where paths start at the root ("/out" is root/out).
inline formats::testing::RunResult runInEmptyRoot(const std::string& root, const std::string& exe,
                                                  const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  std::string name = fs::path(exe).filename().string();
  fs::create_directories(root + "/proc");
  fs::copy_file(exe, root + "/" + name, fs::copy_options::overwrite_existing);
  std::vector<std::string> argv{"unshare",      "--user", "--map-root-user",        "--mount",
                                "--pid",        "--fork", "--mount-proc=" + root + "/proc",
                                "/usr/sbin/chroot", root, "/" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  return formats::testing::runTool(argv);
}

}  // namespace morwend::sfx::testing
