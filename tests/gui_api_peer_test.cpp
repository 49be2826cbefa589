// The archive reading road over HTTP with archives made by the real tools: GNU tar,
// gzip and xz. One half runs an in-process server with the real codecs and the tar
// stand-in of the test support; the other runs `morwend-gui --serve` itself, as the
// user would, and reads what its registries can open in this build, and ends it with
// Ctrl+C, SIGTERM and SIGHUP.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "codecs/codecs.h"
#include "core/recovery.h"
#include "core/registry.h"
#include "core/scope.h"
#include "core/testutil.h"
#include "formats/peertool.h"
#include "gui/api.h"
#include "gui/apiclient_testutil.h"
#include "gui/serve_testutil.h"
#include "recovery/record.h"
#include "remote/faultserver_testutil.h"
#include "testsupport/formats.h"

namespace morwend::gui {
namespace {

using formats::testing::runTool;
using nlohmann::ordered_json;
using testing::ApiClient;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A small tree with a sub-folder, an empty file and some compressible text.
void makeTree(const std::string& root) {
  fs::create_directories(root + "/tree/sub/deeper");
  core::testing::put(root + "/tree/readme.txt", "hello from the tree\n");
  core::testing::put(root + "/tree/empty", "");
  std::string text;
  for (int i = 0; i < 2000; i++) text += "line " + std::to_string(i) + " of the sub file\n";
  core::testing::put(root + "/tree/sub/lines.txt", text);
  auto noise = core::testing::noise(70000, 7);
  core::testing::put(root + "/tree/sub/deeper/noise.bin", std::string(noise.begin(), noise.end()));
}

struct TarRow {
  char type;
  int64_t size;
};

// name (without a trailing slash) to type letter and size, as `tar -tvf` lists them.
std::map<std::string, TarRow> tarListing(const std::string& archive) {
  auto r = runTool({"tar", "-tvf", archive});
  EXPECT_TRUE(r.ok()) << r.err;
  std::map<std::string, TarRow> out;
  std::istringstream in(r.out);
  std::string perms, owner, date, time, name;
  int64_t size;
  while (in >> perms >> owner >> size >> date >> time >> name) {
    if (name.ends_with('/')) name.pop_back();
    out[name] = {perms[0], size};
  }
  return out;
}

std::map<std::string, TarRow> apiListing(const ordered_json& listing) {
  std::map<std::string, TarRow> out;
  for (const auto& e : listing["entries"]) {
    int t = e["t"];
    out[e["n"].get<std::string>()] = {t == 1 ? 'd' : t == 2 ? 'l' : '-', t == 1 ? 0 : e["s"].get<int64_t>()};
  }
  return out;
}

std::string startJob(const ApiClient& c, const std::string& kind, const ordered_json& body) {
  auto r = c.post("/api/" + kind, body);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json.value("job", "");
}

class GuiApiTarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::resetRegistriesForTest();
    codecs::registerAll();
    core::RegisterFormat(&testsupport::tarFormat());
    api = std::make_unique<Api>(srv, defaultCoreOps(), cfg.path(), work.path());
    srv.addRoutes(routes(*api));
    ASSERT_FALSE(srv.Start());
    c = ApiClient{srv.Addr(), srv.Token()};
  }
  void TearDown() override {
    srv.Shutdown();
    core::resetRegistriesForTest();
  }
  core::testing::TempDir cfg, work;
  Server srv{"0.1.0", {}};
  std::unique_ptr<Api> api;
  ApiClient c;
};

