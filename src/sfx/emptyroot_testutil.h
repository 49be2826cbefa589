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
// where paths start at the root ("/out" is root/out). A program for another processor
// runs under emulator (a static qemu-user program, such as qemu-aarch64-static), copied
// into the root beside it and named explicitly, as binfmt may not be registered.
inline formats::testing::RunResult runInEmptyRoot(const std::string& root, const std::string& exe,
                                                  const std::vector<std::string>& args,
                                                  const std::string& emulator = "") {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/proc");
  std::vector<std::string> argv{"unshare",      "--user", "--map-root-user",        "--mount",
                                "--pid",        "--fork", "--mount-proc=" + root + "/proc",
                                "/usr/sbin/chroot", root};
  for (const std::string& program : {emulator, exe}) {
    if (program.empty()) continue;
    std::string name = fs::path(program).filename().string();
    // Copied beside and renamed over: the copy a run just ended may still be held for
    // execution by the kernel for a moment, which refuses to open it for writing.
    fs::copy_file(program, root + "/" + name + ".new", fs::copy_options::overwrite_existing);
    fs::rename(root + "/" + name + ".new", root + "/" + name);
    argv.push_back("/" + name);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return formats::testing::runTool(argv);
}

}  // namespace morwend::sfx::testing
