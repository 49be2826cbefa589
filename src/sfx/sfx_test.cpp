// The builder against the real self-extractor: executables are written by Create and
// Make, run as child processes, and their output, status and extracted trees checked.
#include "sfx/sfx.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/create.h"
#include "core/errors.h"
#include "core/file.h"
#include "core/open.h"
#include "core/tempname.h"
#include "core/recovery.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "core/text.h"
#include "core/writers_testutil.h"
#include "formats/peertool.h"
#include "keys/keys.h"
#include "mwarchive/format.h"
#include "platform/pty_testutil.h"
#include "sfx/emptyroot_testutil.h"

namespace morwend::sfx {
namespace {

namespace fs = std::filesystem;
using core::testing::ownItemsBelow;
using core::testing::put;
using core::testing::slurp;
using core::testing::TempDir;
using formats::testing::RunResult;
using formats::testing::runTool;

const std::string kNoStub = "this build of Morwend has no self-extractor stub (build it with scripts/build.sh)";

// Stubs by file name; a missing name is a missing file.
StubSource stubsOf(std::map<std::string, std::vector<uint8_t>> files) {
  return [files](const std::string& file) -> core::Result<std::vector<uint8_t>> {
    auto it = files.find(file);
    if (it == files.end()) return core::fail(core::osError("open", file, ENOENT));
    return it->second;
  };
}

// The static stubs that the desktop program embeds. A build without the Arm stub
// (MORWEND_STUB_ARM64=OFF) names none, and the builder finds it missing.
StubSource staticStub() {
  return [](const std::string& file) -> core::Result<std::vector<uint8_t>> {
    if (file == "stubs/sfx-windows-amd64.exe") return core::readFile(MORWEND_SFX_STUB);
    if (file == "stubs/sfx-windows-arm64.exe") return core::readFile(MORWEND_SFX_STUB_ARM64);
    return core::fail(core::osError("open", file, ENOENT));
  };
}

// The static stubs with the processor each is for (ELF e_machine) and the qemu-user
// program that runs it here, if it needs one.
struct StubTarget {
  const char* target;
  const char* file;
  uint16_t machine;
  const char* fileSays;
  const char* emulator;
};
const StubTarget kStubTargets[] = {
    {"windows/amd64", MORWEND_SFX_STUB, 62, "x86-64", ""},
    {"windows/arm64", MORWEND_SFX_STUB_ARM64, 183, "ARM aarch64", "qemu-aarch64-static"},
};

// The ELF e_machine of a program's bytes, 0 for no ELF file.
uint16_t elfMachine(const std::string& bytes) {
  if (bytes.size() < 20 || bytes.compare(0, 4, "\177ELF") != 0) return 0;
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[18]) | static_cast<uint8_t>(bytes[19]) << 8);
}

StubSource realStub() {
  return [](const std::string& file) -> core::Result<std::vector<uint8_t>> {
    if (file != "stubs/sfx-windows-amd64.exe") return core::fail(core::osError("open", file, ENOENT));
    return core::readFile(MORWEND_SFX_PROGRAM);
  };
}

class Sfx : public ::testing::Test {
 protected:
  void SetUp() override {
    core::resetRegistriesForTest();
    mwarchive::registerAll();
    setStubSource(realStub());
  }
  void TearDown() override {
    setStubSource(nullptr);
    core::resetRegistriesForTest();
  }

  // tree/ with a text file, an empty file, incompressible data in a sub-folder and a link.
  std::string makeTree() {
    std::string root = tmp / "src/tree";
    fs::create_directories(root + "/sub");
    put(root + "/a.txt", "hello\n");
    put(root + "/empty", "");
    auto n = core::testing::noise(40000, 7);
    put(root + "/sub/b.bin", std::string_view(reinterpret_cast<const char*>(n.data()), n.size()));
    fs::create_symlink("a.txt", root + "/link");
    return root;
  }

  core::Error create(const std::string& out, const std::string& root, const std::string& password = "",
                     double fraction = 0, const std::string& target = "") {
    std::vector<std::string> sources{root};
    auto items = core::Gather(sources);
    if (!items) return items.error();
    core::Options o;
    o.Password = password;
    return Create(out, *items, target, fraction, o);
  }

  TempDir tmp;
};

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

void expectSameTree(const std::string& a, const std::string& b) {
  RunResult d = runTool({"diff", "-r", "--no-dereference", a, b});
  EXPECT_EQ(d.status, 0) << d.out << d.err;
}

// In the archive's order, which the writer chooses; a link's size shows as 0.
const std::string kList =
    "           0  tree\n"
    "           0  tree/sub\n"
    "           0  tree/empty\n"
    "           0  tree/link\n"
    "       40000  tree/sub/b.bin\n"
    "           6  tree/a.txt\n";

struct EndToEndCase {
  const char* name;
  std::string password;
  double fraction;
};

