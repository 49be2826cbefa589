// The shell verbs as the file manager runs them: morwend-gui processes started with
// "--shell", joined over the loopback hand-off, with stand-in dialog, mail and opener
// programs first on PATH that log how they were called.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "codecs/codecs.h"
#include "core/create.h"
#include "core/recovery.h"
#include "core/registry.h"
#include "core/scope.h"
#include "core/testutil.h"
#include "core/text.h"
#include "core/writers_testutil.h"
#include "formats/formats.h"
#include "formats/peertool.h"
#include "gui/api.h"
#include "gui/apiclient_testutil.h"
#include "gui/dragout.h"
#include "gui/integration.h"
#include "gui/serve_testutil.h"
#include "gui/server.h"
#include "gui/shell.h"
#include "mwarchive/format.h"
#include "platform/dialog.h"
#include "platform/pty_testutil.h"
#include "vault/testenv.h"
#include "vault/vault.h"

namespace morwend::gui {
namespace {

using formats::testing::runTool;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::ownItemsBelow;
using core::testing::put;
using core::testing::slurp;
using Env = std::vector<std::pair<std::string, std::string>>;

// Stand-in programs in bin that log how they were called. Each call: its arguments one
// a line, then a line "--"; the exit status is the first line of the program's ".status"
// file, and what it prints the first line of its ".answers" file, each consumed.
// zenity's progress dialogs go to their own log, ".progress", with the lines read from
// standard input and "EOF" at its end; with a ".cancel" file present they end at once
// with the cancel status. "--version", which the program asks first, answers unlogged.
void standIns(const std::string& bin, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string p = bin + "/" + name;
    put(p,
        "#!/bin/sh\nPATH=/usr/bin:/bin\n"
        "[ \"$1\" = --version ] && { echo 3.44.0; exit 0; }\n"
        "if [ \"$1\" = --progress ]; then\n"
        "  for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.progress\"; echo -- >> \"$0.progress\"\n"
        "  [ -e \"$0.cancel\" ] && exit 1\n"
        "  while IFS= read -r l; do printf '%s\\n' \"$l\"; done >> \"$0.progress\"\n"
        "  echo EOF >> \"$0.progress\"; exit 0\n"
        "fi\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.log\"\necho -- >> \"$0.log\"\n"
        "s=0\nif [ -s \"$0.status\" ]; then s=$(head -n1 \"$0.status\"); sed -i 1d \"$0.status\"; fi\n"
        "if [ -s \"$0.answers\" ]; then head -n1 \"$0.answers\"; sed -i 1d \"$0.answers\"; fi\n"
        "exit $s\n");
    ::chmod(p.c_str(), 0755);
  }
}

// A zenity stand-in whose box (or file dialog) stays open until something ends it and
// says which process it is ("zenity.pid" beside it); its progress dialog ends with its input.
void putOpenBoxZenity(const std::string& bin) {
  put(bin + "/zenity",
      "#!/bin/sh\n[ \"$1\" = --version ] && { echo 3.44.0; exit 0; }\n"
      "[ \"$1\" = --progress ] && { cat > /dev/null; exit 0; }\n"
      "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0.pid\"\nexec sleep 60\n");
  ::chmod((bin + "/zenity").c_str(), 0755);
}

// A private home with its cache, a bin folder of stand-ins and a work folder.
struct Desk {
  core::testing::TempDir root;
  std::string work = root / "work", bin = root / "bin", cache = root / "cache", tmp = root / "tmp";
  Desk() {
    for (const auto& d : {work, bin, cache, tmp}) fs::create_directories(d);
    standIns(bin, {"zenity", "xdg-email", "xdg-open"});
  }
  // joined: several processes are meant to meet, which needs a longer gathering than
  // a sanitizer build's staggered starts allow by default.
  bool joined = true;
  std::string path = bin + ":/usr/bin:/bin";
  Env env() const {
    Env e{{"HOME", root.path()},
          {"XDG_CACHE_HOME", cache},
          {"XDG_CONFIG_HOME", root / "config"},
          {"XDG_DATA_HOME", root / "data"},
          {"TMPDIR", tmp},
          {"DISPLAY", ":99"},
          {"PATH", path}};
    if (joined) e.push_back({"MORWEND_TEST_GATHER_MS", "3000"});
    return e;
  }
  std::string log(const std::string& prog) const {
    return fs::exists(bin + "/" + prog + ".log") ? slurp(bin + "/" + prog + ".log") : "";
  }
  std::string portFile(const std::string& verb) const { return cache + "/Morwend/shell-" + verb + ".port"; }
};

// The program's output goes to a pipe that is closed only once it has ended, so what it
// prints never meets a closed pipe (which would end it by SIGPIPE).
testing::Spawned startIn(const std::vector<std::string>& args, const Env& env, const std::string& cwd) {
  return testing::spawn(MORWEND_GUI_BIN, args, env, cwd);
}

// The program serving its API, ended when this goes away.
struct ServedProgram {
  testing::Served served;
  testing::ApiClient client;
  explicit ServedProgram(const Desk& d)
      : served(testing::startServe(MORWEND_GUI_BIN, {}, d.env())), client{served.addr, served.token} {}
  ~ServedProgram() {
    if (served.pid <= 0) return;
    int st = 0;
    ::kill(served.pid, SIGTERM);
    testing::waitEnd(served.pid, st);
  }
};

// Runs the processes at once and gives their exit statuses. Processes meant to meet
// are told how many paths their verb's collector is to gather, so it takes them all
// however far apart load spreads their starts, and ends as soon as it has.
std::vector<int> runAll(const Desk& d, const std::vector<std::vector<std::string>>& runs) {
  std::map<std::string, size_t> perVerb;
  for (const auto& args : runs)
    if (args.size() > 2 && args[0] == "--shell") perVerb[args[1]] += args.size() - 2;
  std::vector<testing::Spawned> procs;
  for (const auto& args : runs) {
    Env env = d.env();
    if (d.joined && args.size() > 2 && args[0] == "--shell") {
      for (auto& [k, v] : env)
        if (k == "MORWEND_TEST_GATHER_MS") v = "20000";
      env.push_back({"MORWEND_TEST_GATHER_COUNT", std::to_string(perVerb[args[1]])});
    }
    procs.push_back(startIn(args, env, d.work));
  }
  std::vector<int> statuses;
  for (auto [p, out] : procs) {
    int st = 0;
    // Generous: each process gathers for seconds (see MORWEND_TEST_GATHER_MS).
    for (int i = 0; i < 3000 && ::waitpid(p, &st, WNOHANG) != p; i++) std::this_thread::sleep_for(10ms);
    if (::waitpid(p, &st, WNOHANG) == 0) {
      ADD_FAILURE() << "a shell process did not end";
      ::kill(p, SIGKILL);
      ::waitpid(p, &st, 0);
    }
    if (out >= 0) ::close(out);
    statuses.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  }
  return statuses;
}

void makeZip(const Desk& d, const std::string& zip, const std::string& member, const std::string& text) {
  put(d.root / member, text);
  auto r = runTool({"zip", "-qj", zip, d.root / member}, d.work);
  ASSERT_TRUE(r.ok()) << r.err;
  fs::remove(d.root / member);
}

std::vector<std::string> zipNames(const std::string& zip) {
  auto r = runTool({"unzip", "-Z1", zip});
  EXPECT_TRUE(r.ok()) << zip << ": " << r.err;
  std::vector<std::string> names;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> sorted(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the desk's temporary folder holds besides the writers' lock folder, and the lock
// files in that folder: a process that has ended leaves neither, unless something of its
// own is left for the next sweep.
struct TempLeft {
  std::vector<std::string> items, locks;
};
TempLeft tempLeft(const Desk& d) {
  TempLeft left;
  const std::string lockDir = "morwend-writers-" + std::to_string(::geteuid());
  for (const auto& n : sorted(d.tmp))
    if (n != lockDir) left.items.push_back(n);
  if (fs::exists(d.tmp + "/" + lockDir)) left.locks = sorted(d.tmp + "/" + lockDir);
  return left;
}

TEST(ShellHandOff, FiveProcessesMakeOneCollector) {
  Desk d;
  std::vector<std::vector<std::string>> runs;
  for (int i = 1; i <= 5; i++) {
    makeZip(d, fmt::format("a{}.zip", i), fmt::format("f{}.txt", i), fmt::format("hello {}\n", i));
    runs.push_back({"--shell", "extract-folder", d.work + fmt::format("/a{}.zip", i)});
  }
  EXPECT_EQ(runAll(d, runs), std::vector<int>(5, 0));
  // Each archive once: a second extraction would have made "aN (2)".
  EXPECT_EQ(sorted(d.work),
            (std::vector<std::string>{"a1", "a1.zip", "a2", "a2.zip", "a3", "a3.zip", "a4", "a4.zip", "a5", "a5.zip"}));
  for (int i = 1; i <= 5; i++)
    EXPECT_EQ(slurp(d.work + fmt::format("/a{0}/f{0}.txt", i)), fmt::format("hello {}\n", i));
  EXPECT_FALSE(fs::exists(d.portFile("extract-folder")));

  // Five broken archives: one error box holds all five lines, so one process ran the verb.
  runs.clear();
  for (int i = 1; i <= 5; i++) {
    put(d.work + fmt::format("/bad{}.zip", i), "not an archive");
    runs.push_back({"--shell", "extract-folder", d.work + fmt::format("/bad{}.zip", i)});
  }
  auto st = runAll(d, runs);
  EXPECT_EQ(std::count(st.begin(), st.end(), 1), 1) << "one collector fails, the others handed over";
  EXPECT_EQ(std::count(st.begin(), st.end(), 0), 4);
  std::string log = d.log("zenity");
  for (int i = 1; i <= 5; i++) EXPECT_NE(log.find(fmt::format("bad{}.zip: ", i)), std::string::npos) << log;
  EXPECT_EQ(log.find("--error"), log.rfind("--error")) << log;
}

TEST(ShellHandOff, LeftoverPortFilesAreReplaced) {
  Desk d;
  makeZip(d, "a.zip", "f.txt", "x\n");
  fs::create_directories(d.cache + "/Morwend");
  ::chmod((d.cache + "/Morwend").c_str(), 0700);
  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(s);
  std::string dead = "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\n0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    bool stale;
  } cases[] = {{"stale", true}, {"dead port", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(d.work + "/a");
    put(d.portFile("extract-folder"), dead);
    if (k.stale) {
      ASSERT_TRUE(runTool({"touch", "-d", "-10 sec", d.portFile("extract-folder")}).ok());
    }
    EXPECT_EQ(runAll(d, {{"--shell", "extract-folder", "a.zip"}}), std::vector<int>{0});
    EXPECT_EQ(slurp(d.work + "/a/f.txt"), "x\n");
    EXPECT_FALSE(fs::exists(d.portFile("extract-folder")));
  }
}

TEST(ShellHandOff, RelativeAndAbsolutePathRunOnce) {
  Desk d;
  makeZip(d, "a.zip", "f.txt", "x\n");
  EXPECT_EQ(runAll(d, {{"--shell", "extract-folder", "a.zip"}, {"--shell", "extract-folder", d.work + "/a.zip"}}),
            (std::vector<int>{0, 0}));
  EXPECT_EQ(sorted(d.work), (std::vector<std::string>{"a", "a.zip"}));
}

// In this process: a collector for the verb "t" gathering while the test connects.
struct Collector {
  Desk& d;
  std::future<std::pair<std::vector<std::string>, bool>> result;
  std::string address, secret;
  // `expect`: the paths the test ends with, own ones included; the collector then waits
  // for them however long the machine takes, instead of closing after its short window.
  explicit Collector(Desk& desk, size_t expect = 0) : d(desk) {
    ::setenv("XDG_CACHE_HOME", d.cache.c_str(), 1);
    if (expect > 0) {
      ::setenv("MORWEND_TEST_GATHER_MS", "20000", 1);
      ::setenv("MORWEND_TEST_GATHER_COUNT", std::to_string(expect).c_str(), 1);
    }
    result = std::async(std::launch::async, [] { return collect("t", {"/own"}); });
    for (int i = 0; i < 5000 && slurp(d.portFile("t")).find('\n') == std::string::npos; i++)
      std::this_thread::sleep_for(2ms);
    std::string text = slurp(d.portFile("t"));
    address = text.substr(0, text.find('\n'));
    secret = text.substr(text.find('\n') + 1);
  }
  ~Collector() {
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("MORWEND_TEST_GATHER_MS");
    ::unsetenv("MORWEND_TEST_GATHER_COUNT");
  }
  int connectRaw() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
};

// What the collector answers before it closes the connection.
std::string answer(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[16];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

TEST(ShellHandOff, PortFileIsPrivateAndAsksForItsSecret) {
  Desk d;
  Collector c(d, 3);
  ASSERT_TRUE(std::regex_match(c.address, std::regex(R"(127\.0\.0\.1:\d+)"))) << c.address;
  EXPECT_TRUE(std::regex_match(c.secret, std::regex("[0-9a-f]{32}"))) << c.secret;
  struct stat st {};
  ASSERT_EQ(::lstat(d.portFile("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat((d.cache + "/Morwend").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without the secret first nothing is taken and nothing acknowledged.
  int fd = c.connectRaw();
  std::string bare = "/evil\n";
  ASSERT_EQ(::send(fd, bare.data(), bare.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bare.size()));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(answer(fd), "");
  EXPECT_FALSE(sendPaths(c.address, std::string(32, '0'), {"/wrong"}));
  EXPECT_TRUE(sendPaths(c.address, c.secret, {"/good", "/good2"}));
  auto [paths, goOn] = c.result.get();
  EXPECT_TRUE(goOn);
  EXPECT_EQ(paths, (std::vector<std::string>{"/own", "/good", "/good2"}));
}

TEST(ShellHandOff, NoOkWithoutACleanEnd) {
  struct Case {
    const char* name;
    std::string extra;
    bool halfClose;
  } cases[] = {{"stalls past the deadline", "/stalled\n", false},
               {"over-long line", "/taken?\n/" + std::string(70 * 1024, 'x') + "\n", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Desk d;
    Collector c(d);
    int fd = c.connectRaw();
    std::string msg = c.secret + "\n" + k.extra;
    ASSERT_EQ(::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(msg.size()));
    if (k.halfClose) ::shutdown(fd, SHUT_WR);
    // The sender keeps its paths and collects itself: none of them may also be taken.
    EXPECT_EQ(answer(fd), "");
    auto [paths, goOn] = c.result.get();
    EXPECT_EQ(paths, std::vector<std::string>{"/own"});
  }
}

TEST(ShellHandOff, SymlinkedFolderMakesTheProcessRunAlone) {
  Desk d;
  fs::create_directories(d.root / "elsewhere");
  fs::create_directory_symlink(d.root / "elsewhere", d.cache + "/Morwend");
  ::setenv("XDG_CACHE_HOME", d.cache.c_str(), 1);
  core::ScopeGuard unset([] { ::unsetenv("XDG_CACHE_HOME"); });
  EXPECT_EQ(lockPath("t"), "");
  auto [paths, goOn] = collect("t", {"/own", "/own"});
  EXPECT_TRUE(goOn);
  EXPECT_EQ(paths, std::vector<std::string>{"/own"});
  EXPECT_TRUE(fs::is_empty(d.root / "elsewhere"));
}

TEST(ShellVerbs, ExtractFolderNames) {
  Desk d;
  d.joined = false;
  makeZip(d, "photos.zip", "p.txt", "p\n");
  fs::create_directory(d.work + "/photos");
  makeZip(d, "notes.zip", "n.txt", "n\n");
  fs::rename(d.work + "/notes.zip", d.work + "/notes.txt");
  EXPECT_EQ(runAll(d, {{"--shell", "extract-folder", "photos.zip", "notes.txt"}}), std::vector<int>{0});
  EXPECT_EQ(sorted(d.work + "/photos (2)"), std::vector<std::string>{"p.txt"});
  EXPECT_TRUE(fs::is_empty(d.work + "/photos"));
  EXPECT_EQ(slurp(d.work + "/notes.txt_extracted/n.txt"), "n\n");
}

TEST(ShellVerbs, TestShowsOneBoxForAllArchives) {
  Desk d;
  d.joined = false;
  makeZip(d, "good.zip", "g.txt", "good\n");
  makeZip(d, "good.zip", "h.txt", "more\n");  // a second member
  put(d.root / "z.txt", std::string(4000, 'z'));
  ASSERT_TRUE(runTool({"tar", "-cf", d.work + "/t.tar", "-C", d.root.path(), "z.txt"}).ok());
  EXPECT_EQ(runAll(d, {{"--shell", "test", "good.zip", "t.tar"}}), std::vector<int>{0});
  EXPECT_EQ(
      d.log("zenity"),
      "--info\n--no-markup\n--title=Morwend: no errors\n--text=good.zip: OK (2 files)\nt.tar: OK (1 file)\n--\n");

  // A flipped byte in the stored member: its CRC no longer matches.
  std::string bytes = slurp(d.work + "/good.zip");
  auto at = bytes.find("good\n");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'G';
  put(d.work + "/bad.zip", bytes);
  fs::remove(d.bin + "/zenity.log");
  // Errors found end the verb with status 1, once the box that shows them is dismissed.
  EXPECT_EQ(runAll(d, {{"--shell", "test", "t.tar", "bad.zip"}}), std::vector<int>{1});
  std::string log = d.log("zenity");
  EXPECT_TRUE(
      log.starts_with("--error\n--no-markup\n--title=Morwend: errors found\n--text=t.tar: OK (1 file)\nbad.zip: "))
      << log;
}

// A file that is no archive: each verb names it once in its failure line.
TEST(ShellVerbs, FailuresNameTheFileOnce) {
  Desk d;
  d.joined = false;
  put(d.work + "/report.txt", "quarterly figures\n");
  struct Case {
    const char* verb;
    std::string box;
  } cases[] = {
      {"extract-here", "--error\n--no-markup\n--title=Morwend\n--text=report.txt: unrecognised archive format\n--\n"},
      {"extract-folder", "--error\n--no-markup\n--title=Morwend\n--text=report.txt: unrecognised archive format\n--\n"},
      {"test",
       "--error\n--no-markup\n--title=Morwend: errors found\n--text=report.txt: unrecognised archive format\n--\n"},
  };
  for (const auto& c : cases) {
    fs::remove(d.bin + "/zenity.log");
    runAll(d, {{"--shell", c.verb, "report.txt"}});
    EXPECT_EQ(d.log("zenity"), c.box) << c.verb;
  }
}

TEST(ShellVerbs, TestReportsDamageThatOnlyTheRecoveryRecordSees) {
  Desk d;
  d.joined = false;
  put(d.root / "z.txt", "zzz\n");
  ASSERT_TRUE(runTool({"tar", "-cf", d.work + "/t.tar", "-C", d.root.path(), "z.txt"}).ok());
  ASSERT_FALSE(core::AppendRecovery(d.work + "/t.tar", 0.05, {}));
  // A byte of the padding after the end blocks: tar never reads it, the record does.
  std::string bytes = slurp(d.work + "/t.tar");
  bytes[8000] ^= 1;
  put(d.work + "/t.tar", bytes);
  EXPECT_EQ(runAll(d, {{"--shell", "test", "t.tar"}}), std::vector<int>{1});
  std::string log = d.log("zenity");
  EXPECT_TRUE(std::regex_match(log, std::regex("--error\n--no-markup\n--title=Morwend: errors found\n"
                                               "--text=t\\.tar: recovery record 5\\.0%, 1 of [0-9]+ slices "
                                               "damaged, repairable\n--\n")))
      << log;
}

TEST(ShellVerbs, CompressZipNames) {
  Desk d;
  d.joined = false;
  put(d.work + "/report.docx", "report");
  fs::create_directories(d.work + "/my.photos");
  put(d.work + "/my.photos/a.jpg", "jpg");
  fs::create_directories(d.work + "/work");
  put(d.work + "/work/w1.txt", "1");
  put(d.work + "/work/w2.txt", "2");
  struct Case {
    std::vector<std::string> paths;
    std::string archive;
    std::vector<std::string> members;
  } cases[] = {
      {{"report.docx"}, "report.zip", {"report.docx"}},
      {{"my.photos"}, "my.photos.zip", {"my.photos/", "my.photos/a.jpg"}},
      {{"work/w1.txt", "work/w2.txt"}, "work/work.zip", {"w1.txt", "w2.txt"}},
      {{"report.docx"}, "report (2).zip", {"report.docx"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.archive);
    std::vector<std::string> args{"--shell", "compress-zip"};
    args.insert(args.end(), k.paths.begin(), k.paths.end());
    EXPECT_EQ(runAll(d, {args}), std::vector<int>{0});
    EXPECT_EQ(zipNames(d.work + "/" + k.archive), k.members);
  }
}

TEST(ShellVerbs, EmailHandsTheArchiveToTheMailProgram) {
  Desk d;
  d.joined = false;
  put(d.work + "/x.txt", "mail me");
  put(d.bin + "/xdg-email.status", "0\n3\n");
  EXPECT_EQ(runAll(d, {{"--shell", "email", "x.txt"}}), std::vector<int>{0});
  std::smatch m;
  std::string log = d.log("xdg-email");
  ASSERT_TRUE(std::regex_match(
      log, m, std::regex("--subject\nx\\.zip\n--attach\n(" + d.tmp + "/morwend-mail-[^/\n]+/x\\.zip)\n--\n")))
      << log;
  EXPECT_EQ(zipNames(m[1]), std::vector<std::string>{"x.txt"});

  // The mail program fails, then there is none: the archive is shown and the error says where.
  struct Case {
    const char* name;
    std::string path, why;
  } cases[] = {{"fails", d.bin + ":/usr/bin:/bin", "the mail program ended with status 3"},
               {"missing", d.bin, "no mail program is set up on this system"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.path == d.bin) fs::remove(d.bin + "/xdg-email");
    fs::remove(d.bin + "/zenity.log");
    fs::remove(d.bin + "/xdg-open.log");
    d.path = k.path;
    EXPECT_EQ(runAll(d, {{"--shell", "email", "x.txt"}}), std::vector<int>{1});
    std::string box = d.log("zenity");
    ASSERT_TRUE(std::regex_search(box, m,
                                  std::regex("--error\n--no-markup\n--title=Morwend\n--text=no email program took "
                                             "the archive \\((.*)\\)\\. It's at (.*/x\\.zip)\n")))
        << box;
    EXPECT_EQ(m[1], k.why);
    EXPECT_EQ(d.log("xdg-open"), fs::path(m[2].str()).parent_path().string() + "\n--\n");
  }
}

TEST(ShellVerbs, AddOpensTheWindowWithThePaths) {
  Desk d;
  d.joined = false;
  // A browser that keeps the start page and stays open. The copy is renamed into place so the
  // test never reads it half written.
  std::string browser = d.bin + "/microsoft-edge";
  put(browser,
      "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --app=file://*) cp \"${a#--app=file://}\" \"$0.tmp\" && "
      "mv \"$0.tmp\" \"$0.page\";; esac; done\nexec sleep 60\n");
  ::chmod(browser.c_str(), 0755);
  put(d.work + "/a", "a");
  put(d.work + "/b", "b");
  auto proc = startIn({"--shell", "add", "a", "b"}, d.env(), d.work);
  core::ScopeGuard reap([proc] {
    int st = 0;
    ::kill(proc.pid, SIGTERM);
    testing::waitEnd(proc.pid, st);
    if (proc.out >= 0) ::close(proc.out);
  });
  for (int i = 0; i < 3000 && !fs::exists(browser + ".page"); i++) std::this_thread::sleep_for(10ms);
  std::smatch m;
  std::string page = slurp(browser + ".page");
  ASSERT_TRUE(std::regex_search(page, m, std::regex(R"(http://(127\.0\.0\.1:\d+)/#t=([0-9a-f]+))"))) << page;
  testing::ApiClient c{m[1], m[2]};
  auto r = c.get("/api/initial");
  EXPECT_EQ(r.json.dump(),
            nlohmann::ordered_json({{"paths", {d.work + "/a", d.work + "/b"}}, {"action", "add"}}).dump())
      << r.body;
}

// Every folder and file below root, with the files' contents and modes, to compare the
// state before and after.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out[rel] = fmt::format("{:o} ", st.st_mode) + (it->is_regular_file() ? slurp(it->path()) : std::string());
  }
  return out;
}

// A tool run with the desk's folders (and extra variables) in its environment.
formats::testing::RunResult runWith(const Desk& d, std::vector<std::string> argv, const Env& extra = {}) {
  std::vector<std::string> cmd{"env"};
  for (const auto& [k, v] : d.env()) cmd.push_back(k + "=" + v);
  for (const auto& [k, v] : extra) cmd.push_back(k + "=" + v);
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return runTool(cmd, d.work);
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The archive is written under a hidden name and renamed at the end: a failure to write
// it names the archive the user asked for, and leaves nothing behind.
TEST(ShellVerbs, CompressThatCantWriteNamesTheTarget) {
  Desk d;
  d.joined = false;
  std::string noise;
  uint32_t x = 99;
  for (int i = 0; i < 256 * 1024; i++) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  put(d.work + "/r.bin", noise);
  // A file size limit of 16 KiB (in the shell's 512-byte blocks): the program meets it as a
  // failed write, not as the signal that would end it.
  auto r =
      runWith(d, {"sh", "-c", "ulimit -f 32; exec \"$0\" \"$@\"", MORWEND_GUI_BIN, "--shell", "compress-zip", "r.bin"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(d.log("zenity"),
            "--error\n--no-markup\n--title=Morwend\n--text=can't write " + d.work + "/r.zip: file too large\n--\n");
  EXPECT_EQ(sorted(d.work), std::vector<std::string>{"r.bin"});
}

// The state the endpoint reports.
std::string integrationState(bool menu, const std::string& exe, const std::vector<std::string>& defaults) {
  bool own = std::find(defaults.begin(), defaults.end(), ".morwend") != defaults.end();
  return nlohmann::ordered_json{{"available", true}, {"menu", menu},         {"exe", exe},
                                {"morwendDefault", own}, {"defaults", defaults}, {"win11", false}}
      .dump();
}

// Install, defaults, install again, remove: through the command line and the endpoint,
// checked by the freedesktop tools, with another program's entry and defaults in place
// before, which must come through untouched.
TEST(ShellIntegration, RegisterInstallsForFileManagersAndUnregisterTakesItBack) {
  MORWEND_NEED_TOOL(validate, "desktop-file-validate");
  MORWEND_NEED_TOOL(xdgMime, "xdg-mime");
  MORWEND_NEED_TOOL(gio, "gio");
  MORWEND_NEED_TOOL(mimetype, "mimetype");
  MORWEND_NEED_TOOL(updateDb, "update-desktop-database");
  Desk d;
  d.joined = false;
  std::string data = d.root / "data", config = d.root / "config";
  fs::create_directories(data + "/applications");
  fs::create_directories(config);
  put(data + "/applications/other.desktop",
      "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %F\nMimeType=application/x-tar;text/plain;\n");
  ASSERT_TRUE(runTool({updateDb, data + "/applications"}).ok());
  put(config + "/mimeapps.list", "[Default Applications]\napplication/x-tar=other.desktop\ntext/plain=other.desktop\n");
  // What the integration may touch: the data folder and the defaults.
  auto state = [&] {
    auto t = tree(data);
    t["mimeapps.list"] = slurp(config + "/mimeapps.list");
    return t;
  };
  auto before = state();

  EXPECT_EQ(runAll(d, {{"--register"}}), std::vector<int>{0});
  std::string entry = data + "/applications/morwend.desktop";
  auto v = runTool({validate, entry});
  EXPECT_TRUE(v.ok() && v.out.empty()) << v.out << v.err;
  std::string text = slurp(entry);
  EXPECT_NE(text.find("\nExec=" MORWEND_GUI_BIN " %F\n"), std::string::npos) << text;
  for (const char* type : {"application/x-morwend;", "application/zip;", "application/x-7z-compressed;",
                           "application/x-compressed-tar;", "application/vnd.rar;"})
    EXPECT_NE(text.find(type), std::string::npos) << type;
  EXPECT_EQ(text.find("application/octet-stream"), std::string::npos);
  // A launcher starts the entry without files: it offers no verb that needs them.
  EXPECT_EQ(text.find("Actions="), std::string::npos) << text;
  EXPECT_EQ(text.find("[Desktop Action"), std::string::npos) << text;
  // The own type by its name and by its magic, through GNOME's road (gio) and the generic
  // one (File::MimeInfo's mimetype).
  put(d.work + "/x.morwend", "not even an archive");
  put(d.work + "/no-name", std::string("MORWEND\x1a\x03\x00 the rest", 18));
  for (const char* desktop : {"GNOME", ""}) {
    for (const char* file : {"x.morwend", "no-name"}) {
      auto r = runWith(d, {xdgMime, "query", "filetype", file}, {{"XDG_CURRENT_DESKTOP", desktop}});
      EXPECT_EQ(firstLine(r.out), "application/x-morwend") << file << " on " << desktop << r.err;
    }
  }

  std::vector<std::string> defaults;
  {
    ServedProgram p(d);
    ASSERT_FALSE(p.served.token.empty()) << p.served.url;
    const auto& c = p.client;
    EXPECT_EQ(c.get("/api/integration").json.dump(), integrationState(true, MORWEND_GUI_BIN, {}));
    auto r = c.post("/api/integration", {{"action", "defaults"}});
    ASSERT_EQ(r.status, 200) << r.body;
    defaults = r.json["defaults"].get<std::vector<std::string>>();
    for (const char* ext : {".morwend", ".zip", ".7z", ".tar.gz", ".rar"})
      EXPECT_NE(std::find(defaults.begin(), defaults.end(), ext), defaults.end()) << ext;
    // Documents stay with their programs.
    for (const char* ext : {".doc", ".xls", ".udeb"})
      EXPECT_EQ(std::find(defaults.begin(), defaults.end(), ext), defaults.end()) << ext;
    EXPECT_EQ(r.json.dump(), integrationState(true, MORWEND_GUI_BIN, defaults));
    auto bad = c.post("/api/integration", {{"action", "nope"}});
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.json.value("error", ""), "unknown action \"nope\"") << bad.body;
    EXPECT_EQ(c.call("POST", "/api/integration", "{").status, 400);
  }
  for (auto [type, app] : {std::pair{"application/zip", "morwend.desktop"},
                           {"application/x-morwend", "morwend.desktop"},
                           {"application/x-tar", "morwend.desktop"},
                           {"text/plain", "other.desktop"}}) {
    auto r = runWith(d, {xdgMime, "query", "default", type});
    EXPECT_EQ(firstLine(r.out), app) << type << r.err;
  }

  auto once = state();
  EXPECT_EQ(runAll(d, {{"--register"}}), std::vector<int>{0});
  EXPECT_EQ(state(), once) << "registering twice differs from once";

  EXPECT_EQ(runAll(d, {{"--unregister"}}), std::vector<int>{0});
  EXPECT_EQ(state(), before);
  EXPECT_EQ(firstLine(runWith(d, {xdgMime, "query", "default", "application/x-tar"}).out), "other.desktop");
  {
    ServedProgram p(d);
    EXPECT_EQ(p.client.get("/api/integration").json.dump(), integrationState(false, "", {}));
    auto r = p.client.post("/api/integration", {{"action", "defaults"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json.value("error", ""), "install Morwend in the file managers first") << r.body;
    // A partial installation isn't reported as installed.
    EXPECT_EQ(p.client.post("/api/integration", {{"action", "install"}}).json.dump(),
              integrationState(true, MORWEND_GUI_BIN, {}));
    fs::remove(data + "/nemo/actions/morwend-test.nemo_action");
    EXPECT_EQ(p.client.get("/api/integration").json.dump(), integrationState(false, MORWEND_GUI_BIN, {}));
    EXPECT_EQ(p.client.post("/api/integration", {{"action", "uninstall"}}).json.dump(),
              integrationState(false, "", {}));
  }
  EXPECT_EQ(state(), before);
}

// A server of this process with a drag that records what it was handed; the run's
// temporary folders go with it.
struct DragRun {
  Server srv{"test", {}};
  std::string folder;
  std::vector<std::string> dragged;
  NativeDrag record = [this](const std::string& f, const std::vector<std::string>& p) {
    folder = f;
    dragged = p;
    return core::Error{};
  };
  ~DragRun() {
    for (const auto& d : srv.tempDirs()) fs::remove_all(d);
  }
};

TEST(ShellDragOut, FilesOfSeveralFoldersGatherInAFolderOfTheRun) {
  DragRun run;
  auto& [srv, folder, dragged, record] = run;
  EXPECT_EQ(startNativeDrag(srv, {"/x"}, record).message(), "no window");
  srv.dispatch = [](std::function<void()> f) { f(); };

  auto ext = srv.tempDir("morwend-drag-*");
  ASSERT_TRUE(ext.has_value());
  for (const char* rel : {"a/x.txt", "b/y.txt", "c/y.txt"}) {
    fs::create_directories(fs::path(*ext + "/" + rel).parent_path());
    put(*ext + "/" + rel, rel);
  }
  EXPECT_FALSE(startNativeDrag(srv, {*ext + "/a/x.txt", *ext + "/b/y.txt", *ext + "/c/y.txt"}, record));
  EXPECT_EQ(folder, *ext + "/drag-items");
  EXPECT_EQ(dragged, (std::vector<std::string>{folder + "/x.txt", folder + "/y.txt", folder + "/y.txt (2)"}));
  EXPECT_EQ(slurp(folder + "/y.txt (2)"), "c/y.txt");

  // The first file directly in the request's folder: the folder above is the shared
  // temporary folder, so the gathering gets a fresh folder of its own.
  auto ext2 = srv.tempDir("morwend-drag-*");
  ASSERT_TRUE(ext2.has_value());
  put(*ext2 + "/x.txt", "x");
  fs::create_directories(*ext2 + "/b");
  put(*ext2 + "/b/y.txt", "y");
  EXPECT_FALSE(startNativeDrag(srv, {*ext2 + "/x.txt", *ext2 + "/b/y.txt"}, record));
  EXPECT_NE(folder, core::tempDir() + "/drag-items");
  EXPECT_TRUE(folder.starts_with(core::tempDir() + "/morwend-drag-")) << folder;
  EXPECT_EQ(dragged, (std::vector<std::string>{folder + "/x.txt", folder + "/y.txt"}));
  EXPECT_EQ(srv.tempDirs().size(), 3u) << "the fresh folder goes at shutdown with the run's others";
}

TEST(ShellDragOut, TheProgramAnswersUnsupported) {
  Desk d;
  d.joined = false;
  makeZip(d, "a.zip", "f.txt", "x\n");
  ServedProgram p(d);
  ASSERT_FALSE(p.served.token.empty()) << p.served.url;
  const auto& c = p.client;
  auto r = c.post("/api/dragout", {{"archive", d.work + "/a.zip"}, {"items", {"f.txt"}}});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.json.value("error", ""), "drag out isn't available in this window") << r.body;
  EXPECT_EQ(r.json.value("code", ""), "unsupported") << r.body;
}

TEST(ShellIntegration, AssociatedExtensions) {
  std::vector<core::TypeInfo> types;
  for (auto [ext, read] : std::vector<std::pair<std::string, bool>>{{".tar.gz", true},
                                                                    {".tgz", true},
                                                                    {".Z", true},
                                                                    {".z", true},
                                                                    {".docx", true},
                                                                    {".iso", true},
                                                                    {".doc", true},
                                                                    {".bin", true},
                                                                    {".xyz", false}}) {
    core::TypeInfo t;
    t.Ext = ext;
    t.CanRead = read;
    types.push_back(t);
  }
  // Two-dot extensions stay: the MIME database names their own types.
  EXPECT_EQ(associated(types), (std::vector<std::string>{".tar.gz", ".tgz", ".z", ".doc", ".bin"}));
}

}  // namespace
}  // namespace morwend::gui

namespace morwend::gui {
namespace {

using vault::testing::EnvScope;

// This process reads archives with every format and codec of the program.
struct Formats {
  Formats() {
    core::resetRegistriesForTest();
    codecs::registerAll();
    formats::registerAll();
  }
  ~Formats() { core::resetRegistriesForTest(); }
};

// This process's dialogs go to the desk's stand-ins.
struct DialogsOf {
  EnvScope path, display;
  explicit DialogsOf(const Desk& d) : path("PATH", d.path), display("DISPLAY", ":99") {}
};

// The folder picker opens inside the start folder (a trailing slash), given with or without one.
TEST(ShellDialogs, FolderPickerStartsInsideTheFolder) {
  Desk d;
  DialogsOf use(d);
  put(d.bin + "/zenity.answers", d.work + "\n" + d.work + "\n");
  for (const std::string& start : {d.work, d.work + "/"}) {
    SCOPED_TRACE(start);
    fs::remove(d.bin + "/zenity.log");
    platform::Answered a = platform::pickFolder("Extract x to", start);
    EXPECT_EQ(a.answer, platform::Answer::OK);
    EXPECT_EQ(a.text, d.work);
    EXPECT_EQ(d.log("zenity"),
              "--file-selection\n--directory\n--title=Extract x to\n--filename=" + d.work + "/\n--\n");
  }
}

// Whether the process has ended (a zombie waiting for its reaper counts as ended).
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("State:")) return line.find('Z') != std::string::npos;
  return true;
}

// A dialog still open when the program ends goes with it, whether a signal ends the
// program (one it can't catch included) or it ends normally with a dialog of a request
// still showing.
TEST(ShellDialogs, AnOpenDialogEndsWithTheProgram) {
  struct Case {
    const char* name;
    bool served;
    int sig;
  } cases[] = {{"SIGTERM during a box", false, SIGTERM},
               {"SIGKILL during a box", false, SIGKILL},
               {"the served program quits during a file dialog", true, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.joined = false;
    put(d.work + "/bad.zip", "not an archive");
    putOpenBoxZenity(d.bin);
    pid_t program = -1;
    std::future<void> request;
    std::optional<ServedProgram> served;
    if (c.served) {
      served.emplace(d);
      ASSERT_FALSE(served->served.token.empty()) << served->served.url;
      program = served->served.pid;
      request = std::async(std::launch::async, [&] {
        (void)served->client.post("/api/dialog", {{"kind", "openFiles"}, {"title", "Open"}});
      });
    } else {
      auto p = startIn({"--shell", "test", "bad.zip"}, d.env(), d.work);
      program = p.pid;
      if (p.out >= 0) ::close(p.out);
    }
    for (int i = 0; i < 3000 && !fs::exists(d.bin + "/zenity.pid"); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(d.bin + "/zenity.pid")) << "the dialog never showed";
    pid_t dialog = std::stoi(slurp(d.bin + "/zenity.pid"));
    ASSERT_EQ(::kill(program, c.sig), 0);
    int st = 0;
    EXPECT_TRUE(testing::waitEnd(program, st)) << "the program did not end";
    if (c.served) {
      served->served.pid = -1;  // reaped here
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a normal end: " << st;
      request.get();
    }
    bool gone = false;
    for (int i = 0; i < 500 && !(gone = ended(dialog)); i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone) << "the dialog outlived the program";
    if (!gone) ::kill(dialog, SIGKILL);
  }
}

TEST(ShellProgress, TheDialogReadsItsStateFromAPipe) {
  Desk d;
  DialogsOf use(d);
  std::string log = d.bin + "/zenity.progress";
  {
    auto dlg = platform::openProgress("Packing", 200);
    ASSERT_TRUE(dlg.has_value()) << dlg.error().message();
    (*dlg)->setText("a\\b\nc");
    (*dlg)->setValue(50);
    (*dlg)->setValue(500);  // past the maximum: full
    (*dlg)->close();
    EXPECT_FALSE((*dlg)->done().stop_requested()) << "closed by us is no cancel";
  }
  EXPECT_EQ(slurp(log), "--progress\n--title=Packing\n--auto-close\n--\n#a\\\\b c\n25\n100\nEOF\n");

  // The dialog ends before we close it: the user's cancel.
  fs::remove(log);
  put(d.bin + "/zenity.cancel", "");
  auto dlg = platform::openProgress("Packing", 200);
  ASSERT_TRUE(dlg.has_value());
  std::promise<void> fired;
  std::stop_callback cb((*dlg)->done(), [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(20s), std::future_status::ready);
  (*dlg)->setText("after the end");  // no SIGPIPE, nothing written
  (*dlg)->close();
  EXPECT_EQ(slurp(log), "--progress\n--title=Packing\n--auto-close\n--\n");
}

TEST(ShellProgress, VerbsShowWhatTheyWorkOn) {
  Desk d;
  d.joined = false;
  makeZip(d, "a.zip", "f.txt", "x\n");
  put(d.work + "/r.txt", "report");
  struct Case {
    std::vector<std::string> args;
    std::string start;
  } cases[] = {
      {{"--shell", "extract-folder", "a.zip"},
       "--progress\n--title=Extracting a.zip\n--auto-close\n--\n#a.zip\n#f.txt\n"},
      {{"--shell", "compress-zip", "r.txt"}, "--progress\n--title=Compressing to r.zip\n--auto-close\n--\n#r.txt\n"},
      {{"--shell", "test", "a.zip"}, "--progress\n--title=Testing a.zip\n--auto-close\n--\n#f.txt\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.start);
    fs::remove(d.bin + "/zenity.progress");
    EXPECT_EQ(runAll(d, {k.args}), std::vector<int>{0});
    // Percentages may come between the texts, as the ticker meets them; the pipe ends.
    std::string log = slurp(d.bin + "/zenity.progress");
    std::string texts;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      if (!std::regex_match(line, std::regex("[0-9]+"))) texts += line + "\n";
    EXPECT_EQ(texts, k.start + "EOF\n") << log;
  }
  EXPECT_EQ(slurp(d.work + "/a/f.txt"), "x\n");
}

TEST(ShellProgress, ClosingTheDialogCancelsTheVerb) {
  Desk d;
  d.joined = false;
  put(d.bin + "/zenity.cancel", "");
  // A gigabyte of holes: quick to make, long to work through unless cancelled.
  ASSERT_TRUE(runTool({"truncate", "-s", "1G", d.work + "/big"}).ok());
  ASSERT_TRUE(runTool({"tar", "-cSf", d.work + "/big.tar", "big"}, d.work).ok());
  // Extract and test end quietly with success; compress returns its cancellation, shown
  // by nothing but status 1, and leaves no archive behind.
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"--shell", "compress-zip", "big"}, 1}, {{"--shell", "test", "big.tar"}, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args[1]);
    EXPECT_EQ(runAll(d, {k.args}), std::vector<int>{k.status});
    EXPECT_EQ(d.log("zenity"), "") << "no box";
  }
  EXPECT_EQ(sorted(d.work), (std::vector<std::string>{"big", "big.tar"}));
}

// Lines of varied text, n bytes or a little more: at the strongest level its one block
// takes seconds to decode, long enough to stop or kill a run inside it.
std::string slowText(size_t n) {
  std::string text;
  uint32_t x = 4321;
  while (text.size() < n) {
    x = x * 1103515245 + 12345;
    text += "entry " + std::to_string(text.size()) + " holds " + std::to_string(x >> 9) +
            (x & 0x200 ? " with a note\n" : "\n");
  }
  return text;
}

// The folder packed into a .morwend archive at the strongest level.
void packStrongest(const std::string& folder, const std::string& archive) {
  core::resetRegistriesForTest();
  core::ScopeGuard reset([] { core::resetRegistriesForTest(); });
  mwarchive::registerAll();
  auto items = core::Gather(std::vector<std::string>{folder});
  ASSERT_TRUE(items);
  core::CreateOptions co;
  co.Options.Level = 9;
  ASSERT_FALSE(core::CreateFromEntries(archive, *items, co));
}

// A signal stops the block being decoded in its middle, as the dialog's cancel does: with
// one strongest-level block of text, whose decoding takes far longer than waitEnd's five
// seconds, the verb ends by the signal soon after it, leaving no hidden folder, no member
// cut short and no temporary item.
TEST(ShellVerbs, SignalsStopTheBlockBeingDecoded) {
  Desk d;
  d.joined = false;
  fs::create_directories(d.root / "tree");
  put(d.root / "tree/big.txt", slowText(size_t{1} << 20));
  put(d.root / "tree/small.txt", "small\n");
  ASSERT_NO_FATAL_FAILURE(packStrongest(d.root / "tree", d.work + "/big.morwend"));
  std::string progress = d.bin + "/zenity.progress";
  struct Case {
    const char* verb;
    int sig;
  } cases[] = {{"extract-here", SIGINT}, {"extract-here", SIGTERM}, {"extract-here", SIGHUP}, {"test", SIGTERM}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.verb) + " " + strsignal(k.sig));
    fs::remove(progress);
    auto proc = startIn({"--shell", k.verb, "big.morwend"}, d.env(), d.work);
    ASSERT_GT(proc.pid, 0);
    // The dialog names the first member once its reading has begun; then its block is
    // well into its decoding.
    for (int i = 0; i < 6000 && slurp(progress).find("\n#tree/") == std::string::npos; i++)
      std::this_thread::sleep_for(5ms);
    ASSERT_NE(slurp(progress).find("\n#tree/"), std::string::npos) << slurp(progress);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(proc.pid, k.sig), 0);
    int st = 0;
    EXPECT_TRUE(testing::waitEnd(proc.pid, st)) << "the signal waited for the block to be decoded";
    if (proc.out >= 0) ::close(proc.out);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == k.sig) << st;
    EXPECT_EQ(sorted(d.work), std::vector<std::string>{"big.morwend"});
    // Nothing of the run is left, so neither is its lock file.
    TempLeft left = tempLeft(d);
    EXPECT_EQ(left.items, std::vector<std::string>{});
    EXPECT_EQ(left.locks, std::vector<std::string>{});
    EXPECT_EQ(d.log("zenity"), "") << "no box";
  }
}

// A signal that comes while no work runs, here during the error box that follows an
// extraction (which made and removed its hidden folder), ends the program by the signal
// at once, and takes the run's lock file with it: nothing of the run is left for a sweep.
TEST(ShellVerbs, ASignalDuringABoxLeavesNoLockFile) {
  Desk d;
  d.joined = false;
  fs::create_directories(d.root / "tree");
  put(d.root / "tree/a.txt", "alpha\n");
  {
    core::resetRegistriesForTest();
    core::ScopeGuard reset([] { core::resetRegistriesForTest(); });
    mwarchive::registerAll();
    auto items = core::Gather(std::vector<std::string>{d.root / "tree"});
    ASSERT_TRUE(items);
    ASSERT_FALSE(core::CreateFromEntries(d.work + "/good.morwend", *items, core::CreateOptions{}));
  }
  put(d.work + "/bad.zip", "not an archive");
  putOpenBoxZenity(d.bin);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove_all(d.work + "/tree");
    fs::remove(d.bin + "/zenity.pid");
    auto p = startIn({"--shell", "extract-here", "good.morwend", "bad.zip"}, d.env(), d.work);
    ASSERT_GT(p.pid, 0);
    for (int i = 0; i < 3000 && !fs::exists(d.bin + "/zenity.pid"); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(d.bin + "/zenity.pid")) << "the box never showed";
    pid_t box = std::stoi(slurp(d.bin + "/zenity.pid"));
    EXPECT_EQ(slurp(d.work + "/tree/a.txt"), "alpha\n") << "the good archive was extracted first";
    EXPECT_EQ(tempLeft(d).locks.size(), 1u) << "the run holds its lock file";
    ASSERT_EQ(::kill(p.pid, sig), 0);
    int st = 0;
    EXPECT_TRUE(testing::waitEnd(p.pid, st)) << "the program did not end";
    if (p.out >= 0) ::close(p.out);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
    TempLeft left = tempLeft(d);
    EXPECT_EQ(left.items, std::vector<std::string>{});
    EXPECT_EQ(left.locks, std::vector<std::string>{});
    EXPECT_EQ(sorted(d.work), (std::vector<std::string>{"bad.zip", "good.morwend", "tree"}));
    ::kill(box, SIGKILL);
  }
}

// A served extraction killed while it writes a member leaves its unfinished copy and its
// lock file; the next shell verb, whatever it works on, clears both before its work, and
// leaves alone what a run still going made.
TEST(ShellSweep, AVerbClearsWhatAKilledServedExtractionLeft) {
  Desk d;
  d.joined = false;
  // One strongest-level block of text: its member is written for seconds.
  fs::create_directories(d.root / "tree");
  put(d.root / "tree/big.txt", slowText(size_t{128} << 10));
  ASSERT_NO_FATAL_FAILURE(packStrongest(d.root / "tree", d.root / "big.morwend"));
  const std::string dead = d.root / "dead";
  {
    ServedProgram p(d);
    ASSERT_GT(p.served.pid, 0);
    auto r = p.client.post("/api/extract", {{"archive", d.root / "big.morwend"}, {"dest", dead}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto writing = [&] {
      for (const auto& i : ownItemsBelow(dead))
        if (i.ends_with(".part")) return true;
      return false;
    };
    for (int i = 0; i < 6000 && !writing(); i++) std::this_thread::sleep_for(5ms);
    ::kill(p.served.pid, SIGKILL);
    ::waitpid(p.served.pid, nullptr, 0);
    p.served.pid = -1;
    ASSERT_TRUE(writing()) << "the extraction never wrote its member";
  }
  ASSERT_EQ(tempLeft(d).locks.size(), 1u) << "the killed run's lock file";
  // A run still going, with an unfinished copy of its own in a folder of the user's.
  const std::string busy = d.root / "busy";
  fs::create_directories(busy);
  core::testing::OtherWriter live(d.tmp, {busy}, true);
  const std::string livePart = live.item(busy, ".morwend-*.part");
  put(livePart, "still being written");

  // Another archive, in another folder.
  fs::create_directories(d.work + "/other");
  makeZip(d, "other/small.zip", "s.txt", "small\n");
  d.work += "/other";
  EXPECT_EQ(runAll(d, {{"--shell", "extract-here", "small.zip"}}), std::vector<int>{0});
  EXPECT_EQ(slurp(d.work + "/s.txt"), "small\n");
  EXPECT_EQ(ownItemsBelow(dead), std::vector<std::string>{});
  EXPECT_EQ(slurp(livePart), "still being written");
  TempLeft left = tempLeft(d);
  EXPECT_EQ(left.items, std::vector<std::string>{});
  EXPECT_EQ(left.locks, std::vector<std::string>{live.lockName()});
  // Nothing was put back: there is nothing to tell.
  EXPECT_EQ(d.log("zenity"), "");
}

// Under a file-size limit (prlimit --fsize) the member past it fails as any write does and
// is named: a small one on a worker, a large one on the walk. The verb ends with its box,
// a served job ends "error" with the program still answering, and no hidden item is left.
TEST(ShellVerbs, AFileSizeLimitFailsTheMemberNotTheProgram) {
  MORWEND_NEED_TOOL(prlimit, "prlimit");
  MORWEND_NEED_TOOL(zip, "zip");
  struct Case {
    const char* road;
    size_t size;  // of pics/big.bin; the limit is 16 KiB
  } cases[] = {{"worker", size_t{32} << 10}, {"walk", size_t{256} << 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    Desk d;
    d.joined = false;
    fs::create_directories(d.root / "src/pics");
    put(d.root / "src/pics/a.txt", "first\n");
    auto n = core::testing::noise(c.size, 3);
    put(d.root / "src/pics/big.bin", std::string(n.begin(), n.end()));
    put(d.root / "src/pics/z.txt", "last\n");
    const std::string archive = d.work + "/pics.zip";
    ASSERT_TRUE(runTool({zip, "-q0", archive, "pics/a.txt", "pics/big.bin", "pics/z.txt"}, d.root / "src").ok());

    auto r = runWith(d, {prlimit, "--fsize=16384", MORWEND_GUI_BIN, "--shell", "extract-here", "pics.zip"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string box = d.log("zenity");
    EXPECT_TRUE(box.starts_with("--error\n--no-markup\n--title=Morwend\n--text=pics.zip: pics/big.bin: ")) << box;
    EXPECT_TRUE(box.ends_with(": file too large\n--\n")) << box;
    // What came before the member stays, placed as a whole extraction is.
    EXPECT_EQ(sorted(d.work), (std::vector<std::string>{"pics", "pics.zip"}));
    EXPECT_EQ(slurp(d.work + "/pics/a.txt"), "first\n");
    EXPECT_FALSE(fs::exists(d.work + "/pics/big.bin"));
    EXPECT_EQ(ownItemsBelow(d.work), std::vector<std::string>{});
    TempLeft left = tempLeft(d);
    EXPECT_EQ(left.items, std::vector<std::string>{});
    EXPECT_EQ(left.locks, std::vector<std::string>{});

    ServedProgram p(d);
    ASSERT_GT(p.served.pid, 0);
    ASSERT_TRUE(runTool({prlimit, "--pid", std::to_string(p.served.pid), "--fsize=16384:16384"}).ok());
    for (bool smart : {false, true}) {
      SCOPED_TRACE(smart ? "served, smart" : "served");
      const std::string dest = d.root / (smart ? "served-smart" : "served");
      auto job = p.client.post("/api/extract", {{"archive", archive}, {"dest", dest}, {"smart", smart}});
      ASSERT_EQ(job.status, 200) << job.body;
      auto st = p.client.waitJob(job.json["job"].get<std::string>());
      EXPECT_EQ(st["state"], "error") << st.dump();
      const std::string error = st.value("error", "");
      EXPECT_TRUE(error.starts_with("pics/big.bin: ") && error.ends_with(": file too large")) << error;
      EXPECT_FALSE(st.contains("code")) << st.dump();
      EXPECT_EQ(p.client.get("/api/info").status, 200) << "the program answers after the job";
      EXPECT_EQ(slurp(dest + "/pics/a.txt"), "first\n");
      EXPECT_EQ(ownItemsBelow(dest), std::vector<std::string>{});
    }
  }
}

// What the sweep did with the originals a killed run had set aside is told with the
// verb's outcome: in a box of its own after a verb that shows none, below the failures in
// the error box, and in the test verb's box.
TEST(ShellSweep, WhatTheSweepPutBackIsTold) {
  Desk d;
  d.joined = false;
  makeZip(d, "good.zip", "g.txt", "good\n");
  put(d.work + "/notes.txt", "not an archive");
  const std::string kept = d.root / "kept";
  const std::string back =
      kept + "/report.txt: an extraction was interrupted while replacing this file; the original is back in its place";
  struct Case {
    std::vector<std::string> run;
    int status;
    std::string box;
  } cases[] = {
      {{"--shell", "extract-here", "good.zip"}, 0, "--info\n--no-markup\n--title=Morwend\n--text=Warnings:\n" + back},
      {{"--shell", "extract-folder", "notes.txt"},
       1,
       "--error\n--no-markup\n--title=Morwend\n--text=notes.txt: unrecognised archive format\n\nWarnings:\n" + back},
      {{"--shell", "test", "good.zip"},
       0,
       "--info\n--no-markup\n--title=Morwend: no errors\n--text=good.zip: OK (1 file)\n\nWarnings:\n" + back},
      {{"--shell", "compress-zip", "good.zip"}, 0, "--info\n--no-markup\n--title=Morwend\n--text=Warnings:\n" + back},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run[1]);
    fs::remove_all(kept);
    fs::create_directories(kept);
    fs::remove(d.bin + "/zenity.log");
    {
      core::testing::OtherWriter killed(d.tmp, {kept}, false);
      killed.setAside(kept, "report.txt", "the user's report\n");
      put(killed.item(kept, ".morwend-*.part"), "cut sh");
    }
    EXPECT_EQ(runAll(d, {c.run}), std::vector<int>{c.status});
    EXPECT_EQ(slurp(kept + "/report.txt"), "the user's report\n");
    EXPECT_EQ(ownItemsBelow(kept), std::vector<std::string>{});
    EXPECT_EQ(tempLeft(d).locks, std::vector<std::string>{});
    EXPECT_EQ(d.log("zenity"), c.box + "\n--\n");
  }
}

TEST(ShellPasswords, PromptsUntilTheArchiveOpens) {
  Desk d;
  d.joined = false;
  put(d.root / "f.txt", "secret text\n");
  ASSERT_TRUE(runTool({"7zz", "a", "-bd", "-pSECRET", d.work + "/x.7z", d.root / "f.txt"}).ok());
  const std::string first = "--entry\n--hide-text\n--title=Password for x.7z\n--text=Password for x.7z\n--\n",
                    again =
                        "--entry\n--hide-text\n--title=Wrong password for x.7z. Try again\n--text=Wrong password for "
                        "x.7z. Try again\n--\n";
  struct Case {
    const char* name;
    std::string verb, answers, statuses;
    int status;
    std::string log;
    bool extracted;
  } cases[] = {
      {"right the second time", "extract-folder", "wrong\nSECRET\n", "", 0, first + again, true},
      {"wrong three times", "extract-folder", "a\nb\nc\n", "", 1,
       first + again + again + "--error\n--no-markup\n--title=Morwend\n--text=x.7z: wrong password\n--\n", false},
      {"cancelled", "extract-folder", "", "1\n", 0, first, false},
      {"tested", "test", "SECRET\n", "", 0,
       first + "--info\n--no-markup\n--title=Morwend: no errors\n--text=x.7z: OK (1 file)\n--\n", false},
      {"tested with a wrong password: the report's errors end it with status 1", "test", "a\nb\nc\n", "", 1,
       first + again + again + "--error\n--no-markup\n--title=Morwend: errors found\n--text=x.7z: wrong password\n--\n",
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(d.work + "/x");
    fs::remove(d.bin + "/zenity.log");
    put(d.bin + "/zenity.answers", k.answers);
    put(d.bin + "/zenity.status", k.statuses);
    EXPECT_EQ(runAll(d, {{"--shell", k.verb, "x.7z"}}), std::vector<int>{k.status});
    EXPECT_EQ(d.log("zenity"), k.log);
    EXPECT_EQ(fs::exists(d.work + "/x/f.txt"), k.extracted);
    if (k.extracted) {
      EXPECT_EQ(slurp(d.work + "/x/f.txt"), "secret text\n");
    }
  }
}

// Without a display the verbs ask on the terminal they were started from.
TEST(ShellPasswords, PromptsOnTheTerminalWithoutADisplay) {
  Desk d;
  d.joined = false;
  put(d.root / "f.txt", "secret text\n");
  ASSERT_TRUE(runTool({"7zz", "a", "-bd", "-pSECRET", d.work + "/x.7z", d.root / "f.txt"}).ok());
  Env env;
  for (const auto& kv : d.env())
    if (kv.first != "DISPLAY") env.push_back(kv);
  platform::testing::PtyRun p({MORWEND_GUI_BIN, "--shell", "extract-folder", "x.7z"}, d.work, env);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.expect("Password for x.7z\nPassword: ")) << p.seen();
  p.type("wrong\n");
  ASSERT_TRUE(p.expect("Wrong password for x.7z. Try again\nPassword: ")) << p.seen();
  EXPECT_EQ(p.consumed().find("wrong"), std::string::npos) << "echoed: " << p.consumed();
  p.type("SECRET\n");
  EXPECT_EQ(p.wait(), 0) << p.seen();
  EXPECT_EQ(p.seen().find("SECRET"), std::string::npos) << p.seen();
  EXPECT_EQ(slurp(d.work + "/x/f.txt"), "secret text\n");
  EXPECT_EQ(d.log("zenity"), "") << "no dialog program without a display";
}

TEST(ShellPasswords, ASavedPasswordOpensWithoutAsking) {
  Formats formats;
  Desk d;
  vault::testing::KeepEnv keep;
  vault::testing::Account account;
  account.use();
  ASSERT_FALSE(vault::Add("other", ""));
  ASSERT_FALSE(vault::Add("SECRET", ""));
  DialogsOf use(d);
  put(d.root / "f.txt", "secret text\n");
  ASSERT_TRUE(runTool({"7zz", "a", "-bd", "-pSECRET", d.work + "/x.7z", d.root / "f.txt"}).ok());
  EXPECT_FALSE(shellExtract({d.work + "/x.7z"}, true));
  EXPECT_EQ(slurp(d.work + "/x/f.txt"), "secret text\n");
  EXPECT_EQ(d.log("zenity"), "") << "no prompt";
}

TEST(ShellBomb, ExtractAnywayPlacesItBesideTheArchive) {
  Formats formats;
  Desk d;
  DialogsOf use(d);
  put(d.root / "zeros", std::string(1 << 20, '\0'));
  ASSERT_TRUE(runTool({"tar", "-cJf", d.work + "/bomb.tar.xz", "-C", d.root.path(), "zeros"}).ok());
  core::SmartSeams seams;
  seams.Guards.BombFloor = 1;  // the ratio alone decides
  const std::string ask = "\n\nExtract it anyway?\n--ok-label=Extract anyway\n--\n";
  struct Case {
    const char* name;
    bool intoFolder;
    std::string status;
    bool placed;
  } cases[] = {{"here, allowed", false, "0\n", true},
               {"into a folder, allowed: beside the archive all the same", true, "0\n", true},
               {"declined", true, "1\n", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(d.work + "/zeros");
    fs::remove(d.bin + "/zenity.log");
    put(d.bin + "/zenity.status", k.status);
    EXPECT_FALSE(shellExtract({d.work + "/bomb.tar.xz"}, k.intoFolder, seams));
    std::string log = d.log("zenity");
    EXPECT_TRUE(log.starts_with("--question\n--no-markup\n--title=Morwend\n--text=")) << log;
    // Sentences, the ratio's digits grouped, sizes as the window shows them.
    EXPECT_TRUE(std::regex_search(log, std::regex("--text=This archive expands to more than [1-9][0-9]{0,2}(,[0-9]{3})* "
                                                  "times its size \\([0-9.]+ (KB|MB) from [0-9.]+ (B|KB)\\)\\. It may be a "
                                                  "decompression bomb, so extraction was stopped\\.\n\n")))
        << log;
    EXPECT_TRUE(log.ends_with(ask)) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), std::count(ask.begin(), ask.end(), '\n') + 3) << "one question";
    EXPECT_EQ(fs::exists(d.work + "/zeros"), k.placed);
    if (k.placed) {
      EXPECT_EQ(fs::file_size(d.work + "/zeros"), 1u << 20);
    }
    // The folder the refused extraction made, left empty, goes: only the archive and
    // what the user allowed remain.
    std::vector<std::string> want{"bomb.tar.xz"};
    if (k.placed) want.push_back("zeros");
    EXPECT_EQ(sorted(d.work), want);
  }
}

// A request with a JSON body, as the endpoint reads it.
class JsonRequest final : public HttpRequest {
 public:
  explicit JsonRequest(std::string body) : body_(std::move(body)) {}
  const std::string& method() const override { return method_; }
  const std::string& path() const override { return path_; }
  std::string header(std::string_view name) const override { return name == "Content-Type" ? "application/json" : ""; }
  size_t headerCount(std::string_view) const override { return 0; }
  std::string query(std::string_view) const override { return {}; }
  bool hasBody() const override { return true; }
  bool readBody(const std::function<bool(std::span<const uint8_t>)>& sink) override {
    return sink(std::span(reinterpret_cast<const uint8_t*>(body_.data()), body_.size()));
  }

 private:
  std::string method_ = "POST", path_ = "/api/dragout", body_;
};

TEST(ShellDragOut, EndpointWithAWindow) {
  Formats formats;
  Desk d;
  for (const char* rel : {"docs/a.txt", "docs/sub/b.txt", "a/x.txt", "b/y.txt", "c/y.txt"}) {
    fs::create_directories(fs::path(d.root / ("src/" + std::string(rel))).parent_path());
    put(d.root / ("src/" + std::string(rel)), rel);
  }
  ASSERT_TRUE(runTool({"zip", "-qr", d.work + "/t.zip", "docs", "a", "b", "c"}, d.root / "src").ok());
  DragRun run;
  auto& [srv, folder, dragged, record] = run;
  srv.dispatch = [](std::function<void()> f) { f(); };
  Api api{srv, defaultCoreOps(), "", ""};
  auto drag = [&](const std::vector<std::string>& items) {
    folder.clear();
    dragged.clear();
    JsonRequest req(nlohmann::json({{"archive", d.work + "/t.zip"}, {"items", items}}).dump());
    HttpResponse w;
    handleDragOut(api, req, w, record);
    return w;
  };
  auto inRun = [&](const std::string& f) {
    for (const auto& t : srv.tempDirs())
      if (f.starts_with(t + "/") && fs::path(t).filename().string().starts_with("morwend-drag-")) return true;
    return false;
  };

  auto w = drag({"docs/"});
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  ASSERT_EQ(dragged.size(), 1u);
  EXPECT_EQ(dragged[0], folder + "/docs");
  EXPECT_TRUE(inRun(dragged[0])) << dragged[0];
  EXPECT_TRUE(runTool({"diff", "-r", d.root / "src/docs", dragged[0]}).ok());

  w = drag({"a/x.txt", "b/y.txt"});
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(inRun(folder)) << folder;
  EXPECT_EQ(fs::path(folder).filename(), "drag-items");
  EXPECT_EQ(dragged, (std::vector<std::string>{folder + "/x.txt", folder + "/y.txt"}));

  w = drag({"b/y.txt", "c/y.txt"});
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(dragged, (std::vector<std::string>{folder + "/y.txt", folder + "/y.txt (2)"}));
  EXPECT_EQ(slurp(folder + "/y.txt (2)"), "c/y.txt");

  w = drag({"nope.txt"});
  EXPECT_EQ(w.status, 404);
  EXPECT_NE(w.body.find("nothing to drag"), std::string::npos) << w.body;
  EXPECT_TRUE(dragged.empty());
}

TEST(ShellDialogs, ArchivePatternsFromTheTypeTable) {
  Formats formats;
  auto table = [](std::vector<std::string> exts) {
    std::vector<core::TypeInfo> types;
    for (auto& e : exts) {
      core::TypeInfo t;
      t.Ext = e;
      types.push_back(t);
    }
    return types;
  };
  struct Case {
    std::vector<std::string> exts, globs;
  } cases[] = {
      {{}, {}},
      {{".zip", ".7z"}, {"*.zip", "*.7z"}},
      {{".Z", ".z", ".ZIP"}, {"*.z", "*.zip"}},                     // lower-cased, each once
      {{".tar.gz", ".tgz", ".gz"}, {"*.tar.gz", "*.tgz", "*.gz"}},  // two dots kept
  };
  for (const auto& k : cases) EXPECT_EQ(platform::globsOf(table(k.exts)), k.globs);
  // The program's own table gives the archive dialog its filter, matched in any case.
  auto all = platform::globsFromRegistry();
  EXPECT_NE(std::find(all.begin(), all.end(), "*.zip"), all.end());

  Desk d;
  DialogsOf use(d);
  put(d.bin + "/zenity.answers", d.work + "/a.zip\n");
  auto picked = platform::showDialog("openArchive", "Open", "");
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(*picked, std::vector<std::string>{d.work + "/a.zip"});
  std::string log = d.log("zenity");
  EXPECT_TRUE(log.starts_with("--file-selection\n--title=Open\n--file-filter=Archives and compressed files | ")) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"( \*\.\[zZ\]\[iI\]\[pP\][ \n])"))) << log;
  EXPECT_TRUE(log.ends_with("\n--file-filter=All files | *\n--\n")) << log;
}

// Splits a command line by shell rules without expansions, as GLib does for a Nemo
// action, and runs it.
formats::testing::RunResult runShellWords(const std::string& line) {
  return runTool({"python3", "-c", "import os,shlex,sys; a=shlex.split(sys.argv[1]); os.execv(a[0], a)", line});
}

// A string value of a key file read back.
std::string unescapeValue(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 's' ? ' ' : n;
    } else {
      out += v[i];
    }
  }
  return out;
}

// The keys of a desktop file's groups: group → key → value (as written).
std::map<std::string, std::map<std::string, std::string>> groups(const std::string& text) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::string group;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) {
      group = line.substr(1, line.size() - 2);
    } else if (auto eq = line.find('='); eq != std::string::npos) {
      out[group][line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

// Each menu entry, started as its file manager starts it, hands the program its verb and
// the selected paths unchanged, for a program whose own path is as awkward as the files'.
TEST(ShellIntegration, EveryMenuEntryStartsItsVerbWithThePathsIntact) {
  MORWEND_NEED_TOOL(gio, "gio");
  MORWEND_NEED_TOOL(python, "python3");
  Formats formats;
  Desk d;
  std::string data = d.root / "data";
  EnvScope dataHome("XDG_DATA_HOME", data);
  // GLib reads an Exec's program before it expands %%, so a program whose path holds %
  // can't be named at all.
  std::string percent = d.root / "100%/morwend-gui";
  EXPECT_EQ(Register(percent).message(),
            core::quote(percent) + " can't be registered: desktop entries can't name a program whose path holds %");
  EXPECT_FALSE(fs::exists(data));
  std::string progDir = d.root / "pro gram's \"dir\" $HOME `x` \\ ü";
  fs::create_directories(progDir);
  std::string prog = progDir + "/morwend-gui", log = d.root / "calls.log";
  put(prog, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log + "'\necho -- >> '" + log + "'\n");
  ::chmod(prog.c_str(), 0755);
  ASSERT_FALSE(Register(prog));
  EXPECT_EQ(IntegrationStatus().Exe, prog);

  std::vector<std::string> paths{d.work + "/an \"odd\" name's $HOME `date` 50%F \\ ü.zip", d.work + "/plain.7z"};
  for (const auto& p : paths) put(p, "x");
  std::string want;
  auto expect = [&](const std::string& verb) {
    std::string s = verb.empty() ? "" : "--shell\n" + verb + "\n";
    for (const auto& p : paths) s += p + "\n";
    return s + "--\n";
  };
  auto calls = [&] {
    std::string s = fs::exists(log) ? slurp(log) : "";
    fs::remove(log);
    return s;
  };
  // gio launches a desktop file's Exec line as the file managers do: quoting and field codes undone.
  auto launch = [&](const std::string& exec) {
    std::string tmp = d.root / "launch.desktop";
    put(tmp, "[Desktop Entry]\nType=Application\nName=x\nExec=" + exec + "\n");
    std::vector<std::string> argv{gio, "launch", tmp};
    argv.insert(argv.end(), paths.begin(), paths.end());
    auto r = runTool(argv);
    EXPECT_TRUE(r.ok()) << exec << r.err;
    // gio doesn't wait for what it starts.
    for (int i = 0; i < 3000 && (!fs::exists(log) || !slurp(log).ends_with("--\n")); i++)
      std::this_thread::sleep_for(10ms);
  };

  struct Entry {
    const char* label;
    const char* verb;
    bool archive;
  } entries[] = {{"Open with Morwend", "open", true},
                 {"Extract here", "extract-here", true},
                 {"Extract to a folder", "extract-folder", true},
                 {"Test archive", "test", true},
                 {"Add to archive\u2026", "add", false},
                 {"Compress to .morwend", "compress-morwend", false},
                 {"Compress to .zip", "compress-zip", false},
                 {"Compress to .7z", "compress-7z", false},
                 {"Compress and email", "email", false}};

  auto entry = groups(slurp(data + "/applications/morwend.desktop"));
  launch(entry["Desktop Entry"]["Exec"]);
  EXPECT_EQ(calls(), expect(""));
  auto archiveMenu = groups(slurp(data + "/kio/servicemenus/morwend-archive.desktop"));
  auto filesMenu = groups(slurp(data + "/kio/servicemenus/morwend-files.desktop"));
  EXPECT_NE(archiveMenu["Desktop Entry"]["MimeType"].find("application/zip;"), std::string::npos);
  EXPECT_EQ(archiveMenu["Desktop Entry"]["MimeType"], entry["Desktop Entry"]["MimeType"]);
  EXPECT_EQ(filesMenu["Desktop Entry"]["MimeType"], "all/all;");
  for (const auto& e : entries) {
    SCOPED_TRACE(e.verb);
    // Dolphin's service menus.
    auto& dolphin = (e.archive ? archiveMenu : filesMenu)[std::string("Desktop Action ") + e.verb];
    EXPECT_EQ(dolphin["Name"], e.label);
    launch(dolphin["Exec"]);
    EXPECT_EQ(calls(), expect(e.verb));
    // Nautilus runs the script with the paths as its arguments.
    std::string script = data + "/nautilus/scripts/Morwend/" + e.label;
    std::vector<std::string> argv{script};
    argv.insert(argv.end(), paths.begin(), paths.end());
    EXPECT_TRUE(runTool(argv).ok());
    EXPECT_EQ(calls(), expect(e.verb));
    // Nemo puts each path in single quotes (a quote inside closed, escaped and reopened)
    // for %F, turns %% into %, and splits the line by shell rules.
    auto nemo = groups(slurp(data + "/nemo/actions/morwend-" + e.verb + ".nemo_action"))["Nemo Action"];
    EXPECT_EQ(nemo["Name"], e.label);
    EXPECT_EQ(nemo["Quote"], "single");
    if (e.archive)
      EXPECT_EQ(nemo["Mimetypes"], entry["Desktop Entry"]["MimeType"]);
    else
      EXPECT_EQ(nemo["Extensions"], "any;");
    std::string exec = unescapeValue(nemo["Exec"]), line;
    for (size_t i = 0; i < exec.size(); i++) {
      if (exec[i] == '%' && i + 1 < exec.size() && (exec[i + 1] == '%' || exec[i + 1] == 'F')) {
        if (exec[++i] == '%') {
          line += '%';
          continue;
        }
        for (size_t k = 0; k < paths.size(); k++) {
          std::string q = "'";
          for (char c : paths[k]) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
          line += (k ? " " : "") + q + "'";
        }
      } else {
        line += exec[i];
      }
    }
    EXPECT_TRUE(runShellWords(line).ok()) << line;
    EXPECT_EQ(calls(), expect(e.verb));
  }

  Unregister();
  EXPECT_TRUE(!fs::exists(data) || fs::is_empty(data)) << "the data folder held only the integration";
}
// A display number that nothing serves.
std::string deadDisplay() {
  for (int n = 93; n < 200; n++)
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) return ":" + std::to_string(n);
  return ":199";
}

void makeEncrypted(const Desk& d) {
  put(d.root / "f.txt", "secret text\n");
  ASSERT_TRUE(runTool({"7zz", "a", "-bd", "-pSECRET", d.work + "/x.7z", d.root / "f.txt"}).ok());
}

// The real zenity with a display that is named but isn't there: it fails to show, and
// that is never the user's cancel. Without a terminal every verb does its work or says
// why not on standard error, with a status to match.
TEST(ShellDeadDisplay, VerbsWorkOrSayWhyWithoutATerminal) {
  MORWEND_NEED_TOOL(zenity, "zenity");
  Desk d;
  d.joined = false;
  makeZip(d, "a.zip", "f.txt", "x\n");
  put(d.work + "/bad.zip", "not an archive");
  put(d.work + "/r.txt", "report");
  makeEncrypted(d);
  Env dead{{"DISPLAY", deadDisplay()}, {"PATH", fs::path(zenity).parent_path().string() + ":/usr/bin:/bin"}};
  const std::string noPrompt =
      "Morwend: x.7z: it is encrypted, and no password prompt can be shown here (no display for dialogs and no "
      "terminal): save its password in Morwend under Settings, Saved passwords, or run the command from a terminal\n";
  // A gzip stream whose first block is damaged: it opens, and fails to read.
  put(d.work + "/bad.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03garbage-garbage-garbage", 33));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err, made;
    std::string notMade = {};
  } cases[] = {
      {{"extract-here", "a.zip"}, 0, "", "f.txt"},
      {{"extract-folder", "x.7z"}, 1, noPrompt, ""},
      {{"extract-folder", "bad.gz"}, 1, "Morwend: bad.gz: bad: gzip: invalid block type\n", "", "bad"},
      {{"test", "a.zip"}, 0, "Morwend: no errors: a.zip: OK (1 file)\n", ""},
      {{"test", "bad.zip"}, 1, "Morwend: errors found: bad.zip: zip: not a valid zip file\n", ""},
      {{"test", "x.7z"}, 1, "Morwend: errors found: " + noPrompt.substr(9), ""},
      {{"compress-zip", "r.txt"}, 0, "", "r.zip"},
      // A file that isn't there is said in words, not in a system call's.
      {{"extract-here", "gone.zip"}, 1, "Morwend: gone.zip: there's no file at " + d.work + "/gone.zip\n", ""},
      {{"test", "gone.zip"}, 1, "Morwend: errors found: gone.zip: there's no file at " + d.work + "/gone.zip\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> argv{MORWEND_GUI_BIN, "--shell"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runWith(d, argv, dead);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::exists(d.work + "/" + c.made));
    }
    if (!c.notMade.empty()) {
      EXPECT_FALSE(fs::exists(d.work + "/" + c.notMade)) << "the verb's folder stays empty";
    }
  }
  EXPECT_EQ(slurp(d.work + "/f.txt"), "x\n");
  EXPECT_EQ(zipNames(d.work + "/r.zip"), std::vector<std::string>{"r.txt"});
  EXPECT_EQ(d.log("zenity"), "") << "the stand-in is off PATH";
}

