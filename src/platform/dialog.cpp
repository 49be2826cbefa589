#include "platform/dialog.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/process.h"

namespace morwend::platform {

namespace {

// The dialog program, or empty when there is none or no display to show it on.
std::string dialogProgram() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!w || !*w)) return {};
  return findOnPath("zenity");
}

// Runs the dialog program with the arguments; exit 1 is its cancel (or "No").
core::Result<std::string> runDialog(std::vector<std::string> args) {
  std::string prog = dialogProgram();
  if (prog.empty()) return core::fail(ErrDialogUnsupported);
  args.insert(args.begin(), prog);
  auto r = runOutput(args);
  if (!r) return core::fail(r.error());
  if (r->Status == 1) return core::fail(ErrDialogCancelled);
  if (r->Status != 0) return core::fail(core::newError("the dialog ended with status " + std::to_string(r->Status)));
  std::string out = std::move(r->Out);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

core::Error box(const char* kind, const std::string& title, const std::string& text) {
  auto r = runDialog({kind, "--no-markup", "--title=" + title, "--text=" + text});
  if (!r && core::is(r.error(), ErrDialogUnsupported)) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    return {};
  }
  // Closing a message box is its answer, not a cancel.
  if (!r && core::is(r.error(), ErrDialogCancelled)) return {};
  return r ? core::Error{} : r.error();
}

}  // namespace

core::Result<std::vector<std::string>> showDialog(const std::string& kind, const std::string& title,
                                                  const std::string& start) {
  std::vector<std::string> args{"--file-selection", "--title=" + title};
  if (kind == "save") {
    args.push_back("--save");
  } else if (kind == "openFiles") {
    args.insert(args.end(), {"--multiple", "--separator=\n"});
  } else if (kind == "openFolder") {
    args.push_back("--directory");
  } else if (kind != "openArchive") {
    return core::fail(core::newError("unknown dialog"));
  }
  if (!start.empty()) args.insert(args.end(), {"--filename=" + start});
  auto r = runDialog(std::move(args));
  if (!r) return core::fail(core::is(r.error(), ErrDialogUnsupported) ? ErrNoNativeDialog : r.error());
  std::vector<std::string> paths;
  size_t at = 0;
  while (at <= r->size()) {
    size_t end = r->find('\n', at);
    if (end == std::string::npos) end = r->size();
    if (end > at) paths.push_back(r->substr(at, end - at));
    at = end + 1;
  }
  if (paths.empty()) return core::fail(ErrDialogCancelled);
  return paths;
}

core::Result<std::string> askPassword(const std::string& title) {
  return runDialog({"--password", "--title=" + title});
}

core::Error askQuestion(const std::string& title, const std::string& text, const std::string& okLabel) {
  auto r = runDialog({"--question", "--no-markup", "--title=" + title, "--text=" + text, "--ok-label=" + okLabel});
  return r ? core::Error{} : r.error();
}

core::Error infoBox(const std::string& title, const std::string& text) { return box("--info", title, text); }
core::Error errorBox(const std::string& title, const std::string& text) { return box("--error", title, text); }

core::Error reveal(const std::string& given) {
  // Absolute, so no path can read as an option of the opener.
  std::error_code ec;
  std::string path = std::filesystem::absolute(given, ec).lexically_normal().string();
  if (ec || given.empty()) return core::newError("reveal: no path given");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::osError("stat", path);
  // File managers here take no "select this file" request that works everywhere, so a
  // file shows as its folder.
  if (S_ISDIR(st.st_mode)) return openWithDefault(path);
  std::string dir = std::filesystem::path(path).parent_path().string();
  return openWithDefault(dir);
}

}  // namespace morwend::platform
