// The writing endpoints: create (a new archive, a backup version, an update or sync),
// convert and edit. Each handler checks its request and starts a job; the job does
// the work through the core and reports its phases, counters and result.
#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/create.h"
#include "core/errors.h"
#include "core/open.h"
#include "core/readcount.h"
#include "core/registry.h"
#include "core/scope.h"
#include "core/tempname.h"
#include "core/text.h"
#include "gui/api.h"
#include "gui/writing.h"
#include "keys/text.h"

namespace morwend::gui {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// What a write let through with a warning, in the job's result.
RawJSON warningsJSON(const std::vector<std::string>& ws) {
  // Builds the array by hand: a comma precedes each element but the first, since only "[" is there
  // before it; no warnings give "[]".
  std::string out = "[";
  for (const auto& w : ws) {
    if (out.size() > 1) out += ',';
    out += jsonString(w).text;
  }
  return RawJSON{out + "]"};
}

struct CreateReq {
  std::vector<std::string> inputs;
  std::string output;
  int64_t level = 0;
  std::string method, password;
  std::vector<std::string> include, exclude;
  int64_t split = 0;
  double recovery = 0;
  bool sfx = false, deleteAfter = false, streams = false, security = false;
  // The self-extractor's target ("windows/amd64", "windows/arm64"); empty = x86-64.
  std::string target;
  // "backup", "update" and "sync" take an edit route in createJob; any other value, the empty one
  // included, makes a new archive.
  std::string mode;
  bool savePassword = false;
  std::vector<std::string> recipients;
  // Left empty when the body has no value, so that recompressFor chooses by level.
  std::optional<bool> recompress;
  bool backup = false;
  std::string note;
};

// Reads the keys of a request body into fields; a key of the wrong type is an error.
struct Fields {
  // Each reader leaves its field unchanged when the key is absent or null; a value of another type
  // makes get throw inside readBody's decoding callback.
  const json& j;
  void text(const char* k, std::string& f) const {
    if (auto it = j.find(k); it != j.end() && !it->is_null()) f = it->get<std::string>();
  }
  void list(const char* k, std::vector<std::string>& f) const {
    if (auto it = j.find(k); it != j.end() && !it->is_null()) f = it->get<std::vector<std::string>>();
  }
  void integer(const char* k, int64_t& f) const {
    if (auto it = j.find(k); it != j.end() && !it->is_null()) f = it->get<int64_t>();
  }
  void flag(const char* k, bool& f) const {
    if (auto it = j.find(k); it != j.end() && !it->is_null()) f = it->get<bool>();
  }
};

// A body that is JSON null leaves every field at its default; any other value that isn't an object
// is refused.
core::Error readBody(HttpRequest& req, const std::function<void(const Fields&)>& fill) {
  json j;
  if (core::Error err = readJSON(req, j)) return err;
  return decodeJSON("", [&](std::istream&) {
    if (j.is_null()) return;
    if (!j.is_object()) throw std::runtime_error("json: the body must be an object");
    fill(Fields{j});
  });
}

core::Error readCreateReq(HttpRequest& req, CreateReq& r) {
  return readBody(req, [&](const Fields& f) {
    f.list("inputs", r.inputs);
    f.text("output", r.output);
    f.integer("level", r.level);
    f.text("method", r.method);
    f.text("password", r.password);
    f.list("include", r.include);
    f.list("exclude", r.exclude);
    f.integer("split", r.split);
    // Read here by hand, because Fields has no reader for fractional numbers.
    if (auto it = f.j.find("recovery"); it != f.j.end() && !it->is_null()) r.recovery = it->get<double>();
    f.flag("sfx", r.sfx);
    f.text("target", r.target);
    f.flag("deleteAfter", r.deleteAfter);
    f.flag("streams", r.streams);
    f.flag("security", r.security);
    f.text("mode", r.mode);
    f.flag("savePassword", r.savePassword);
    f.list("recipients", r.recipients);
    if (auto it = f.j.find("recompress"); it != f.j.end() && !it->is_null()) r.recompress = it->get<bool>();
    f.flag("backup", r.backup);
    f.text("note", r.note);
  });
}

// The text from the last dot of the path's last element; empty without one.
std::string extensionOf(const std::string& path) {
  // Both separator kinds end the path's parent part, so "a/b.tar.gz" gives ".gz", while
  // "dir.v2/file" gives empty, its dot lying before the last element.
  size_t start = path.find_last_of("/\\");
  start = start == std::string::npos ? 0 : start + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < start) return {};
  return path.substr(dot);
}

