// The JSON API over HTTP against an in-process server: listings, classification,
// jobs, the file-system browser, uploads, settings and the recent list. Archives come
// from small test formats whose members each test sets exactly.
#include "gui/api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/errors.h"
#include "core/registry.h"
#include "core/sanitize.h"
#include "core/testutil.h"
#include "core/text.h"
#include "core/volumes.h"
#include "gui/apiclient_testutil.h"
#include "gui/json.h"
#include "recovery/record.h"
#include "remote/faultserver_testutil.h"
#include "remote/remote.h"
#include "testsupport/codecs.h"
#include "testsupport/formats.h"

namespace morwend::gui {
namespace {

using nlohmann::ordered_json;
using testing::ApiClient;
using testing::queryEscape;
namespace fs = std::filesystem;

// The members that the "lst" test format lists, whatever its bytes hold.
std::vector<core::Entry>* gMembers = nullptr;
int64_t gVersionRead = 0;  // the version the last listing asked the format for

// Each call of the returned opener makes a new BytesReader over its own copy of the bytes, so a
// member can be opened again and again: by a listing's test, by a job, and by a second job on the
// same fixture.
core::OpenFunc dataOpener(std::string data) {
  return [data]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
    return std::unique_ptr<core::ReadCloser>(std::make_unique<core::BytesReader>(data));
  };
}

// Endless zeros, for jobs that must be cancelled part way.
class Zeros final : public core::ReadCloser {
 public:
  // Always fills the whole buffer and reports every byte read with no error, so a reader never
  // reaches an end; only a cancel or a closed connection stops a job that reads it.
  core::IoResult read(std::span<uint8_t> b) override {
    std::fill(b.begin(), b.end(), 0);
    return {static_cast<int64_t>(b.size()), {}};
  }
  core::Error close() override { return {}; }
};

// The format is built once in a function-local static, so the pointer handed to RegisterFormat
// stays valid after each SetUp resets the registries. Read ignores the file's bytes and walks
// whatever *gMembers holds at that moment.
const core::Format& listFormat() {
  static const core::Format f = [] {
    core::Format f;
    f.ID = "lst";
    f.Name = "LIST";
    f.Category = "Test";
    f.Types = {{".lst", "Test list"}};
    // The size check comes first, so input shorter than the 8-byte tag fails without memcmp
    // reading past it; listArchive writes exactly this tag at the start.
    f.Magic = [](std::span<const uint8_t> b) { return b.size() >= 8 && std::memcmp(b.data(), "MWLIST01", 8) == 0; };
    f.Priority = 60;
    // The version is recorded before the walk, so even an empty member list leaves gVersionRead
    // set. The first error the callback returns ends the walk and goes back unchanged, which is
    // how a size mismatch stops a job.
    f.Read = [](const core::Input& in, const core::WalkFunc& fn) -> core::Error {
      gVersionRead = in.Opts.Version;
      for (const auto& e : *gMembers)
        if (core::Error err = fn(e)) return err;
      return {};
    };
    // A writer that writes nothing and reports no error; InfoFormatsInitialDialogHeartbeat expects
    // .lst among the writable types.
    f.Write = [](core::Writer&, std::span<const core::SrcEntry>, const core::Options&) { return core::Error(); };
    return f;
  }();
  return f;
}

// Needs the password "secret": none gives the core's password error, another one a
// wrong-password error.
const core::Format& lockedFormat() {
  static const core::Format f = [] {
    core::Format f;
    f.ID = "pwd";
    f.Name = "PWD";
    f.Category = "Test";
    f.Types = {{".pwd", "Test locked"}};
    f.Magic = [](std::span<const uint8_t> b) { return b.size() >= 8 && std::memcmp(b.data(), "MWPWD001", 8) == 0; };
    f.Priority = 60;
    f.Read = [](const core::Input& in, const core::WalkFunc& fn) -> core::Error {
      // ErrEncrypted is what classify turns into 401 "password", the case where the page has to
      // ask for a password.
      if (in.Opts.Password.empty()) return core::ErrEncrypted;
      // The text contains "wrong password", which classify maps to 401 "badpassword", as the "zip:
      // wrong password for a.txt" case in OpenFailures shows.
      if (in.Opts.Password != "secret") return core::newError("pwd: wrong password");
      core::Entry e;
      e.Name = "a.txt";
      e.Size = 5;
      // The method names encryption, like the one that makes a listing report "encrypted": true in
      // ListingRows.
      e.Method = "AES encrypted";
      e.Open = dataOpener("hello");
      return fn(e);
    };
    return f;
  }();
  return f;
}

// Size comes from the data, so a test that sets Size afterwards makes the member claim more bytes
// than it gives. Packed -1 means no packed size; such rows show "p":-1, and the listing's packed
// total then uses the archive file's size.
core::Entry file(std::string name, std::string data, int64_t packed = -1) {
  core::Entry e;
  e.Name = std::move(name);
  e.Size = static_cast<int64_t>(data.size());
  e.Packed = packed;
  e.Open = dataOpener(std::move(data));
  return e;
}

// No opener is set because a folder member has no data. The listing shows "s":-1 for it, not the 0
// set here.
core::Entry dir(std::string name) {
  core::Entry e;
  e.Name = std::move(name);
  e.Type = core::EntryType::Dir;
  e.Size = 0;
  return e;
}

// Each test gets a fresh registry, a running server with the routes of one Api, and a client that
// holds the server's address and token. Subclasses change single core operations through ops().
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registries are reset before anything is registered, so formats left over from an earlier
    // test can't answer the magic checks.
    core::resetRegistriesForTest();
    testsupport::registerCodecs();
    testsupport::registerFormats();
    core::RegisterFormat(&listFormat());
    core::RegisterFormat(&lockedFormat());
    // The format reads through this pointer at walk time, so a test may change members at any
    // point before it calls open or starts a job, and later walks see the change.
    gMembers = &members;
    // Created before the Api exists; /api/info reports it as the downloads folder, and a dropped
    // archive's parentDir points here.
    fs::create_directories(home / "Downloads");
    // ops() is called from SetUp rather than from the constructor, so the virtual call reaches the
    // overrides in SavedPasswordTest and ExtractJobTest. Settings and recent files go under
    // cfg/Morwend.
    api = std::make_unique<Api>(srv, ops(), cfg.path() + "/Morwend", home.path());
    srv.addRoutes(routes(*api));
    srv.addRoutes(moreRoutes(*api));
    // Start returns an error value, so ASSERT_FALSE requires a clean start. The client is built
    // only afterwards, because the address and token exist only once the server runs.
    ASSERT_FALSE(srv.Start());
    c = ApiClient{srv.Addr(), srv.Token()};
  }
  void TearDown() override {
    // The server is stopped before the registries are reset, so no request still in flight can
    // look up a format that is gone. Shutdown also removes upload batch folders, as Uploads
    // checks.
    srv.Shutdown();
    core::resetRegistriesForTest();
  }
  // The core operations under test; tests replace single ones before SetUp runs.
  virtual CoreOps ops() { return defaultCoreOps(); }

  // Only the 8-byte tag matters for recognition; the rest of the text just gives the file a size,
  // which the listing's packed total can fall back on.
  std::string listArchive(const std::string& name) {
    std::string p = work / name;
    core::testing::put(p, "MWLIST01 and some bytes");
    return p;
  }
  // Keys in extra are added after, and override, "path". The parsed body comes back whatever the
  // status is, so callers can read "code" on a failure; a status other than want is reported but
  // does not stop the test.
  ordered_json open(const std::string& path, int want = 200, ordered_json extra = {}) {
    ordered_json body = {{"path", path}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    auto r = c.post("/api/open", body);
    EXPECT_EQ(r.status, want) << r.body;
    return r.json;
  }

  // cfg holds the configuration folder, home stands as the user's home folder, and work holds the
  // archives and extraction outputs.
  core::testing::TempDir cfg, home, work;
  std::vector<core::Entry> members;
  // The version given here is what /api/info reports.
  Server srv{"0.1.0", {}};
  std::unique_ptr<Api> api;
  ApiClient c;
};