TEST_F(GuiApiTarTest, TarballsListAndTestLikeGnuTar) {
  MORWEND_NEED_TOOL(tar, "tar");
  makeTree(work.path());
  for (const char* flag : {"-z", "-J"}) {
    std::string archive = work / (std::string("t") + (flag[1] == 'z' ? ".tar.gz" : ".tar.xz"));
    auto made = runTool({tar, "--format=ustar", flag, "-cf", archive, "tree"}, work.path());
    ASSERT_TRUE(made.ok()) << made.err;
    auto r = c.post("/api/open", {{"path", archive}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["format"], "tar");
    EXPECT_EQ(r.json["chain"], flag[1] == 'z' ? "TAR + gzip" : "TAR + xz");
    EXPECT_EQ(r.json["suggestDest"], work / "t");
    auto want = tarListing(archive);
    EXPECT_EQ(apiListing(r.json).size(), want.size());
    int64_t files = 0, bytes = 0;
    for (const auto& [name, row] : apiListing(r.json)) {
      ASSERT_TRUE(want.contains(name)) << name;
      EXPECT_EQ(row.type, want[name].type) << name;
      EXPECT_EQ(row.size, want[name].size) << name;
      if (row.type == '-') files++, bytes += row.size;
    }
    EXPECT_EQ(r.json["files"], files);
    EXPECT_EQ(r.json["total"], bytes);

    auto st = c.waitJob(startJob(c, "test", {{"archive", archive}}));
    EXPECT_EQ(st["state"], "done") << st.dump();
    EXPECT_EQ(st["result"]["files"], files);
    EXPECT_EQ(st["result"]["bytes"], bytes);
  }
}

// The test job checks the recovery record first: its text goes into the result, and
// damaged data fails the job with the repair hint only when the record can repair it.
TEST_F(GuiApiTarTest, TestJobChecksTheRecoveryRecord) {
  MORWEND_NEED_TOOL(tar, "tar");
  makeTree(work.path());
  std::string archive = work / "t.tar";
  auto made = runTool({tar, "--format=ustar", "-cf", archive, "tree"}, work.path());
  ASSERT_TRUE(made.ok()) << made.err;
  const int64_t n = static_cast<int64_t>(fs::file_size(archive));
  ASSERT_FALSE(core::AppendRecovery(archive, 0.05, {}));
  const recovery::layout l = recovery::newLayout(n, 0.05);
  ASSERT_LT(l.parity(0), 9);

  auto st = c.waitJob(startJob(c, "test", {{"archive", archive}}));
  EXPECT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["result"]["recovery"], "recovery record 5.0%, data intact");
  EXPECT_GT(st["result"]["files"].get<int>(), 0);

  auto flip = [&](int64_t off) {
    auto f = core::File::open(archive, O_RDWR);
    uint8_t b = 0;
    ASSERT_EQ((*f)->readAt({&b, 1}, off).n, 1);
    b ^= 0xFF;
    ASSERT_FALSE((*f)->writeAt({&b, 1}, off).err);
    ASSERT_FALSE((*f)->close());
  };
  flip(700);
  st = c.waitJob(startJob(c, "test", {{"archive", archive}}));
  EXPECT_EQ(st["state"], "error") << st.dump();
  EXPECT_EQ(st["error"], fmt::format("The archive is damaged (recovery record 5.0%, 1 of {} slices damaged, "
                                     "repairable). Use Repair to fix it.",
                                     l.slices));
  EXPECT_EQ(st["filesDone"], 0);

  // Nine members of group 0, more than its parity slices can rebuild.
  for (int64_t i = 1; i < 9; i++) flip(i * l.groups * l.slice + 5);
  st = c.waitJob(startJob(c, "test", {{"archive", archive}}));
  EXPECT_EQ(st["state"], "error") << st.dump();
  EXPECT_EQ(st["error"], fmt::format("The archive is damaged (recovery record 5.0%, 9 of {} slices damaged, too "
                                     "many to repair).",
                                     l.slices));
}

// The program as the user runs it, with its own home and configuration folders.
class GuiServe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto served =
        testing::startServe(MORWEND_GUI_BIN, {}, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "config"}});
    pid = served.pid;
    ASSERT_FALSE(served.token.empty()) << served.url;
    c = ApiClient{served.addr, served.token};
  }
  void TearDown() override {
    if (pid <= 0) return;
    c.get("/api/quit");
    int status = 0;
    if (!testing::waitEnd(pid, status)) ADD_FAILURE() << "the program did not end after quit";
  }
  core::testing::TempDir home, work;
  pid_t pid = -1;
  ApiClient c;
};