std::string leafOf(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  // A trailing separator gives an empty leaf: "out/" gives "".
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

core::Error noArchiveExtension(const std::string& output) {
  return core::newError(core::quote(leafOf(output)) + " has no archive extension Morwend can write");
}

void answerJob(HttpResponse& w, const std::shared_ptr<Job>& job) {
  writeJSON(w, jsonObject({{"job", jsonString(job->ID)}}));
}

int64_t sizesOf(const std::vector<std::string>& paths) {
  int64_t n = 0;
  // Sums the size of every volume written, so a split archive reports its full size.
  for (const auto& p : paths) n += outputSize(p);
  return n;
}

RawJSON stringList(const std::vector<std::string>& v) { return toRaw(json(v)); }

}  // namespace

namespace {
std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  // An all-whitespace string gives empty, which resolveRecipients skips.
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}
}  // namespace

// Anything longer than 32 characters is cut to 29 plus "...", which is again 32 long.
std::string shortEntry(const std::string& s) { return s.size() > 32 ? s.substr(0, 29) + "..." : s; }

core::Result<std::vector<std::string>> resolveRecipients(const CoreOps& ops, const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& raw : list) {
    std::string e = trimSpace(raw);
    if (e.empty()) continue;
    // A name the key store knows gives its public key; anything else must parse as a recipient and
    // is kept as typed, trimmed.
    if (ops.FindPublic) {
      if (auto key = ops.FindPublic(e)) {
        out.push_back(*key);
        continue;
      }
    }
    auto parsed = keys::ParseRecipient(e);
    if (!parsed) {
      const core::Error& cause = parsed.error();
      // The first bad entry stops the whole list, and its message quotes the shortened entry
      // before the cause.
      return core::fail(core::wrapMsg(cause, core::quote(shortEntry(e)) + ": " + cause.message()));
    }
    out.push_back(e);
  }
  return out;
}

void wrapForProgress(std::vector<core::SrcEntry>& items, Job& job) {
  job.countReads();
  // The total to be read is the sum countReads returns; the wrapped entries report bytes, finished
  // files and the current name as they are read.
  job.bytesTotal = core::countReads(items, {.onBytes = [&job](int64_t n) { job.addBytes(n); },
                                      .onFile = [&job] { job.filesDone++; },
                                      .onOpen = [&job](const std::string& name) { job.setCurrent(name); },
                                      .cancel = job.Cancelled()});
}

void progressForEdit(std::vector<core::SrcEntry>& items, Job& job) {
  int64_t kept = 0;
  bool reads = false;
  for (const auto& it : items) {
    if (it.Type != core::EntryType::File) continue;
    // kept sums the files the writer takes over unchanged, with negative sizes counted as 0; reads
    // notes any other file with content to open.
    if (it.Keep)
      kept += std::max<int64_t>(it.Size, 0);
    else if (it.Open && it.Size > 0)
      reads = true;
  }
  // With only taken-over bytes and nothing new to read, progress restarts against those bytes;
  // otherwise the reads themselves are counted.
  if (kept > 0 && !reads)
    job.restartForFormat(kept);
  else
    wrapForProgress(items, job);
}

// An explicit choice wins; otherwise recompression is on for a negative level or a level of 4 or
// more: level 3 gives false, 5 gives true.
bool recompressFor(const std::optional<bool>& asked, int64_t level) { return asked ? *asked : level < 0 || level >= 4; }