TEST_F(ApiTest, ListingRows) {
  core::Entry old = file("old.txt", "x");
  old.ModTime = core::Time::unix(43200);  // 1970-01-01 12:00 UTC: too early to show
  core::Entry dated = file("sub/dated.txt", "12345", 3);
  // Only the whole seconds reach the row: it shows "m":1700000000.
  dated.ModTime = core::Time::unix(1700000000, 5);
  core::Entry link;
  link.Name = "sub/link";
  link.Type = core::EntryType::Symlink;
  link.Link = "dated.txt";
  link.Size = 0;
  // Cleaning drops the drive prefix, turns backslashes into separators, removes the ".." steps and
  // replaces "<" and ">" with "_", leaving "s_e_cret".
  core::Entry secret = file("c:\\evil\\..\\..\\s<e>cret", "abc");
  secret.Method = "AES-256 encrypted";
  // Any member with security data makes the listing report "hasSecurity": true.
  auto extra = std::make_shared<core::Extra>();
  extra->Security = "O:BA";
  secret.Extra = extra;
  // Rows keep the archive's order. "sub/" loses its trailing slash, and "./" cleans to nothing, so
  // it takes the archive's name without its extension.
  members = {dir("sub/"), dated, old, link, file("./", ""), secret};
  std::string path = listArchive("rows.lst");

  auto j = open(path);
  ASSERT_TRUE(j.is_object());
  // The row keys are n name, t type (0 file, 1 folder, 2 link), s size and p packed. m, l and x
  // appear only when the member has a time late enough to show, a link target or a method.
  EXPECT_EQ(j["entries"].dump(), R"([{"n":"sub","t":1,"s":-1,"p":-1},)"
                                 R"({"n":"sub/dated.txt","t":0,"s":5,"p":3,"m":1700000000},)"
                                 R"({"n":"old.txt","t":0,"s":1,"p":-1},)"
                                 R"({"n":"sub/link","t":2,"s":0,"p":-1,"l":"dated.txt"},)"
                                 R"({"n":"rows","t":0,"s":0,"p":-1},)"
                                 R"({"n":"s_e_cret","t":0,"s":3,"p":-1,"x":"AES-256 encrypted"}])");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // ordered_json keeps insertion order, so this comparison checks the order of the keys as well as
  // the set.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"path",      "name",        "size",        "chain",      "single",   "writable",
                                      "entries",   "files",       "dirs",        "total",      "packed",   "encrypted",
                                      "truncated", "suggestDest", "parentDir",   "dropped",    "editable", "editNote",
                                      "warnings",  "format",      "charset",     "recovery",   "remote",   "versions",
                                      "version",   "toPeople",    "hasSecurity", "hasStreams", "nested",   "volumes"}));
  // The member named "./" is listed under the archive's name, and the listing says so.
  EXPECT_EQ(j["warnings"].dump(), R"(["member \"./\" has no usable name; it is named \"rows\" after the archive"])");
  // Files are dated, old, rows and s_e_cret, which is 4; the link counts as neither a file nor a
  // folder. The total is the sum of sizes, 5+1+0+3+0 = 9.
  EXPECT_EQ(j["files"], 4);
  EXPECT_EQ(j["dirs"], 1);
  EXPECT_EQ(j["total"], 9);
  // Two files report no packed size, so the archive's own size stands in.
  EXPECT_EQ(j["packed"], fs::file_size(path));
  EXPECT_EQ(j["encrypted"], true);
  EXPECT_EQ(j["hasSecurity"], true);
  EXPECT_EQ(j["hasStreams"], false);
  EXPECT_EQ(j["chain"], "LIST");
  EXPECT_EQ(j["format"], "lst");
  EXPECT_EQ(j["name"], "rows.lst");
  // The suggested destination is the archive's path without its extension, beside the archive.
  EXPECT_EQ(j["suggestDest"], work / "rows");
  EXPECT_EQ(j["parentDir"], work.path());
  EXPECT_EQ(j["editable"], true);
  EXPECT_EQ(j["versions"], nullptr);
  // With no version asked for, the listing answers 0, and "versions" stays null.
  EXPECT_EQ(j["version"], 0);
  EXPECT_EQ(j["volumes"], 0);
  EXPECT_FALSE(j.contains("savedPassword"));
  // Version numbers are 64-bit on their way to the format and back.
  const int64_t far = (int64_t(1) << 32) + 1;
  EXPECT_EQ(open(path, 200, {{"version", far}})["version"], far);
  EXPECT_EQ(gVersionRead, far);
}