// "open" and "add" with no browser that can show the window (the real opener, and a
// browser found on PATH that can't reach the display, as a browser does there): without
// a terminal nobody could be given the page's address, so the program says so, with what
// the browser found did, and fails at once; on a terminal it gives the address there
// and waits.
TEST(ShellDeadDisplay, OpenAndAddFailWhenNobodyCanBeShownTheWindow) {
  MORWEND_NEED_TOOL(opener, "xdg-open");
  Desk d;
  d.joined = false;
  makeZip(d, "a.zip", "f.txt", "x\n");
  const std::string browsers = d.root / "browsers";
  fs::create_directories(browsers);
  put(browsers + "/chromium", "#!/bin/sh\necho \"Missing X server or \\$DISPLAY\" >&2\nexit 7\n");
  ::chmod((browsers + "/chromium").c_str(), 0755);
  Env dead{{"DISPLAY", deadDisplay()}, {"PATH", browsers + ":/usr/bin:/bin"}};
  // The opener runs the browser it finds (this one, for a system whose page handler is
  // chromium) and says so by its status; without a handler it tries the browsers it knows
  // and finds none that starts.
  const std::regex said(
      "morwend-gui: no browser window could be opened \\(chromium exited with status 7 as it started; the opener, "
      "xdg-open, (found a browser, but it could not start|found no browser)\\), and there is no terminal to show "
      "the page's address on\n$");
  for (const char* verb : {"open", "add"}) {
    SCOPED_TRACE(verb);
    auto r = runWith(d, {MORWEND_GUI_BIN, "--shell", verb, "a.zip"}, dead);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The browsers tried say their own failures before it.
    EXPECT_TRUE(std::regex_search(r.err, said)) << r.err;
    auto left = sorted(d.tmp);
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](auto& n) { return n.starts_with("morwend-start-"); }))
        << "the start page goes with the run";
  }
  Env env;
  for (const auto& kv : d.env())
    if (kv.first != "DISPLAY" && kv.first != "PATH") env.push_back(kv);
  env.insert(env.end(), dead.begin(), dead.end());
  platform::testing::PtyRun p({MORWEND_GUI_BIN, "--shell", "open", "a.zip"}, d.work, env);
  ASSERT_TRUE(p.started());
  EXPECT_TRUE(p.expect("Open this address in a web browser: http://127.0.0.1:")) << p.seen();
}

