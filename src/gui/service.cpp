// The service endpoints around the archive work: jobs, the file-system browser,
// dialogs, reveal, opening a member with its program, uploads, the heartbeat, quit
// and the initial paths; and the route tables that gather every endpoint.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/file.h"
#include "core/hooks.h"
#include "core/open.h"
#include "core/text.h"
#include "core/time.h"
#include "gui/api.h"
#include "gui/dragout.h"
#include "gui/integration.h"
#include "platform/dialog.h"
#include "platform/process.h"
#include "vault/keyring.h"

namespace morwend::gui {

using json = nlohmann::ordered_json;
using nlohmann::ordered_json;

namespace fs = std::filesystem;

namespace {

// Shared answer body for endpoints that report nothing but success.
const RawJSON kOK{R"({"ok":true})"};

// Lexical cleaning: "." elements and repeated separators dropped, ".." resolved against
// the text; an empty path becomes ".".
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  // For example "a//b/./c/../" normalises to "a/b/" and the loop trims it to "a/b"; a bare "/"
  // keeps its one slash because the loop stops at size 1.
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Lists the folder named by the "dir" query, or the home folder when it is absent, and answers 404
// when it can't be opened; the reply carries the cleaned folder, its parent, the sorted entries
// and "/" as the only root.
void handleFsList(Api& api, HttpRequest& req, HttpResponse& w) {
  std::string dir = req.query("dir");
  if (dir.empty()) dir = api.home;
  dir = cleanPath(dir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return writeErr(w, 404, core::osError("open", dir), "notfound");
  struct Row {
    std::string name, lower;
    bool dir;
    int64_t size, mtime;
  };
  std::vector<Row> rows;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Entries that vanish or can't be stat'ed between readdir and here are skipped;
    // AT_SYMLINK_NOFOLLOW makes size and mtime those of a link itself, not its target.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool isDir = S_ISDIR(st.st_mode);
    // A link counts as a folder only when its target is one; a dangling link stays a non-folder.
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (::fstatat(::dirfd(d), name.c_str(), &target, 0) == 0) isDir = S_ISDIR(target.st_mode);
    }
    rows.push_back({name, core::lowerAscii(name), isDir, static_cast<int64_t>(st.st_size),
                    static_cast<int64_t>(st.st_mtim.tv_sec)});
  }
  ::closedir(d);
  // Folders come before files, each group ordered by lowercased ASCII name; names equal after
  // lowercasing keep readdir order because the sort is stable.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.dir != b.dir) return a.dir;
    return a.lower < b.lower;
  });
  json entries = json::array();
  for (const auto& r : rows)
    entries.push_back(ordered_json{{"name", r.name}, {"dir", r.dir}, {"size", r.size}, {"mtime", r.mtime}});
  // parent_path of "/" is "/" itself, so the top is sent with an empty parent; a relative single
  // name such as "docs" also gets an empty parent.
  std::string parent = fs::path(dir).parent_path().string();
  if (parent == dir) parent.clear();
  ordered_json j;
  j["dir"] = dir;
  j["parent"] = parent;
  j["entries"] = entries;
  j["roots"] = {"/"};
  writeJSON(w, toRaw(j));
}

// stat follows links; an empty path and a failed stat both answer 200 with exists false, never an
// error status.
void handleFsStat(Api&, HttpRequest& req, HttpResponse& w) {
  std::string p = req.query("path");
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return writeJSON(w, RawJSON{R"({"exists":false})"});
  ordered_json j;
  j["exists"] = true;
  j["dir"] = S_ISDIR(st.st_mode);
  j["size"] = static_cast<int64_t>(st.st_size);
  writeJSON(w, toRaw(j));
}

// A body that isn't an object, or lacks a field, leaves kind, title and start empty for
// showDialog. Cancel and a missing native dialog are answered 200 with their own flag so the
// client can tell them from a 500 failure.
void handleDialog(Api&, HttpRequest& req, HttpResponse& w) {
  json j;
  if (core::Error err = readJSON(req, j)) return writeErr(w, 400, err);
  std::string kind, title, start;
  if (core::Error err = decodeJSON("", [&](std::istream&) {
        if (!j.is_object()) return;
        kind = j.value("kind", "");
        title = j.value("title", "");
        start = j.value("start", "");
      }))
    return writeErr(w, 400, err);
  auto r = platform::showDialog(kind, title, start);
  if (!r) {
    if (core::same(r.error(), platform::ErrDialogCancelled)) return writeJSON(w, RawJSON{R"({"cancelled":true})"});
    if (core::same(r.error(), platform::ErrNoNativeDialog)) return writeJSON(w, RawJSON{R"({"unsupported":true})"});
    return writeErr(w, 500, r.error());
  }
  writeJSON(w, toRaw(ordered_json{{"paths", *r}}));
}