TEST_F(GuiServe, CompressedStreamsOpenTestAndFailAsTheyShould) {
  MORWEND_NEED_TOOL(gzip, "gzip");
  MORWEND_NEED_TOOL(xz, "xz");
  makeTree(work.path());
  std::string plain = work / "tree/sub/lines.txt";
  int64_t plainSize = static_cast<int64_t>(fs::file_size(plain));
  ASSERT_TRUE(runTool({gzip, "-k", plain}).ok());
  ASSERT_TRUE(runTool({xz, "-k", plain}).ok());
  for (const auto& [ext, chain] : {std::pair{".gz", "gzip"}, std::pair{".xz", "xz"}}) {
    std::string archive = plain + ext;
    auto r = c.post("/api/open", {{"path", archive}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["chain"], chain);
    EXPECT_EQ(r.json["single"], true);
    EXPECT_EQ(r.json["format"], "");
    EXPECT_EQ(r.json["suggestDest"], work / "tree/sub");
    ASSERT_EQ(r.json["entries"].size(), 1u);
    EXPECT_EQ(r.json["entries"][0]["n"], "lines.txt");
    auto st = c.waitJob(startJob(c, "test", {{"archive", archive}}));
    EXPECT_EQ(st["state"], "done") << st.dump();
    EXPECT_EQ(st["result"]["bytes"], plainSize);
    EXPECT_EQ(st["bytesDone"], plainSize);
  }
  // The recent list holds both, newest first, with the real sizes.
  auto recent = c.get("/api/recent").json;
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["path"], plain + ".xz");
  EXPECT_EQ(recent[1]["size"], fs::file_size(plain + ".gz"));
  EXPECT_TRUE(fs::exists(home / "config/Morwend/recent.json"));

  // A stream cut short fails its test rather than passing.
  std::string whole = core::testing::slurp(plain + ".gz");
  core::testing::put(work / "cut.gz", whole.substr(0, whole.size() / 2));
  auto st = c.waitJob(startJob(c, "test", {{"archive", work / "cut.gz"}}));
  EXPECT_EQ(st["state"], "error") << st.dump();
  EXPECT_FALSE(st.value("error", "").empty());
}

TEST_F(GuiServe, OwnContainerListsAndTests) {
  // Written by the container's oracle from the layout, so the program meets an archive its
  // own code did not make.
  if (!runTool({"python3", "-c", "import cryptography"}).ok())
    GTEST_FAIL() << "python3 with cryptography is missing (run scripts/setup)";
  std::string data1(70000, 'a'), data2 = "second file\n";
  auto hexOf = [](const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char v : s) h += std::string{d[v >> 4], d[v & 15]};
    return h;
  };
  ordered_json spec = {{"version", 3},
                       {"backup", true},
                       {"sessions",
                        {{{"files", {{{"name", "one.txt"}, {"data", hexOf(data1)}}}}},
                         {{"files",
                           {{{"name", "one.txt"}, {"data", hexOf(data1)}},
                            {{"name", "d"}, {"type", 1}},
                            {{"name", "d/two.txt"}, {"data", hexOf(data2)}}}}}}}};
  core::testing::put(work / "spec.json", spec.dump());
  std::string archive = work / "own.morwend";
  auto w = runTool({"python3", std::string(MORWEND_SOURCE_DIR) + "/tests/oracle/mwarchive_oracle.py", "write",
                    work / "spec.json", archive});
  ASSERT_TRUE(w.ok()) << w.err;
  auto r = c.post("/api/open", {{"path", archive}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["format"], "morwend");
  EXPECT_EQ(r.json["entries"].size(), 3u) << r.body;
  EXPECT_EQ(r.json["files"], 2);
  EXPECT_EQ(r.json["total"], static_cast<int64_t>(data1.size() + data2.size()));
  auto st = c.waitJob(startJob(c, "test", {{"archive", archive}}));
  EXPECT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["result"]["bytes"], static_cast<int64_t>(data1.size() + data2.size()));

  // A flipped byte in the first block fails the test.
  std::string bytes = core::testing::slurp(archive);
  bytes[100] ^= 0x40;
  core::testing::put(work / "bad.morwend", bytes);
  auto bad = c.waitJob(startJob(c, "test", {{"archive", work / "bad.morwend"}}));
  EXPECT_EQ(bad["state"], "error") << bad.dump();
}

TEST_F(GuiServe, RecoveryRecordAfterAGzipStream) {
  // The program reports the record that protects a stream made by gzip, and the record
  // is no part of what it tests.
  MORWEND_NEED_TOOL(gzip, "gzip");
  makeTree(work.path());
  std::string plain = work / "tree/sub/lines.txt";
  ASSERT_TRUE(runTool({gzip, "-k", plain}).ok());
  std::string archive = plain + ".gz";
  auto before = c.post("/api/open", {{"path", archive}});
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.json["recovery"], 0.0);
  ASSERT_FALSE(recovery::Append(archive, {}, 0.05));
  auto r = c.post("/api/open", {{"path", archive}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_DOUBLE_EQ(r.json["recovery"].get<double>(), 0.05);
  EXPECT_EQ(r.json["chain"], "gzip");
  auto st = c.waitJob(startJob(c, "test", {{"archive", archive}}));
  EXPECT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["result"]["bytes"], fs::file_size(plain));
}