// With a terminal, the same verbs ask there.
TEST(ShellDeadDisplay, PromptsOnTheTerminal) {
  MORWEND_NEED_TOOL(zenity, "zenity");
  Desk d;
  d.joined = false;
  makeEncrypted(d);
  Env env;
  for (const auto& kv : d.env())
    if (kv.first != "DISPLAY" && kv.first != "PATH") env.push_back(kv);
  env.push_back({"DISPLAY", deadDisplay()});
  env.push_back({"PATH", fs::path(zenity).parent_path().string() + ":/usr/bin:/bin"});
  platform::testing::PtyRun p({MORWEND_GUI_BIN, "--shell", "extract-folder", "x.7z"}, d.work, env);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.expect("Password for x.7z\nPassword: ")) << p.seen();
  p.type("SECRET\n");
  EXPECT_EQ(p.wait(), 0) << p.seen();
  EXPECT_EQ(slurp(d.work + "/x/f.txt"), "secret text\n");
}

// A suspected decompression bomb (1.07 GiB of zeros in a tar.zst, whose header gives the
// size, so nothing is written before the stop) is told in the window's figures on every
// road: on a terminal the question reads as the dialog's, and where no question can be
// asked the failure line says the same.
TEST(ShellDeadDisplay, ABombIsToldInTheWindowsFigures) {
  MORWEND_NEED_TOOL(zstd, "zstd");
  MORWEND_NEED_TOOL(tar, "tar");
  Desk d;
  d.joined = false;
  const std::string zeros = d.root / "bomb";
  put(zeros, "");
  ASSERT_EQ(::truncate(zeros.c_str(), int64_t{1100} << 20), 0);
  ASSERT_TRUE(runTool({tar, "--zstd", "-cf", d.work + "/bomb.tar.zst", "-C", d.root.path(), "bomb"}).ok());
  fs::remove(zeros);
  const std::string figures =
      "This archive expands to more than [1-9][0-9]{0,2}(,[0-9]{3})+ times its size \\(1\\.07 GB from [0-9.]+ KB\\)\\. "
      "It may be a decompression bomb, so extraction was stopped\\.";
  Env dead{{"DISPLAY", deadDisplay()}, {"PATH", "/usr/bin:/bin"}};

  auto r = runWith(d, {MORWEND_GUI_BIN, "--shell", "extract-here", "bomb.tar.zst"}, dead);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("Morwend: bomb\\.tar\\.zst: " + figures + "\n"))) << r.err;
  EXPECT_EQ(sorted(d.work), std::vector<std::string>{"bomb.tar.zst"});

  Env env;
  for (const auto& kv : d.env())
    if (kv.first != "DISPLAY" && kv.first != "PATH") env.push_back(kv);
  env.insert(env.end(), dead.begin(), dead.end());
  platform::testing::PtyRun p({MORWEND_GUI_BIN, "--shell", "extract-here", "bomb.tar.zst"}, d.work, env);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.expect("Extract it anyway?\n[y] Extract anyway  [n] Cancel\n> ")) << p.seen();
  EXPECT_TRUE(std::regex_search(p.seen(), std::regex("Morwend\n" + figures + "\n\nExtract it anyway\\?\n")))
      << p.seen();
  p.type("n\n");
  EXPECT_EQ(p.wait(), 0) << p.seen();
  EXPECT_EQ(sorted(d.work), std::vector<std::string>{"bomb.tar.zst"});
}

