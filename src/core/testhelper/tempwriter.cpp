// A second copy of the program's temporary-name code, driven line by line on its standard
// input, for tests that need writers in processes (and process-id namespaces) of their
// own. Commands:
//   file DIR PATTERN     makes a temporary file; prints its path
//   folder DIR PATTERN   makes a temporary folder; prints its path
//   sweep DIR            sweeps DIR; prints how many items it removed
//   pid                  prints the process id as this process sees it
//   die                  ends the process by SIGKILL, leaving everything behind
// At the end of its input it removes what it made and exits.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/tempname.h"

int main() {
  using namespace morwend::core;
  std::vector<std::string> made;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, dir, pattern;
    in >> cmd >> dir >> pattern;
    if (cmd == "file") {
      auto f = createTemp(dir, pattern);
      if (!f) {
        std::cout << "error " << f.error().message() << std::endl;
        continue;
      }
      made.push_back((*f)->path());
      std::cout << made.back() << std::endl;
    } else if (cmd == "folder") {
      auto d = createTempDir(dir, pattern);
      if (!d) {
        std::cout << "error " << d.error().message() << std::endl;
        continue;
      }
      made.push_back(*d);
      std::cout << made.back() << std::endl;
    } else if (cmd == "sweep") {
      std::cout << sweepDeadTemps(dir) << std::endl;
    } else if (cmd == "pid") {
      std::cout << ::getpid() << std::endl;
    } else if (cmd == "die") {
      ::kill(::getpid(), SIGKILL);
    } else {
      std::cout << "error unknown command" << std::endl;
    }
  }
  for (const auto& p : made) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
  return 0;
}