TEST_F(GuiServe, CancelALongTest) {
  MORWEND_NEED_TOOL(gzip, "gzip");
  // 1 GiB of zeros as eight gzip members: cheap to make, long enough to decode that the
  // cancel always arrives first.
  constexpr int64_t total = int64_t{1} << 30;
  std::string big = work / "zeros.gz";
  auto made = runTool({"sh", "-c",
                       "head -c 134217728 /dev/zero | " + gzip +
                           " -1 > one.gz && cat one.gz one.gz one.gz one.gz one.gz one.gz one.gz one.gz > zeros.gz"},
                      work.path());
  ASSERT_TRUE(made.ok()) << made.err;
  std::string id = startJob(c, "test", {{"archive", big}, {"total", total}});
  // Cancel once the work has visibly begun.
  for (int i = 0; i < 500; i++) {
    auto st = c.get("/api/job?id=" + id).json;
    if (st.value("bytesDone", int64_t{0}) > 0 || st.value("state", "") != "running") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(c.post("/api/job/cancel", {{"id", id}}).json["ok"], true);
  auto st = c.waitJob(id);
  EXPECT_EQ(st["state"], "cancelled") << st.dump();
  EXPECT_LT(st["bytesDone"].get<int64_t>(), total);
  EXPECT_EQ(st["bytesTotal"], total);
}

TEST_F(GuiServe, TarballsAndExtraction) {
  MORWEND_NEED_TOOL(tar, "tar");
  makeTree(work.path());
  std::string archive = work / "t.tar.xz";
  ASSERT_TRUE(runTool({tar, "-J", "-cf", archive, "tree"}, work.path()).ok());
  auto r = c.post("/api/open", {{"path", archive}});
  ASSERT_EQ(r.status, 200) << r.body;
  if (r.json["format"] == "tar") {
    EXPECT_EQ(apiListing(r.json).size(), tarListing(archive).size());
    for (const auto& [name, row] : apiListing(r.json)) EXPECT_EQ(row.size, tarListing(archive)[name].size) << name;
  } else {
    // Without a tar reader the tarball is one compressed stream holding the tar.
    EXPECT_EQ(r.json["chain"], "xz");
    ASSERT_EQ(r.json["entries"].size(), 1u);
    EXPECT_EQ(r.json["entries"][0]["n"], "t.tar");
  }

  fs::create_directories(work / "want");
  ASSERT_TRUE(runTool({tar, "-xf", archive, "-C", work / "want"}).ok());
  auto st = c.waitJob(startJob(c, "extract", {{"archive", archive}, {"dest", work / "got"}, {"policy", "fail"}}));
  ASSERT_EQ(st["state"], "done") << st.dump();
  if (r.json["format"] == "tar") {
    auto diff = runTool({"diff", "-r", work / "want", work / "got"});
    EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
  }
  // A second extraction with the conflicts checked first: every file is there.
  auto names = ordered_json::array();
  for (const auto& e : r.json["entries"]) names.push_back(e["n"]);
  auto conf = c.post("/api/conflicts", {{"dest", work / "got"}, {"names", names}}).json;
  EXPECT_EQ(conf["count"], r.json["files"]);
}

TEST_F(GuiServe, ServiceEndpoints) {
  makeTree(work.path());
  auto j = c.get("/api/info").json;
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["home"], home.path());
  EXPECT_GT(j["types"].get<int>(), 15) << "the codecs are registered at start-up";
  auto list = c.get("/api/fs/list?dir=" + testing::queryEscape(work / "tree")).json;
  std::vector<std::string> names;
  for (const auto& e : list["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "empty", "readme.txt"}));
  EXPECT_EQ(c.get("/api/fs/stat?path=" + testing::queryEscape(work / "tree/readme.txt")).json["size"], 20);
  EXPECT_EQ(c.post("/api/dialog", {{"kind", "save"}}).json["unsupported"], true);
  EXPECT_EQ(c.get("/api/settings").json["theme"], "system");
  EXPECT_EQ(c.post("/api/settings", {{"language", "de"}}).json["language"], "de");
  EXPECT_TRUE(fs::exists(home / "config/Morwend/settings.json"));
  EXPECT_EQ(c.get("/api/initial").json["paths"].size(), 0u);
}

// Started pinned to one processor (as taskset does), the program counts that one, not
// every processor of the machine: the benchmark's closing line says how many it used.
TEST(GuiInfo, CountsTheProcessorsItMayRunOn) {
  cpu_set_t was, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof was, &was), 0);
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET(i, &was)) {
      CPU_SET(i, &one);
      break;
    }
  // The program inherits the mask of the thread that starts it.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  core::testing::TempDir home;
  auto served = testing::startServe(MORWEND_GUI_BIN, {}, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "config"}});
  ASSERT_EQ(::sched_setaffinity(0, sizeof was, &was), 0);
  ASSERT_FALSE(served.token.empty()) << served.url;
  ApiClient c{served.addr, served.token};
  EXPECT_EQ(c.get("/api/info").json["cores"], 1);
  c.get("/api/quit");
  int status = 0;
  EXPECT_TRUE(testing::waitEnd(served.pid, status)) << "the program did not end after quit";
}