// The rows' texts come out byte for byte as the JSON library writes them, with "<", ">"
// and "&" escaped as in every answer: quotes, backslashes, controls, text that is not
// UTF-8 (replaced as the library replaces it) and characters outside the BMP.
TEST_F(ApiTest, ListingRowTextsAreEncodedAsTheJSONLibraryDoes) {
  // The last, empty text checks that a row leaves out "x" and "l" altogether rather than sending
  // empty strings.
  const std::string texts[] = {
      "plain",        "q\"uote",           "back\\slash",        "\b\t\n\f\r\x01\x1f\x7f", "<a & b>",
      "caf\xC3\xA9",  "bad \xE9\xFF end",  "half \xE2\x82",       "surrogate \xED\xA0\x80",   "\xE2\x82\xAC \xF0\x9D\x84\x9E",
      "over \xC0\xAF", "beyond \xF4\x90\x80\x80", "/x\\y/../\"z\"", "",
  };
  for (const std::string& t : texts) {
    core::Entry e;
    // Names come from the count before the push, so member i is named "l" followed by i, matching
    // texts[i] below.
    e.Name = "l" + std::to_string(members.size());
    e.Type = core::EntryType::Symlink;
    e.Link = t;
    e.Method = t;
    e.Size = 0;
    e.Packed = -1;
    members.push_back(e);
  }
  std::string path = listArchive("texts.lst");
  auto r = c.post("/api/open", {{"path", path}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string rows;
  // The expected rows are written with the same JSON library, in the server's key order, and
  // passed through appendEscaped, the escaping every answer gets.
  for (size_t i = 0; i < members.size(); i++) {
    nlohmann::ordered_json row;
    row["n"] = members[i].Name;
    row["t"] = 2;
    row["s"] = 0;
    row["p"] = -1;
    if (!texts[i].empty()) row["x"] = texts[i];
    if (!texts[i].empty()) row["l"] = texts[i];
    if (i > 0) rows += ',';
    appendEscaped(rows, toRaw(row).text);
  }
  // The raw body is searched, not the parsed JSON, so any difference in how a byte is encoded
  // makes the test fail.
  EXPECT_NE(r.body.find("\"entries\":[" + rows + "]"), std::string::npos) << r.body;
}

TEST_F(ApiTest, TruncatedAndStreamedListings) {
  // Enough rows that the listing goes through the spool file, and more than the limit.
  api->listLimit = 25000;
  // Cleaning turns "<" and ">" into "_" but keeps "&", so the names in the rows still contain text
  // the answer's escaping must handle.
  for (int i = 0; i < 25005; i++) members.push_back(file("f/" + std::to_string(i) + "<&>", "", -1));
  members[0] = file("first", "abc");
  std::string path = listArchive("big.lst");
  auto r = c.post("/api/open", {{"path", path}});
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.json.is_object()) << r.body.substr(0, 200);
  // Searched in the raw body: any "<" left unescaped anywhere, in a name or elsewhere, fails the
  // test.
  EXPECT_EQ(r.body.find('<'), std::string::npos) << "names are escaped in streamed rows too";
  // More than 1 MiB of body shows that the answer was large enough to take the spool path the test
  // comment names.
  EXPECT_GT(r.body.size(), size_t{1} << 20);
  EXPECT_EQ(r.json["entries"].size(), 25000u);
  EXPECT_EQ(r.json["entries"][24999]["n"], "f/24999_&_");
  EXPECT_EQ(r.json["truncated"], true);
  EXPECT_EQ(r.json["editable"], false);
  EXPECT_EQ(r.json["editNote"], "This archive is too large to list in full, so Morwend can't change it.");
  EXPECT_EQ(r.json["packed"], 0) << "a truncated listing keeps its own packed total";
}

TEST_F(ApiTest, OpenFailures) {
  core::testing::put(work / "junk.bin", "nothing we know");
  struct Case {
    std::string path;
    int status;
    std::string code, text;
  } cases[] = {
      {work / "missing.zip", 404, "notfound", "there's no file at " + (work / "missing.zip")},
      {work.path(), 400, "isdir", work.path() + " is a folder, not an archive"},
      {work / "junk.bin", 422, "", "junk.bin: unrecognised archive format"},
  };
  for (const auto& k : cases) {
    // open checks the status itself; the JSON it returns carries the error fields looked at here.
    auto j = open(k.path, k.status);
    // value() gives "" when "code" is absent, so the junk case checks that no code is sent at all.
    EXPECT_EQ(j.value("code", ""), k.code) << k.path;
    EXPECT_NE(j.value("error", "").find(k.text), std::string::npos) << j.dump();
    // Only a file that isn't there names its path apart, for the page's own words.
    EXPECT_EQ(j.value("missing", ""), k.code == "notfound" ? k.path : "") << j.dump();
  }
  // A job on an archive gone since it was listed says the same, with the same path.
  auto gone = c.waitJob(c.post("/api/test", {{"archive", work / "missing.zip"}}).json["job"].get<std::string>());
  EXPECT_EQ(gone["state"], "error");
  EXPECT_EQ(gone["error"], "there's no file at " + (work / "missing.zip"));
  EXPECT_EQ(gone["code"], "notfound");
  EXPECT_EQ(gone["result"]["missing"], work / "missing.zip");
  // Any method but POST on this route is refused with 400 and this message.
  auto r = c.get("/api/open");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["error"], "POST required");

  // classify finds the core's errors through wrap, and recognises a wrong password by its text;
  // "password missing" shows that the word "password" alone does not count.
  struct Cls {
    core::Error err;
    int status;
    std::string code;
  } cls[] = {
      {core::wrap(core::ErrNoKey, "x"), 401, "key"},
      {core::wrap(core::ErrEncrypted, "x"), 401, "password"},
      {core::newError("zip: wrong password for a.txt"), 401, "badpassword"},
      {core::wrap(core::osError("open", "/x", ENOENT), "y"), 404, "notfound"},
      {core::newError("password missing"), 422, ""},
  };
  for (const auto& k : cls) {
    Classified got = classify(k.err);
    EXPECT_EQ(got.status, k.status) << k.err.message();
    EXPECT_EQ(got.code, k.code) << k.err.message();
  }
}

// The page names its open and cancels it by that name: a server that accepts and says
// nothing holds the open until then, and a cancel that overtakes its open still counts.
TEST_F(ApiTest, OpenOfAnAddressIsCancelledByThePage) {
  // Addresses reach the remote package only while this hook is set; it is cleared at the end so
  // later tests don't open URLs.
  core::OpenRemote = &remote::Open;
  // The server accepts the connection but never answers, so the open blocks until it is cancelled.
  remote::testing::FaultServer silent([](const remote::testing::Req&, int) { return remote::testing::Reply{"", 0}; });
  testing::ApiReply opened;
  // The open runs on its own thread, because it blocks, and it carries the id the cancel names.
  std::thread page([&] { opened = c.post("/api/open", {{"path", silent.url("/a.zip")}, {"openId", "o1"}}); });
  while (silent.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(c.post("/api/open/cancel", {{"id", "o1"}}).json, ordered_json::parse(R"({"ok":true})"));
  page.join();
  // 409 with the code "cancelled" lets the page tell a cancel apart from a failure.
  EXPECT_EQ(opened.status, 409) << opened.body;
  EXPECT_EQ(opened.json.value("code", ""), "cancelled") << opened.body;
  EXPECT_EQ(silent.requests().size(), 1u);

  // A cancel for an id not yet seen still answers 200. It is remembered, so the open that comes
  // later with that id is cancelled before it contacts the server, and the request count stays at
  // 1.
  EXPECT_EQ(c.post("/api/open/cancel", {{"id", "o2"}}).status, 200);
  opened = c.post("/api/open", {{"path", silent.url("/b.zip")}, {"openId", "o2"}});
  EXPECT_EQ(opened.json.value("code", ""), "cancelled") << opened.body;
  EXPECT_EQ(silent.requests().size(), 1u);
  // A cancel without an id is refused.
  EXPECT_EQ(c.post("/api/open/cancel", {}).status, 400);
  {
    // Neither the finished open nor the cancel that came first leaves an entry behind in the Api's
    // table of opens.
    std::lock_guard lk(api->openMu);
    EXPECT_TRUE(api->opens.empty());
  }
  core::OpenRemote = nullptr;
}

class SavedPasswordTest : public ApiTest {
 protected:
  // Saved passwords are tried in list order; only "secret" passes TryPassword, and TouchPassword
  // records the one that worked. The captured this stays valid because the fixture outlives the
  // server, which is stopped in TearDown.
  CoreOps ops() override {
    CoreOps o = defaultCoreOps();
    o.SavedPasswords = [] { return std::vector<std::string>{"", "nope", "secret"}; };
    o.TryPassword = [](const std::string&, const std::string& pw, const core::Options&) { return pw == "secret"; };
    o.TouchPassword = [this](const std::string& pw) { touched = pw; };
    return o;
  }
  std::string touched;
};

TEST_F(SavedPasswordTest, PasswordsAndSavedPasswords) {
  std::string path = work / "a.pwd";
  core::testing::put(path, "MWPWD001");
  // No password is given, so "" and "nope" fail and the third one opens the archive; the answer
  // names it as "savedPassword".
  auto j = open(path, 200);
  EXPECT_EQ(j["savedPassword"], "secret");
  EXPECT_EQ(j["entries"][0]["n"], "a.txt");
  EXPECT_EQ(touched, "secret");

  // A password that is given is not replaced by a saved one, so a bad one gives "badpassword".
  EXPECT_EQ(open(path, 401, {{"password", "bad"}})["code"], "badpassword");
  auto r = c.post("/api/settings", {{"trySavedPasswords", false}});
  ASSERT_EQ(r.status, 200);
  // With saved passwords turned off, an open without a password asks for one.
  EXPECT_EQ(open(path, 401)["code"], "password");

  // A job reports any password failure under the one code the client asks on.
  auto job = c.post("/api/test", {{"archive", path}, {"password", "bad"}}).json["job"].get<std::string>();
  auto st = c.waitJob(job);
  EXPECT_EQ(st["state"], "error");
  // The wrong-password failure that /api/open reports as "badpassword" reaches a job as
  // "password", both as the error and as the code.
  EXPECT_EQ(st["error"], "password");
  EXPECT_EQ(st["code"], "password");
  job = c.post("/api/test", {{"archive", path}, {"password", "secret"}}).json["job"].get<std::string>();
  st = c.waitJob(job);
  EXPECT_EQ(st["state"], "done") << st.dump();
  // The result has 5 bytes from a.txt's "hello", one file, and an empty recovery text.
  EXPECT_EQ(st["result"].dump(), R"({"bytes":5,"files":1,"recovery":""})");
}

TEST_F(ApiTest, TestJobFindsShortMembersAndCancels) {
  core::Entry liar = file("dir/liar.bin", "12345678");
  // The member gives 8 bytes but claims 10, so the test job finds it short after reading it all.
  liar.Size = 10;
  members = {file("ok.txt", "fine"), liar};
  std::string path = listArchive("t.lst");
  auto id = c.post("/api/test", {{"archive", path}, {"total", 12}}).json["job"].get<std::string>();
  auto st = c.waitJob(id);
  EXPECT_EQ(st["state"], "error");
  EXPECT_EQ(st["error"], "dir/liar.bin: size mismatch (8 of 10 bytes)");
  // bytesTotal is the total the client sent with the request, 12, not something the job measured.
  EXPECT_EQ(st["bytesTotal"], 12);
  // Only ok.txt counts; the short member is not counted as done.
  EXPECT_EQ(st["filesDone"], 1);
  EXPECT_EQ(st["phase"], "Testing");

  core::Entry endless;
  endless.Name = "endless";
  endless.Open = []() -> core::Result<std::unique_ptr<core::ReadCloser>> { return std::make_unique<Zeros>(); };
  members = {endless};
  id = c.post("/api/test", {{"archive", path}}).json["job"].get<std::string>();
  // Cancel once the endless member is being read.
  for (int i = 0; i < 1000 && c.get("/api/job?id=" + id).json.value("bytesDone", int64_t{0}) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c.post("/api/job/cancel", {{"id", id}}).json, ordered_json::parse(R"({"ok":true})"));
  st = c.waitJob(id);
  EXPECT_EQ(st["state"], "cancelled");
  // A cancelled job carries no error text.
  EXPECT_FALSE(st.contains("error"));
  EXPECT_GT(st["bytesDone"].get<int64_t>(), 0);

  auto r = c.get("/api/job?id=0123456789abcdef");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json["error"], "no such job");
  // Cancelling an id the server doesn't know still answers ok.
  EXPECT_EQ(c.post("/api/job/cancel", {{"id", "0123456789abcdef"}}).json["ok"], true);
}

