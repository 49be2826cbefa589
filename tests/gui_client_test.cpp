// The web client in headless chromium, driven by playwright-core (tests/node). The page
// comes from the real server with its embedded files; one test answers the API from a
// small table of canned answers here, so the client's own logic (tree, table, sorting,
// finding, selection, paging, the file browser, the password prompt, texts and sizes)
// is checked on its own; the other runs the real program with --serve.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "codecs/codecs.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "core/text.h"
#include "formats/formats.h"
#include "gui/api.h"
#include "gui/coreops.h"
#include "gui/json.h"
#include "gui/rawhttp_testutil.h"
#include "gui/serve_testutil.h"
#include "gui/server.h"
#include "mwarchive/format.h"
#include "platform/process.h"

namespace morwend::gui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string nodeDir() { return std::string(MORWEND_SOURCE_DIR) + "/tests/node"; }

// Why the browser tests can't run here (scripts/setup installs all of it), or empty when they can.
std::string missingTools() {
  if (platform::findOnPath("chromium").empty()) return "chromium not installed (run scripts/setup)";
  if (platform::findOnPath("node").empty()) return "node not installed (run scripts/setup)";
  if (!std::filesystem::exists(nodeDir() + "/node_modules/playwright-core/package.json"))
    return "playwright-core missing (scripts/setup installs it into tests/node)";
  return {};
}

using Ran = testing::ShellRun;

Ran runDriver(const std::string& args, const std::string& script = "gui_client.mjs") {
  return testing::runShell("node " + nodeDir() + "/" + script + " " + args + " 2>&1");
}

// Runs the driver against a program started with --serve, then ends the program (the
// page never asks it to quit) and waits for it.
Ran driveServed(const testing::Served& served, const std::string& mode, const std::string& args,
                const std::string& script = "gui_client.mjs") {
  Ran r = runDriver(mode + " " + served.url + " " + args, script);
  testing::rawExchange(testing::portOf(served.addr), "POST /api/quit HTTP/1.1\r\nHost: " + served.addr +
                                                         "\r\nX-Morwend-Token: " + served.token +
                                                         "\r\nContent-Length: 0\r\n\r\n");
  int status = 0;
  (void)testing::waitEnd(served.pid, status);
  return r;
}

json row(std::string n, int t, int64_t s, int64_t p, int64_t m = 0, std::string x = {}, std::string l = {}) {
  json r = {{"n", n}, {"t", t}, {"s", s}, {"p", p}};
  if (m) r["m"] = m;
  if (!x.empty()) r["x"] = x;
  if (!l.empty()) r["l"] = l;
  return r;
}

json listing(const std::string& path, json entries) {
  int64_t files = 0, dirs = 0, total = 0;
  for (const auto& e : entries) {
    if (e["t"] == 1) {
      dirs++;
    } else if (e["t"] == 0) {
      files++;
      total += std::max<int64_t>(0, e["s"].get<int64_t>());
    }
  }
  std::string name = path.substr(path.rfind('/') + 1);
  return {{"path", path},         {"name", name},
          {"size", 4096},         {"chain", "ZIP"},
          {"single", false},      {"writable", true},
          {"entries", entries},   {"files", files},
          {"dirs", dirs},         {"total", total},
          {"packed", total / 2},  {"encrypted", false},
          {"truncated", false},   {"suggestDest", "/fake/x"},
          {"parentDir", "/fake"}, {"dropped", false},
          {"editable", true},     {"editNote", ""},
          {"format", "zip"},      {"charset", ""},
          {"recovery", 0.05},     {"remote", false},
          {"versions", nullptr},  {"version", 0},
          {"toPeople", nullptr},  {"hasSecurity", false},
          {"hasStreams", false},  {"nested", false},
          {"volumes", 0}};
}