namespace {

JobOutcome createJob(Api& api, const CreateReq& r, const std::vector<std::string>& recipients, bool recompress,
                     bool sfxOut, Job& job) {
  std::optional<core::Filter> filter;
  // A filter exists only when include or exclude is given; otherwise fp is null.
  if (!r.include.empty() || !r.exclude.empty()) filter = core::Filter{r.include, r.exclude};
  const core::Filter* fp = filter ? &*filter : nullptr;

  bool editMode = r.mode == "update" || r.mode == "sync";
  core::Options o;
  // Update and sync pass -1 in place of the requested level, as the other edits in this file do.
  o.Level = editMode ? -1 : r.level;
  o.Password = r.password;
  o.Method = r.method;
  o.Cancel = job.Cancelled();
  o.Progress = [&job](int64_t n) { job.setDone(n); };
  o.Recipients = recipients;
  o.Recompress = recompress;
  o.Backup = r.backup;
  o.Note = r.note;

  JSONMap res;
  res["output"] = jsonString(r.output);
  if (r.mode == "backup" || editMode) {
    EditCall call;
    call.Archive = r.output;
    call.Options = o;
    call.Filter = fp;
    call.Recovery = r.recovery;
    EditResult er;
    core::Error err;
    if (r.mode == "backup") {
      job.setPhase("Backing up");
      call.Add = r.inputs;
      // The writer's progress counts every file of the new version, the unchanged ones it
      // takes over without reading too: their sizes are the total it is measured against.
      call.OnEntries = [&job](std::vector<core::SrcEntry>& items) {
        int64_t total = 0;
        for (const auto& it : items)
          if (it.Type == core::EntryType::File && it.Size > 0) total += it.Size;
        job.bytesTotal = total;
      };
      err = api.ops.Backup(call, er);
      // A backup always reports the archive as rewritten, whatever Backup set.
      er.Rewritten = true;
    } else {
      call.Add = r.inputs;
      // 1 is update and 2 is sync; editJob passes 0.
      call.Mode = r.mode == "update" ? 1 : 2;
      call.Phase = [&job](const std::string& p) {
        job.setPhase(p);
        // Packing starts its counting afresh, so its bytes and files don't add to the earlier
        // phase's.
        if (p == "Packing") {
          job.resetBytes();
          job.filesDone = 0;
        }
      };
      call.OnBytes = [&job](int64_t n) { job.addBytes(n); };
      call.OnEntries = [&job](std::vector<core::SrcEntry>& items) { progressForEdit(items, job); };
      err = api.ops.Edit(call, er);
    }
    // A failed edit still hands back the warnings gathered so far.
    if (err) return failedWith(err, er.Warnings);
    res["added"] = jsonInt(er.Added);
    res["updated"] = jsonInt(er.Updated);
    res["removed"] = jsonInt(er.Removed);
    res["unchanged"] = jsonInt(er.Unchanged);
    res["rewritten"] = jsonBool(er.Rewritten);
    if (!er.Warnings.empty()) res["warnings"] = warningsJSON(er.Warnings);
    res["size"] = jsonInt(outputSize(r.output));
    if (r.mode == "backup") res["backup"] = jsonBool(true);
    return {std::move(res), {}};
  }

  job.setPhase("Reading files");
  auto items = core::GatherFiltered(r.inputs, fp);
  if (!items) return {{}, items.error()};
  // Filters that leave nothing are an error, so that no empty archive is written.
  if (items->empty()) return {{}, core::newError("nothing to archive: the filters left no files")};
  wrapForProgress(*items, job);

  job.setPhase("Compressing");
  std::vector<std::string> warnings;
  o.Warn = [&warnings](const core::Error& e) { warnings.push_back(e.message()); };
  std::vector<std::string> written{r.output};
  // A self-extractor is built when the name ends in .exe or the request asks for one.
  if (sfxOut || r.sfx) {
    if (core::Error err = api.ops.BuildSFX(r.output, *items, r.target, r.recovery, o)) return failedWith(err, warnings);
  } else {
    core::CreateOptions co;
    co.Options = o;
    co.Filter = fp;
    co.VolumeSize = r.split;
    // The writer lists each volume it writes in written; if it leaves the list empty, the single
    // output is put back.
    co.Volumes = &written;
    co.Recovery = r.recovery;
    co.Streams = r.streams;
    co.Security = r.security;
    if (core::Error err = api.ops.CreateFromEntries(r.output, *items, co)) return failedWith(err, warnings);
  }
  if (written.empty()) written.push_back(r.output);
  res["output"] = jsonString(written.front());
  res["size"] = jsonInt(sizesOf(written));
  res["volumes"] = stringList(written);
  res["input"] = jsonInt(job.bytesTotal.load());
  res["files"] = jsonInt(job.filesDone.load());
  if (!warnings.empty()) res["warnings"] = warningsJSON(warnings);

  // Saving is a convenience: the archive is made either way.
  if (r.savePassword && !r.password.empty() && api.ops.SavePassword)
    (void)api.ops.SavePassword(r.password, leafOf(r.output));

  if (r.deleteAfter) {
    job.setPhase("Verifying");
    job.resetBytes();
    core::Options vo;
    vo.Password = r.password;
    vo.Cancel = job.Cancelled();
    // The check is against the first volume and the gathered entries; a failure returns before any
    // file is deleted.
    if (core::Error err = api.ops.VerifyArchive(written.front(), *items, vo))
      return failedWith(
          core::wrapMsg(err, "the archive was made, but it didn't verify, so no files were deleted: " + err.message()),
          warnings);
    job.setPhase("Deleting the originals");
    core::DeleteResult d = api.ops.DeleteSources(*items);
    res["deleted"] = jsonInt(d.Deleted);
    // Deleted counts the originals removed, and Kept lists those that stayed.
    res["kept"] = stringList(d.Kept);
  }
  return {std::move(res), {}};
}

struct ConvertReq {
  std::string archive, password, output;
  int64_t level = 0;
  std::string method, newPassword;
  int64_t total = 0;
};

JobOutcome convertJob(Api& api, const ConvertReq& r, Job& job) {
  auto tmp = core::createTempDir(core::tempDir(), "morwend-convert-*");
  if (!tmp) return {{}, tmp.error()};
  // The guard removes the unpacked copy on every return, the failed ones included.
  core::ScopeGuard cleanup([dir = *tmp] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });

  job.setPhase("Unpacking");
  job.bytesTotal = r.total;
  core::Options ro;
  // Reading passes -1 as the level, as the edits do.
  ro.Level = -1;
  ro.Password = r.password;
  ro.Cancel = job.Cancelled();
  auto opened = core::Open(r.archive, ro);
  if (!opened) return {{}, opened.error()};
  // What the unpacking leaves out (links that point outside) is missing from the new
  // archive too: it is said with what the writer leaves out.
  std::vector<std::string> warnings;
  ExtractOptions eo;
  eo.Overwrite = true;
  eo.Progress = showMembers(api, job);
  eo.OnBytes = [&job](int64_t n) { job.addBytes(n); };
  eo.Cancel = job.Cancelled();
  eo.Warn = [&warnings](const std::string& name, const core::Error& err) {
    warnings.push_back(name + ": " + err.message());
  };
  Extracted x = api.ops.Extract(*opened, *tmp, eo);
  // The archive is closed before either error is checked, so both failure paths leave it closed,
  // and an extraction error is reported ahead of a close error.
  core::Error cerr = opened->Close();
  if (x.Err) return failedWith(x.Err, warnings);
  if (cerr) return failedWith(cerr, warnings);

  std::vector<std::string> tops;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*tmp, ec)) tops.push_back(e.path().string());
  if (ec) return {{}, core::osError("open", *tmp, ec.value())};
  // The top-level entries are sorted so the new archive gets them in a stable order, whatever the
  // order the folder listing gave.
  std::sort(tops.begin(), tops.end());
  auto items = core::Gather(tops);
  if (!items) return {{}, items.error()};

  job.setPhase("Packing");
  // Packing is counted afresh against what the gathered files total.
  job.resetBytes();
  job.filesDone = 0;
  wrapForProgress(*items, job);
  core::CreateOptions co;
  co.Options.Level = r.level;
  co.Options.Method = r.method;
  co.Options.Password = r.newPassword;
  co.Options.Cancel = job.Cancelled();
  co.Options.Progress = [&job](int64_t n) { job.setDone(n); };
  co.Options.Warn = [&warnings](const core::Error& e) { warnings.push_back(e.message()); };
  if (core::Error err = api.ops.CreateFromEntries(r.output, *items, co)) return failedWith(err, warnings);
  JSONMap res;
  res["output"] = jsonString(r.output);
  res["size"] = jsonInt(outputSize(r.output));
  res["input"] = jsonInt(job.bytesTotal.load());
  res["files"] = jsonInt(job.filesDone.load());
  if (!warnings.empty()) res["warnings"] = warningsJSON(warnings);
  return {std::move(res), {}};
}

struct EditReq {
  std::string archive, password;
  std::vector<std::string> remove, add;
  std::string addTo;
  bool replace = false;
  int64_t total = 0;
};