TEST_F(Sfx, EndToEndConsoleRoad) {
  std::string root = makeTree();
  for (const EndToEndCase& c :
       {EndToEndCase{"plain", "", 0}, EndToEndCase{"password", "s3cret", 0}, EndToEndCase{"recovery", "", 0.05}}) {
    SCOPED_TRACE(c.name);
    std::string dir = tmp / c.name;
    fs::create_directories(dir);
    std::string exe = dir + "/pack.exe";
    ASSERT_FALSE(create(exe, root, c.password, c.fraction));
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    if (c.fraction > 0) {
      EXPECT_GT(core::RecoveryPercent(exe), 0);
    }
    std::vector<std::string> pw;
    if (!c.password.empty()) pw = {"-p", c.password};
    auto args = [&](std::vector<std::string> a) {
      a.insert(a.begin(), exe);
      a.insert(a.end(), pw.begin(), pw.end());
      return a;
    };

    RunResult l = runTool(args({"-l"}));
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.out, kList);
    EXPECT_EQ(l.err, "");

    std::string outDir = dir + "/out";
    RunResult o = runTool(args({"-o", outDir}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Extracted to " + outDir + "\n");
    EXPECT_EQ(o.err, "");
    expectSameTree(root, outDir + "/tree");

    // An existing target without -y stops the run; -y overwrites.
    put(outDir + "/tree/a.txt", "changed");
    RunResult again = runTool(args({"-o", outDir}));
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    // The first file in the archive's order that is there already stops it, named with
    // this program's own option.
    EXPECT_EQ(again.err, "error: " + outDir + "/tree/empty already exists (use -y to overwrite it)\n");
    RunResult yes = runTool(args({"-y", "-o", outDir}));
    EXPECT_EQ(yes.status, 0) << yes.err;
    expectSameTree(root, outDir + "/tree");

    // -y alone extracts beside the executable, the single top-level item as itself.
    RunResult beside = runTool(args({"-y"}));
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(beside.out, "Extracted to " + dir + "/tree\n");
    expectSameTree(root, dir + "/tree");

    if (c.password.empty()) continue;
    std::string before = slurp(exe);
    for (auto [argv, err] : {std::pair<std::vector<std::string>, std::string>{
                                 {exe, "-l"}, "error: the archive is encrypted; give the password with -p\n"},
                             {{exe, "-o", dir + "/w", "-p", "wrong"}, "error: wrong password\n"},
                             {{exe, "-y", "-p", "wrong"}, "error: wrong password\n"}}) {
      fs::remove_all(dir + "/tree");
      RunResult r = runTool(argv);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(listing(dir),
                (std::vector<std::string>{"out", "out/tree", "out/tree/a.txt", "out/tree/empty", "out/tree/link",
                                          "out/tree/sub", "out/tree/sub/b.bin", "pack.exe"}));
    }
  }
}

TEST_F(Sfx, ArgumentRules) {
  std::string root = makeTree();
  std::string exe = tmp / "run/pack";
  fs::create_directories(tmp / "run");
  ASSERT_FALSE(create(exe, root));
  // "=" forms are ignored, a trailing value flag is ignored, the last repeat wins, and
  // a value flag takes the next argument even when it looks like a flag.
  RunResult r = runTool({exe, "--output=" + tmp / "nope", "-o", tmp / "first", "--output", tmp / "-l", "-p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Extracted to " + tmp / "-l" + "\n");
  EXPECT_FALSE(fs::exists(tmp / "nope"));
  EXPECT_FALSE(fs::exists(tmp / "first"));
  expectSameTree(root, tmp / "-l/tree");
}

TEST_F(Sfx, ZipPayloadIsFoundByTheCoreButNotByTheProgram) {
  MORWEND_NEED_TOOL(zip, "zip");
  MORWEND_NEED_TOOL(unzip, "unzip");
  std::string root = makeTree();
  std::string zipPath = tmp / "payload.zip";
  ASSERT_EQ(runTool({zip, "-qry", zipPath, "tree"}, tmp / "src").status, 0);
  fs::create_directories(tmp / "run");
  std::string exe = tmp / "run/zipped.exe";
  ASSERT_FALSE(Make(zipPath, exe, ""));

  core::resetRegistriesForTest();
  codecs::registerAll();
  formats::registerAll();
  auto a = core::Open(exe);
  ASSERT_TRUE(a) << a.error().message();
  std::vector<std::string> names;
  ASSERT_FALSE(a->Walk([&](const core::Entry& e) {
    names.push_back(e.Name);
    return core::Error();
  }));
  RunResult z = runTool({unzip, "-Z1", zipPath});
  std::vector<std::string> want;
  std::istringstream in(z.out);
  for (std::string line; std::getline(in, line);) {
    want.push_back(line);
  }
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);

  RunResult r = runTool({exe, "-y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: this file's archive can't be read: zipped.exe: unrecognised archive format\n");
  EXPECT_EQ(listing(tmp / "run"), std::vector<std::string>{"zipped.exe"});
}

TEST_F(Sfx, BadInputEndsWithAnErrorAndWritesNothing) {
  std::string root = makeTree();
  std::string good = tmp / "good.exe";
  ASSERT_FALSE(create(good, root));
  std::string program = slurp(MORWEND_SFX_PROGRAM);
  std::string whole = slurp(good);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string damaged = whole;
  // Inside the incompressible member's block, well behind the stub.
  size_t mid = program.size() + (whole.size() - program.size()) / 2;
  for (size_t i = mid; i < mid + 64; i++) damaged[i] ^= 0x5a;
  std::vector<Case> cases{{"damaged", damaged}, {"bare", program}, {"cut", whole.substr(0, whole.size() - 5)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = tmp / c.name;
    fs::create_directories(dir + "/dest");
    std::string exe = dir + "/x.exe";
    put(exe, c.bytes);
    fs::permissions(exe, fs::perms::owner_all);
    for (std::vector<std::string> argv : {std::vector<std::string>{exe, "-y"}, {exe, "-o", dir + "/dest"}}) {
      RunResult r = runTool(argv);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
      // -y's destination is the executable's folder, where a corrupt member's finished
      // neighbours are placed; -o's is dest, and nothing may appear beside it.
      std::vector<std::string> top;
      for (auto& e : fs::directory_iterator(dir)) top.push_back(e.path().filename().string());
      std::sort(top.begin(), top.end());
      if (argv.size() > 2) {
        EXPECT_EQ(top, std::vector<std::string>({"dest", "x.exe"}));
      }
      for (const auto& f : listing(dir)) EXPECT_EQ(f.find(".morwend-x-"), std::string::npos) << f;
      for (const auto& f : top) {
        if (f != "dest" && f != "x.exe") fs::remove_all(dir + "/" + f);
      }
    }
  }
  // Encrypted only to a person's key: the program holds no private keys.
  auto id = keys::Generate();
  ASSERT_TRUE(id);
  std::vector<std::string> sources{root};
  auto items = core::Gather(sources);
  ASSERT_TRUE(items);
  core::Options ko;
  ko.Recipients = {(*id)->Recipient()->String()};
  fs::create_directories(tmp / "keys/dest");
  std::string keyed = tmp / "keys/x.exe";
  ASSERT_FALSE(Create(keyed, *items, "", 0, ko));
  RunResult k = runTool({keyed, "-o", tmp / "keys/dest"});
  EXPECT_EQ(k.status, 1);
  EXPECT_EQ(k.out, "");
  EXPECT_TRUE(k.err.starts_with("error: this file's archive can't be read: ") &&
              k.err.find(core::ErrNoKey.message()) != std::string::npos)
      << k.err;
  EXPECT_TRUE(fs::is_empty(tmp / "keys/dest"));

  // A bare stub says what is missing.
  RunResult bare = runTool({tmp / "bare/x.exe", "-l"});
  EXPECT_EQ(bare.err, "error: this file's archive can't be read: x.exe: unrecognised archive format\n");
}

TEST(SfxHuman, SizesFollowIntegerDivision) {
  EXPECT_EQ(core::humanBytes(1023), "1023 B");
  EXPECT_EQ(core::humanBytes(1024), "1.0 KiB");
  EXPECT_EQ(core::humanBytes(1048575), "1024.0 KiB");
}

class Builder : public Sfx {
 protected:
  std::vector<uint8_t> fake(size_t n) { return std::vector<uint8_t>(n, 'S'); }
  const std::string amd = "stubs/sfx-windows-amd64.exe", arm = "stubs/sfx-windows-arm64.exe";
};

// The builder's own temporary files left in a folder.
int ownLeftovers(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (core::tempOwner(e.path().filename().string())) n++;
  return n;
}

TEST_F(Builder, MissingStubs) {
  std::string root = makeTree();
  struct Case {
    const char* name;
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> targets;
    std::string missing;  // the target whose self-extractor can't be made
  };
  for (const Case& c : {Case{"none", {}, {}, ""}, Case{"short", {{amd, fake(1023)}, {arm, fake(1023)}}, {}, ""},
                        Case{"arm only", {{arm, fake(1024)}}, {"windows/arm64"}, ""},
                        Case{"amd only", {{amd, fake(1024)}}, {"windows/amd64"}, "windows/arm64"},
                        Case{"both", {{amd, fake(1024)}, {arm, fake(4096)}}, {"windows/amd64", "windows/arm64"}, "-"}}) {
    SCOPED_TRACE(c.name);
    setStubSource(stubsOf(c.files));
    EXPECT_EQ(Targets(), c.targets);
    if (c.missing == "-") continue;
    std::string out = tmp / "out.exe";
    core::Error err = create(out, root, "", 0, c.missing);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), kNoStub);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(ownLeftovers(tmp.path()), 0);
  }
  auto unknown = stub("linux/riscv64");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "self-extractors can't be made for linux/riscv64");
}

