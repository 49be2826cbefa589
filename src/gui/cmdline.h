// Reading morwend-gui's command line into the road the program takes.
#pragma once

#include <string>
#include <vector>

namespace morwend::gui {

struct CommandLine {
  enum Road { Normal, Shell, Version, Register, Unregister };
  Road road = Normal;
  int mode = 0;  // a WindowMode
  std::string verb;
  std::vector<std::string> paths;  // absolute on the normal road; as given on the shell road
};

// args are the arguments after the program name; cwd makes relative paths absolute
// (the working folder when empty).
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& cwd = {});

}  // namespace morwend::gui
