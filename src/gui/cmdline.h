// Reading morwend-gui's command line into the road the program takes.
#pragma once

#include <string>
#include <vector>

namespace morwend::gui {

struct CommandLine {
  // Help: print the usage and end; BadOption: `bad` is not an option, print it with
  // the usage and fail.
  enum Road { Normal, Shell, Version, Register, Unregister, Help, BadOption };
  Road road = Normal;
  int mode = 0;  // a WindowMode
  std::string verb;
  std::string bad;
  std::vector<std::string> paths;  // absolute on the normal road; as given on the shell road
};

// args are the arguments after the program name; cwd makes relative paths absolute
// (the working folder when empty).
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& cwd = {});

// The command line's usage text, lines ending in a line feed.
std::string usageText();

}  // namespace morwend::gui