TEST_F(Builder, LayoutRecoveryAndReplacing) {
  std::string root = makeTree();
  setStubSource(stubsOf({{amd, fake(3000)}}));
  std::string out = tmp / "out.exe";
  put(out, "old output");
  // A file that only looks like a partial copy is someone else's: it stays.
  put(out + ".part", std::string(100000, 'x'));
  ASSERT_FALSE(create(out, root));
  EXPECT_EQ(fs::file_size(out + ".part"), 100000u);
  EXPECT_EQ(ownLeftovers(tmp.path()), 0);
  std::string bytes = slurp(out);
  ASSERT_GT(bytes.size(), 3016u);
  EXPECT_EQ(bytes.substr(0, 3000), std::string(3000, 'S'));
  EXPECT_EQ(bytes.substr(bytes.size() - 8), "ZURORUZA");
  int64_t off = 0;
  for (int i = 7; i >= 0; i--) off = off << 8 | static_cast<uint8_t>(bytes[bytes.size() - 16 + i]);
  EXPECT_EQ(off, 3000);
  EXPECT_EQ(core::RecoveryPercent(out), 0);

  auto names = [](const std::string& path) {
    std::vector<std::string> n;
    auto a = core::Open(path);
    if (!a) return std::vector<std::string>{"open: " + a.error().message()};
    core::Error err = a->Walk([&](const core::Entry& e) {
      n.push_back(e.Name);
      return core::Error();
    });
    if (err) n.push_back("walk: " + err.message());
    std::sort(n.begin(), n.end());
    return n;
  };
  std::vector<std::string> want{"tree", "tree/a.txt", "tree/empty", "tree/link", "tree/sub", "tree/sub/b.bin"};
  EXPECT_EQ(names(out), want);

  ASSERT_FALSE(create(out, root, "", 0.05));
  EXPECT_GT(core::RecoveryPercent(out), 0);
  EXPECT_EQ(names(out), want);

  // Above Append's range: the executable is complete, without a record.
  core::Error err = create(out, root, "", 0.6);
  EXPECT_TRUE(err);
  EXPECT_EQ(core::RecoveryPercent(out), 0);
  EXPECT_EQ(names(out), want);
  EXPECT_EQ(ownLeftovers(tmp.path()), 0);
}

}  // namespace
}  // namespace morwend::sfx

namespace morwend::sfx {
namespace {

TEST(SfxLink, NeedsNoFormatNetworkOrPatternLibraries) {
  MORWEND_NEED_TOOL(readelf, "readelf");
  RunResult r = runTool({readelf, "-d", MORWEND_SFX_PROGRAM});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> needed;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("Shared library: [");
    if (at != std::string::npos) needed.push_back(line.substr(at + 17, line.find(']', at) - at - 17));
  }
  ASSERT_FALSE(needed.empty()) << r.out;
  for (const std::string& lib : needed) {
    for (const char* banned : {"libarchive", "libcurl", "libssh", "libssl", "libre2", "libgtk", "libwebkit", "libzstd",
                               "liblzma", "libbz2", "liblz4"}) {
      EXPECT_FALSE(lib.starts_with(banned)) << lib;
    }
  }
}

// The dialog road under the scripted dialog layer: answers from a script, every dialog
// read back from the transcript.
class DialogRoad : public Sfx {
 protected:
  struct Run {
    RunResult result;
    std::vector<nlohmann::json> shown;
  };
  Run runScripted(const std::string& exe, const std::string& script, std::vector<std::string> args = {}) {
    std::string sc = tmp / "script", tr = tmp / "transcript";
    put(sc, script);
    fs::remove(tr);
    ::setenv("MORWEND_DIALOG_SCRIPT", sc.c_str(), 1);
    ::setenv("MORWEND_DIALOG_TRANSCRIPT", tr.c_str(), 1);
    args.insert(args.begin(), exe);
    Run r{runTool(args), {}};
    ::unsetenv("MORWEND_DIALOG_SCRIPT");
    ::unsetenv("MORWEND_DIALOG_TRANSCRIPT");
    std::istringstream in(fs::exists(tr) ? slurp(tr) : "");
    for (std::string line; std::getline(in, line);) r.shown.push_back(nlohmann::json::parse(line));
    return r;
  }
  // run/pack.exe, the executable that every case runs.
  core::Error packIntoRun(const std::string& root, const std::string& password = "") {
    fs::create_directories(tmp / "run");
    return create(tmp / "run/pack.exe", root, password);
  }
  static std::vector<std::string> kinds(const Run& r) {
    std::vector<std::string> k;
    for (const auto& j : r.shown) {
      if (j["kind"] != "progress-value") k.push_back(j["kind"]);
    }
    return k;
  }
};

const std::string kTitle = "pack \u2014 self-extracting archive";

TEST_F(DialogRoad, ConfirmExtractAndOpenFolder) {
  std::string root = makeTree();
  std::string dir = tmp / "run", exe = dir + "/pack.exe";
  ASSERT_FALSE(packIntoRun(root));
  Run r = runScripted(exe, "ok\nok\nextra\n");
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.result.out, "");
  EXPECT_EQ(r.result.err, "");
  expectSameTree(root, dir + "/tree");
  ASSERT_EQ(kinds(r),
            (std::vector<std::string>{"question", "progress", "progress-text", "progress-close", "info", "reveal"}));
  const auto& q = r.shown[0];
  EXPECT_EQ(q["title"], kTitle);
  EXPECT_EQ(q["text"], "Extract 3 files (39.1 KiB) to this folder?\n\n" + dir);
  EXPECT_EQ(q["buttons"], nlohmann::json({"Extract", "Cancel", "Change folder\u2026"}));
  for (const auto& j : r.shown) {
    if (j["kind"] == "progress") {
      EXPECT_EQ(j["title"], kTitle);
      EXPECT_EQ(j["max"], 1000);
    }
    if (j["kind"] == "progress-text") {
      EXPECT_EQ(j["text"], "Extracting pack\u2026");
    }
    if (j["kind"] == "progress-value") {
      EXPECT_LE(j["value"].get<int>(), 999);
    }
    if (j["kind"] == "info") {
      EXPECT_EQ(j["title"], kTitle);
      EXPECT_EQ(j["text"], "Extracted to\n" + dir + "/tree");
      EXPECT_EQ(j["buttons"], nlohmann::json({"OK", "Open folder"}));
    }
    if (j["kind"] == "reveal") {
      EXPECT_EQ(j["path"], dir + "/tree");
    }
  }
}

TEST_F(DialogRoad, ChangeFolderLoop) {
  std::string root = makeTree();
  std::string dir = tmp / "run", exe = dir + "/pack.exe";
  ASSERT_FALSE(packIntoRun(root));
  fs::create_directories(dir + "/elsewhere");
  // A cancelled picker keeps the folder; a chosen one replaces it.
  Run r = runScripted(exe, "extra\ncancel\nextra\nok " + dir + "/elsewhere\nok\nok\nok\n");
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  ASSERT_EQ(kinds(r), (std::vector<std::string>{"question", "folder", "question", "folder", "question", "progress",
                                                "progress-text", "progress-close", "info"}));
  EXPECT_EQ(r.shown[1]["title"], "Extract pack to");
  EXPECT_EQ(r.shown[1]["text"], dir);
  EXPECT_EQ(r.shown[2]["text"], "Extract 3 files (39.1 KiB) to this folder?\n\n" + dir);
  EXPECT_EQ(r.shown[4]["text"], "Extract 3 files (39.1 KiB) to this folder?\n\n" + dir + "/elsewhere");
  expectSameTree(root, dir + "/elsewhere/tree");
  EXPECT_FALSE(fs::exists(dir + "/tree"));
}