// The canned API: a small archive with folders implied and real, a link, an archive
// inside; a 100,000-member archive; one that wants the password "pw".
RouteTable fakeApi(std::atomic<int>& initialCalls) {
  RouteTable t;
  auto answer = [](const json& j) { return [j](HttpRequest&, HttpResponse& w) { writeJSON(w, toRaw(j)); }; };
  t["/api/info"] = answer({{"version", "0.1.0"},
                           {"os", "linux"},
                           {"home", "/fake"},
                           {"sep", "/"},
                           {"types", 42},
                           {"writable", 20},
                           {"downloads", "/fake"},
                           {"tempDirs", json::array()},
                           {"charsets", json::array()},
                           {"sfx", false},
                           {"hashAlgos", {"crc32", "sha256"}},
                           {"nativeDrag", false},
                           {"cores", 2}});
  json all = json::array();
  for (const char* ext : {".zip", ".tar", ".tar.gz", ".7z", ".pdf"})
    all.push_back(
        {{"Ext", ext}, {"Desc", ""}, {"Engine", ""}, {"Category", ""}, {"CanRead", true}, {"CanWrite", true}});
  t["/api/formats"] = answer({{"writable", json::array()}, {"all", all}});
  t["/api/settings"] = answer({{"theme", "system"},
                               {"language", ""},
                               {"smartExtract", true},
                               {"trySavedPasswords", true},
                               {"restorePermissions", false},
                               {"keepStreams", false},
                               {"bombGuard", true}});
  t["/api/initial"] = [&initialCalls](HttpRequest&, HttpResponse& w) {
    bool first = initialCalls.fetch_add(1) == 0;
    json paths = first ? json{"/fake/docs/small.zip"} : json::array();
    writeJSON(w, toRaw(json{{"paths", paths}, {"action", ""}}));
  };
  t["/api/fs/stat"] = [](HttpRequest& r, HttpResponse& w) {
    bool dir = !r.query("path").ends_with(".zip");
    writeJSON(w, toRaw(json{{"exists", true}, {"dir", dir}, {"size", 10}}));
  };
  t["/api/recent"] =
      answer(json::array({{{"path", "/fake/docs/small.zip"}, {"name", "small.zip"}, {"size", 4096}, {"exists", true}},
                          {{"path", "/fake/gone.7z"}, {"name", "gone.7z"}, {"size", 0}, {"exists", false}}}));
  t["/api/recent/clear"] = answer({{"ok", true}});
  // No native dialog in this window mode: the client uses its own browser.
  t["/api/dialog"] = answer({{"unsupported", true}});
  t["/api/fs/list"] = [](HttpRequest& r, HttpResponse& w) {
    std::string dir = r.query("dir");
    auto file = [](const char* n) { return json{{"name", n}, {"dir", false}, {"size", 1}, {"mtime", 0}}; };
    auto folder = [](const char* n) { return json{{"name", n}, {"dir", true}, {"size", 0}, {"mtime", 0}}; };
    json roots = json::array();
    if (dir == "/fake/docs") {
      writeJSON(w, toRaw(json{{"dir", dir}, {"parent", "/fake"}, {"entries", {file("small.zip")}}, {"roots", roots}}));
    } else if (dir.empty() || dir == "/fake") {
      json entries = {folder("docs"), file(".hidden.zip"), file("big.tar"), file("secret.7z")};
      writeJSON(w, toRaw(json{{"dir", "/fake"}, {"parent", "/"}, {"entries", entries}, {"roots", roots}}));
    } else {
      writeErr(w, 404, "open " + dir + ": no such file or directory", "notfound");
    }
  };
  t["/api/open"] = [](HttpRequest& r, HttpResponse& w) {
    json req;
    if (auto err = readJSON(r, req)) return writeErr(w, 400, err);
    std::string path = req.value("path", "");
    std::string pw = req.value("password", "");
    if (path == "/fake/docs/small.zip") {
      json e = json::array();
      e.push_back(row("readme.txt", 0, 1536, 700, 1700000000, "Deflate"));
      e.push_back(row("src/", 1, -1, -1, 1700000100));
      e.push_back(row("src/main.cpp", 0, 5000, 2000, 1700000200, "Deflate"));
      e.push_back(row("src/util/x.h", 0, 100, 90, 1700000300, "Store"));
      e.push_back(row("deep/one/file.bin", 0, 70000, 69000, 1700000400, "Store"));
      e.push_back(row("link", 2, 0, 0, 0, {}, "readme.txt"));
      e.push_back(row("inner.tar", 0, 20480, 4000, 1700000500, "Deflate"));
      e.push_back(row("Zeta.TXT", 0, 10, 10, 1700000600, "Store"));
      e.push_back(row("alpha.md", 0, 300, 200, 1700000700, "Deflate"));
      e.push_back(row("beta.md", 0, 3000000, 1000000, 1700000800, "Deflate"));
      e.push_back(row("gamma.md", 0, 42, 40, 1700000900, "Deflate"));
      e.push_back(row("empty/", 1, -1, -1, 1700001000));
      return writeJSON(w, toRaw(listing(path, e)));
    }
    if (path == "/fake/big.tar") {
      // Written by hand: the JSON library under the sanitizer takes long over 100,000 rows.
      static const std::string big = [] {
        json l = listing("/fake/big.tar", json::array());
        l["truncated"] = true;
        l["editable"] = false;
        l["chain"] = "tar";
        l["files"] = 100000;
        std::string rows;
        char buf[128];
        for (int i = 0; i < 100000; i++) {
          int n = std::snprintf(buf, sizeof buf, "%s{\"n\":\"many/f%06d.dat\",\"t\":0,\"s\":%d,\"p\":%d,\"m\":%d}",
                                i ? "," : "", i, i, i, 1600000000 + i);
          rows.append(buf, n);
        }
        std::string text = l.dump();
        auto at = text.find("\"entries\":[]");
        return text.substr(0, at) + "\"entries\":[" + rows + "]" + text.substr(at + 12);
      }();
      return writeJSON(w, RawJSON{big});
    }
    if (path == "/fake/secret.7z") {
      if (pw.empty()) return writeErr(w, 401, "a password is needed", "password");
      if (pw != "pw") return writeErr(w, 401, "wrong password", "badpassword");
      json l = listing(path, json::array({row("secret.txt", 0, 12, 30, 1700000000, "LZMA2 encrypted")}));
      l["encrypted"] = true;
      return writeJSON(w, toRaw(l));
    }
    writeErr(w, 404, "cannot open " + path + ": no such file", "notfound");
  };
  // Answers the body it was sent, so the page's version rule can be seen.
  auto echo = [](HttpRequest& r, HttpResponse& w) {
    json req;
    if (auto err = readJSON(r, req)) return writeErr(w, 400, err);
    writeJSON(w, toRaw(req));
  };
  t["/api/extract"] = echo;
  t["/api/edit"] = echo;
  t["/api/conflicts"] = echo;
  return t;
}

