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
  if (!args.empty() && args[0] == "--shell") {
    // Without a verb there is nothing to run: say how it is used.
    if (args.size() < 2) {
      cl.road = CommandLine::Help;
      return cl;
    }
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
    if (a == "-h" || a == "--help") {
      cl.road = CommandLine::Help;
      return cl;
    }
    if (a == "--serve") {
      cl.mode = 2;
    } else if (a == "--browser") {
      cl.mode = 1;
    } else if (a.size() >= 5 && a.compare(0, 5, "-psn_") == 0) {
      // A process serial number some launchers add: not a path.
    } else if (a.size() > 1 && a[0] == '-') {
      // Not an option this program knows; taken as a path it would open a window on
      // a file that isn't there.
      cl.road = CommandLine::BadOption;
      cl.bad = a;
      return cl;
    } else {
      std::string p;
      if (absolute(a, cwd, p)) cl.paths.push_back(std::move(p));
    }
  }
  return cl;
}

std::string usageText() {
  return "Usage: morwend-gui [options] [archive or file...]\n"
         "       morwend-gui --shell verb path...\n"
         "\n"
         "Opens the archives or files given in the Morwend window.\n"
         "\n"
         "Options:\n"
         "  --browser       show the window in the default web browser\n"
         "  --serve         serve the window and print its address; open it yourself\n"
         "  -V, --version   print the version and end\n"
         "  -h, --help      print this help and end\n"
         "  --register      add Morwend to the file manager's menu\n"
         "  --unregister    remove Morwend from the file manager's menu\n"
         "  --shell verb    run a file manager menu verb on the paths that follow:\n"
         "                  open, add, test, email, extract-here, extract-folder,\n"
         "                  compress-7z, compress-zip, compress-morwend\n";
}

}  // namespace morwend::gui