// Opening a member with its program: what the desktop's opener says reaches the page.
// It ends 3 when no program is set up for the file (a desktop without handlers), and a
// link extracted alone points at nothing.
TEST(GuiOpenItem, TheOpenersAnswerReachesThePage) {
  MORWEND_NEED_TOOL(tar, "tar");
  core::testing::TempDir home, work, bin;
  core::testing::put(work / "note.txt", "note");
  ASSERT_EQ(::symlink("missing.txt", (work / "dangling").c_str()), 0);
  ASSERT_TRUE(runTool({tar, "-cf", "a.tar", "note.txt", "dangling"}, work.path()).ok());
  const char* path = std::getenv("PATH");
  struct Case {
    const char* name;
    const char* opener;  // the stand-in's body
    const char* member;
    int status;
    const char* error;
  } cases[] = {
      {"handler found", "exit 0", "note.txt", 200, ""},
      {"no handler", "exit 3", "note.txt", 500, "no program is set up to open it"},
      {"handler failed", "exit 4", "note.txt", 500, "the program that opens it failed (xdg-open exit status 4)"},
      {"runs in the foreground", "sleep 5", "note.txt", 200, ""},
      {"dangling link", "exit 0", "dangling", 500, "it is a link, and what it points to isn't extracted with it"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string opener = bin / "xdg-open";
    core::testing::put(opener, std::string("#!/bin/sh\n") + k.opener + "\n");
    ::chmod(opener.c_str(), 0755);
    auto served = testing::startServe(MORWEND_GUI_BIN, {},
                                      {{"HOME", home.path()},
                                       {"XDG_CONFIG_HOME", home / "config"},
                                       {"PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_FALSE(served.token.empty()) << served.url;
    ApiClient c{served.addr, served.token};
    auto item = c.post("/api/openitem", {{"archive", work / "a.tar"}, {"name", k.member}});
    EXPECT_EQ(item.status, k.status) << item.body;
    if (*k.error) {
      EXPECT_EQ(item.json.value("error", ""), k.error);
    }
    c.post("/api/quit", ordered_json::object());
    int status = 0;
    EXPECT_TRUE(testing::waitEnd(served.pid, status));
  }
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(GuiSignals, EndTheRunAsQuitDoes) {
  // Ctrl+C, SIGTERM and SIGHUP (the terminal closed) run the normal shutdown: the
  // program ends by itself, promptly and with status 0, a running job is cancelled and
  // waited for, and the run's temporary items are gone: a member opened with a program,
  // dropped files, the spill of a remote archive's blocks, and in the browser mode the
  // 0600 start page that holds the token.
  MORWEND_NEED_TOOL(gzip, "gzip");
  core::testing::TempDir home, work, tmp, bin;
  // Stands in for the desktop's opener: notes what it was asked to open.
  std::string opener = bin / "xdg-open";
  core::testing::put(opener, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.part\" && mv \"$0.part\" \"$0.opened\"\n");
  ::chmod(opener.c_str(), 0755);
  core::testing::put(work / "lines.txt", std::string(5000, 'l'));
  ASSERT_TRUE(runTool({gzip, "-k", work / "lines.txt"}).ok());
  // 1 GiB of zeros as eight gzip members: a test job that runs far longer than the
  // moments before the signal.
  auto made = runTool({"sh", "-c",
                       "head -c 134217728 /dev/zero | " + gzip +
                           " -1 > one.gz && cat one.gz one.gz one.gz one.gz one.gz one.gz one.gz one.gz > zeros.gz"},
                      work.path());
  ASSERT_TRUE(made.ok()) << made.err;
  // A remote copy, whose listing leaves the run's spill in the temporary folder.
  const std::string gz = core::testing::slurp(work / "lines.txt.gz");
  remote::testing::FaultServer net([&](const remote::testing::Req& r, int) { return remote::testing::partial(gz, r); });
  const char* path = std::getenv("PATH");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.path()},
      {"XDG_CONFIG_HOME", home / "config"},
      {"TMPDIR", tmp.path()},
      {"PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")},
  };
  struct Case {
    int sig;
    bool browser;
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}, {SIGTERM, true}, {SIGHUP, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(strsignal(k.sig)) + (k.browser ? ", browser" : ", serve"));
    fs::remove(opener + ".opened");
    pid_t pid = -1;
    int out = -1;
    // A failed check must not leave the program running out its own time limits.
    core::ScopeGuard reap([&pid] {
      if (pid <= 0) return;
      int s = 0;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &s, 0);
    });
    if (!k.browser) {
      auto served = testing::startServe(MORWEND_GUI_BIN, {}, env);
      pid = served.pid;
      ASSERT_FALSE(served.token.empty()) << served.url;
      ApiClient c{served.addr, served.token};
      EXPECT_EQ(c.call("POST", "/api/upload?batch=b1&rel=drop.txt", "dropped").status, 200);
      auto item = c.post("/api/openitem", {{"archive", work / "lines.txt.gz"}, {"name", "lines.txt"}});
      ASSERT_EQ(item.status, 200) << item.body;
      EXPECT_EQ(core::testing::slurp(item.json["path"]), std::string(5000, 'l'));
      // The opener runs on its own; wait for it, so that it cannot answer in a later case.
      for (int i = 0; i < 1000 && !fs::exists(opener + ".opened"); i++) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(core::testing::slurp(opener + ".opened"), item.json["path"].get<std::string>());
      std::string id = startJob(c, "test", {{"archive", work / "zeros.gz"}});
      ordered_json st;
      for (int i = 0; i < 500; i++) {
        st = c.get("/api/job?id=" + id).json;
        if (st.value("bytesDone", int64_t{0}) > 0 || st.value("state", "") != "running") break;
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(st["state"], "running") << st.dump();
      auto listed = c.post("/api/open", {{"path", net.url("/lines.txt.gz")}});
      ASSERT_EQ(listed.status, 200) << listed.body;
      auto names = namesIn(tmp.path());
      EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                              [](const std::string& n) { return n.starts_with("morwend-spill-"); }));
    } else {
      auto p = testing::spawn(MORWEND_GUI_BIN, {"--browser"}, env);
      pid = p.pid;
      out = p.out;
      ASSERT_GT(pid, 0);
      for (int i = 0; i < 1000 && !fs::exists(opener + ".opened"); i++) std::this_thread::sleep_for(10ms);
      std::string start = core::testing::slurp(opener + ".opened");
      ASSERT_TRUE(start.starts_with(tmp.path() + "/morwend-start-")) << start;
      struct stat st {};
      ASSERT_EQ(::stat(start.c_str(), &st), 0) << start;
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(namesIn(tmp.path()).empty());
    ASSERT_EQ(::kill(pid, k.sig), 0);
    int status = 0;
    EXPECT_TRUE(testing::waitEnd(pid, status)) << "the program did not end within five seconds";
    pid = -1;  // reaped
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{});
    if (out >= 0) ::close(out);
    for (const auto& n : namesIn(tmp.path())) fs::remove_all(tmp / n);
  }
}