// The two routes the canned answers can't stand in for: the heartbeat reaches the
// server, and quit ends the run.
RouteTable liveRoutes(Server& srv) {
  RouteTable t;
  t["/api/heartbeat"] = [&srv](HttpRequest&, HttpResponse& w) {
    srv.beat(core::Time::now().unixNano());
    writeJSON(w, RawJSON{"{\"ok\":true}"});
  };
  t["/api/quit"] = [&srv](HttpRequest&, HttpResponse& w) {
    writeJSON(w, RawJSON{"{\"ok\":true}"});
    std::thread([&srv] { srv.requestQuit(); }).detach();
  };
  return t;
}

// Runs one driver mode against the canned API; `arg` is its screenshot file or folder.
// `real` are routes of the program itself served beside the canned ones.
Ran runAgainstCannedApi(const std::string& mode, const std::filesystem::path& arg, const RouteTable& real = {}) {
  std::atomic<int> initialCalls{0};
  Server srv("0.1.0", {});
  srv.addRoutes(liveRoutes(srv));
  srv.addRoutes(fakeApi(initialCalls));
  srv.addRoutes(real);
  if (srv.Start()) return {.status = -1, .out = "the server didn't start"};
  Ran r = runDriver(mode + " " + srv.URL() + " " + arg.string());
  srv.Shutdown();
  return r;
}

TEST(GuiClient, ArchiveViewAgainstCannedApi) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  core::testing::TempDir dir;
  std::atomic<int> initialCalls{0};
  Server srv("0.1.0", {});
  srv.addRoutes(liveRoutes(srv));
  srv.addRoutes(fakeApi(initialCalls));
  ASSERT_FALSE(srv.Start());
  // The screenshot goes beside the build, where a person can look at it after a run.
  std::string shot = std::filesystem::absolute("gui_archive_view.png");
  Ran r = runDriver("fake " + srv.URL() + " " + shot);
  srv.Shutdown();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(srv.lastBeatNano(), 0) << "the page never sent a heartbeat";
  EXPECT_TRUE(std::filesystem::exists(shot));
}

// The create view, the convert dialog, the jobs view, the formats view and the
// dropped-folder walker, with the job answers given by the driver itself.
TEST(GuiClient, CreateConvertAndJobsAgainstCannedApi) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  Ran r = runAgainstCannedApi("create", std::filesystem::absolute("gui_create.png"));
  EXPECT_EQ(r.status, 0) << r.out;
}