TEST_F(DialogRoad, PasswordPromptTitles) {
  std::string root = makeTree();
  std::string dir = tmp / "run", exe = dir + "/pack.exe";
  ASSERT_FALSE(packIntoRun(root, "s3cret"));
  const std::string first = "This archive is encrypted. Enter its password.",
                    again = "That password didn't work. Try again.";
  // An empty entry asks with the first title again; a wrong one with the second.
  Run r = runScripted(exe, "ok\nok wrong\nok s3cret\ncancel\n");
  EXPECT_EQ(r.result.status, 0);
  EXPECT_EQ(r.result.err, "");
  ASSERT_EQ(kinds(r), (std::vector<std::string>{"password", "password", "password", "question"}));
  EXPECT_EQ(r.shown[0]["title"], first);
  EXPECT_EQ(r.shown[1]["title"], first);
  EXPECT_EQ(r.shown[2]["title"], again);
  EXPECT_EQ(r.shown[0]["buttons"], nlohmann::json({"Open"}));
  EXPECT_FALSE(fs::exists(dir + "/tree"));

  // An empty -o selects no road of its own: the dialogs still ask.
  Run e = runScripted(exe, "cancel\n", {"-o", "", "-p", "s3cret"});
  EXPECT_EQ(e.result.status, 0);
  EXPECT_EQ(kinds(e), std::vector<std::string>{"question"});

  // -p with a wrong password shows the second title at once.
  Run w = runScripted(exe, "cancel\n", {"-p", "wrong"});
  EXPECT_EQ(w.result.status, 0);
  ASSERT_EQ(kinds(w), std::vector<std::string>{"password"});
  EXPECT_EQ(w.shown[0]["title"], again);
}

TEST_F(DialogRoad, CancellingAnyDialogEndsSilently) {
  std::string root = makeTree();
  std::string dir = tmp / "run", exe = dir + "/pack.exe";
  ASSERT_FALSE(packIntoRun(root, "s3cret"));
  for (const char* script : {"cancel\n", "ok s3cret\ncancel\n", "ok s3cret\nok\ncancel\n"}) {
    SCOPED_TRACE(script);
    Run r = runScripted(exe, script);
    EXPECT_EQ(r.result.status, 0);
    EXPECT_EQ(r.result.out, "");
    EXPECT_EQ(r.result.err, "");
    EXPECT_NE(kinds(r).back(), "error");
  }
}

TEST_F(DialogRoad, FailureShowsTheErrorBox) {
  std::string dir = tmp / "run";
  fs::create_directories(dir);
  std::string exe = dir + "/bare.exe";
  fs::copy_file(MORWEND_SFX_PROGRAM, exe);
  Run r = runScripted(exe, "ok\n");
  EXPECT_EQ(r.result.status, 1);
  EXPECT_EQ(r.result.err, "");
  ASSERT_EQ(kinds(r), std::vector<std::string>{"error"});
  EXPECT_EQ(r.shown[0]["title"], "Morwend self-extractor");
  EXPECT_EQ(r.shown[0]["text"], "this file's archive can't be read: bare.exe: unrecognised archive format");
}

// What the sweep before the extraction put back of a killed run's is told in the run's
// last box: the completion box, or after a cancel, a box of its own.
TEST_F(DialogRoad, WhatTheSweepPutBackIsTold) {
  std::string root = makeTree();
  std::string dir = tmp / "run", exe = dir + "/pack.exe", kept = tmp / "kept", ownTmp = tmp / "tmp";
  ASSERT_FALSE(packIntoRun(root));
  fs::create_directories(ownTmp);
  const std::string back =
      "Warnings:\n" + kept +
      "/report.txt: an extraction was interrupted while replacing this file; the original is back in its place";
  struct Case {
    const char* script;
    std::string title, text;
  } cases[] = {
      {"ok\nok\n", kTitle, "Extracted to\n" + dir + "/tree\n\n" + back},
      {"ok\ncancel\n", "Morwend self-extractor", back},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fs::remove_all(dir + "/tree");
    fs::remove_all(kept);
    fs::create_directories(kept);
    {
      core::testing::OtherWriter killed(ownTmp, {kept}, false);
      killed.setAside(kept, "report.txt", "the user's report\n");
    }
    core::testing::EnvScope t("TMPDIR", ownTmp);
    Run r = runScripted(exe, c.script);
    EXPECT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.result.err, "");
    ASSERT_FALSE(r.shown.empty());
    EXPECT_EQ(r.shown.back()["kind"], "info");
    EXPECT_EQ(r.shown.back()["title"], c.title);
    EXPECT_EQ(r.shown.back()["text"], c.text);
    EXPECT_EQ(slurp(kept + "/report.txt"), "the user's report\n");
    EXPECT_EQ(listing(kept), std::vector<std::string>{"report.txt"});
  }
}

// What the extraction itself leaves out (a link that points outside the destination) is
// told in the completion box, not on a standard error no one sees.
TEST_F(DialogRoad, WhatTheExtractionLeftOutIsTold) {
  std::string root = makeTree();
  fs::create_symlink("../../outside", root + "/escape");
  std::string dir = tmp / "run";
  ASSERT_FALSE(packIntoRun(root));
  Run r = runScripted(dir + "/pack.exe", "ok\nok\n");
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.result.err, "");
  ASSERT_FALSE(r.shown.empty());
  EXPECT_EQ(r.shown.back()["kind"], "info");
  EXPECT_EQ(r.shown.back()["text"], "Extracted to\n" + dir +
                                        "/tree\n\nWarnings:\ntree/escape: symbolic link to \"../../outside\" left "
                                        "out: it points outside the destination");
  EXPECT_FALSE(fs::exists(dir + "/tree/escape"));
  EXPECT_EQ(slurp(dir + "/tree/a.txt"), "hello\n");
}

const std::string kNoDialog =
    "error: this dialog isn't available here (no display for dialogs and no terminal); use the console options: "
    "-y to extract beside this file, -o DIR to extract into DIR, -l to list the contents, -p PASSWORD for an "
    "encrypted archive\n";
// A display without a dialog program: that, not the display, is what is missing.
const std::string kNoDialogProgram =
    "error: this dialog isn't available here (neither zenity nor kdialog is installed to show dialogs, and no "
    "terminal); use the console options: -y to extract beside this file, -o DIR to extract into DIR, -l to list the "
    "contents, -p PASSWORD for an encrypted archive\n";