void handleReveal(Api&, HttpRequest& req, HttpResponse& w) {
  json j;
  if (core::Error err = readJSON(req, j)) return writeErr(w, 400, err);
  std::string path;
  if (core::Error err = decodeJSON("", [&](std::istream&) {
        if (j.is_object()) path = j.value("path", "");
      }))
    return writeErr(w, 400, err);
  if (core::Error err = platform::reveal(path)) return writeErr(w, 500, err);
  writeJSON(w, kOK);
}

// w is handed to extractAlone, and nothing is written here when it returns null; an empty path
// means the requested entry wasn't in the archive.
void handleOpenItem(Api& api, HttpRequest& req, HttpResponse& w) {
  ArchReq r;
  if (core::Error err = readArchReq(req, r)) return writeErr(w, 400, err);
  auto path = extractAlone(api, r, "morwend-view-*", w);
  if (!path) return;
  if (path->empty()) return writeErr(w, 404, "entry not found in archive");
  // A link is extracted alone, without what it points to; the opener would fail on
  // it with nothing to say why.
  std::error_code ec;
  // ec keeps both checks from throwing; exists follows the link, so it is false only for a link
  // whose target is absent.
  if (std::filesystem::is_symlink(*path, ec) && !std::filesystem::exists(*path, ec))
    return writeErr(w, 500, "it is a link, and what it points to isn't extracted with it");
  if (core::Error err = platform::openWithDefault(*path)) return writeErr(w, 500, err);
  writeJSON(w, toRaw(ordered_json{{"path", *path}}));
}

// Opens the file rel (already a safe name) inside the folder dir, making the folders on
// its way. Every step is taken relative to the one before and refuses a link, so
// nothing planted inside the batch folder can lead the upload out of it.
core::Result<std::unique_ptr<core::File>> createInside(const std::string& dir, const std::string& rel) {
  // For rel "a/b/c.txt": open dir, mkdirat "a", openat "a", mkdirat "b", openat "b", then create
  // "c.txt" truncated. Each loop step closes the previous descriptor, so exactly one is open at
  // any time and the last one goes to File::adopt.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::osError("open", dir));
  std::string sofar = dir;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // sofar only names the path in errors and in the returned File.
    sofar += "/" + part;
    if (slash == std::string::npos) {
      int f = ::openat(fd, part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      if (f < 0) return std::unexpected(core::osError("open", sofar, e));
      return core::File::adopt(f, sofar);
    }
    start = slash + 1;
    // An empty part from a doubled slash is skipped; start was advanced already, so the loop still
    // moves on.
    if (part.empty()) continue;
    // EEXIST lets an existing folder be reused; the openat below then refuses it if it is a link
    // or not a folder.
    if (::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
      int e = errno;
      ::close(fd);
      return std::unexpected(core::osError("mkdir", sofar, e));
    }
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(fd);
    // O_NOFOLLOW on a link gives ELOOP, reported as ENOTDIR so the message says the step isn't a
    // folder.
    if (next < 0) return std::unexpected(core::osError("mkdir", sofar, e == ELOOP ? ENOTDIR : e));
    fd = next;
  }
}