// The archive view's menus, search, versions and prune, the settings view with its
// passwords and keys, and the benchmark view, with the answers given by the driver.
TEST(GuiClient, MenusSettingsAndBenchmarkAgainstCannedApi) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  Ran r = runAgainstCannedApi("menus", std::filesystem::current_path());
  EXPECT_EQ(r.status, 0) << r.out;
}

// The archive, create and settings views in each language the table holds, chosen in
// the settings: nothing sticks out of its box and nothing the table translates stays in
// English. The screenshots (gui_lang_*.png) stay in the build folder to look at.
// The formats view lists every type the program registers, as the program serves them,
// so a description or engine left out of the table shows.
TEST(GuiClient, ViewsInEachLanguageAgainstCannedApi) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  core::resetRegistriesForTest();
  mwarchive::registerAll();
  codecs::registerAll();
  formats::registerAll();
  core::testing::TempDir cfg, home;
  Server unused("0.1.0", {});
  Api api(unused, defaultCoreOps(), cfg.path(), home.path());
  RouteTable real;
  real["/api/formats"] = readingRoutes(api).at("/api/formats");
  Ran r = runAgainstCannedApi("languages", std::filesystem::current_path(), real);
  core::resetRegistriesForTest();
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* lang : {"de", "es", "fr", "ja", "zh-CN"})
    EXPECT_TRUE(std::filesystem::exists(std::string("gui_lang_") + lang + "_settings.png")) << lang;
}

// The real program adds a file over a member of the same name and deletes a folder;
// unzip -l sees the result.
TEST(GuiClient, RealProgramAddsAndDeletes) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  for (const char* tool : {"zip", "unzip"})
    if (!core::testing::haveTool(tool)) GTEST_FAIL() << tool << " missing (run scripts/setup)";
  core::testing::TempDir dir, home;
  std::string src = dir / "src";
  std::filesystem::create_directories(src + "/docs/deep");
  std::filesystem::create_directories(dir / "add");
  core::testing::put(src + "/clash.txt", "old text\n");
  core::testing::put(src + "/keep.txt", "kept\n");
  for (const char* n : {"/docs/a.txt", "/docs/b.txt", "/docs/deep/c.txt"}) core::testing::put(src + n, n);
  core::testing::put(dir / "add/clash.txt", "the new text, longer than the old\n");
  std::string zipPath = dir / "edit.zip";
  ASSERT_EQ(std::system(("cd " + src + " && zip -qr " + zipPath + " clash.txt keep.txt docs").c_str()), 0);

  auto served =
      testing::startServe(MORWEND_GUI_BIN, {zipPath}, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "config"}});
  ASSERT_GE(served.pid, 0);
  Ran r = driveServed(served, "realedit", dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  std::string out = dir / "unzip.txt", got = dir / "got.txt";
  ASSERT_EQ(std::system(("unzip -Z1 " + zipPath + " > " + out).c_str()), 0);
  EXPECT_EQ(core::testing::slurp(out), "clash.txt\nkeep.txt\n");
  ASSERT_EQ(std::system(("unzip -p " + zipPath + " clash.txt > " + got).c_str()), 0);
  EXPECT_EQ(core::testing::slurp(got), "the new text, longer than the old\n");
}