// Each embedded stub is one program for its processor that needs nothing from the machine
// it runs on.
TEST(SfxStub, StaticStrippedWithoutLoader) {
  MORWEND_NEED_TOOL(readelf, "readelf");
  MORWEND_NEED_TOOL(file, "file");
  for (const StubTarget& t : kStubTargets) {
    SCOPED_TRACE(t.target);
    ASSERT_TRUE(fs::exists(t.file)) << t.file;
    EXPECT_EQ(elfMachine(slurp(t.file)), t.machine);
    RunResult d = runTool({readelf, "-d", t.file});
    EXPECT_NE(d.out.find("There is no dynamic section in this file."), std::string::npos) << d.out;
    RunResult l = runTool({readelf, "-lW", t.file});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.out.find("INTERP"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Elf file type is EXEC"), std::string::npos) << l.out;
    RunResult sec = runTool({readelf, "-SW", t.file});
    EXPECT_EQ(sec.status, 0) << sec.err;
    for (const char* kept : {".symtab", ".debug_info", ".debug_line"})
      EXPECT_EQ(sec.out.find(kept), std::string::npos) << kept;
    RunResult f = runTool({file, "-b", t.file});
    for (const std::string& said : {std::string(t.fileSays), std::string("statically linked"), std::string("stripped")})
      EXPECT_NE(f.out.find(said), std::string::npos) << said << ": " << f.out;
    RunResult ldd = runTool({"ldd", t.file});
    EXPECT_NE((ldd.out + ldd.err).find("not a dynamic executable"), std::string::npos) << ldd.out << ldd.err;
  }
}

// What the builder writes around each static stub extracts on a root that holds nothing
// but the program (and, for another processor, the static qemu-user program that runs it)
// and the target folder.
TEST_F(Sfx, StaticStubExtractsInAnEmptyRoot) {
  setStubSource(staticStub());
  std::string root = makeTree();
  for (const StubTarget& t : kStubTargets) {
    SCOPED_TRACE(t.target);
    std::string emulator;
    if (*t.emulator) {
      MORWEND_NEED_TOOL(qemu, t.emulator);
      emulator = qemu;
    }
    std::string arch = fs::path(t.target).filename();
    for (const EndToEndCase& c :
         {EndToEndCase{"plain", "", 0}, EndToEndCase{"password", "s3cret", 0}, EndToEndCase{"recovery", "", 0.05}}) {
      SCOPED_TRACE(c.name);
      std::string name = arch + "-" + c.name;
      std::string dir = tmp / name, exe = dir + "/pack.exe", jail = tmp / (name + "-root");
      fs::create_directories(dir);
      ASSERT_FALSE(create(exe, root, c.password, c.fraction, t.target));
      EXPECT_EQ(elfMachine(slurp(exe)), t.machine);
      if (c.fraction > 0) {
        EXPECT_GT(core::RecoveryPercent(exe), 0);
      }
      fs::create_directories(jail + "/out");
      std::vector<std::string> args{"-o", "/out"};
      if (!c.password.empty()) args.insert(args.end(), {"-p", c.password});
      RunResult r = sfx::testing::runInEmptyRoot(jail, exe, args, emulator);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "Extracted to /out\n");
      // The empty root has no temporary folder, no runtime folder and no home, so the
      // extraction's lock file has no place, which the program says; nothing else.
      EXPECT_EQ(r.err, "warning: /tmp/morwend-writers-0: neither this folder nor a folder only you can own could "
                       "hold the program's lock files, so what interrupted runs leave behind is not cleaned up\n");
      expectSameTree(root, jail + "/out/tree");
      // Its own root holds no more than the test put there.
      EXPECT_EQ(listing(jail).size(), listing(jail + "/out").size() + (emulator.empty() ? 3 : 4))
          << ::testing::PrintToString(listing(jail));
      if (c.password.empty() && c.fraction == 0) {
        // Beside the program, in the root folder: a path with one slash.
        RunResult y = sfx::testing::runInEmptyRoot(jail, exe, {"-y"}, emulator);
        ASSERT_EQ(y.status, 0) << y.out << y.err;
        EXPECT_EQ(y.out, "Extracted to /tree\n");
        expectSameTree(root, jail + "/tree");
        fs::remove_all(jail + "/tree");
      }

      if (!c.password.empty()) {
        RunResult wrong = sfx::testing::runInEmptyRoot(jail, exe, {"-o", "/out2", "-p", "nope"}, emulator);
        EXPECT_EQ(wrong.status, 1);
        EXPECT_EQ(wrong.err, "error: wrong password\n");
        EXPECT_FALSE(fs::exists(jail + "/out2"));
      }
    }
    // Bare, with neither a display nor a terminal, it names the console options.
    RunResult bare = sfx::testing::runInEmptyRoot(tmp / (arch + "-plain-root"), tmp / (arch + "-plain/pack.exe"), {},
                                                  emulator);
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(bare.err, kNoDialog);
  }
}