// Extraction through a recording stand-in: what the job hands to the core and what
// it makes of the answer.
class ExtractJobTest : public ApiTest {
 protected:
  CoreOps ops() override {
    CoreOps o = defaultCoreOps();
    o.Extract = [this](core::Opened& a, const std::string& dest, const ExtractOptions& eo) {
      seen = eo;
      Extracted x;
      x.Err = a.Walk([&](const core::Entry& e) -> core::Error {
        std::string safe = core::SanitizeName(e.Name);
        if (eo.Match && !eo.Match(safe)) return {};
        eo.Progress(e, dest + "/" + safe);
        taken.push_back(safe);
        x.Stats.Files++;
        if (eo.OnWritten) eo.OnWritten(e);
        return {};
      });
      for (int i = 0; i < 25; i++) eo.Warn("w" + std::to_string(i), core::newError("no extras"));
      x.Path = dest;
      return x;
    };
    // The report and its text are what the test job turns into the "damaged" error checked at the
    // end of ItemsPolicyBombGuardAndWarnings.
    o.CheckRecovery = [](const std::string&, std::stop_token) {
      return core::Result<RecoveryReport>(RecoveryReport{true, false, true, "recovery record 5.0%, 2 of 9 damaged"});
    };
    return o;
  }
  ExtractOptions seen;
  std::vector<std::string> taken;
};

TEST_F(ExtractJobTest, ItemsPolicyBombGuardAndWarnings) {
  members = {file("docs/a.txt", "a"), file("docs/sub/b.txt", "b"), file("docs2/c.txt", "c"), file("top", "t")};
  std::string path = listArchive("x.lst");
  // Without "dest" the request is refused before any job starts.
  EXPECT_EQ(c.post("/api/extract", {{"archive", path}}).json["error"], "choose a destination folder");

  auto run = [&](ordered_json req) {
    req["archive"] = path;
    req["dest"] = work / "out";
    auto r = c.post("/api/extract", req);
    EXPECT_EQ(r.status, 200) << r.body;
    return c.waitJob(r.json["job"].get<std::string>());
  };
  // "docs/" takes everything under docs, but not docs2/c.txt, whose name merely starts with
  // "docs".
  auto st = run({{"items", {"docs/"}}, {"policy", "skip"}});
  EXPECT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(taken, (std::vector<std::string>{"docs/a.txt", "docs/sub/b.txt"}));
  EXPECT_TRUE(seen.Skip);
  EXPECT_FALSE(seen.Overwrite);
  EXPECT_FALSE(seen.NoBombCheck);
  EXPECT_EQ(st["filesDone"], 2);
  EXPECT_EQ(st["result"]["dest"], work / "out");
  EXPECT_EQ(st["result"]["files"], 2);
  // 25 warnings were made: the first 20 are listed and the total gives the full count.
  EXPECT_EQ(st["result"]["warnings"].size(), 20u);
  EXPECT_EQ(st["result"]["warnings"][19], "w19: no extras");
  EXPECT_EQ(st["result"]["warningsTotal"], 25);

  // Items the archive doesn't hold: none found is a failure, some found a warning each.
  taken.clear();
  st = run({{"items", {"nope/", "docs/a.txt", "gone"}}});
  EXPECT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(taken, (std::vector<std::string>{"docs/a.txt"}));
  EXPECT_EQ(st["result"]["warnings"][0], "nope: not in the archive");
  EXPECT_EQ(st["result"]["warnings"][1], "gone: not in the archive");
  EXPECT_EQ(st["result"]["warnings"].size(), 20u);
  EXPECT_EQ(st["result"]["warningsTotal"], 27);
  st = run({{"items", {"nope/", "docs/z"}}});
  EXPECT_EQ(st["state"], "error");
  // When none is found, the job fails and quotes each item without its trailing slash.
  EXPECT_EQ(st["error"], "none of these is in the archive: \"nope\", \"docs/z\"");
  st = run({{"items", {"doc"}}});
  // An item must match a whole name or folder; "doc" does not take "docs/...".
  EXPECT_EQ(st["error"], "not in the archive: \"doc\"");

  taken.clear();
  // "force" turns the bomb check off for this one run.
  st = run({{"policy", "overwrite"}, {"force", true}});
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_TRUE(seen.Overwrite);
  EXPECT_TRUE(seen.NoBombCheck);

  // With the guard switched off in the settings, every extraction runs without the check, even
  // without "force".
  ASSERT_EQ(c.post("/api/settings", {{"bombGuard", false}}).status, 200);
  run({{"policy", "fail"}});
  EXPECT_TRUE(seen.NoBombCheck);
  EXPECT_FALSE(seen.Skip || seen.Overwrite);

  // A damaged recovery record stops the test before any member is read.
  auto id = c.post("/api/test", {{"archive", path}}).json["job"].get<std::string>();
  st = c.waitJob(id);
  EXPECT_EQ(st["error"], "The archive is damaged (recovery record 5.0%, 2 of 9 damaged). Use Repair to fix it.");
  EXPECT_EQ(st["filesDone"], 0);
}