// The real program packs three files into a zip made in the view (checked by unzip and
// diff) and converts a GNU tar.gz into a zip (listed by unzip).
TEST(GuiClient, RealProgramCreatesAndConverts) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  for (const char* tool : {"tar", "unzip", "diff"})
    if (!core::testing::haveTool(tool)) GTEST_FAIL() << tool << " missing (run scripts/setup)";
  core::testing::TempDir dir;
  std::string src = dir / "src";
  std::filesystem::create_directories(src + "/sub");
  core::testing::put(src + "/one.txt", "first file\n");
  core::testing::put(src + "/two.txt", std::string(100000, 'z'));
  core::testing::put(src + "/sub/three.txt", "third");
  std::string tgz = dir / "in.tar.gz";
  ASSERT_EQ(std::system(("tar -czf " + tgz + " -C " + src + " one.txt sub").c_str()), 0);

  auto served = testing::startServe(MORWEND_GUI_BIN, {src + "/one.txt", src + "/two.txt", src + "/sub"});
  ASSERT_GE(served.pid, 0);
  Ran r = driveServed(served, "realcreate", dir.path());
  ASSERT_EQ(r.status, 0) << r.out;

  std::string made = dir / "made.zip", back = dir / "back";
  EXPECT_EQ(std::system(("unzip -tq " + made + " >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("unzip -q " + made + " -d " + back).c_str()), 0);
  EXPECT_EQ(std::system(("diff -r " + src + " " + back).c_str()), 0);
  std::string listFile = dir / "listed.txt";
  EXPECT_EQ(std::system(("unzip -l " + std::string(dir / "in.zip") + " > " + listFile).c_str()), 0);
  std::string listed = core::testing::slurp(listFile);
  EXPECT_NE(listed.find("one.txt"), std::string::npos) << listed;
  EXPECT_NE(listed.find("sub/three.txt"), std::string::npos) << listed;
}

// A PNG of 2x2 pixels, written out by hand so the test needs no image tool.
std::string tinyPng() {
  auto b = core::testing::fromHex(
      "89504e470d0a1a0a0000000d4948445200000002000000020802000000fdd49a73"
      "0000001049444154789c63f8cfc000440c100a001fee03fd8b5f14d40000000049"
      "454e44ae426082");
  return {b.begin(), b.end()};
}

// The real program: previews, a nested zip and a drag out of a zip made by zip(1).
TEST(GuiClient, RealProgramPreviewsNestsAndDragsOut) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  for (const char* tool : {"zip", "unzip"})
    if (!core::testing::haveTool(tool)) GTEST_FAIL() << tool << " missing (run scripts/setup)";
  core::testing::TempDir dir;
  std::string src = dir / "src";
  std::filesystem::create_directories(src + "/box");
  std::filesystem::create_directories(src + "/in");
  core::testing::put(src + "/note.txt", "hello from the note\n");
  core::testing::put(src + "/late.txt", "late\n");
  core::testing::put(src + "/pic.png", tinyPng());
  std::string big;
  for (int i = 0; big.size() < (1u << 20); i++) big += "line " + std::to_string(i) + " of a long text\n";
  core::testing::put(src + "/big.txt", big);
  core::testing::put(src + "/in/x.txt", "inner");
  ASSERT_EQ(std::system(("cd " + src + "/in && zip -q ../box/inner.zip x.txt").c_str()), 0);
  std::string zipPath = dir / "outer.zip";
  ASSERT_EQ(std::system(("cd " + src + " && zip -qr " + zipPath + " note.txt late.txt pic.png big.txt box").c_str()),
            0);

  auto served = testing::startServe(MORWEND_GUI_BIN, {zipPath});
  ASSERT_GE(served.pid, 0);
  Ran r = driveServed(served, "realmember", zipPath);
  EXPECT_EQ(r.status, 0) << r.out;
}

// The real program: 20 members extracted onto 20 files that exist; after Replace every
// file holds what unzip -p gives.
TEST(GuiClient, RealProgramAsksAboutExistingFiles) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  for (const char* tool : {"zip", "unzip"})
    if (!core::testing::haveTool(tool)) GTEST_FAIL() << tool << " missing (run scripts/setup)";
  core::testing::TempDir dir;
  std::string src = dir / "src", dest = dir / "dest";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(dest);
  for (int i = 0; i < 20; i++) {
    std::string n = "f" + std::to_string(100 + i) + ".txt";
    core::testing::put(src + "/" + n, "archived " + std::to_string(i) + "\n");
    core::testing::put(dest + "/" + n, "old");
  }
  std::string zipPath = dir / "many.zip";
  ASSERT_EQ(std::system(("cd " + src + " && zip -q " + zipPath + " *.txt").c_str()), 0);

  auto served = testing::startServe(MORWEND_GUI_BIN, {zipPath});
  ASSERT_GE(served.pid, 0);
  Ran r = driveServed(served, "realextract", dest);
  ASSERT_EQ(r.status, 0) << r.out;
  for (int i = 0; i < 20; i++) {
    std::string n = "f" + std::to_string(100 + i) + ".txt", want = dir / ("want-" + n);
    ASSERT_EQ(std::system(("unzip -p " + zipPath + " " + n + " > " + want).c_str()), 0);
    EXPECT_EQ(core::testing::slurp(dest + "/" + n), core::testing::slurp(want)) << n;
  }
}