// A session that logs out sends SIGTERM and then SIGHUP. The first starts the orderly
// shutdown; the later one must not cut it short, or a convert's unpacked members and
// its archive's ".part" stay behind. The program ends by itself, with status 0.
TEST(GuiSignals, ALaterSignalLetsTheShutdownFinish) {
  core::testing::TempDir home, work, tmp;
  fs::create_directories(work / "text");
  std::string text;
  uint32_t x = 99;
  while (text.size() < (size_t{8} << 20)) {
    x = x * 1103515245 + 12345;
    text += "row " + std::to_string(text.size()) + " is " + std::to_string(x >> 9) + (x & 0x200 ? " again\n" : "\n");
  }
  core::testing::put(work / "text/big.txt", text);
  ASSERT_TRUE(runTool({"tar", "-cf", work / "src.tar", "text"}, work.path()).ok());
  fs::remove_all(work / "text");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "config"}, {"TMPDIR", tmp.path()}};
  auto partIn = [](const std::string& dir) {
    for (const auto& n : namesIn(dir))
      if (n.ends_with(".part")) return true;
    return false;
  };
  struct Case {
    int first, then;
  } cases[] = {{SIGTERM, SIGHUP}, {SIGHUP, SIGTERM}, {SIGINT, SIGTERM}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(strsignal(k.first)) + ", then " + strsignal(k.then));
    auto served = testing::startServe(MORWEND_GUI_BIN, {}, env);
    pid_t pid = served.pid;
    core::ScopeGuard reap([&pid] {
      if (pid <= 0) return;
      int s = 0;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &s, 0);
    });
    ASSERT_FALSE(served.token.empty()) << served.url;
    ApiClient c{served.addr, served.token};
    std::string id =
        startJob(c, "convert", {{"archive", work / "src.tar"}, {"output", work / "out.morwend"}, {"level", 9}});
    // Packing: the members are unpacked in the temporary folder and the archive is being
    // written beside its target.
    ordered_json st;
    for (int i = 0; i < 3000; i++) {
      st = c.get("/api/job?id=" + id).json;
      if (st.value("state", "") != "running" || (st.value("phase", "") == "Packing" && partIn(work.path()))) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(st["state"], "running") << st.dump();
    ASSERT_TRUE(partIn(work.path()));
    auto names = namesIn(tmp.path());
    ASSERT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
      return n.starts_with("morwend-convert-");
    })) << fmt::format("{}", fmt::join(names, " "));

    ASSERT_EQ(::kill(pid, k.first), 0);
    std::this_thread::sleep_for(2ms);
    ASSERT_EQ(::kill(pid, k.then), 0);
    int status = 0;
    EXPECT_TRUE(testing::waitEnd(pid, status)) << "the program did not end within five seconds";
    pid = -1;  // reaped
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto left = namesIn(tmp.path());
    // The writers' lock folder is no leftover: it stays for the next writer.
    std::erase_if(left, [](const std::string& n) { return n.starts_with("morwend-writers-"); });
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(namesIn(work.path()), std::vector<std::string>{"src.tar"});
    for (const auto& n : namesIn(tmp.path())) fs::remove_all(tmp / n);
    for (const auto& n : namesIn(work.path()))
      if (n != "src.tar") fs::remove_all(work / n);
  }
}