TEST_F(ApiTest, ExtractionWritesTheMembers) {
  // Default operations: d/b needs its folder made under the destination.
  members = {file("a", "alpha"), file("d/b", "beta")};
  std::string path = listArchive("x.lst");
  auto id = c.post("/api/extract", {{"archive", path}, {"dest", work / "out"}}).json["job"].get<std::string>();
  auto st = c.waitJob(id);
  EXPECT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(core::testing::slurp(work / "out/a"), "alpha");
  EXPECT_EQ(core::testing::slurp(work / "out/d/b"), "beta");
}

// The job counts a file once it is written: a member that fails while being written,
// or one kept as it was, is not among the files the dialog says were written.
TEST_F(ApiTest, ExtractionCountsTheFilesWritten) {
  core::Entry liar = file("g.txt", "12345678");
  liar.Size = 10;
  members = {file("a.txt", "a"), file("b.txt", "b"), file("d/c.txt", "c"), file("d/e.txt", "e"),
             file("f.txt", "f"), file("h.txt", "h"), liar, file("z.txt", "z")};
  std::string path = listArchive("x.lst");
  auto filesIn = [](const std::string& dir) {
    int64_t n = 0;
    for (const auto& f : fs::recursive_directory_iterator(dir))
      if (f.is_regular_file()) n++;
    return n;
  };
  struct Case {
    std::string name, policy, state;
    std::vector<std::string> there;  // files in the destination before the run
    int64_t written;
  } cases[] = {
      {"a failed member", "fail", "error", {}, 6},
      {"kept files", "skip", "error", {"a.txt", "d/c.txt"}, 4},
  };
  for (const auto& k : cases) {
    std::string dest = work / ("out-" + k.policy);
    for (const auto& t : k.there) {
      fs::create_directories(fs::path(dest + "/" + t).parent_path());
      core::testing::put(dest + "/" + t, "was there");
    }
    auto id = c.post("/api/extract", {{"archive", path}, {"dest", dest}, {"policy", k.policy}}).json["job"];
    auto st = c.waitJob(id.get<std::string>());
    EXPECT_EQ(st["state"], k.state) << k.name << ": " << st.dump();
    EXPECT_EQ(st["error"], "g.txt: size mismatch (8 of 10 bytes)") << k.name;
    // Files already present are taken off the count on disk before it is compared with what the
    // job reports.
    EXPECT_EQ(filesIn(dest) - static_cast<int64_t>(k.there.size()), k.written) << k.name;
    EXPECT_EQ(st["filesDone"], k.written) << k.name;
  }
}

// A member without a name is named after the archive: the extraction's result says so,
// while a test, which vouches for the data, passes.
TEST_F(ApiTest, MemberWithoutANameIsNotedButIsNoDamage) {
  members = {file("", "payload"), file("ok.txt", "fine")};
  // The archive's name without its ".lst" extension, "backup.tar", is the name given to the
  // nameless member.
  std::string path = listArchive("backup.tar.lst");
  auto st = c.waitJob(c.post("/api/test", {{"archive", path}}).json["job"].get<std::string>());
  EXPECT_EQ(st["state"], "done") << st.dump();
  // A test counts the nameless member among its 2 files and raises nothing about it.
  EXPECT_EQ(st["result"]["files"], 2);
  st = c.waitJob(c.post("/api/extract", {{"archive", path}, {"dest", work / "out"}}).json["job"].get<std::string>());
  ASSERT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["result"]["warnings"].dump(),
            R"(["a member without a name is named \"backup.tar\" after the archive"])");
  EXPECT_EQ(core::testing::slurp(work / "out/backup.tar"), "payload");
  EXPECT_EQ(core::testing::slurp(work / "out/ok.txt"), "fine");
}

// 31 names that clean to one: each after the first is given a numbered name and a
// warning. The result lists the first 20 warnings and says there were 30, whichever way
// the job ends; a run with fewer lists them all and says no more.
TEST_F(ApiTest, ExtractionListsTwentyWarningsAndCountsThemAll) {
  // Control characters 1 to 31 each clean to "_", so all 31 names become "a_.txt".
  for (int c = 1; c < 0x20; c++) members.push_back(file(fmt::format("a{}.txt", static_cast<char>(c)), "m"));
  std::string path = listArchive("x.lst");
  // Builds the warning for the member made with character c that got number n. The first member
  // keeps "a_.txt", so the member with c = 2 is the first renamed, to "a_ (2).txt", and the
  // warning at index i has c = n = i + 2.
  auto named = [](int c, int n) {
    return fmt::format(
        "a_.txt: {} is given the name \"a_ ({}).txt\": another member's name cleans to the same file name",
        core::quote(fmt::format("a{}.txt", static_cast<char>(c))), n);
  };
  for (bool smart : {false, true}) {
    SCOPED_TRACE(smart ? "smart" : "plain");
    std::string dest = work / (smart ? "smart" : "plain");
    auto id = c.post("/api/extract", {{"archive", path}, {"dest", dest}, {"smart", smart}}).json["job"];
    auto st = c.waitJob(id.get<std::string>());
    ASSERT_EQ(st["state"], "done") << st.dump();
    EXPECT_EQ(st["result"]["files"], 31);
    ASSERT_EQ(st["result"]["warnings"].size(), 20u) << st.dump();
    for (int i = 0; i < 20; i++) EXPECT_EQ(st["result"]["warnings"][i], named(i + 2, i + 2)) << i;
    // 31 clashing names give 30 warnings, one for each after the first.
    EXPECT_EQ(st["result"]["warningsTotal"], 30);
  }
  // A run stopped by its last member still counts what it warned of.
  core::Entry liar = file("z.txt", "12345678");
  liar.Size = 10;
  members.push_back(liar);
  auto st =
      c.waitJob(c.post("/api/extract", {{"archive", path}, {"dest", work / "stopped"}}).json["job"].get<std::string>());
  ASSERT_EQ(st["state"], "error") << st.dump();
  EXPECT_EQ(st["result"]["warnings"].size(), 20u);
  EXPECT_EQ(st["result"]["warningsTotal"], 30);
  // Keeps members 0 to 20, the 21 clashing names without the short one: 20 warnings, all listed,
  // so "warningsTotal" is left out.
  members.resize(21);  // 20 warnings: all listed, no total
  st = c.waitJob(c.post("/api/extract", {{"archive", path}, {"dest", work / "fewer"}}).json["job"].get<std::string>());
  ASSERT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["result"]["warnings"].size(), 20u);
  EXPECT_FALSE(st["result"].contains("warningsTotal")) << st.dump();
}