// The real program: a job's warnings reach the person. An extract of two selected
// members, one taken out of the zip after the listing, extracts the other and names the
// missing one; a ZPAQ archive made of a folder with 30 symbolic links names each link it
// left out, and zpaq itself lists the file without them.
TEST(GuiClient, RealProgramShowsJobWarnings) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  for (const char* tool : {"zip", "zpaq"})
    if (!core::testing::haveTool(tool)) GTEST_FAIL() << tool << " missing (run scripts/setup)";
  core::testing::TempDir dir;
  std::string src = dir / "src", zipPath = dir / "kept.zip";
  std::filesystem::create_directories(src);
  core::testing::put(dir / "a.txt", "alpha\n");
  core::testing::put(dir / "b.txt", "bravo\n");
  ASSERT_EQ(std::system(("cd " + dir.path() + " && zip -q kept.zip a.txt b.txt").c_str()), 0);
  core::testing::put(src + "/file.txt", "kept in the zpaq\n");
  for (int i = 0; i < 30; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "/link%02d", i);
    std::filesystem::create_symlink("file.txt", src + name);
  }

  auto served = testing::startServe(MORWEND_GUI_BIN, {zipPath});
  ASSERT_GE(served.pid, 0);
  Ran r = driveServed(served, "realwarnings", dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(core::testing::slurp(dir / "out/a.txt"), "alpha\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "out/b.txt"));
  auto listed = testing::runShell("zpaq l " + std::string(dir / "made.zpaq") + " 2>&1");
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("src/file.txt"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("link"), std::string::npos) << listed.out;
}

// The real program: a refused link is counted apart from kept files in the extract
// dialog's result, and an ARC archive's renames and left-out link are listed, the first
// 50 named and the rest counted; arc's own listing has the files.
TEST(GuiClient, RealProgramShowsWhatWasLeftOut) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  for (const char* tool : {"tar", "nomarch"})
    if (!core::testing::haveTool(tool)) GTEST_FAIL() << tool << " missing (run scripts/setup)";
  core::testing::TempDir dir;
  std::string tarPath = dir / "linked.tar";
  std::filesystem::create_directories(dir / "t");
  core::testing::put(dir / "t/a.txt", "hello\n");
  std::filesystem::create_symlink("/nonexistent", dir / "t/dangling");
  ASSERT_EQ(std::system(("tar -cf " + tarPath + " -C " + (dir / "t") + " a.txt dangling").c_str()), 0);
  std::filesystem::create_directories(dir / "src/sub");
  for (int i = 0; i < 60; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/long name %02d.txt", i);
    core::testing::put(dir / "src/sub" + name, "data\n");
  }
  std::filesystem::create_symlink("sub", dir / "src/soft");

  auto served = testing::startServe(MORWEND_GUI_BIN, {tarPath});
  ASSERT_GE(served.pid, 0);
  Ran r = driveServed(served, "realleftout", dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(core::testing::slurp(dir / "out/a.txt"), "hello\n");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "out/dangling"));
  auto listed = testing::runShell("nomarch -l " + std::string(dir / "made.arc") + " 2>&1");
  ASSERT_EQ(listed.status, 0) << listed.out;
  std::string names = core::lowerAscii(listed.out);
  for (const char* n : {"longname.txt", "longna~1.txt", "longn~59.txt"})
    EXPECT_NE(names.find(n), std::string::npos) << n << " in " << listed.out;
}