// A display without zenity: kdialog asks and reports where it is; without it the reports
// and errors go to a desktop notification besides standard error.
TEST(ShellDeadDisplay, KdialogOrNotificationsWithoutZenity) {
  Desk d;
  d.joined = false;
  makeEncrypted(d);
  put(d.work + "/bad.zip", "not an archive");
  std::string kbin = d.root / "kbin";
  fs::create_directories(kbin);
  standIns(kbin, {"kdialog", "notify-send"});
  Env only{{"PATH", kbin}};
  auto log = [&](const char* prog) {
    std::string f = kbin + "/" + prog + ".log";
    std::string text = fs::exists(f) ? slurp(f) : "";
    fs::remove(f);
    return text;
  };

  put(kbin + "/kdialog.answers", "wrong\nSECRET\n");
  auto r = runWith(d, {MORWEND_GUI_BIN, "--shell", "test", "x.7z"}, only);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(log("kdialog"),
            "--title\nPassword for x.7z\n--password\nPassword for x.7z\n--\n"
            "--title\nWrong password for x.7z. Try again\n--password\nWrong password for x.7z. Try again\n--\n"
            "--title\nMorwend: no errors\n--msgbox\nx.7z: OK (1 file)\n--\n");
  // kdialog's cancel (1) of the prompt ends the verb quietly.
  put(kbin + "/kdialog.status", "1\n");
  r = runWith(d, {MORWEND_GUI_BIN, "--shell", "extract-folder", "x.7z"}, only);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(log("kdialog"), "--title\nPassword for x.7z\n--password\nPassword for x.7z\n--\n");
  EXPECT_FALSE(fs::exists(d.work + "/x"));
  EXPECT_EQ(log("notify-send"), "");

  fs::remove(kbin + "/kdialog");
  r = runWith(d, {MORWEND_GUI_BIN, "--shell", "test", "bad.zip"}, only);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Morwend: errors found: bad.zip: zip: not a valid zip file\n");
  EXPECT_EQ(log("notify-send"),
            "--app-name=Morwend\n--icon=morwend\n--urgency=critical\n--\nMorwend: errors found\n"
            "bad.zip: zip: not a valid zip file\n--\n");
  r = runWith(d, {MORWEND_GUI_BIN, "--shell", "extract-folder", "x.7z"}, only);
  EXPECT_EQ(r.status, 1);
  // The display is there: what is missing is a program to show dialogs on it.
  EXPECT_EQ(r.err,
            "Morwend: x.7z: it is encrypted, and no password prompt can be shown here (neither zenity nor kdialog is "
            "installed to show dialogs, and no terminal): save its password in Morwend under Settings, Saved "
            "passwords, or run the command from a terminal\n");
  std::string said = log("notify-send");
  EXPECT_TRUE(
      said.starts_with("--app-name=Morwend\n--icon=morwend\n--urgency=critical\n--\nMorwend\nx.7z: it is "
                       "encrypted, and no password prompt can be shown here"))
      << said;
  EXPECT_NE(said.find("Saved passwords"), std::string::npos) << said;
}