TEST_F(ApiTest, SmartExtractionAnswersThePlacedPath) {
  members = {file("a", "alpha"), file("d/b", "beta")};
  std::string path = listArchive("x.lst");
  // Smart extraction of members not under one folder places them in a new folder named after the
  // archive; on the second run "x" exists, so the folder is "x (2)", and the result reports where
  // it went.
  for (std::string want : {"x", "x (2)"}) {
    auto id = c.post("/api/extract", {{"archive", path}, {"dest", work / "out"}, {"smart", true}}).json["job"];
    auto st = c.waitJob(id.get<std::string>());
    ASSERT_EQ(st["state"], "done") << st.dump();
    EXPECT_EQ(st["result"]["dest"], work / ("out/" + want)) << st.dump();
    EXPECT_EQ(core::testing::slurp(work / ("out/" + want + "/d/b")), "beta");
  }
}

TEST_F(ApiTest, Conflicts) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; i++) {
    core::testing::put(work / ("f" + std::to_string(i)), "x");
    // The names are cleaned before they are compared, so "../f0" is checked as f0 in dest.
    names.push_back("../f" + std::to_string(i));
  }
  fs::create_directory(work / "adir");
  names.push_back("adir");
  names.push_back("nothere");
  names.push_back("./");
  // Ten files clash. An existing folder "adir", a name that isn't there and "./", which cleans to
  // nothing, don't count.
  auto j = c.post("/api/conflicts", {{"dest", work.path()}, {"names", names}}).json;
  EXPECT_EQ(j["count"], 10);
  // The sample stops at 8 names while the count covers all 10.
  EXPECT_EQ(j["sample"].size(), 8u);
  EXPECT_EQ(j["sample"][0], "f0");
  j = c.post("/api/conflicts", {{"dest", work.path()}, {"names", {"adir", "none"}}}).json;
  // With no clashes the sample is null, not an empty array.
  EXPECT_EQ(j.dump(), R"({"count":0,"sample":null})");
}

TEST_F(ApiTest, SanitizeName) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"../../etc/passwd", "etc/passwd"},
      {"a/../../b", "b"},
      {"/abs/x", "abs/x"},
      {"D:\\abs\\x", "abs/x"},
      {"x:y", "y"},
      {"./a//b/.", "a/b"},
      {"a/.../b", "a/_/b"},
      {"a/ . /b", "a/_/b"},
      {"end. ", "end"},
      {"con", "_con"},
      {"CON.txt", "_CON.txt"},
      {"lpt9.log", "_lpt9.log"},
      {"Com1", "_Com1"},
      {"com0", "com0"},
      {"lpt10", "lpt10"},
      {"console", "console"},
      {"a<>:\"|?*b", "a_______b"},
      {"t\tab\x7f", "t_ab_"},
      {"/./", ""},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& k : cases) EXPECT_EQ(core::SanitizeName(k.in), k.want) << k.in;
}