// What a newcomer ran into, each checked in the real program: errors that named the file
// twice or hid a cut-short file, a slow open with no sign of work whose late answer won,
// a long name that pushed the buttons away, keys that lost the list, select-all of the
// drawn rows only, an opener's failure shown as nothing, the file browser's keys and
// typed paths, a command-line path that isn't there, and a program that has gone.
TEST(GuiClient, RealProgramWhatANewcomerHit) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  for (const char* tool : {"zip", "tar", "gzip"})
    if (!core::testing::haveTool(tool)) GTEST_FAIL() << tool << " missing (run scripts/setup)";
  core::testing::TempDir dir, home, bin;
  std::string src = dir / "src";
  std::filesystem::create_directories(src + "/files");
  std::filesystem::create_directories(src + "/docs");
  for (int i = 0; i < 2500; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/files/f%04d.txt", i);
    core::testing::put(src + name, std::string(static_cast<size_t>(i % 97), 'x'));
  }
  core::testing::put(src + "/docs/read.me", "read me");
  ASSERT_EQ(std::system(("cd " + src + " && zip -qr " + std::string(dir / "many.zip") + " files docs").c_str()), 0);
  const std::string longName =
      "a-rather-long-archive-name-that-someone-downloaded-from-the-internet-on-the-fifteenth-final-v2.tar";
  ASSERT_EQ(std::system(("tar -cf '" + std::string(dir / longName) + "' -C " + src + " docs").c_str()), 0);
  core::testing::put(dir / "note.txt", "just a note\n");
  // Cut short as an interrupted download leaves them: half a tar.gz of incompressible
  // data, and a zip without its last 100 bytes (no end record).
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 400000; i++) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  core::testing::put(src + "/docs/noise.bin", noise);
  ASSERT_EQ(std::system(("tar -czf " + std::string(dir / "full.tar.gz") + " -C " + src + " docs").c_str()), 0);
  std::string full = core::testing::slurp(dir / "full.tar.gz");
  core::testing::put(dir / "cut.tar.gz", full.substr(0, full.size() / 2));
  std::string zipped = core::testing::slurp(dir / "many.zip");
  core::testing::put(dir / "cut.zip", zipped.substr(0, zipped.size() - 100));
  // The desktop's opener as it is on a machine without handlers.
  core::testing::put(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);

  const char* path = std::getenv("PATH");
  auto served = testing::startServe(MORWEND_GUI_BIN, {dir / "missing.tar"},
                                    {{"HOME", home.path()},
                                     {"XDG_CONFIG_HOME", home / "config"},
                                     {"PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_GE(served.pid, 0);
  Ran r = driveServed(served, "newcomer", dir.path() + " " + longName);
  EXPECT_EQ(r.status, 0) << r.out;
  // The views as they look now, kept beside the test for a person to look at.
  for (const char* shot : {"newcomer-failed.png", "newcomer-errors.png", "newcomer-opening.png",
                           "newcomer-long-1280.png", "newcomer-long-800.png"})
    if (std::filesystem::exists(dir / shot))
      std::filesystem::copy_file(dir / shot, std::filesystem::current_path() / shot,
                                 std::filesystem::copy_options::overwrite_existing);
}

// The real program: the page loads with its token and beats; when the program serves
// the archive endpoints, an archive named on the command line and one chosen in the
// built-in file browser open and list.
TEST(GuiClient, RealProgramServesThePage) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  if (!core::testing::haveTool("tar")) GTEST_FAIL() << "GNU tar missing (run scripts/setup)";
  core::testing::TempDir dir;
  std::string src = dir / "src";
  std::filesystem::create_directories(src + "/docs/deep");
  core::testing::put(src + "/readme.txt", "hello");
  core::testing::put(src + "/docs/a.txt", "aaaa");
  core::testing::put(src + "/docs/deep/b.txt", "bb");
  std::string tarPath = dir / "cmdline.tar", other = dir / "other.tar";
  ASSERT_EQ(std::system(("tar -cf " + tarPath + " -C " + src + " readme.txt docs").c_str()), 0);
  ASSERT_EQ(std::system(("tar -cf " + other + " -C " + src + "/docs a.txt").c_str()), 0);

  auto served = testing::startServe(MORWEND_GUI_BIN, {tarPath});
  ASSERT_GE(served.pid, 0);
  std::string url = served.url;
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  Ran r = driveServed(served, "real", dir.path() + " other.tar");
  EXPECT_EQ(r.status, 0) << r.out;
}

// Random bytes that don't compress, from a fixed seed.
std::string noise(size_t n, uint32_t seed) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out += static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
  return out;
}