// After registering in a fresh data home, the MIME database gives the files of every
// extension read here a type that the desktop entry lists: the package declares what the
// system lacks. A .deb file's type isn't listed, though .udeb shares it on the system.
TEST(ShellIntegration, EveryExtensionReadGetsATypeTheEntryLists) {
  MORWEND_NEED_TOOL(xdgMime, "xdg-mime");
  MORWEND_NEED_TOOL(mimetype, "mimetype");
  MORWEND_NEED_TOOL(gio, "gio");
  Formats formats;
  Desk d;
  d.joined = false;
  EXPECT_EQ(runAll(d, {{"--register"}}), std::vector<int>{0});
  std::string text = slurp(d.root / "data/applications/morwend.desktop");
  std::set<std::string> listed;
  auto entry = groups(text);
  for (const auto& [k, v] : entry["Desktop Entry"])
    if (k == "MimeType") {
      std::istringstream in(v);
      for (std::string t; std::getline(in, t, ';');) listed.insert(t);
    }
  ASSERT_FALSE(listed.empty()) << text;
  auto assoc = associated(core::AllTypes());
  std::vector<std::string> exts;
  for (const auto& t : core::AllTypes()) {
    std::string lower = t.Ext;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (std::find(assoc.begin(), assoc.end(), lower) != assoc.end()) exts.push_back(t.Ext);
  }
  EXPECT_GE(exts.size(), 83u);
  for (const auto& ext : exts) {
    std::string file = d.work + "/x" + ext;
    put(file, std::string("\x01\x02\x03 not much of an archive", 26));
    for (const char* desktop : {"GNOME", ""}) {
      auto r = runWith(d, {xdgMime, "query", "filetype", file}, {{"XDG_CURRENT_DESKTOP", desktop}});
      std::string type = firstLine(r.out);
      // The generic road (File::MimeInfo) lets the system's glob win over the user's
      // for an extension both name, whatever their weights: there .udeb stays a Debian
      // package, which is left out with .deb.
      if (ext == ".udeb" && !*desktop) {
        EXPECT_EQ(type, "application/vnd.debian.binary-package");
        continue;
      }
      // .bin is named on firmware and disc images too: only MacBinary's header gives it
      // a type of ours (see BinFilesKeepTheirType).
      if (ext == ".bin") {
        EXPECT_FALSE(listed.count(type)) << "a blob named .bin on \"" << desktop << "\": " << type;
        continue;
      }
      EXPECT_TRUE(listed.count(type)) << ext << " on \"" << desktop << "\": " << type << r.err;
    }
  }
  put(d.work + "/x.deb", std::string("\x01\x02\x03 not much of an archive", 26));
  for (const char* desktop : {"GNOME", ""}) {
    auto r = runWith(d, {xdgMime, "query", "filetype", d.work + "/x.deb"}, {{"XDG_CURRENT_DESKTOP", desktop}});
    EXPECT_EQ(firstLine(r.out), "application/vnd.debian.binary-package") << desktop;
    EXPECT_FALSE(listed.count(firstLine(r.out))) << desktop;
  }
  // The own types' signatures name files without a known extension.
  for (auto [bytes, type] : {std::pair{std::string("7kSt\xa0\x31\x83\xd3", 8), "application/x-zpaq"},
                             {std::string("\xff\x06\x00\x00sNaPpY", 10), "application/x-snappy-framed"},
                             {std::string("\xff\x06\x00\x00S2sTwO", 10), "application/x-s2-compressed"}}) {
    put(d.work + "/unnamed", bytes + std::string(64, '\x01'));
    auto r = runWith(d, {xdgMime, "query", "filetype", d.work + "/unnamed"}, {{"XDG_CURRENT_DESKTOP", ""}});
    EXPECT_EQ(firstLine(r.out), type);
  }
}