TEST_F(ApiTest, InfoFormatsInitialDialogHeartbeat) {
  auto j = c.get("/api/info").json;
  // The version is the one given to the Server in the fixture.
  EXPECT_EQ(j["version"], "0.1.0");
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["sep"], "/");
  EXPECT_EQ(j["home"], home.path());
  EXPECT_EQ(j["downloads"], home / "Downloads");
  EXPECT_EQ(j["charsets"].size(), 19u);
  EXPECT_EQ(j["charsets"][0].dump(), R"x({"id":"cp437","name":"DOS (US, code page 437)"})x");
  EXPECT_EQ(j["hashAlgos"][7], "blake2b");
  // /api/info sends only the number of types; /api/formats below sends the list.
  EXPECT_EQ(j["types"], core::AllTypes().size());
  EXPECT_EQ(j["nativeDrag"], false);

  j = c.get("/api/formats").json;
  EXPECT_EQ(j["all"].size(), core::AllTypes().size());
  bool sawList = false;
  for (const auto& o : j["writable"])
    if (o["ext"] == ".lst") {
      sawList = true;
      EXPECT_EQ(o["single"], false);
      EXPECT_EQ(o["password"], false);
    }
  EXPECT_TRUE(sawList);

  // This server has no native dialogs, so a known kind answers "unsupported" rather than an error.
  EXPECT_EQ(c.post("/api/dialog", {{"kind", "openArchive"}}).json.dump(), R"({"unsupported":true})");
  auto r = c.post("/api/dialog", {{"kind", "frob"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json["error"], "unknown dialog");

  // Nothing has beaten yet, so 0; one heartbeat request sets a time.
  EXPECT_EQ(srv.lastBeatNano(), 0);
  EXPECT_EQ(c.get("/api/heartbeat").json["ok"], true);
  EXPECT_NE(srv.lastBeatNano(), 0);
  EXPECT_EQ(c.get("/api/initial").json.dump(), R"({"paths":[],"action":""})");
}

TEST_F(ApiTest, FolderListingAndStat) {
  fs::create_directories(work / "d/Zdir");
  fs::create_directories(work / "d/adir");
  fs::create_directories(work / "empty");
  core::testing::put(work / "d/B", "bb");
  core::testing::put(work / "d/a", "a");
  core::testing::put(work / "d/.hidden", "h");
  fs::create_directory_symlink(work / "d/adir", work / "d/link");
  // The doubled slash, the "." and the "Zdir/.." are normalised away, so the answer names work/d.
  auto j = c.get("/api/fs/list?dir=" + queryEscape(work.path() + "//d/./Zdir/..")).json;
  EXPECT_EQ(j["dir"], work / "d");
  EXPECT_EQ(j["parent"], work.path());
  std::vector<std::string> names;
  for (const auto& e : j["entries"]) names.push_back(e["name"].get<std::string>() + (e["dir"] ? "/" : ""));
  // Folders come before files, and each group is sorted without regard to case. The link to a
  // folder counts as a folder, and hidden files are listed.
  EXPECT_EQ(names, (std::vector<std::string>{"adir/", "link/", "Zdir/", ".hidden", "a", "B"}));
  // Index 5 is B, which holds 2 bytes.
  EXPECT_EQ(j["entries"][5]["size"], 2);
  EXPECT_EQ(j["roots"].dump(), R"(["/"])");

  // An empty folder gives [], not null.
  EXPECT_EQ(c.get("/api/fs/list?dir=" + queryEscape(work / "empty")).json["entries"].dump(), "[]");
  // The root has no parent, so it gets "".
  EXPECT_EQ(c.get("/api/fs/list?dir=/").json["parent"], "");
  // With no "dir", the listing starts at the home folder.
  EXPECT_EQ(c.get("/api/fs/list").json["dir"], home.path());
  auto r = c.get("/api/fs/list?dir=" + queryEscape(work / "none"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json["code"], "notfound");

  // An empty path is answered as not there, not as an error.
  EXPECT_EQ(c.get("/api/fs/stat?path=").json.dump(), R"({"exists":false})");
  EXPECT_EQ(c.get("/api/fs/stat?path=" + queryEscape(work / "d/B")).json.dump(),
            R"({"exists":true,"dir":false,"size":2})");
  // stat follows the link, so it reports the target's folder.
  EXPECT_EQ(c.get("/api/fs/stat?path=" + queryEscape(work / "d/link")).json["dir"], true);
}

TEST_F(ApiTest, Uploads) {
  EXPECT_EQ(c.get("/api/upload?batch=b1&rel=a").status, 405);
  // Refused are a batch with a dot, an empty batch, a batch with a slash, a rel made only of ".."
  // steps, and a missing rel.
  for (const char* q : {"batch=a.b&rel=x", "batch=&rel=x", "batch=a%2Fb&rel=x", "batch=b1&rel=..%2F..", "batch=b1"}) {
    auto r = c.call("POST", std::string("/api/upload?") + q, "data");
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.json["error"], "bad upload") << q;
  }
  // A leading "../" is cleaned off rather than refused, so the file lands as one.txt in the batch
  // folder.
  auto a = c.call("POST", "/api/upload?batch=b1&rel=" + queryEscape("../one.txt"), "first");
  ASSERT_EQ(a.status, 200) << a.body;
  std::string folder = a.json["dir"];
  EXPECT_TRUE(fs::path(folder).filename().string().starts_with("morwend-drop-"));
  EXPECT_EQ(a.json["path"], folder + "/one.txt");
  // Larger than any JSON body may be: the body goes straight to the file.
  std::string big(int64_t{65} << 20, 'z');
  big[12345] = 'q';
  std::vector<uint8_t> probe(3);
  auto b = c.call("POST", "/api/upload?batch=b1&rel=" + queryEscape("sub/dir/two.bin"), big, 60000);
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.json["dir"], folder);
  EXPECT_EQ(fs::file_size(folder + "/sub/dir/two.bin"), big.size());
  // Reads 3 bytes from offset 12344, that is bytes 12344 to 12346: 'z', the 'q' and 'z' again,
  // which shows the body was written in order.
  core::File::open(folder + "/sub/dir/two.bin").value()->readAt(std::span<uint8_t>(probe), 12344);
  EXPECT_EQ(std::string(probe.begin(), probe.end()), "zqz");
  EXPECT_EQ(core::testing::slurp(folder + "/one.txt"), "first");
  // A folder link planted inside the batch is never followed, at any depth.
  core::testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), folder + "/planted");
  fs::create_directory_symlink(outside.path(), folder + "/sub/planted");
  for (const char* rel : {"planted/x.txt", "sub/planted/x.txt", "planted/deep/x.txt"}) {
    auto r = c.call("POST", "/api/upload?batch=b1&rel=" + queryEscape(rel), "data");
    EXPECT_EQ(r.status, 500) << rel;
  }
  // All three uploads failed, and nothing reached the folder the links point to.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // A dropped archive opens, but never joins the recent list and can't be changed.
  members = {file("a", "a")};
  core::testing::put(folder + "/d.lst", "MWLIST01");
  auto j = open(folder + "/d.lst");
  EXPECT_EQ(j["dropped"], true);
  // A dropped archive's parent folder is the downloads folder, not the batch folder it sits in.
  EXPECT_EQ(j["parentDir"], home / "Downloads");
  EXPECT_NE(j["editNote"].get<std::string>().find("dropped file"), std::string::npos);
  EXPECT_EQ(c.get("/api/recent").json.dump(), "[]");
  srv.Shutdown();
  // Shutting the server down removes the batch folder and everything uploaded into it.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ApiTest, Settings) {
  std::string file = cfg.path() + "/Morwend/settings.json";
  // The defaults, with a trailing newline on the answer.
  EXPECT_EQ(c.get("/api/settings").body,
            R"({"theme":"system","language":"","smartExtract":true,"trySavedPasswords":true,)"
            R"("restorePermissions":false,"keepStreams":false,"bombGuard":true})"
            "\n");
  EXPECT_FALSE(fs::exists(file)) << "reading writes nothing";
  auto r = c.post("/api/settings", {{"theme", "dark"}});
  EXPECT_EQ(r.json["theme"], "dark");
  EXPECT_EQ(r.json["smartExtract"], true);
  std::string text = core::testing::slurp(file);
  // The saved file is indented by two spaces and keeps the key order of the answer.
  EXPECT_TRUE(text.starts_with("{\n  \"theme\": \"dark\",\n  \"language\": \"\",")) << text;
  EXPECT_TRUE(text.ends_with("\n}")) << "no trailing newline";
  // The server writes the file with mode 0644.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  // A change to one key keeps the others that were saved before.
  EXPECT_EQ(c.post("/api/settings", {{"bombGuard", false}}).json["theme"], "dark");
  r = c.post("/api/settings", {{"theme", 3}});
  // A value of the wrong type is refused, and nothing is stored.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(c.get("/api/settings").json["theme"], "dark");

  // A damaged file reads as the defaults and stays where the user put it, also through
  // a rejected change; the first save sets it aside beside the new file.
  const std::string damaged = "{\"theme\": \"light\", oops";
  core::testing::put(file, damaged);
  EXPECT_EQ(c.get("/api/settings").json["theme"], "system");
  EXPECT_EQ(c.get("/api/settings").json["theme"], "system");
  EXPECT_EQ(c.post("/api/settings", {{"theme", 3}}).status, 400);
  // Reading and a refused change both leave the damaged file exactly as it was, with no copy made.
  EXPECT_EQ(core::testing::slurp(file), damaged);
  EXPECT_FALSE(fs::exists(file + ".damaged"));
  r = c.post("/api/settings", {{"language", "fr"}});
  EXPECT_EQ(r.json["theme"], "system");
  // The first save that works moves the damaged text to ".damaged" and writes the defaults plus
  // the change.
  EXPECT_EQ(core::testing::slurp(file + ".damaged"), damaged);
  EXPECT_EQ(nlohmann::json::parse(core::testing::slurp(file))["language"], "fr");
  // Keys of the wrong type keep their defaults; the others are taken.
  core::testing::put(file, R"({"theme": "light", "bombGuard": "no", "extra": 1})");
  auto j = c.get("/api/settings").json;
  EXPECT_EQ(j["theme"], "light");
  // The wrongly typed "bombGuard" keeps its default, and the unknown "extra" key is ignored.
  EXPECT_EQ(j["bombGuard"], true);
}

