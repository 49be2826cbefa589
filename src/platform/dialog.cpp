#include "platform/dialog.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/process.h"

namespace morwend::platform {

core::Result<std::vector<std::string>> showDialog(const std::string& kind, const std::string&, const std::string&) {
  if (kind != "save" && kind != "openFiles" && kind != "openFolder" && kind != "openArchive")
    return core::fail(core::newError("unknown dialog"));
  return core::fail(ErrNoNativeDialog);
}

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