// All uploads with the same batch go into one temp folder, made on that batch's first upload; the
// answer gives the folder and the written file's path.
void handleUpload(Api& api, HttpRequest& req, HttpResponse& w) {
  if (req.method() != "POST") return writeErr(w, 405, "POST required");
  // Refused before a folder or file is made for it.
  if (req.isFormData()) return writeErr(w, 400, ErrFormData);
  std::string batch = req.query("batch");
  std::string rel = api.ops.SanitizeName(req.query("rel"));
  // A batch holding '/', '\\' or '.' is refused, as is a rel that SanitizeName leaves empty.
  if (batch.empty() || batch.find_first_of("/\\.") != std::string::npos || rel.empty())
    return writeErr(w, 400, "bad upload");
  std::string dir;
  {
    // The lock spans lookup and insert, so two first uploads of one batch still share one folder;
    // file writing happens outside it.
    std::lock_guard lk(api.uploadMu);
    auto it = api.uploads.find(batch);
    if (it == api.uploads.end()) {
      auto d = api.srv.tempDir("morwend-drop-*");
      if (!d) return writeErr(w, 500, d.error());
      it = api.uploads.emplace(batch, *d).first;
    }
    dir = it->second;
  }
  std::string target = dir + "/" + rel;
  auto f = createInside(dir, rel);
  if (!f) return writeErr(w, 500, f.error());
  core::Error werr;
  // The callback returns false to stop reading after a failed write; an incomplete body with no
  // write error becomes "unexpected EOF".
  bool whole = req.readBody([&](std::span<const uint8_t> piece) {
    werr = core::writeAll(**f, piece);
    return !werr;
  });
  if (!werr && !whole) werr = core::newError("unexpected EOF");
  // The file is always closed before any answer; a write error is reported ahead of a close error.
  core::Error cerr = (*f)->close();
  if (werr) return writeErr(w, 500, werr);
  if (cerr) return writeErr(w, 500, cerr);
  writeJSON(w, toRaw(ordered_json{{"dir", dir}, {"path", target}}));
}

// The integration's state, after an action or for any other method.
void handleIntegration(Api&, HttpRequest& req, HttpResponse& w) {
  // Only POST runs an action; uninstall reports no error, and an unknown action is a 500, not a
  // 400. Every method then gets the current status, with available always true.
  if (req.method() == "POST") {
    json j;
    if (core::Error err = readJSON(req, j)) return writeErr(w, 400, err);
    std::string action;
    if (core::Error err = decodeJSON("", [&](std::istream&) {
          if (j.is_object()) action = j.value("action", "");
        }))
      return writeErr(w, 400, err);
    core::Error err;
    if (action == "install") {
      auto exe = guiExe();
      // A failure to find the program's own executable becomes the action's error.
      err = exe ? Register(*exe) : exe.error();
    } else if (action == "uninstall") {
      Unregister();
    } else if (action == "defaults") {
      err = SetDefaults();
    } else {
      err = core::newError("unknown action " + core::quote(action));
    }
    if (err) return writeErr(w, 500, err);
  }
  auto st = IntegrationStatus();
  writeJSON(w, toRaw(ordered_json{{"available", true},
                                  {"menu", st.Menu},
                                  {"exe", st.Exe},
                                  {"morwendDefault", st.OwnDefault},
                                  {"defaults", st.Defaults},
                                  {"win11", isWindows11()}}));
}
}  // namespace

// Every handler captures api by reference, so the Api must outlive the table.
RouteTable serviceRoutes(Api& api) {
  RouteTable t;
  t["/api/job"] = [&api](HttpRequest& q, HttpResponse& w) {
    auto job = api.srv.jobs().get(q.query("id"));
    // An unknown id is a 404 here, while cancelling an unknown id still answers ok.
    if (!job) return writeErr(w, 404, "no such job");
    writeJSON(w, statusJSON(job->status()));
  };
  t["/api/job/cancel"] = [&api](HttpRequest& q, HttpResponse& w) {
    std::string id;
    if (core::Error err = readIdBody(q, id)) return writeErr(w, 400, err);
    if (auto job = api.srv.jobs().get(id)) job->Cancel();
    writeJSON(w, kOK);
  };
  t["/api/fs/list"] = [&api](HttpRequest& q, HttpResponse& w) { handleFsList(api, q, w); };
  t["/api/fs/stat"] = [&api](HttpRequest& q, HttpResponse& w) { handleFsStat(api, q, w); };
  t["/api/dialog"] = [&api](HttpRequest& q, HttpResponse& w) { handleDialog(api, q, w); };
  t["/api/reveal"] = [&api](HttpRequest& q, HttpResponse& w) { handleReveal(api, q, w); };
  t["/api/dragout"] = [&api](HttpRequest& q, HttpResponse& w) { handleDragOut(api, q, w, systemDrag()); };
  t["/api/integration"] = [&api](HttpRequest& q, HttpResponse& w) { handleIntegration(api, q, w); };
  t["/api/openitem"] = [&api](HttpRequest& q, HttpResponse& w) { handleOpenItem(api, q, w); };
  t["/api/upload"] = [&api](HttpRequest& q, HttpResponse& w) { handleUpload(api, q, w); };
  t["/api/heartbeat"] = [&api](HttpRequest&, HttpResponse& w) {
    // The heartbeat stores the current time in Unix nanoseconds.
    api.srv.beat(core::Time::now().unixNano());
    writeJSON(w, kOK);
  };
  t["/api/quit"] = [&api](HttpRequest&, HttpResponse& w) {
    writeJSON(w, kOK);
    // On a task of its own: shutdown gives this running request its grace, so the
    // answer still reaches the client.
    std::thread([&srv = api.srv] { srv.requestQuit(); }).detach();
  };
  t["/api/initial"] = [&api](HttpRequest&, HttpResponse& w) {
    auto [paths, action] = api.srv.takeInitial();
    ordered_json j;
    j["paths"] = paths.empty() ? json::array() : json(paths);
    j["action"] = action;
    writeJSON(w, toRaw(j));
  };
  return t;
}

