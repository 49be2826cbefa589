// The tool endpoints: checksums, the benchmark, repair, extracting several archives,
// search and pruning versions. Each starts a job that works through the core's
// operations in CoreOps, whichever of them this build has.
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/errors.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/text.h"
#include "core/volumes.h"
#include "gui/api.h"
#include "platform/process.h"

namespace morwend::gui {

using json = nlohmann::ordered_json;

namespace {

// Turns the tool requests into background jobs that report back through the Job. Each route reads
// a JSON object body and decodes its fields. It then starts a named job whose function calls into
// api.ops and reports progress through the Job's phase, current name, byte and file counters and
// per-item rows. The job returns either a result map or an error. The route itself answers only
// with the new job's ID, so each job lambda copies the decoded values but holds Api by reference,
// and Api has to outlive the job. Hashing, search and prune open the archive with archiveOptions
// and close it before they return. Repair and the multi-archive extraction start from paths.
void answerJob(HttpResponse& w, const std::shared_ptr<Job>& job) {
  writeJSON(w, jsonObject({{"job", jsonString(job->ID)}}));
}

// A null body passes, and the field reads then find nothing and keep their defaults. Arrays,
// strings and numbers as a body are refused, which the routes answer with 400.
core::Error readObject(HttpRequest& req, json& j) {
  if (core::Error err = readJSON(req, j)) return err;
  if (!j.is_null() && !j.is_object()) return core::newError("json: the body must be an object");
  return {};
}

// Writes out only when key k is present and not null, so an absent field keeps the caller's
// default. The get<T> runs inside decodeJSON's callback, so a value of the wrong type comes back
// as the returned error.
template <class T>
core::Error field(const json& j, const char* k, T& out) {
  return decodeJSON("", [&](std::istream&) {
    if (!j.is_object()) return;
    if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<T>();
  });
}

// One result row holds the name, the size, a sums object copied entry by entry from h.Sums, and an
// "error" text only when h.Err is set.
RawJSON hashItem(const HashResult& h, const std::string& name) {
  json j;
  j["name"] = name;
  j["size"] = h.Size;
  json sums = json::object();
  for (const auto& [k, v] : h.Sums) sums[k] = v;
  j["sums"] = sums;
  if (h.Err) j["error"] = h.Err.message();
  return toRaw(j);
}

// Works in one of two modes. With a non-empty files list it hashes those paths on disk and never
// opens r.archive. Otherwise it hashes the archive entries that r.items selects. In files mode a
// file that fails becomes an error row and the job still succeeds.
JobOutcome hashJob(Api& api, const ArchReq& r, const std::vector<std::string>& files,
                   const std::vector<std::string>& algos, Job& job) {
  job.setPhase("Computing checksums");
  // r.total is the caller's own byte figure. The files branch never calls addBytes, so there only
  // filesDone moves.
  job.bytesTotal = r.total;
  JSONMap res;
  if (!files.empty()) {
    for (const auto& path : files) {
      job.setCurrent(baseName(path));
      auto h = api.ops.HashFile(path, algos, job.Cancelled());
      if (h)
        job.addItem(hashItem(*h, path));
      else
        job.addItem(toRaw(json{{"name", path}, {"error", h.error().message()}}));
      job.filesDone++;
    }
    // Counts every path given, including those that produced an error row.
    res["files"] = jsonInt(static_cast<int64_t>(files.size()));
    return {std::move(res), {}};
  }
  auto opened = core::Open(r.archive, archiveOptions(r, job));
  if (!opened) return {{}, opened.error()};
  ItemFilter items = itemFilter(r.items);
  core::Error err = api.ops.HashEntries(
      *opened, algos, items.match, job.Cancelled(), [&job](int64_t n) { job.addBytes(n); },
      [&](const HashResult& h) {
        job.setCurrent(h.Name);
        job.addItem(hashItem(h, h.Name));
        job.filesDone++;
      });
  // Close runs before any error is returned, so the archive is closed on every path after a
  // successful open. A hashing error is reported ahead of a close error.
  core::Error cerr = opened->Close();
  if (err) return {{}, err};
  if (cerr) return {{}, cerr};
  // Runs only after hashing and closing succeeded: when the filter reports that nothing it asked
  // for was found, the whole job fails with that error.
  if (core::Error none = items.noneFound()) return {{}, none};
  // Unlike the files branch, this count is the entries actually hashed, read from the job's
  // counter.
  res["files"] = jsonInt(job.filesDone.load());
  // Items that some matched but others didn't: the sums shown are not all that was asked.
  if (auto missed = items.missingWarnings(); !missed.empty()) res["warnings"] = toRaw(json(missed));
  return {std::move(res), {}};
}

JobOutcome benchJob(Api& api, Job& job) {
  // Progress here counts benchmark results rather than bytes: each callback adds 1 against a total
  // of 8.
  job.bytesTotal = 8;
  job.setPhase("Measuring");
  core::Error err = api.ops.Bench("", job.Cancelled(), [&job](const BenchResult& b) {
    json j;
    j["Label"] = b.Label;
    j["Ext"] = b.Ext;
    j["Level"] = b.Level;
    j["Size"] = b.Size;
    j["packed"] = b.Packed;
    j["pack_mbs"] = b.PackMBs;
    j["unpack_mbs"] = b.UnpackMBs;
    j["ratio"] = b.Ratio;
    if (b.Err) j["error"] = b.Err.message();
    job.addItem(toRaw(j));
    job.addBytes(1);
  });
  if (err) return {{}, err};
  // The result carries only the usable processor count; the measurements already went out as
  // items.
  return {{{"cores", jsonInt(platform::usableProcessors())}}, {}};
}

}  // namespace

// Builds the default repair output beside the archive, keeping the leaf's extension after "
// (repaired)". For a volume name, VolumeBase's base replaces the leaf first, so the result is one
// file name without the volume part. For example, if TrimExt("a.zip") gives "a", then "/d/a.zip"
// becomes "/d/a (repaired).zip".
std::string repairedName(const std::string& archive) {
  std::string dir, leaf = archive;
  // Only '/' counts as a separator. dir keeps the trailing slash so it can be joined as is.
  if (size_t cut = archive.rfind('/'); cut != std::string::npos) {
    dir = archive.substr(0, cut + 1);
    leaf = archive.substr(cut + 1);
  }
  if (auto vb = core::VolumeBase(archive); vb.OK) leaf = baseName(vb.Base);
  std::string stem = core::TrimExt(leaf);
  return dir + stem + " (repaired)" + leaf.substr(stem.size());
}

// Checks for the ZIP local-header signature "PK\3\4" in the first four bytes. If that fails, it
// accepts a ".zip" name in any case, so a ZIP with a damaged start still qualifies. A file that
// can't be opened is false even with that name.
bool isZip(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char b[4] = {};
  size_t n = std::fread(b, 1, 4, f);
  std::fclose(f);
  if (n == 4 && b[0] == 'P' && b[1] == 'K' && b[2] == 3 && b[3] == 4) return true;
  return core::lowerAscii(path).ends_with(".zip");
}

namespace {

// Prefers the archive's recovery record. A record that checks OK with no bad parity means nothing
// is rewritten and only the report is returned; any other record is used to rebuild into output.
// Without a record, only ZIP salvage is tried.
JobOutcome repairJob(Api& api, const std::string& archive, const std::string& output, Job& job) {
  job.setPhase("Checking");
  auto rep = api.ops.CheckRecovery(archive, job.Cancelled());
  if (!rep) return {{}, rep.error()};
  JSONMap res;
  if (rep->Found) {
    if (rep->OK && !rep->BadParity) {
      res["intact"] = jsonBool(true);
      res["report"] = jsonString(rep->Text);
      return {std::move(res), {}};
    }
    job.setPhase("Repairing");
    if (core::Error err = api.ops.RepairRecovery(archive, output, job.Cancelled())) return {{}, err};
    res["output"] = jsonString(output);
    res["report"] = jsonString(rep->Text);
    res["size"] = jsonInt(outputSize(output));
    return {std::move(res), {}};
  }
  if (!isZip(archive))
    return {{}, core::newError("this archive has no recovery record; without one only ZIP files can be salvaged")};
  job.setPhase("Salvaging");
  auto s = api.ops.RepairZip(archive, output, job.Cancelled());
  if (!s) return {{}, s.error()};
  res["output"] = jsonString(output);
  res["recovered"] = jsonInt(s->Recovered);
  // Empty lists are sent as null rather than [], so the client can test these fields for presence.
  res["damaged"] = s->Damaged.empty() ? RawJSON{"null"} : toRaw(json(s->Damaged));
  res["encrypted"] = s->Encrypted.empty() ? RawJSON{"null"} : toRaw(json(s->Encrypted));
  res["size"] = jsonInt(outputSize(output));
  return {std::move(res), {}};
}

// Gives the folder an archive is extracted into when no dest is given: "." for a bare name, "/"
// for a file in the root, otherwise everything before the last slash ("/a/b.zip" gives "/a").
std::string folderOf(const std::string& p) {
  size_t cut = p.rfind('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : p.substr(0, cut);
}

// Extracts each archive in turn. Failures are kept per archive: an open or extract error becomes
// that item's "error" and the loop goes on. Only cancellation ends the whole job with an error.
JobOutcome extractManyJob(Api& api, const std::vector<std::string>& archives, const std::string& dest,
                          const std::string& password, bool force, Job& job) {
  int64_t total = 0;
  // Progress is measured in archive file sizes, not unpacked bytes. After each archive the done
  // count is set to the sum of the sizes handled so far.
  for (const auto& a : archives) total += outputSize(a);
  job.bytesTotal = total;
  int64_t ok = 0, doneBefore = 0;
  for (const auto& a : archives) {
    job.setPhase("Extracting " + baseName(a));
    json item{{"archive", a}};
    core::Options o;
    o.Level = -1;
    o.Password = password;
    o.Cancel = job.Cancelled();
    auto opened = core::Open(a, o);
    // Runs only when no password was given and the ops table provides NeedsPassword (it is checked
    // for null first). If the vault has a saved password, the first handle is closed and the
    // archive is reopened with it. The probe uses default Options, not o. With no saved password,
    // the first handle is kept.
    if (opened && password.empty() && api.ops.NeedsPassword && api.ops.NeedsPassword(a, core::Options{})) {
      if (auto pw = savedPassword(api, a, core::Options{})) {
        (void)opened->Close();
        o.Password = *pw;
        opened = core::Open(a, o);
      }
    }
    if (!opened) {
      // Cancellation during open ends the job. Other open errors go into the item, with the path
      // of the missing file when the error is a MissingFileError.
      if (core::is(opened.error(), core::ErrCancelled)) return {{}, opened.error()};
      item["error"] = opened.error().message();
      if (const auto* m = core::as<core::MissingFileError>(opened.error())) item["missing"] = m->Path;
    } else {
      ExtractOptions eo;
      eo.Progress = showMembers(api, job);
      eo.Cancel = job.Cancelled();
      // The bomb check is skipped when the request sets force or when the bombGuard setting is
      // off.
      eo.NoBombCheck = force || !api.prefs.loadSettings().bombGuard;
      Extracted x = api.ops.ExtractSmart(*opened, dest.empty() ? folderOf(a) : dest, baseName(a), eo);
      (void)opened->Close();
      // Added even when extraction failed, so progress still moves past this archive.
      doneBefore += outputSize(a);
      job.setDone(doneBefore);
      if (core::is(x.Err, core::ErrCancelled)) return {{}, x.Err};
      if (x.Err) {
        item["error"] = x.Err.message();
      } else {
        item["dest"] = x.Path;
        item["files"] = x.Stats.Files;
        item["bytes"] = x.Stats.Bytes;
        ok++;
      }
    }
    job.addItem(toRaw(item));
  }
  JSONMap res;
  // ok counts archives extracted without error and total counts all requested, so ok < total means
  // some items carry "error".
  res["ok"] = jsonInt(ok);
  res["total"] = jsonInt(static_cast<int64_t>(archives.size()));
  return {std::move(res), {}};
}

}  // namespace

// Each handler answers 400 for a bad body or a wrongly typed field before any job starts.
RouteTable toolRoutes(Api& api) {
  RouteTable t;
  t["/api/hash"] = [&api](HttpRequest& q, HttpResponse& w) {
    json j;
    if (core::Error err = readObject(q, j)) return writeErr(w, 400, err);
    ArchReq r;
    std::vector<std::string> files, algos;
    // Every field call runs while the initializer list is built, before the loop looks at the
    // results. The first failing field in list order is the one reported.
    for (core::Error err : {field(j, "archive", r.archive), field(j, "password", r.password),
                            field(j, "charset", r.charset), field(j, "version", r.version), field(j, "items", r.items),
                            field(j, "files", files), field(j, "algos", algos), field(j, "total", r.total)})
      if (err) return writeErr(w, 400, err);
    // sha256 is the default when no algorithm is named.
    if (algos.empty()) algos = {"sha256"};
    auto job =
        api.srv.jobs().start("hash", [&api, r, files, algos](Job& jb) { return hashJob(api, r, files, algos, jb); });
    answerJob(w, job);
  };
  t["/api/benchmark"] = [&api](HttpRequest&, HttpResponse& w) {
    answerJob(w, api.srv.jobs().start("benchmark", [&api](Job& jb) { return benchJob(api, jb); }));
  };
  t["/api/repair"] = [&api](HttpRequest& q, HttpResponse& w) {
    json j;
    if (core::Error err = readObject(q, j)) return writeErr(w, 400, err);
    std::string archive, output;
    for (core::Error err : {field(j, "archive", archive), field(j, "output", output)})
      if (err) return writeErr(w, 400, err);
    // With no output given, the result goes beside the archive under repairedName instead of over
    // it.
    if (output.empty()) output = repairedName(archive);
    auto job = api.srv.jobs().start("repair",
                                    [&api, archive, output](Job& jb) { return repairJob(api, archive, output, jb); });
    answerJob(w, job);
  };
  t["/api/extractmany"] = [&api](HttpRequest& q, HttpResponse& w) {
    json j;
    if (core::Error err = readObject(q, j)) return writeErr(w, 400, err);
    std::vector<std::string> archives;
    std::string dest, password;
    bool force = false;
    for (core::Error err : {field(j, "archives", archives), field(j, "dest", dest), field(j, "password", password),
                            field(j, "force", force)})
      if (err) return writeErr(w, 400, err);
    auto job = api.srv.jobs().start("extractmany", [&api, archives, dest, password, force](Job& jb) {
      return extractManyJob(api, archives, dest, password, force, jb);
    });
    answerJob(w, job);
  };
  return t;
}

namespace {

// Caps the hits of one search. Reaching the cap stops the walk and sets "capped".
constexpr int64_t kMaxHits = 5000;

// Runs the core search with the per-file limit set to 0 and Docs on, and streams each hit as an
// item. For a names-only search the byte total is left unset and no bytes are added, so progress
// counts files only.
JobOutcome searchJob(Api& api, const ArchReq& r, const SearchOptions& asked, Job& job) {
  if (!asked.NamesOnly) job.bytesTotal = r.total;
  auto opened = core::Open(r.archive, archiveOptions(r, job));
  if (!opened) return {{}, opened.error()};
  job.setPhase("Searching");
  SearchOptions so = asked;
  so.MaxPerFile = 0;
  so.Docs = true;
  so.Cancel = job.Cancelled();
  so.Progress = [&](const std::string& name, int64_t size) {
    // Names are sanitized before they are shown, here and in the hit rows. The files set below
    // keeps raw names, so two entries that sanitize alike still count as two.
    job.setCurrent(api.ops.SanitizeName(name));
    job.filesDone++;
    if (size > 0 && !asked.NamesOnly) job.addBytes(size);
  };
  int64_t hits = 0;
  std::set<std::string> files;
  core::Error err = api.ops.Search(
      *opened,
      [&](const SearchHit& h) -> core::Error {
        hits++;
        files.insert(h.Name);
        json j;
        j["name"] = api.ops.SanitizeName(h.Name);
        j["line"] = h.Line;
        j["text"] = h.Text;
        j["inName"] = h.InName;
        j["binary"] = h.Binary;
        job.addItem(toRaw(j));
        // Returning ErrStopWalk on hit 5000 asks the core to stop, and that hit is still recorded.
        return hits >= kMaxHits ? core::ErrStopWalk : core::Error();
      },
      so);
  core::Error cerr = opened->Close();
  // The hit limit ends the search as a success, however the core passed it on.
  if (err && !core::is(err, core::ErrStopWalk)) return {{}, err};
  if (cerr) return {{}, cerr};
  JSONMap res;
  res["hits"] = jsonInt(hits);
  res["files"] = jsonInt(static_cast<int64_t>(files.size()));
  // True whenever the cap was reached, so a search with exactly 5000 hits reports capped even if
  // no more existed.
  res["capped"] = jsonBool(hits >= kMaxHits);
  return {std::move(res), {}};
}

// The bytes of the versions a prune keeps, which it reads back and writes again one after
// another: what its progress is measured against. 0 when the versions can't be listed
// (the prune then says why).
int64_t keptBytes(Api& api, const ArchReq& r, const std::set<int64_t>& keep, Job& job) {
  int64_t total = 0;
  for (const core::Version& v : listVersions(api, r, job))
    if (keep.contains(v.Num) && v.Size > 0) total += v.Size;
  return total;
}

JobOutcome pruneJob(Api& api, const ArchReq& r, const std::set<int64_t>& keep, Job& job) {
  job.bytesTotal = keptBytes(api, r, keep, job);
  job.setPhase("Removing old versions");
  core::Options o = archiveOptions(r, job);
  o.Progress = [&job](int64_t n) { job.setDone(n); };
  o.Version = 0;
  // What the prune let through, such as a rewrite that had to keep the archive's old key.
  std::vector<std::string> warnings;
  o.Warn = [&warnings](const core::Error& e) { warnings.push_back(e.message()); };
  if (core::Error err = api.ops.Prune(
          r.archive, [&keep](const core::Version& v) { return keep.contains(v.Num); }, o))
    return failedWith(err, warnings);
  JSONMap res;
  res["output"] = jsonString(r.archive);
  // The output is the archive path itself, since the prune rewrites it; its size is read after the
  // rewrite.
  res["size"] = jsonInt(outputSize(r.archive));
  if (!warnings.empty()) res["warnings"] = toRaw(json(warnings));
  return {std::move(res), {}};
}

}  // namespace

// Any failure to open or list gives an empty list rather than an error, which is why keptBytes can
// be 0. The handle is closed whether or not listing worked.
std::vector<core::Version> listVersions(Api& api, const ArchReq& r, Job& job) {
  core::Options o = archiveOptions(r, job);
  o.Version = 0;
  auto opened = core::Open(r.archive, o);
  if (!opened) return {};
  std::vector<core::Version> out;
  if (auto vs = api.ops.Versions(*opened)) out = std::move(*vs);
  (void)opened->Close();
  return out;
}

RouteTable searchPruneRoutes(Api& api) {
  RouteTable t;
  t["/api/search"] = [&api](HttpRequest& q, HttpResponse& w) {
    json j;
    if (core::Error err = readObject(q, j)) return writeErr(w, 400, err);
    ArchReq r;
    SearchOptions so;
    for (core::Error err :
         {field(j, "archive", r.archive), field(j, "password", r.password), field(j, "charset", r.charset),
          field(j, "version", r.version), field(j, "total", r.total), field(j, "pattern", so.Pattern),
          field(j, "regex", so.Regex), field(j, "ignoreCase", so.IgnoreCase), field(j, "namesOnly", so.NamesOnly)})
      if (err) return writeErr(w, 400, err);
    auto job = api.srv.jobs().start("search", [&api, r, so](Job& jb) { return searchJob(api, r, so, jb); });
    answerJob(w, job);
  };
  t["/api/prune"] = [&api](HttpRequest& q, HttpResponse& w) {
    json j;
    if (core::Error err = readObject(q, j)) return writeErr(w, 400, err);
    ArchReq r;
    std::vector<int64_t> keep;
    for (core::Error err : {field(j, "archive", r.archive), field(j, "password", r.password),
                            field(j, "charset", r.charset), field(j, "version", r.version), field(j, "keep", keep)})
      if (err) return writeErr(w, 400, err);
    // The keep list becomes a set when the route runs, so duplicates collapse. A missing or empty
    // list gives an empty set, which the predicate matches for no version.
    auto job = api.srv.jobs().start("prune", [&api, r, set = std::set<int64_t>(keep.begin(), keep.end())](Job& jb) {
      return pruneJob(api, r, set, jb);
    });
    answerJob(w, job);
  };
  return t;
}

}  // namespace morwend::gui