TEST_F(ApiTest, RecentList) {
  members = {file("a", "a")};
  std::string file = cfg.path() + "/Morwend/recent.json";
  // 13 opens into a list of 12 drops the oldest, r0, and puts the newest, r12, first.
  for (int i = 0; i < 13; i++) open(listArchive("r" + std::to_string(i) + ".lst"));
  auto list = c.get("/api/recent").json;
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list[0]["path"], work / "r12.lst");
  EXPECT_EQ(list[11]["path"], work / "r1.lst");
  EXPECT_EQ(list[0]["name"], "r12.lst");
  EXPECT_EQ(list[0]["exists"], true);
  // Opening r5 again moves it to the front without growing the list.
  open(work / "r5.lst");
  list = c.get("/api/recent").json;
  EXPECT_EQ(list[0]["path"], work / "r5.lst");
  EXPECT_EQ(list.size(), 12u);
  EXPECT_EQ(list[1]["path"], work / "r12.lst");
  std::string text = core::testing::slurp(file);
  // The file holds a compact array of paths only, newest first, with no trailing newline.
  EXPECT_TRUE(text.starts_with("[\"" + work / "r5.lst" + "\",\"")) << text;
  EXPECT_FALSE(text.ends_with("\n"));

  fs::remove(work / "r5.lst");
  list = c.get("/api/recent").json;
  // A file that has gone stays in the list, marked as missing with size 0.
  EXPECT_EQ(list[0]["exists"], false);
  EXPECT_EQ(list[0]["size"], 0);

  // A GET clears the list, and the file is removed.
  EXPECT_EQ(c.get("/api/recent/clear").json["ok"], true);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(c.get("/api/recent").json.dump(), "[]");

  core::testing::put(file, R"(["https://h/x/a.zip/"])");
  // An address is not checked on disk: it counts as present with size -1, and its name comes from
  // addressName.
  EXPECT_EQ(c.get("/api/recent").json.dump(),
            R"([{"path":"https://h/x/a.zip/","name":"a.zip","size":-1,"exists":true}])");

  // A damaged list reads as empty and stays until an open writes a new one.
  core::testing::put(file, "not json");
  EXPECT_EQ(c.get("/api/recent").json.dump(), "[]");
  EXPECT_EQ(c.get("/api/recent").json.dump(), "[]");
  EXPECT_EQ(core::testing::slurp(file), "not json");
  EXPECT_FALSE(fs::exists(file + ".damaged"));
  // An open that writes the recent list moves the damaged text to ".damaged" first.
  open(listArchive("after.lst"));
  EXPECT_EQ(core::testing::slurp(file + ".damaged"), "not json");
  EXPECT_EQ(core::testing::slurp(file), "[\"" + work / "after.lst" + "\"]");
}

TEST_F(ApiTest, RecoveryRecordFraction) {
  // The listing reports the record that the recovery package wrote, on a lone file and
  // on a volume set whose last volume ends in it; a file without one reports 0.
  members = {file("a", "a")};
  std::string plain = listArchive("plain.lst");
  EXPECT_EQ(open(plain)["recovery"], 0.0);
  for (double fraction : {0.05, 0.125}) {
    std::string one = listArchive("one.lst");
    // 20008 bytes of body ensure the split at 4096 gives more than two volumes, at least 5.
    core::testing::put(one, "MWLIST01" + std::string(20000, 'x'));
    // Append returns an error value, so ASSERT_FALSE requires success; the record is added at the
    // end of the file.
    ASSERT_FALSE(recovery::Append(one, {}, fraction));
    auto j = open(one);
    EXPECT_DOUBLE_EQ(j["recovery"].get<double>(), fraction);
    EXPECT_EQ(j["entries"].size(), 1u) << "the record is no member";

    std::string set = work / "set.lst";
    fs::copy_file(one, set, fs::copy_options::overwrite_existing);
    // Split after the record was added, so the record ends up at the end of the last volume.
    auto vols = core::SplitFile(set, 4096);
    ASSERT_TRUE(vols) << vols.error().message();
    ASSERT_GT(vols->size(), 2u);
    // Opening the first volume finds the record in the last one and counts all the volumes.
    j = open(vols->front());
    EXPECT_DOUBLE_EQ(j["recovery"].get<double>(), fraction) << vols->front();
    EXPECT_EQ(j["volumes"], vols->size());
  }
}

TEST_F(ApiTest, OneRuleForEveryJSONBody) {
  // Text after the first value is not looked at, whichever endpoint reads the body;
  // what fails, fails alike with the decoder's message.
  members = {file("a", "a")};
  std::string path = listArchive("body.lst");
  struct Case {
    const char* name;
    const char* tail;  // after the object
    int status;
  } cases[] = {
      {"plain", "", 200},
      {"line feed", "\n", 200},
      {"trailing text", " and more", 200},
      {"second value", "{\"theme\":\"light\"}", 200},
      {"stray brace", "}", 200},
  };
  for (const auto& k : cases) {
    // The same object followed by the tail is sent to both endpoints.
    auto o = c.call("POST", "/api/open", ordered_json{{"path", path}}.dump() + k.tail);
    EXPECT_EQ(o.status, k.status) << k.name << ": " << o.body;
    auto s = c.call("POST", "/api/settings", ordered_json{{"theme", "dark"}}.dump() + k.tail);
    EXPECT_EQ(s.status, k.status) << k.name << ": " << s.body;
    if (s.status == 200) {
      EXPECT_EQ(s.json["theme"], "dark") << k.name;
    }
  }
  // An empty body, a cut-off object and text that isn't JSON fail alike on both endpoints, with
  // the same message.
  for (const char* bad : {"", "{\"path\"", "nope"}) {
    auto o = c.call("POST", "/api/open", bad);
    auto s = c.call("POST", "/api/settings", bad);
    EXPECT_EQ(o.status, 400) << bad;
    EXPECT_EQ(s.status, 400) << bad;
    EXPECT_EQ(s.json["error"], o.json["error"]) << bad;
  }
}

TEST(Prefs, AddressesAndURLs) {
  struct Case {
    const char* in;
    const char* stripped;
    const char* name;
  } cases[] = {
      {"sftp://bob:pw@host:22/home/a.zip", "sftp://host:22/home/a.zip", "a.zip"},
      {"https://user@example.com/dir/", "https://example.com/dir/", "dir"},
      {"s3://bucket", "s3://bucket", "."},
      {"http://h///", "http://h///", "/"},
      {"https://h/a@b/c.7z?x=@", "https://h/a@b/c.7z?x=@", "c.7z"},
      {"no address", "no address", ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(stripUserinfo(k.in), k.stripped) << k.in;
    EXPECT_EQ(addressName(k.in), k.name) << k.in;
  }
  // An empty folder means nothing is stored: addRecent keeps nothing, and settings read as the
  // defaults.
  Prefs p("");
  p.addRecent("/x", {});
  EXPECT_TRUE(p.loadRecent().empty()) << "without a folder nothing is kept";
  EXPECT_EQ(p.loadSettings().theme, "system");
}

}  // namespace
}  // namespace morwend::gui

namespace morwend::gui {
namespace {

// Endless zeros that record when they are closed.
class WatchedZeros final : public core::ReadCloser {
 public:
  // The flag belongs to the test and is written on the server's thread while the test polls it, so
  // it is atomic.
  explicit WatchedZeros(std::atomic<bool>& closed) : closed_(closed) {}
  core::IoResult read(std::span<uint8_t> b) override {
    std::fill(b.begin(), b.end(), 0);
    return {static_cast<int64_t>(b.size()), {}};
  }
  core::Error close() override {
    closed_ = true;
    return {};
  }

 private:
  std::atomic<bool>& closed_;
};

TEST_F(ApiTest, ADownloadEndsWhenItsClientLeaves) {
  // An endless member of unknown size: the answer comes in chunks, and only the client
  // leaving ends the walk that feeds it.
  std::atomic<bool> closed{false};
  core::Entry e;
  e.Name = "endless.bin";
  // Size -1 means unknown, so the answer can't give a length and is sent in chunks.
  e.Size = -1;
  e.Open = [&closed]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
    return std::unique_ptr<core::ReadCloser>(std::make_unique<WatchedZeros>(closed));
  };
  members = {e};
  std::string path = listArchive("z.lst");
  const std::string ticket = "0123456789abcdef0123456789abcdef";
  // The POST registers the ticket with what to send; the GET below then names only the ticket.
  ASSERT_EQ(c.post("/api/download", {{"ticket", ticket}, {"archive", path}, {"name", "endless.bin"}}).status, 200);

  // A raw socket, so the test can stop reading and close the connection in the middle of the
  // answer.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(testing::portOf(srv.Addr())));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string head = "GET /api/download?ticket=" + ticket + " HTTP/1.1\r\nHost: " + srv.Addr() + "\r\n\r\n";
  // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string got;
  char buf[65536];
  // Reads 4 MiB; recv returning 0 or less would mean the server ended the answer, which an endless
  // member must not do.
  while (got.size() < (4u << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  // While the client is still connected, the member's reader stays open.
  EXPECT_FALSE(closed);
  ::close(fd);
  // Waits for at most 1000 rounds of 10 ms for the server to notice the client has gone and close
  // the member's reader.
  for (int i = 0; i < 1000 && !closed; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(closed) << "the member is still being read for a client that has gone";
}

}  // namespace
}  // namespace morwend::gui