// The Arm stub decodes what each level's engine writes: text and code of this tree, packed
// at levels from the fastest to the strongest, come back unchanged under qemu-user.
TEST_F(Sfx, ArmStubDecodesEveryLevel) {
  MORWEND_NEED_TOOL(qemu, "qemu-aarch64-static");
  setStubSource(staticStub());
  std::string root = tmp / "src/text";
  fs::create_directories(root);
  for (const char* f : {"docs/ARCHITECTURE.md", "src/mwc/predictor.cpp", "src/mwm/parser.cpp"})
    fs::copy_file(std::string(MORWEND_SOURCE_DIR) + "/" + f, root + "/" + fs::path(f).filename().string());
  std::vector<std::string> sources{root};
  auto items = core::Gather(sources);
  ASSERT_TRUE(items) << items.error().message();
  for (int level : {0, 1, 3, 5, 7, 9}) {
    SCOPED_TRACE(level);
    std::string exe = tmp / ("level" + std::to_string(level) + ".exe"), out = tmp / ("out" + std::to_string(level));
    core::Options o;
    o.Level = level;
    ASSERT_FALSE(Create(exe, *items, "windows/arm64", 0, o));
    RunResult r = runTool({qemu, exe, "-o", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectSameTree(root, out + "/text");
  }
}

// Nothing of the machine is read at run time: no shared library, no configuration, no
// name-service or character-set modules; only the program itself and what it extracts,
// and the time zone's data file, which the C library reads as plain data.
TEST_F(Sfx, StaticStubOpensOnlyItselfAndItsTargets) {
  MORWEND_NEED_TOOL(strace, "strace");
  setStubSource(staticStub());
  std::string root = makeTree();
  std::string exe = tmp / "pack.exe", out = tmp / "out", log = tmp / "strace.log", ownTmp = tmp / "tmp";
  ASSERT_FALSE(create(exe, root, "s3cret"));
  fs::create_directories(ownTmp);
  core::testing::EnvScope t("TMPDIR", ownTmp);
  RunResult r = runTool({strace, "-f", "-qq", "-e", "trace=open,openat,openat2,execve", "-o", log, exe, "-o", out,
                         "-p", "s3cret"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectSameTree(root, out + "/tree");
  std::istringstream in(slurp(log));
  int opened = 0;
  // What each descriptor opened stands for, so that a name opened relative to a folder
  // held open is checked as the path it reaches.
  std::map<int, std::string> held;
  // A call that strace split in two, as when another thread's call came between: the path
  // is on its first line ("<unfinished ...>"), the descriptor on its second ("resumed>"),
  // both led by the thread's id.
  std::map<std::string, std::string> split;
  for (std::string line; std::getline(in, line);) {
    if (line.find("execve(") != std::string::npos) continue;
    const std::string tid = line.substr(0, line.find(' '));
    if (line.find(" resumed>") != std::string::npos) {
      if (auto p = split.find(tid); p != split.end()) {
        if (size_t eq = line.rfind(") = "); eq != std::string::npos && line[eq + 4] != '-')
          held[std::stoi(line.substr(eq + 4))] = p->second;
        split.erase(p);
      }
      continue;
    }
    size_t q = line.find('"');
    if (q == std::string::npos) continue;
    std::string path = line.substr(q + 1, line.find('"', q + 1) - q - 1);
    if (size_t call = line.find("at(") == std::string::npos ? line.find("at2(") : line.find("at(");
        call != std::string::npos && path.front() != '/') {
      const size_t arg = line.find('(', call) + 1;
      if (line.compare(arg, 8, "AT_FDCWD") != 0) {
        auto it = held.find(std::stoi(line.substr(arg)));
        ASSERT_NE(it, held.end()) << line;
        path = path == "." ? it->second : it->second + "/" + path;
      }
    }
    // A folder held open, reached through the process's table of descriptors.
    if (const std::string self = "/proc/self/fd/"; path.starts_with(self)) {
      const size_t end = path.find('/', self.size());
      auto it = held.find(std::stoi(path.substr(self.size(), end - self.size())));
      ASSERT_NE(it, held.end()) << line;
      path = it->second + (end == std::string::npos ? "" : path.substr(end));
    }
    if (line.find("<unfinished ...>") != std::string::npos)
      split[tid] = path;
    else if (size_t eq = line.rfind(") = "); eq != std::string::npos && line[eq + 4] != '-')
      held[std::stoi(line.substr(eq + 4))] = path;
    opened++;
    // The extraction's lock file, which tells a later run whether this one died, and what
    // the sweep before the extraction lists: the temporary folder and the folders of lock
    // files.
    const bool lock = path.find("/morwend-writers") != std::string::npos || path.ends_with("/morwend/writers");
    EXPECT_TRUE(path == exe || path.starts_with(out + "/") || path == out || path == "/etc/localtime" ||
                path.starts_with("/usr/share/zoneinfo/") || lock || path == ownTmp)
        << line;
  }
  EXPECT_GT(opened, 0) << slurp(log);
}

// The dialog road where no dialog program can show: the same questions on the terminal.
class TerminalRoad : public DialogRoad {
 protected:
  void SetUp() override {
    DialogRoad::SetUp();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      if (const char* was = std::getenv(v)) saved_.emplace_back(v, was);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    DialogRoad::TearDown();
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

const std::string kFirstTitle = "This archive is encrypted. Enter its password.\nPassword: ",
                  kAgainTitle = "That password didn't work. Try again.\nPassword: ",
                  kChoices = "[y] Extract  [n] Cancel  [e] Change folder\u2026\n> ";

TEST_F(TerminalRoad, PasswordQuestionFolderAndProgress) {
  std::string root = makeTree();
  std::string dir = tmp / "run", exe = dir + "/pack.exe";
  ASSERT_FALSE(packIntoRun(root, "s3cret"));
  fs::create_directories(dir + "/elsewhere");
  platform::testing::PtyRun p({exe}, dir);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.expect(kFirstTitle)) << p.seen();
  p.type("wrong\n");
  ASSERT_TRUE(p.expect(kAgainTitle)) << p.seen();
  // The password is never echoed.
  EXPECT_EQ(p.consumed(), "\n" + kAgainTitle);
  p.type("s3cret\n");
  ASSERT_TRUE(p.expect(kTitle + "\nExtract 3 files (39.1 KiB) to this folder?\n\n" + dir + "\n" + kChoices))
      << p.seen();
  EXPECT_EQ(p.consumed().find("s3cret"), std::string::npos) << p.consumed();
  p.type("maybe\n");  // no choice: asked again
  ASSERT_TRUE(p.expect("maybe\n" + kChoices)) << p.seen();
  p.type("e\n");
  ASSERT_TRUE(p.expect("Extract pack to\nFolder [" + dir + "]: ")) << p.seen();
  p.type("nowhere\n");
  ASSERT_TRUE(p.expect("There is no folder nowhere.\nFolder [" + dir + "]: ")) << p.seen();
  p.type("elsewhere\n");  // relative to the working folder
  ASSERT_TRUE(p.expect("Extract 3 files (39.1 KiB) to this folder?\n\n" + dir + "/elsewhere\n" + kChoices))
      << p.seen();
  p.type("y\n");
  ASSERT_TRUE(p.expect("Extracting pack\u2026")) << p.seen();
  ASSERT_TRUE(p.expect(kTitle + ": Extracted to\n" + dir + "/elsewhere/tree\n")) << p.seen();
  EXPECT_EQ(p.wait(), 0) << p.seen();
  expectSameTree(root, dir + "/elsewhere/tree");
  EXPECT_FALSE(fs::exists(dir + "/tree"));
}

TEST_F(TerminalRoad, CancelAtEveryQuestion) {
  std::string root = makeTree();
  std::string dir = tmp / "run", exe = dir + "/pack.exe";
  ASSERT_FALSE(packIntoRun(root, "s3cret"));
  struct Step {
    std::string prompt, answer;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  for (const Case& c : {
           Case{"end of input at the password", {{kFirstTitle, "\x04"}}},
           Case{"no at the question", {{kFirstTitle, "s3cret\n"}, {kChoices, "n\n"}}},
           Case{"cancel label at the question", {{kFirstTitle, "s3cret\n"}, {kChoices, "Cancel\n"}}},
           Case{"end of input at the folder",
                {{kFirstTitle, "s3cret\n"}, {kChoices, "e\n"}, {"Folder [", "\x04"}, {kChoices, "no\n"}}},
       }) {
    SCOPED_TRACE(c.name);
    platform::testing::PtyRun p({exe}, dir);
    for (const Step& s : c.steps) {
      ASSERT_TRUE(p.expect(s.prompt)) << p.seen();
      p.type(s.answer);
    }
    EXPECT_EQ(p.wait(), 0) << p.seen();
    EXPECT_EQ(p.rest().find("error"), std::string::npos) << p.rest();
    EXPECT_EQ(listing(dir), std::vector<std::string>{"pack.exe"});
  }
}

TEST_F(TerminalRoad, WithoutTerminalTheErrorNamesTheConsoleOptions) {
  std::string root = makeTree();
  std::string dir = tmp / "run", exe = dir + "/pack.exe";
  ASSERT_FALSE(packIntoRun(root));
  RunResult r = runTool({exe});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kNoDialog);
  EXPECT_EQ(listing(dir), std::vector<std::string>{"pack.exe"});
}

// A display that is named but isn't there: the dialogs that can't show are never taken
// for a cancel. Without a terminal the run ends with the console options on standard
// error; with one, the questions are asked there.
class DeadDisplay : public TerminalRoad {
 protected:
  void SetUp() override {
    TerminalRoad::SetUp();
    // A display number that nothing serves.
    for (int n = 93; n < 200 && display_.empty(); n++)
      if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) display_ = ":" + std::to_string(n);
  }
  std::string display_;
};

TEST_F(DeadDisplay, RealZenityFallsBackToTheTerminalOrFails) {
  MORWEND_NEED_TOOL(zenity, "zenity");
  std::string root = makeTree();
  std::string dir = tmp / "run", exe = dir + "/pack.exe";
  ASSERT_FALSE(packIntoRun(root));
  std::string path = fs::path(zenity).parent_path().string() + ":/usr/bin:/bin";
  RunResult r = runTool({"env", "DISPLAY=" + display_, "PATH=" + path, exe});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kNoDialog);
  EXPECT_EQ(listing(dir), std::vector<std::string>{"pack.exe"});

  platform::testing::PtyRun p({exe}, dir, {{"DISPLAY", display_}, {"PATH", path}});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.expect(kTitle + "\nExtract 3 files (39.1 KiB) to this folder?\n\n" + dir + "\n" + kChoices))
      << p.seen();
  p.type("y\n");
  ASSERT_TRUE(p.expect(kTitle + ": Extracted to\n" + dir + "/tree\n")) << p.seen();
  EXPECT_EQ(p.wait(), 0) << p.seen();
  expectSameTree(root, dir + "/tree");
}

// Stand-ins first on a PATH without zenity: each logs its arguments, one a line, and a
// line "--"; "--version" answers at once, unlogged. kdialog ends with the status that
// the first line of its ".status" file holds (0 when none).
std::string standIn(const std::string& bin, const std::string& name) {
  std::string p = bin + "/" + name;
  put(p,
      "#!/bin/sh\nPATH=/usr/bin:/bin\n"
      "[ \"$1\" = --version ] && { echo 1.0; exit 0; }\n"
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.log\"\necho -- >> \"$0.log\"\n"
      "s=0\nif [ -s \"$0.status\" ]; then s=$(head -n1 \"$0.status\"); sed -i 1d \"$0.status\"; fi\n"
      "exit $s\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST_F(DeadDisplay, WithoutZenityKdialogAsksAndNotifySendReports) {
  std::string root = makeTree();
  std::string dir = tmp / "run", exe = dir + "/pack.exe", bin = tmp / "bin";
  ASSERT_FALSE(packIntoRun(root));
  fs::create_directories(bin);
  std::string kdialog = standIn(bin, "kdialog"), notify = standIn(bin, "notify-send");
  // The question answered, the extraction runs without a bar (kdialog has none here),
  // and the completion box offers its folder.
  RunResult r = runTool({"env", "DISPLAY=" + display_, "PATH=" + bin, exe});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expectSameTree(root, dir + "/tree");
  EXPECT_EQ(slurp(kdialog + ".log"),
            "--title\n" + kTitle + "\n--yesnocancel\nExtract 3 files (39.1 KiB) to this folder?\n\n" + dir +
                "\n--yes-label\nExtract\n--no-label\nChange folder\u2026\n--cancel-label\nCancel\n--\n"
                "--title\n" +
                kTitle + "\n--yesnocancel\nExtracted to\n" + dir +
                "/tree\n--yes-label\nOK\n--no-label\nOpen folder\n--cancel-label\nClose\n--\n");
  EXPECT_FALSE(fs::exists(notify + ".log"));

  // Closing the question (status 2) is the cancel: nothing done, nothing said.
  fs::remove_all(dir + "/tree");
  put(kdialog + ".status", "2\n");
  RunResult c = runTool({"env", "DISPLAY=" + display_, "PATH=" + bin, exe});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"pack.exe"});

  // Neither program: the error goes to standard error and to a notification.
  fs::remove(kdialog);
  RunResult n = runTool({"env", "DISPLAY=" + display_, "PATH=" + bin, exe});
  EXPECT_EQ(n.status, 1);
  EXPECT_EQ(n.err, kNoDialogProgram);
  EXPECT_EQ(slurp(notify + ".log"),
            "--app-name=Morwend\n--icon=morwend\n--urgency=critical\n--\n"
            "Morwend self-extractor\n" +
                kNoDialogProgram.substr(7, kNoDialogProgram.size() - 8) + "\n--\n");
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"pack.exe"}));
}

