// The JSON API's route tables and what their handlers share: the server, the core's
// operations, the per-user settings and recent list, and the upload batches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "gui/coreops.h"
#include "gui/prefs.h"
#include "gui/server.h"
#include "gui/tickets.h"

namespace morwend::gui {

struct Api {
  Api(Server& s, CoreOps o, std::string configFolder, std::string homeFolder)
      : srv(s), ops(std::move(o)), prefs(std::move(configFolder)), home(std::move(homeFolder)) {}

  Server& srv;
  CoreOps ops;
  Prefs prefs;
  std::string home;  // the user's home folder; empty when unknown
  // A listing stops after this many rows.
  int64_t listLimit = 500000;

  // Upload batches: batch name to the folder made for it.
  std::mutex uploadMu;
  std::map<std::string, std::string> uploads;

  // The opens the page may still cancel: its id for each open to the open's signal. A
  // cancel that arrives before its open leaves the signal fired for the open to find.
  std::mutex openMu;
  std::map<std::string, std::stop_source> opens;

  // The download tickets registered and not yet used.
  DownloadTickets tickets;

  // A copy of the run's temporary folders.
  std::vector<std::string> tempList() const { return srv.tempDirs(); }
  // The absolute form of path lies inside one of the run's temporary folders.
  bool isTemp(const std::string& path) const;
  // "Downloads" in the home folder when it is a folder, else the home folder.
  std::string downloadsDir() const;
};

// The user's home folder ($HOME, else the password database), or empty.
std::string homeFolder();

// The fields of the archive requests (open, archive reference, extract and test, open
// with a program); a missing key is the empty value.
struct ArchReq {
  std::string path;    // open
  std::string openId;  // open: the page's name for it, to cancel it by
  std::string archive, password, charset;
  int64_t version = 0;
  std::string dest, policy;  // extract and test
  std::vector<std::string> items;
  int64_t total = 0;
  bool smart = false, force = false, security = false;
  std::string name;  // open with a program
};
// Reads the JSON body (POST only); a key of the wrong type is an error.
core::Error readArchReq(HttpRequest& req, ArchReq& out);
// The "id" of a JSON body (a job's, an open's); empty when the body has none.
core::Error readIdBody(HttpRequest& req, std::string& id);
// The options that open the archive a request names: its password, charset and version.
core::Options archiveOptions(const ArchReq& r);
// The same for a job, whose cancelling stops the reading.
core::Options archiveOptions(const ArchReq& r, Job& job);
// Extracts the member whose safe name is r.name, alone, into a new temporary folder
// named after pattern, for a program outside to take. Gives the copy's path, or empty
// when the archive holds no such member; on any other failure it writes the error
// reply and gives nothing.
std::optional<std::string> extractAlone(Api& api, const ArchReq& r, const char* pattern, HttpResponse& w);

// The status and code of an open or read failure.
struct Classified {
  int status = 422;
  std::string code;
};
Classified classify(const core::Error& err);
void writeClassified(HttpResponse& w, const core::Error& err);

// The versions of the archive a request names, whichever version it asks for; none when
// the archive can't be opened or listed (the job's own work then says why).
std::vector<core::Version> listVersions(Api& api, const ArchReq& r, Job& job);

// A file's size in bytes, or 0 when its metadata can't be read.
int64_t outputSize(const std::string& path);

// Route tables 1, 2 (as far as this build has its endpoints) and 3.
RouteTable routes(Api& api);
RouteTable moreRoutes(Api& api);
RouteTable v3Routes(Api& api);

// The pieces of the tables, by the part of the API they belong to.
RouteTable readingRoutes(Api& api);
RouteTable serviceRoutes(Api& api);
RouteTable writingRoutes(Api& api);      // create, convert, edit (table 1)
RouteTable memberRoutes(Api& api);       // preview, download, nested (table 2)
RouteTable toolRoutes(Api& api);         // hash, benchmark, repair, extractmany (table 2)
RouteTable searchPruneRoutes(Api& api);  // search, prune (table 3)
RouteTable passwordRoutes(Api& api);     // saved passwords, key-file passwords (table 2)
RouteTable keyRoutes(Api& api);          // the key ring (table 3)

// The member filter of a job given items: `match` accepts a member's safe name when it
// or one of its parent folders was asked for (each item with one trailing "/" removed),
// and keeps which items it has met, so that the job can say which of them are not in
// the archive.
struct ItemFilter {
  std::function<bool(const std::string&)> match;  // empty for no items
  std::vector<std::string> items;                 // as asked
  std::shared_ptr<std::set<std::string>> wanted, met;
  // The items no member fell under, in the order asked; empty for no items.
  std::vector<std::string> missing() const;
  // The job's warning for each missing item: "NAME: not in the archive".
  std::vector<std::string> missingWarnings() const;
  // The error for a job whose items matched no member at all; empty otherwise.
  core::Error noneFound() const;
};
ItemFilter itemFilter(const std::vector<std::string>& items);
// The Progress call of a job that goes through an archive's members: its status shows
// the member being worked on, cleaned as the page shows names only when a status is read
// (a walk of many small members names each one, and the page sees few of them).
std::function<void(const core::Entry&, const std::string&)> showMembers(Api& api, Job& job);
// The saved password that opens the archive, when the settings allow looking.
std::optional<std::string> savedPassword(Api& api, const std::string& path, const core::Options& opts);
// The last element of a path.
std::string baseName(const std::string& p);
// The Content-Disposition value of a download named name.
std::string attachmentHeader(std::string_view name);

}  // namespace morwend::gui