// One request on a connection of its own: the answer's status (0 when the connection
// failed or was reset) and how often the client's side had to send something again. On
// loopback nothing is lost, so a retransmission means the server's queue of pending
// connections dropped the connection attempt (a reset, or a client left to retry).
struct FreshExchange {
  int status = 0;
  uint32_t retransmits = 0;
};
FreshExchange freshConnection(int port, const std::string& request) {
  FreshExchange r;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  core::ScopeGuard closeFd([fd] { ::close(fd); });
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return r;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return r;
  std::string in;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  if (in.starts_with("HTTP/1.1 ") && in.size() >= 12) r.status = std::stoi(in.substr(9, 3));
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0) r.retransmits = ti.tcpi_total_retrans;
  return r;
}

// Fifty clients connecting at the same moment, five requests each on fresh connections:
// the server's queue of pending connections holds them all, so none is reset, refused or
// left to try again.
TEST_F(GuiServe, FiftyClientsAtOnceAreAllAnswered) {
  constexpr int kClients = 50, kEach = 5;
  const std::string request = "GET /api/heartbeat HTTP/1.1\r\nHost: " + c.addr + "\r\nX-Morwend-Token: " + c.token +
                              "\r\nConnection: close\r\n\r\n";
  const int port = testing::portOf(c.addr);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&] {
      ready++;
      while (!go) std::this_thread::yield();
      for (int j = 0; j < kEach; j++) {
        FreshExchange r = freshConnection(port, request);
        if (r.status == 200 && r.retransmits == 0) continue;
        std::lock_guard lk(mu);
        failures.push_back(fmt::format("status {}, sent again {} times", r.status, r.retransmits));
      }
    });
  }
  while (ready < kClients) std::this_thread::yield();
  go = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace
}  // namespace morwend::gui