uint16_t crcXmodem(const std::string& b) {
  uint16_t crc = 0;
  for (unsigned char c : b) {
    crc ^= static_cast<uint16_t>(c << 8);
    for (int i = 0; i < 8; i++) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// A MacBinary file as the format lays it out: the 128-byte header (version 129 for II,
// 130 and "mBIN" for III, the header's CRC-16/XMODEM), then the data fork padded to 128.
std::string macBinary(int version, const std::string& name, const std::string& data) {
  std::string h(128, '\0');
  h[1] = static_cast<char>(name.size());
  h.replace(2, name.size(), name);
  h.replace(65, 8, "TEXTttxt");
  for (int i = 0; i < 4; i++) h[83 + i] = static_cast<char>(data.size() >> (24 - 8 * i));
  if (version == 3) h.replace(102, 4, "mBIN");
  h[122] = static_cast<char>(version == 3 ? 130 : 129);
  h[123] = static_cast<char>(129);
  uint16_t crc = crcXmodem(h.substr(0, 124));
  h[124] = static_cast<char>(crc >> 8);
  h[125] = static_cast<char>(crc);
  return h + data + std::string((128 - data.size() % 128) % 128, '\0');
}

// Firmware, disc tracks and any blob named .bin keep the type the system gave them
// before registering, and Choose defaults leaves them alone; a MacBinary file, named so
// or not at all, is MacBinary by its header, and Morwend is offered for it.
TEST(ShellIntegration, BinFilesKeepTheirTypeAndMacBinaryIsFoundByItsHeader) {
  MORWEND_NEED_TOOL(xdgMime, "xdg-mime");
  MORWEND_NEED_TOOL(gio, "gio");
  MORWEND_NEED_TOOL(mimetype, "mimetype");
  Formats formats;
  Desk d;
  d.joined = false;
  std::string blob;
  uint32_t x = 7;
  for (int i = 0; i < 4096; i++) blob += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  blob[0] = '\x7f';
  put(d.work + "/firmware.bin", blob);
  put(d.work + "/track01.bin", std::string(2352 * 4, '\0'));
  // An image that happens to start with a zero byte.
  put(d.work + "/flash.bin", std::string(1, '\0') + blob);
  put(d.work + "/song.mp3.bin", "ID3\x03\x00\x00\x00\x00\x00\x0f" + blob);
  put(d.work + "/mb2.bin", macBinary(2, "Read Me", "classic text\r"));
  put(d.work + "/mb3.bin", macBinary(3, "Read Me", "classic text\r"));
  put(d.work + "/mb2-no-name", macBinary(2, "Read Me", "classic text\r"));
  const char* plain[] = {"firmware.bin", "track01.bin", "flash.bin", "song.mp3.bin"};
  // What each road says of a file: xdg-mime with GNOME's and the generic tool, gio.
  auto types = [&](const std::string& file) {
    std::vector<std::string> out;
    for (const char* desktop : {"GNOME", ""})
      out.push_back(
          firstLine(runWith(d, {xdgMime, "query", "filetype", file}, {{"XDG_CURRENT_DESKTOP", desktop}}).out));
    auto g = runWith(d, {gio, "info", "-a", "standard::content-type", file});
    auto at = g.out.find("standard::content-type: ");
    out.push_back(at == std::string::npos ? g.out + g.err : firstLine(g.out.substr(at + 24)));
    return out;
  };
  std::map<std::string, std::vector<std::string>> before;
  for (const char* f : plain) before[f] = types(f);

  EXPECT_EQ(runAll(d, {{"--register"}}), std::vector<int>{0});
  for (const char* f : plain) EXPECT_EQ(types(f), before[f]) << f;
  const std::vector<std::string> macbin(3, "application/x-macbinary");
  for (const char* f : {"mb2.bin", "mb3.bin", "mb2-no-name"}) EXPECT_EQ(types(f), macbin) << f;
  std::string entry = slurp(d.root / "data/applications/morwend.desktop");
  EXPECT_NE(entry.find("application/x-macbinary;"), std::string::npos) << "offered under Open with";

  // Choose defaults: MacBinary stays offered, like documents, and no .bin opens here. (A
  // type with no default goes to the first program offered for it, which may be ours: the
  // choice must leave that as it was.)
  auto opener = [&](const std::string& file) {
    return firstLine(runWith(d, {xdgMime, "query", "default", types(file)[0]}).out);
  };
  std::map<std::string, std::string> offered;
  for (const char* f : {"firmware.bin", "track01.bin", "mb2.bin", "mb3.bin"}) offered[f] = opener(f);
  EnvScope data("XDG_DATA_HOME", d.root / "data"), config("XDG_CONFIG_HOME", d.root / "config");
  ASSERT_FALSE(SetDefaults());
  auto st = IntegrationStatus();
  EXPECT_NE(std::find(st.Defaults.begin(), st.Defaults.end(), ".zip"), st.Defaults.end());
  for (const char* ext : {".bin", ".macbin", ".doc"})
    EXPECT_EQ(std::find(st.Defaults.begin(), st.Defaults.end(), ext), st.Defaults.end()) << ext;
  std::string chosen = slurp(d.root / "config/mimeapps.list");
  EXPECT_NE(chosen.find("\napplication/zip=morwend.desktop"), std::string::npos) << chosen;
  EXPECT_EQ(chosen.find("application/x-macbinary"), std::string::npos) << chosen;
  EXPECT_EQ(chosen.find("application/octet-stream"), std::string::npos) << chosen;
  for (const auto& [f, app] : offered) EXPECT_EQ(opener(f), app) << f;
  for (const char* f : {"firmware.bin", "track01.bin"}) EXPECT_NE(opener(f), "morwend.desktop") << f;
  Unregister();
}

// The header's CRC-16/XMODEM put in place.
std::string withCrc(std::string h) {
  uint16_t crc = crcXmodem(h.substr(0, 124));
  h[124] = static_cast<char>(crc >> 8);
  h[125] = static_cast<char>(crc);
  return h;
}

// Whether the program opens the file as MacBinary and lists its forks.
bool opensAsMacBinary(const std::string& file) {
  auto o = core::Open(file, core::Options{});
  if (!o || !o->Chain.Format || o->Chain.Format->ID != "macbinary") return false;
  int forks = 0;
  core::Error err = o->Walk([&](const core::Entry&) -> core::Error {
    forks++;
    return {};
  });
  return !err && forks > 0;
}

// The registered type test against the MacBinary reader: MacBinary I as macutils' hexbin
// writes it (no signature, no versions, no CRC), II and III, and headers that miss by
// one field, named .bin. Every road gives the type exactly to the files the program
// opens. (Two things the reader also checks are out of a type test's reach: the header's
// CRC, and MacBinary I's file length against its forks; no case here turns on them.)
TEST(ShellIntegration, MacBinaryTypeGoesToWhatTheReaderOpens) {
  MORWEND_NEED_TOOL(xdgMime, "xdg-mime");
  MORWEND_NEED_TOOL(gio, "gio");
  MORWEND_NEED_TOOL(mimetype, "mimetype");
  MORWEND_NEED_TOOL(binhex, "binhex");
  MORWEND_NEED_TOOL(hexbin, "hexbin");
  Formats formats;
  Desk d;
  d.joined = false;
  // MacBinary I files from BinHex ones: a text's data fork, and a resource fork alone.
  put(d.root / "notes", "classic text\r");
  auto rsrc = core::testing::noise(700, 5);
  put(d.root / "Icons", std::string(rsrc.begin(), rsrc.end()));
  for (auto [flag, name] : {std::pair{"-d", "notes"}, {"-r", "Icons"}}) {
    auto hqx = runTool({binhex, flag, name}, d.root.path());
    ASSERT_TRUE(hqx.ok()) << hqx.err;
    put(d.root / (std::string(name) + ".hqx"), hqx.out);
    auto r = runTool({hexbin, "-b", d.root / (std::string(name) + ".hqx")}, d.root.path());
    ASSERT_TRUE(r.ok()) << r.err;
  }
  std::string text = slurp(d.root / "notes.bin"), icons = slurp(d.root / "Icons.bin");
  ASSERT_EQ(text.size(), 256u);
  ASSERT_EQ(text.substr(99, 29), std::string(29, '\0')) << "hexbin writes MacBinary I";
  auto changed = [](std::string b, size_t at, char value) {
    b[at] = value;
    return b;
  };
  std::string ii = macBinary(2, "Read Me", "classic text\r");
  std::string blob;
  uint32_t x = 11;
  for (int i = 0; i < 4096; i++) blob += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  struct Case {
    const char* name;
    std::string bytes;
    bool opens;
    const char* ext = ".bin";
  } cases[] = {
      {"I, data fork", text, true},
      {"I, data fork, no extension", text, true, ""},
      {"I, resource fork", icons, true},
      {"I, a one-letter name", changed(changed(text, 1, 1), 3, 0), true},
      {"II", ii, true},
      {"II, only the writer's version", withCrc(changed(ii, 123, 0)), true},
      {"II, only the version to read", withCrc(changed(ii, 122, 0)), true},
      {"III", macBinary(3, "Read Me", "classic text\r"), true},
      {"I, a reserved byte set", changed(text, 110, 1), false},
      {"I, a name of 64 bytes", changed(text, 1, 64), false},
      {"I, a name that starts with a control byte", changed(text, 2, '\x01'), false},
      {"I, no name", changed(changed(text, 1, 0), 2, 0), false},
      {"I, a fork of 2 GiB", changed(text, 83, '\x80'), false},
      {"I, not zero at 74", changed(text, 74, 1), false},
      {"I, not zero at 82", changed(text, 82, 1), false},
      {"I, an old version", changed(text, 0, 1), false},
      {"II, versions below 129", withCrc(changed(changed(ii, 122, '\x80'), 123, '\x80')), false},
      {"zeros", std::string(4096, '\0'), false},
      {"noise after a zero byte", std::string(1, '\0') + blob, false},
  };
  EXPECT_EQ(runAll(d, {{"--register"}}), std::vector<int>{0});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = d.work + "/case" + std::to_string(n++) + c.ext;
    put(file, c.bytes);
    EXPECT_EQ(opensAsMacBinary(file), c.opens) << "the fixture doesn't test what it says";
    std::vector<std::string> types;
    for (const char* desktop : {"GNOME", ""})
      types.push_back(
          firstLine(runWith(d, {xdgMime, "query", "filetype", file}, {{"XDG_CURRENT_DESKTOP", desktop}}).out));
    auto g = runWith(d, {gio, "info", "-a", "standard::content-type", file});
    auto at = g.out.find("standard::content-type: ");
    types.push_back(at == std::string::npos ? g.out + g.err : firstLine(g.out.substr(at + 24)));
    for (const auto& type : types) EXPECT_EQ(type == "application/x-macbinary", c.opens) << type;
  }
}

// Unregistering leaves the data home's applications folder as it was: the cache that
// registering made goes, one that was there before stays (brought up to date), however
// often the program was registered in between.
TEST(ShellIntegration, UnregisterLeavesTheApplicationsFolderAsItWas) {
  MORWEND_NEED_TOOL(updateDb, "update-desktop-database");
  struct Case {
    const char* name;
    bool otherEntry, cache;
    int registrations;
  } cases[] = {
      {"another program's entry and the cache", true, true, 1},
      {"another program's entry without a cache", true, false, 1},
      {"another program's entry without a cache, registered twice", true, false, 2},
      {"a cache alone", false, true, 1},
      {"nothing", false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    std::string data = d.root / "data", apps = data + "/applications";
    EnvScope dataHome("XDG_DATA_HOME", data), config("XDG_CONFIG_HOME", d.root / "config");
    fs::create_directories(apps);
    if (c.otherEntry)
      put(apps + "/other.desktop",
          "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %F\nMimeType=application/x-tar;\n");
    if (c.cache) {
      ASSERT_TRUE(runTool({updateDb, apps}).ok());
    }
    if (!c.otherEntry && !c.cache) fs::remove(apps);
    auto before = tree(data);
    for (int i = 0; i < c.registrations; i++) ASSERT_FALSE(Register(MORWEND_GUI_BIN));
    EXPECT_TRUE(fs::exists(apps + "/mimeinfo.cache")) << "registering brings the cache up to date";
    Unregister();
    EXPECT_EQ(tree(data), before);
  }
}

// Unregistering takes out only the folders that registering made, and only when empty:
// the folders a user had stay, empty or not, and so do folders that were made when
// there is no note of it (an older version registered). Registering twice forgets
// nothing the first time made.
TEST(ShellIntegration, UnregisterRemovesOnlyTheFoldersRegisteringMade) {
  MORWEND_NEED_TOOL(updateDb, "update-desktop-database");
  MORWEND_NEED_TOOL(updateMime, "update-mime-database");
  const std::vector<std::string> userFolders = {".local/share/applications",
                                                ".local/share/mime/packages",
                                                ".local/share/icons/hicolor/scalable/apps",
                                                ".local/share/kio/servicemenus",
                                                ".local/share/nautilus/scripts/Morwend",
                                                ".local/share/nemo/actions"};
  struct Case {
    const char* name;
    std::vector<std::string> folders;          // below the home, there before
    std::map<std::string, std::string> files;  // the same, files
    int registrations = 1;
    std::string putAfter{};  // a file the user puts in place between registering and unregistering
    bool dropNote = false;   // registered by a version that kept no note
  } cases[] = {
      {"a fresh home", {}, {}},
      {"a fresh home, registered twice", {}, {}, 2},
      {"the folders there and empty", userFolders, {}},
      {"the folders there and empty, registered twice", userFolders, {}, 2},
      {"some folders empty, some not",
       {".local/share/kio", ".local/share/nemo/actions", ".local/share/mime"},
       {{".local/share/applications/other.desktop",
         "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %F\nMimeType=application/x-tar;\n"},
        {".local/share/icons/hicolor/48x48/apps/other.png", "not really a picture"}}},
      {"the data home and the program's own folder alone", {".local/share/morwend"}, {}},
      {"a file of the user's in a folder registering made", {}, {}, 1, ".local/share/nemo/actions/mine.nemo_action"},
      {"no note", userFolders, {}, 1, "", true},
      {"no note in a fresh home", {}, {}, 1, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::TempDir home;
    std::string data = home / ".local/share";
    EnvScope homeVar("HOME", home.path()), dataHome("XDG_DATA_HOME", data), config("XDG_CONFIG_HOME", home / ".config");
    for (const auto& f : c.folders) fs::create_directories(home / f);
    if (fs::exists(data + "/morwend")) fs::permissions(data + "/morwend", fs::perms::owner_all);
    for (const auto& [f, text] : c.files) {
      fs::create_directories(fs::path(home / f).parent_path());
      put(home / f, text);
    }
    auto before = tree(home.path());
    for (int i = 0; i < c.registrations; i++) ASSERT_FALSE(Register(MORWEND_GUI_BIN));
    ASSERT_TRUE(fs::exists(data + "/applications/morwend.desktop"));
    // The program's data folder is private: the vault's key goes there too.
    struct stat st {};
    ASSERT_EQ(::stat((data + "/morwend").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    auto registered = tree(home.path());
    if (!c.putAfter.empty()) put(home / c.putAfter, "the user's");
    if (c.dropNote) fs::remove(data + "/morwend/desktop-folders");

    Unregister();
    auto after = tree(home.path());
    auto expected = before;
    if (c.dropNote) {
      // Every folder stays; only the files go.
      for (const auto& [rel, v] : registered)
        if (v.starts_with("40")) expected[rel] = v;
    }
    if (!c.putAfter.empty()) {
      EXPECT_EQ(slurp(home / c.putAfter), "the user's");
      // The file and the folders that hold it stay.
      for (fs::path p = c.putAfter; !p.empty(); p = p.parent_path()) {
        EXPECT_TRUE(after.count(p.string())) << p;
        expected[p.string()] = after[p.string()];
      }
    }
    EXPECT_EQ(after, expected);
  }
}

}  // namespace
}  // namespace morwend::gui