JobOutcome editJob(Api& api, const EditReq& r, Job& job) {
  job.bytesTotal = r.total;
  EditCall call;
  call.Archive = r.archive;
  call.Options.Level = -1;
  call.Options.Password = r.password;
  call.Options.Cancel = job.Cancelled();
  call.Options.Progress = [&job](int64_t n) { job.setDone(n); };
  call.Remove = r.remove;
  call.Add = r.add;
  call.Into = r.addTo;
  call.Overwrite = r.replace;
  // Neither update nor sync: only the given removals and additions are made.
  call.Mode = 0;
  call.Phase = [&](const std::string& p) {
    if (p == "Compacting") {
      // The own format drops the versions before the one just written, reading its files
      // back: their bytes are the work, counted from before the phase shows.
      ArchReq latest;
      latest.archive = r.archive;
      latest.password = r.password;
      auto vs = listVersions(api, latest, job);
      // The latest version's size is the work, set before setPhase so the count is in place when
      // the phase shows; with no versions listed, 0.
      job.restartForFormat(vs.empty() ? 0 : std::max<int64_t>(vs.back().Size, 0));
    }
    job.setPhase(p);
    if (p == "Packing") {
      job.resetBytes();
      job.filesDone = 0;
    }
  };
  call.Progress = showMembers(api, job);
  call.OnBytes = [&job](int64_t n) { job.addBytes(n); };
  call.OnEntries = [&job](std::vector<core::SrcEntry>& items) { progressForEdit(items, job); };
  EditResult er;
  if (core::Error err = api.ops.Edit(call, er)) return failedWith(err, er.Warnings);
  JSONMap res;
  res["output"] = jsonString(r.archive);
  if (!er.Warnings.empty()) res["warnings"] = warningsJSON(er.Warnings);
  res["size"] = jsonInt(outputSize(r.archive));
  res["files"] = jsonInt(job.filesDone.load());
  return {std::move(res), {}};
}

void handleCreate(Api& api, HttpRequest& req, HttpResponse& w) {
  CreateReq r;
  if (core::Error err = readCreateReq(req, r)) return writeErr(w, 400, err);
  // These checks answer 400 at once, before any job starts.
  if (r.inputs.empty() || r.output.empty()) return writeErr(w, 400, "add files and choose where to save the archive");
  // A .exe name in any letter case means a self-extractor; any other name must resolve to a format
  // that can be written.
  bool sfxOut = core::lowerAscii(extensionOf(r.output)) == ".exe";
  if (!sfxOut && !core::ResolveName(leafOf(r.output)).OK) return writeErr(w, 400, noArchiveExtension(r.output));
  // Recipients are resolved before the job starts, so a bad one is a 400 answer rather than a
  // failed job.
  auto recipients = resolveRecipients(api.ops, r.recipients);
  if (!recipients) return writeErr(w, 400, recipients.error());
  bool recompress = recompressFor(r.recompress, r.level);
  // The request and the recipients are copied into the job, which outlives this call; api is held
  // by reference, so it must outlive every job.
  auto job = api.srv.jobs().start("create", [&api, r, rec = std::move(*recipients), recompress, sfxOut](Job& j) {
    return createJob(api, r, rec, recompress, sfxOut, j);
  });
  answerJob(w, job);
}

void handleConvert(Api& api, HttpRequest& req, HttpResponse& w) {
  ConvertReq r;
  if (core::Error err = readBody(req, [&](const Fields& f) {
        f.text("archive", r.archive);
        f.text("password", r.password);
        f.text("output", r.output);
        f.integer("level", r.level);
        f.text("method", r.method);
        f.text("newPassword", r.newPassword);
        f.integer("total", r.total);
      }))
    return writeErr(w, 400, err);
  // Only the output name is checked here; the archive is checked when convertJob opens it.
  if (!core::ResolveName(leafOf(r.output)).OK) return writeErr(w, 400, noArchiveExtension(r.output));
  auto job = api.srv.jobs().start("convert", [&api, r](Job& j) { return convertJob(api, r, j); });
  answerJob(w, job);
}

void handleEdit(Api& api, HttpRequest& req, HttpResponse& w) {
  EditReq r;
  if (core::Error err = readBody(req, [&](const Fields& f) {
        f.text("archive", r.archive);
        f.text("password", r.password);
        f.list("remove", r.remove);
        f.list("add", r.add);
        f.text("addTo", r.addTo);
        f.flag("replace", r.replace);
        f.integer("total", r.total);
      }))
    return writeErr(w, 400, err);
  // A temporary copy can't be changed, because the change would not reach the user's file.
  if (api.isTemp(r.archive))
    return writeErr(w, 400, "this is a copy of a dropped file; open the archive from its folder to change it");
  auto job = api.srv.jobs().start("edit", [&api, r](Job& j) { return editJob(api, r, j); });
  answerJob(w, job);
}

}  // namespace

RouteTable writingRoutes(Api& api) {
  RouteTable t;
  // Each handler holds api by reference, so api must outlive the table.
  t["/api/create"] = [&api](HttpRequest& q, HttpResponse& w) { handleCreate(api, q, w); };
  t["/api/convert"] = [&api](HttpRequest& q, HttpResponse& w) { handleConvert(api, q, w); };
  t["/api/edit"] = [&api](HttpRequest& q, HttpResponse& w) { handleEdit(api, q, w); };
  return t;
}

}  // namespace morwend::gui