// The real program's create view: a recovery record chosen for .morwend isn't asked of a
// zip (unzip tests it); Done after a 7z with a password opens it with that password (7zz
// tests it with the password and fails it without); a package format is refused for a
// folder that isn't a package tree and made of one (ar lists it), and offered to convert
// only an archive that holds one; a backup, a second
// version and a prune each measure their progress against a total.
TEST(GuiClient, RealProgramCreateOptionsBackupAndPrune) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  for (const char* tool : {"unzip", "7zz", "ar"})
    if (!core::testing::haveTool(tool)) GTEST_FAIL() << tool << " missing (run scripts/setup)";
  core::testing::TempDir dir, home;
  std::string src = dir / "src";
  for (const char* d : {"/sub", "/pkg/DEBIAN", "/pkg/usr/share/doc/hello", "/big"})
    std::filesystem::create_directories(src + d);
  core::testing::put(src + "/one.txt", "first file\n");
  core::testing::put(src + "/sub/three.txt", "third");
  core::testing::put(src + "/pkg/DEBIAN/control",
                     "Package: hello\nVersion: 1.0\nArchitecture: all\nMaintainer: Nobody <nobody@example.org>\n"
                     "Description: a test package\n");
  core::testing::put(src + "/pkg/usr/share/doc/hello/README", "hello\n");
  core::testing::put(src + "/big/a.bin", noise(300000, 1));
  core::testing::put(src + "/big/b.bin", noise(200000, 2));
  std::string text;
  for (int i = 0; text.size() < 60000; i++) text += "line " + std::to_string(i) + " of the text\n";
  core::testing::put(src + "/big/c.txt", text);

  auto served = testing::startServe(MORWEND_GUI_BIN, {src + "/one.txt", src + "/sub"},
                                    {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "config"}});
  ASSERT_GE(served.pid, 0);
  Ran r = driveServed(served, "realoptions", dir.path());
  ASSERT_EQ(r.status, 0) << r.out;

  EXPECT_EQ(std::system(("unzip -tq " + std::string(dir / "rec.zip") + " >/dev/null").c_str()), 0);
  auto tested = testing::runShell("7zz t '-ps3cret pass' " + std::string(dir / "locked.7z") + " 2>&1");
  EXPECT_EQ(tested.status, 0) << tested.out;
  auto wrong = testing::runShell("7zz t -pwrong " + std::string(dir / "locked.7z") + " 2>&1");
  EXPECT_NE(wrong.status, 0) << "the 7z opened without its password: " << wrong.out;
  auto members = testing::runShell("ar t " + std::string(dir / "made.deb") + " 2>&1");
  ASSERT_EQ(members.status, 0) << members.out;
  EXPECT_EQ(members.out, "debian-binary\ncontrol.tar.gz\ndata.tar.xz\n");
}

// The real program with a tar of 1,120 files and a symbolic link made by GNU tar,
// extracted where all of it already is: the counts agree everywhere, with grouped digits.
TEST(GuiClient, RealProgramCountsFilesAndLinksAlike) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  if (!core::testing::haveTool("tar")) GTEST_FAIL() << "GNU tar missing (run scripts/setup)";
  core::testing::TempDir dir, home;
  std::string src = dir / "src", dest = dir / "dest";
  std::filesystem::create_directories(src + "/files");
  std::filesystem::create_directories(dest);
  for (int i = 0; i < 1120; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/files/f%04d.txt", i);
    core::testing::put(src + name, std::string(static_cast<size_t>(1 + i % 50), 'x'));
  }
  std::filesystem::create_symlink("files/f0000.txt", src + "/link");
  std::string tarPath = dir / "linked.tar";
  ASSERT_EQ(std::system(("tar -cf " + tarPath + " -C " + src + " files link").c_str()), 0);
  ASSERT_EQ(std::system(("tar -xf " + tarPath + " -C " + dest).c_str()), 0);

  auto served =
      testing::startServe(MORWEND_GUI_BIN, {tarPath}, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "config"}});
  ASSERT_GE(served.pid, 0);
  Ran r = driveServed(served, "reallinks", dest);
  EXPECT_EQ(r.status, 0) << r.out;
}

// The settings view's desktop integration section against the real program: installed,
// made the default, removed; each state shown truly, and nothing left behind.
TEST(GuiClient, RealProgramInstallsAndRemovesTheDesktopIntegration) {
  if (auto why = missingTools(); !why.empty()) GTEST_FAIL() << why;
  core::testing::TempDir home;
  std::string data = home / "data", config = home / "config";
  auto served = testing::startServe(MORWEND_GUI_BIN, {},
                                    {{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}, {"XDG_DATA_HOME", data}});
  ASSERT_GE(served.pid, 0);
  Ran r = driveServed(served, "integration", std::string(MORWEND_GUI_BIN) + " " + std::filesystem::current_path().string(),
                      "gui_integration.mjs");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(!std::filesystem::exists(data) || std::filesystem::is_empty(data)) << "the integration left files behind";
  EXPECT_FALSE(std::filesystem::exists(config + "/mimeapps.list")) << "the defaults were left behind";
}

}  // namespace
}  // namespace morwend::gui