namespace {

// Any method but POST returns the loaded settings; on POST a failed write is a 500 and a rejected
// body a 400, and success returns the settings as changed.
void handleSettings(Api& api, HttpRequest& req, HttpResponse& w) {
  if (req.method() != "POST") return writeJSON(w, settingsJSON(api.prefs.loadSettings()));
  auto body = readJSONBody(req);
  if (!body) return writeErr(w, 400, body.error());
  Prefs::Changed c = api.prefs.changeSettings(*body);
  if (c.err) return writeErr(w, c.writeFailed ? 500 : 400, c.err);
  writeJSON(w, settingsJSON(c.settings));
}

void handleRecent(Api& api, HttpRequest&, HttpResponse& w) {
  json rows = json::array();
  for (const auto& p : api.prefs.loadRecent()) {
    ordered_json row;
    row["path"] = p;
    std::string name = fs::path(p).filename().string();
    int64_t size = 0;
    bool exists = false;
    // An address is listed as existing with size -1 and, when addressName yields one, its own
    // name; a local path that stat can't reach shows exists false and size 0.
    if (core::IsURL(p)) {
      exists = true;
      size = -1;
      if (std::string n = addressName(p); !n.empty()) name = n;
    } else {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) {
        exists = true;
        size = st.st_size;
      }
    }
    row["name"] = name;
    row["size"] = size;
    row["exists"] = exists;
    rows.push_back(row);
  }
  writeJSON(w, toRaw(rows));
}

}  // namespace

// Tables merge in order, reading, then service, then writing, so a later table's handler replaces
// an earlier one on the same path; the two recent routes are set last.
RouteTable routes(Api& api) {
  RouteTable t = readingRoutes(api);
  for (auto& [p, h] : serviceRoutes(api)) t[p] = std::move(h);
  for (auto& [p, h] : writingRoutes(api)) t[p] = std::move(h);
  t["/api/recent"] = [&api](HttpRequest& q, HttpResponse& w) { handleRecent(api, q, w); };
  t["/api/recent/clear"] = [&api](HttpRequest&, HttpResponse& w) {
    api.prefs.clearRecent();
    writeJSON(w, kOK);
  };
  return t;
}

// As in routes, later tables overwrite earlier ones on a shared path.
RouteTable moreRoutes(Api& api) {
  RouteTable t;
  t["/api/settings"] = [&api](HttpRequest& q, HttpResponse& w) { handleSettings(api, q, w); };
  for (auto& [p, h] : passwordRoutes(api)) t[p] = std::move(h);
  for (auto& [p, h] : memberRoutes(api)) t[p] = std::move(h);
  for (auto& [p, h] : toolRoutes(api)) t[p] = std::move(h);
  return t;
}

RouteTable v3Routes(Api& api) {
  // From here on every opening without identities tries the user's own keys and the
  // passphrase-free SSH keys of the home folder, and every prune may find the key ring's
  // public keys among an archive's holders. Set before the server serves.
  core::DefaultIdentities = vault::Identities;
  core::DefaultRecipients = vault::Publics;
  // Key routes are merged after the search and prune ones and win on a clash.
  RouteTable t = searchPruneRoutes(api);
  for (auto& [p, h] : keyRoutes(api)) t[p] = std::move(h);
  return t;
}

}  // namespace morwend::gui