// What a format or the extraction writes to standard error while the progress line shows
// goes on lines of its own above it.
TEST_F(TerminalRoad, WarningsGoAboveTheProgressLine) {
  std::string root = makeTree();
  fs::create_symlink("../../outside", root + "/away");
  std::string dir = tmp / "run", exe = dir + "/pack.exe";
  ASSERT_FALSE(packIntoRun(root));
  platform::testing::PtyRun p({exe}, dir);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.expect(kChoices)) << p.seen();
  p.type("y\n");
  ASSERT_TRUE(p.expect("Extracting pack\u2026")) << p.seen();
  const std::string line =
      "warning: tree/away: symbolic link to \"../../outside\" left out: it points outside the destination\n";
  ASSERT_TRUE(p.expect(line)) << p.seen();
  // The line was cleared first, so the warning doesn't run on from the progress text.
  EXPECT_TRUE(p.consumed().ends_with("\x1b[K" + line)) << p.consumed();
  EXPECT_EQ(p.wait(), 0) << p.seen();
  EXPECT_TRUE(fs::exists(dir + "/tree/a.txt"));
}

// Starts the program in dir with its output dropped; with tmpdir, that is its temporary
// folder.
pid_t startIn(const std::string& dir, const std::vector<std::string>& argv, const std::string& tmpdir = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (!tmpdir.empty()) ::setenv("TMPDIR", tmpdir.c_str(), 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits until a file shows up where the extraction writes (a guard against a hang, not a
// timing).
bool waitForFile(const std::function<bool()>& there) {
  for (int i = 0; i < 60000; i++) {
    if (there()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Text of some variety, at least n bytes: the strongest level spends its time on every byte.
std::string variedText(size_t n, uint32_t seed) {
  std::string text;
  uint32_t x = seed;
  while (text.size() < n) {
    x = x * 1103515245 + 12345;
    text +=
        "line " + std::to_string(text.size()) + " says " + std::to_string(x >> 8) + (x & 0x100 ? " and more\n" : "\n");
  }
  return text;
}

// Packs the folder root at the strongest level into the self-extractor exe (its folder
// made first).
bool packStrongest(const std::string& root, const std::string& exe) {
  fs::create_directories(fs::path(exe).parent_path());
  std::vector<std::string> sources{root};
  auto items = core::Gather(sources);
  if (!items) return false;
  core::Options o;
  o.Level = 9;
  core::Error err = Create(exe, *items, "", 0, o);
  EXPECT_FALSE(err) << err.message();
  return !err;
}

// Interrupted, stopped or hung up in the middle of a member, the self-extractor leaves
// neither its hidden folder nor a member cut short, and ends by the signal; with nothing of
// its own left, it leaves no lock file either.
TEST_F(Sfx, SignalsLeaveNothingHalfDone) {
  std::string root = tmp / "src/tree";
  fs::create_directories(root);
  put(root + "/big.txt", variedText(512u << 10, 12345));
  std::string dir = tmp / "run", exe = dir + "/pack.exe";
  ASSERT_TRUE(packStrongest(root, exe));

  auto hidden = [&]() -> std::string {
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".morwend-x-")) return e.path().string();
    return {};
  };
  // A member is written under a temporary name beside its target until it is whole.
  auto writing = [](const std::string& d) {
    std::error_code ec;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().ends_with(".part")) return true;
    return false;
  };
  auto noFiles = [](const std::string& d) {
    std::vector<std::string> files;
    if (!fs::exists(d)) return files;
    for (auto& e : fs::recursive_directory_iterator(d))
      if (!e.is_directory()) files.push_back(e.path().string());
    return files;
  };
  // The program's own temporary folder: what is in it after a run is that run's.
  std::string ownTmp = tmp / "tmp";
  fs::create_directories(ownTmp);
  auto tempLeft = [&] { return listing(ownTmp); };
  const std::string lockDir = "morwend-writers-" + std::to_string(::geteuid());
  struct Case {
    bool beside;  // -y, else -o
    int sig;
  } cases[] = {{true, SIGINT}, {true, SIGTERM}, {true, SIGHUP}, {false, SIGINT}, {false, SIGTERM}, {false, SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.beside ? "-y " : "-o ") + strsignal(c.sig));
    std::string out = tmp / "out";
    fs::remove_all(out);
    pid_t pid = c.beside ? startIn(dir, {exe, "-y"}, ownTmp) : startIn(dir, {exe, "-o", out}, ownTmp);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForFile([&] {
      std::string h = hidden();
      return c.beside ? !h.empty() && writing(h + "/tree") : writing(out + "/tree");
    }));
    ::kill(pid, c.sig);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.sig) << st;
    EXPECT_EQ(listing(dir), std::vector<std::string>{"pack.exe"});
    EXPECT_EQ(noFiles(out), std::vector<std::string>{});
    // The lock folder goes with its last lock file.
    EXPECT_EQ(tempLeft(), std::vector<std::string>{});
  }

  // The terminal closed while the progress line shows.
  platform::testing::PtyRun p({exe}, dir, {{"TMPDIR", ownTmp}});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.expect("[y] Extract  [n] Cancel  [e] Change folder\u2026\n> ")) << p.seen();
  p.type("y\n");
  ASSERT_TRUE(p.expect("Extracting pack\u2026")) << p.seen();
  ASSERT_TRUE(waitForFile([&] {
    std::string h = hidden();
    return !h.empty() && writing(h + "/tree");
  }));
  auto held = tempLeft();
  ASSERT_EQ(held.size(), 2u) << "the run holds its lock file";
  EXPECT_EQ(held[0], lockDir);
  EXPECT_TRUE(held[1].starts_with(lockDir + "/") && held[1].ends_with(".lock")) << held[1];
  p.hangUp();
  EXPECT_EQ(p.wait(), 128 + SIGHUP);
  EXPECT_EQ(listing(dir), std::vector<std::string>{"pack.exe"});
  EXPECT_EQ(tempLeft(), std::vector<std::string>{});
}

