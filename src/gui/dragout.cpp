/*
 * Drags archive members out of the window. The request handler opens the archive and extracts the
 * chosen items, plus everything under chosen folders, into a new temporary folder. It then gathers
 * the extracted top-level paths that exist and passes them to startNativeDrag. That function needs
 * all paths to share one parent folder, moving them into a "drag-items" folder when they do not.
 * It then runs the drag on the window's thread through srv.dispatch, and the request thread blocks
 * until the drag gives its result.
 */
#include "gui/dragout.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <set>

#include "core/extract.h"
#include "core/open.h"
#include "core/sanitize.h"
#include "core/tempname.h"
#include "gui/api.h"
#include "gui/json.h"
#include "gui/server.h"

namespace morwend::gui {

namespace fs = std::filesystem;

namespace {

// lstat does not follow links, so a dangling symlink still counts as present and is not
// overwritten by a rename.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string parentOf(const std::string& p) { return fs::path(p).parent_path().string(); }

}  // namespace

// The default drag always fails with that message.
NativeDrag systemDrag() {
  return [](const std::string&, const std::vector<std::string>&) {
    return core::newError("drag and drop isn't available in this window");
  };
}

core::Error startNativeDrag(Server& srv, std::vector<std::string> paths, const NativeDrag& drag) {
  if (!srv.dispatch) return core::newError("no window");
  if (paths.empty()) return core::newError("nothing to drag");
  std::string folder = parentOf(paths[0]);
  bool spread = false;
  // spread becomes true as soon as any path has a parent other than the first path's.
  for (const auto& p : paths) spread = spread || parentOf(p) != folder;
  if (spread) {
    // Beside the first path's folder when that is the request's own folder; never in the
    // shared temporary folder, where another user could have made "drag-items" first.
    std::string above = parentOf(folder);
    if (fs::path(above).lexically_normal() == fs::path(core::tempDir()).lexically_normal()) {
      auto fresh = srv.tempDir("morwend-drag-*");
      if (!fresh) return fresh.error();
      above = *fresh;
    }
    folder = above + "/drag-items";
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return core::osError("mkdir", folder);
    for (auto& p : paths) {
      std::string name = fs::path(p).filename().string();
      std::string target = folder + "/" + name;
      // When a name is taken, numbered names are tried in turn, e.g. "a.txt", then "a.txt (2)",
      // then "a.txt (3)". The loop stops early when the candidate is the path itself.
      for (int n = 2; exists(target) && target != p; n++) target = folder + "/" + name + " (" + std::to_string(n) + ")";
      // The path is already in the shared folder, so it stays where it is.
      if (target == p) continue;
      if (::rename(p.c_str(), target.c_str()) != 0) return core::osError("rename", p);
      p = target;
    }
  }
  // One slot: the window's thread reports once and never waits for the request.
  auto report = std::make_shared<std::promise<core::Error>>();
  auto answer = report->get_future();
  // The lambda captures by value and shares the promise, so it stays valid on the window's thread.
  // answer.get() blocks this thread until drag returns.
  srv.dispatch([report, drag, folder, paths] { report->set_value(drag(folder, paths)); });
  return answer.get();
}

void handleDragOut(Api& api, HttpRequest& req, HttpResponse& w, const NativeDrag& drag) {
  ArchReq r;
  if (core::Error err = readArchReq(req, r)) return writeErr(w, 400, err);
  if (!api.srv.dispatch) return writeErr(w, 501, "drag out isn't available in this window", "unsupported");
  auto dir = api.srv.tempDir("morwend-drag-*");
  if (!dir) return writeErr(w, 500, dir.error());
  core::Options opts = archiveOptions(r);
  opts.Level = -1;
  auto opened = core::Open(r.archive, nullptr, opts);
  if (!opened) return writeClassified(w, opened.error());
  std::set<std::string> wanted;
  for (auto it : r.items) {
    // A trailing slash is dropped so that a folder item matches the names of its members.
    if (it.ends_with('/')) it.pop_back();
    wanted.insert(it);
  }
  core::ExtractOptions eo;
  eo.Overwrite = true;
  if (!wanted.empty()) {
    // Tests the member and each of its parents, e.g. "d/a/b.txt", then "d/a", then "d", and
    // matches if any of them was asked for. With no items, no filter is set.
    eo.Match = [&wanted](const std::string& name) {
      std::string n = name;
      while (!n.empty() && n != ".") {
        if (wanted.count(n)) return true;
        auto slash = n.rfind('/');
        if (slash == std::string::npos) break;
        n.resize(slash);
      }
      return false;
    };
  }
  auto x = core::Extract(*opened, *dir, eo);
  opened->Close();
  if (x.Err) return writeClassified(w, x.Err);
  std::vector<std::string> paths;
  std::set<std::string> listed;
  for (const auto& item : r.items) {
    // Items are located by their sanitised names, as extraction writes them. Trailing slashes are
    // removed, but never the separator right after the folder itself. listed keeps duplicates out,
    // and items that produced nothing on disk are skipped.
    std::string p = *dir + "/" + core::SanitizeName(item);
    while (p.size() > dir->size() + 1 && p.back() == '/') p.pop_back();
    if (exists(p) && listed.insert(p).second) paths.push_back(p);
  }
  if (paths.empty()) return writeErr(w, 404, "nothing to drag");
  if (core::Error err = startNativeDrag(api.srv, paths, drag)) return writeErr(w, 500, core::wrap(err, "drag out"));
  writeJSON(w, RawJSON{R"({"ok":true})"});
}

}  // namespace morwend::gui
