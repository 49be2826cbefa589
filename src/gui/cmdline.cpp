#include "gui/cmdline.h"

#include <filesystem>

namespace morwend::gui {

namespace {

bool absolute(const std::string& arg, const std::string& cwd, std::string& out) {
  std::error_code ec;
  std::filesystem::path p(arg);
  if (p.is_absolute()) {
    out = p.lexically_normal().string();
  } else {
    std::filesystem::path base = cwd.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(cwd);
    if (ec || base.empty()) return false;
    out = (base / p).lexically_normal().string();
  }
  // "dir/." and "dir/" keep no trailing separator, as the folder's own path would.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return true;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& cwd) {
  CommandLine cl;
  if (args.size() >= 2 && args[0] == "--shell") {
    cl.road = CommandLine::Shell;
    cl.verb = args[1];
    cl.paths.assign(args.begin() + 2, args.end());
    return cl;
  }
  for (const auto& a : args) {
    if (a == "-V" || a == "--version") {
      cl.road = CommandLine::Version;
      return cl;
    }
    if (a == "--register") {
      cl.road = CommandLine::Register;
      return cl;
    }
    if (a == "--unregister") {
      cl.road = CommandLine::Unregister;
      return cl;
    }
    if (a == "--serve") {
      cl.mode = 2;
    } else if (a == "--browser") {
      cl.mode = 1;
    } else if (a.size() >= 5 && a.compare(0, 5, "-psn_") == 0) {
      // A process serial number some launchers add: not a path.
    } else {
      std::string p;
      if (absolute(a, cwd, p)) cl.paths.push_back(std::move(p));
    }
  }
  return cl;
}

}  // namespace morwend::gui