// A run killed while it writes a member leaves its unfinished copy and its lock file; the
// next self-extractor, of another archive into another folder, clears both before it
// writes, says on the console what it put back of another killed run's, and leaves alone
// what a run still going made.
TEST_F(Sfx, ConsoleRoadClearsWhatAKilledRunLeft) {
  std::string big = tmp / "big/tree";
  fs::create_directories(big);
  put(big + "/big.txt", variedText(128u << 10, 4242));
  std::string exe = tmp / "run/pack.exe", small = tmp / "small/small.exe";
  ASSERT_TRUE(packStrongest(big, exe));
  fs::create_directories(tmp / "small");
  ASSERT_FALSE(create(small, makeTree()));
  std::string ownTmp = tmp / "tmp", dead = tmp / "dead", out = tmp / "out";
  fs::create_directories(ownTmp);
  const std::string lockDir = ownTmp + "/morwend-writers-" + std::to_string(::geteuid());

  pid_t pid = startIn(tmp / "run", {exe, "-o", dead}, ownTmp);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitForFile([&] { return !ownItemsBelow(dead).empty(); }));
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  ASSERT_EQ(ownItemsBelow(dead).size(), 1u) << "the member's unfinished copy";
  ASSERT_EQ(listing(lockDir).size(), 1u) << "the killed run's lock file";

  // A run still going, and another killed one that had set an original aside.
  std::string busy = tmp / "busy", kept = tmp / "kept";
  fs::create_directories(busy);
  fs::create_directories(kept);
  core::testing::OtherWriter live(ownTmp, {busy}, true);
  const std::string livePart = live.item(busy, ".morwend-*.part");
  put(livePart, "still being written");
  {
    core::testing::OtherWriter killed(ownTmp, {kept}, false);
    killed.setAside(kept, "report.txt", "the user's report\n");
  }

  core::testing::EnvScope t("TMPDIR", ownTmp);
  RunResult r = runTool({small, "-o", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Extracted to " + out + "\n");
  EXPECT_EQ(r.err, "warning: " + kept +
                       "/report.txt: an extraction was interrupted while replacing this file; the original is back in "
                       "its place\n");
  EXPECT_EQ(ownItemsBelow(dead), std::vector<std::string>{});
  EXPECT_EQ(listing(kept), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(slurp(kept + "/report.txt"), "the user's report\n");
  EXPECT_EQ(slurp(livePart), "still being written");
  EXPECT_EQ(listing(lockDir), std::vector<std::string>{live.lockName()});
}

// Under a file-size limit (prlimit --fsize) the member past it fails as any write does:
// the program ends with the error that names it, not by the signal, on both its console
// roads, whether a worker or the walk writes the member, and leaves nothing hidden.
TEST_F(Sfx, AFileSizeLimitFailsTheMemberNotTheProgram) {
  MORWEND_NEED_TOOL(prlimit, "prlimit");
  const std::string ownTmp = tmp / "tmp";
  fs::create_directories(ownTmp);
  core::testing::EnvScope t("TMPDIR", ownTmp);
  struct Case {
    const char* road;
    size_t size;  // of tree/big.bin; the limit is 16 KiB
  } cases[] = {{"worker", size_t{32} << 10}, {"walk", size_t{256} << 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string root = tmp / (std::string(c.road) + "/src/tree");
    fs::create_directories(root);
    put(root + "/a.txt", "first\n");
    auto n = core::testing::noise(c.size, 5);
    put(root + "/big.bin", std::string_view(reinterpret_cast<const char*>(n.data()), n.size()));
    const std::string dir = tmp / (std::string(c.road) + "/run"), exe = dir + "/pack.exe";
    fs::create_directories(dir);
    ASSERT_FALSE(create(exe, root));
    for (bool beside : {false, true}) {
      SCOPED_TRACE(beside ? "-y" : "-o");
      const std::string out = beside ? dir : dir + "/out";
      std::vector<std::string> argv{prlimit, "--fsize=16384", exe};
      if (beside)
        argv.push_back("-y");
      else
        argv.insert(argv.end(), {"-o", out});
      RunResult r = runTool(argv);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(r.err.starts_with("error: tree/big.bin: ") && r.err.ends_with(": file too large\n")) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(out + "/tree/big.bin"));
      EXPECT_EQ(ownItemsBelow(dir), std::vector<std::string>{});
    }
  }
  for (const auto& left : listing(ownTmp))
    EXPECT_EQ(left, "morwend-writers-" + std::to_string(::geteuid())) << "no lock file left";
}

// Text whose one strongest-level block takes a sanitizer build well over the bound of
// the test below to decode.
constexpr size_t kSlowBlockText = size_t{1} << 20;

// A signal stops the block being decoded in its middle, as the cancel does: with one
// strongest-level block of text, whose decoding takes far longer than the bound below,
// the program ends soon after the signal, by it, with nothing half done left behind.
TEST_F(Sfx, SignalsStopTheBlockBeingDecoded) {
  std::string root = tmp / "src/tree";
  fs::create_directories(root);
  put(root + "/big.txt", variedText(kSlowBlockText, 777));
  put(root + "/small.txt", "small\n");
  std::string dir = tmp / "run", exe = dir + "/pack.exe";
  ASSERT_TRUE(packStrongest(root, exe));

  auto filesIn = [](const std::string& d) {
    std::vector<std::string> files;
    if (!fs::exists(d)) return files;
    for (auto& e : fs::recursive_directory_iterator(d))
      if (!e.is_directory()) files.push_back(e.path().string());
    return files;
  };
  // The hidden folder of -y, the archive's top folder of -o: made before any data is read.
  auto started = [&](bool beside, const std::string& out) {
    if (!beside) return fs::exists(out + "/tree");
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".morwend-x-")) return true;
    return false;
  };
  struct Case {
    bool beside;  // -y, else -o
    int sig;
  } cases[] = {{true, SIGINT}, {true, SIGTERM}, {true, SIGHUP}, {false, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.beside ? "-y " : "-o ") + strsignal(c.sig));
    std::string out = tmp / "out";
    fs::remove_all(out);
    pid_t pid = c.beside ? startIn(dir, {exe, "-y"}) : startIn(dir, {exe, "-o", out});
    ASSERT_GT(pid, 0);
    // The extraction has begun, and its block is well into its decoding.
    ASSERT_TRUE(waitForFile([&] { return started(c.beside, out); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(pid, c.sig), 0);
    int st = 0;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; i++) {
      ended = ::waitpid(pid, &st, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ADD_FAILURE() << "still running five seconds after the signal: it waits for the block to be decoded";
      ::kill(pid, SIGKILL);
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      for (auto& e : fs::directory_iterator(dir))
        if (e.path() != exe) fs::remove_all(e.path());
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.sig) << st;
    EXPECT_EQ(listing(dir), std::vector<std::string>{"pack.exe"});
    EXPECT_EQ(filesIn(out), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace morwend::sfx
