// Archives written by the session writer, read back by the core and compared with diff -r, and
// read independently by tests/oracle/mwarchive_oracle.py (sessions, indexes, sealed blocks
// under their global numbers, chunk identities); appends killed part way, the flush before a
// prune's rename seen by strace, and the core's backup, edit and prune jobs on real archives.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "core/create.h"
#include "core/edit.h"
#include "core/errors.h"
#include "core/extract.h"
#include "core/file.h"
#include "core/hooks.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/scope.h"
#include "core/testutil.h"
#include "core/versions.h"
#include "formats/peertool.h"
#include "mwarchive/format.h"
#include "mwarchive/header.h"
#include "mwarchive/index.h"
#include "mwarchive/testkeys.h"
#include "mwarchive/write.h"

namespace morwend::mwarchive {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;
using formats::testing::runTool;

std::string oracle() { return std::string(MORWEND_SOURCE_DIR) + "/tests/oracle/mwarchive_oracle.py"; }

bool havePython() {
  static const bool ok = runTool({"python3", "-c", "import cryptography"}).ok();
  return ok;
}

// Copies regular files under root, in sorted order, until about budget bytes, into dst/tag.
void copySome(const std::string& root, const std::string& dst, const std::string& tag, int64_t budget,
              const std::function<bool(const fs::path&)>& take = nullptr) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && (!take || take(it->path()))) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  int64_t total = 0;
  for (const auto& f : files) {
    if (total >= budget) break;
    auto size = static_cast<int64_t>(fs::file_size(f, ec));
    if (ec || size > budget / 2 || ::access(f.c_str(), R_OK) != 0) continue;
    fs::path to = fs::path(dst) / tag / fs::relative(f, root);
    fs::create_directories(to.parent_path());
    fs::copy_file(f, to, ec);
    if (!ec) total += size;
  }
}

// Headers, documentation and shared objects: text, compressed text and machine code.
void buildTree(const std::string& dst, int64_t budget) {
  copySome("/usr/include", dst, "include", budget / 2,
           [](const fs::path& p) { return p.extension() == ".h" && p.string().find("/linux/") != std::string::npos; });
  copySome("/usr/share/doc", dst, "doc", budget / 4);
  copySome("/usr/lib/x86_64-linux-gnu", dst, "lib", budget / 4, [](const fs::path& p) {
    return p.filename().string().find(".so") != std::string::npos && p.parent_path().filename() == "x86_64-linux-gnu";
  });
}

class WriteArchives : public formats::testing::WithFormats {
 protected:
  void SetUp() override {
    WithFormats::SetUp();
    registerAll();
  }

  // Creates through the core, extracts through the core, and compares with diff -r.
  void roundTrip(const std::string& src, const core::Options& o, const std::string& tag) {
    auto items = core::Gather(std::vector<std::string>{src + "/"});
    ASSERT_TRUE(items) << items.error().message();
    const std::string arc = dir / (tag + ".morwend");
    core::CreateOptions co;
    co.Options = o;
    ASSERT_FALSE(core::CreateFromEntries(arc, *items, co)) << tag;
    core::Options ro;
    ro.Password = o.Password;
    auto a = core::Open(arc, ro);
    ASSERT_TRUE(a) << a.error().message();
    auto res = core::Extract(*a, dir / (tag + "-out"), {});
    (void)a->Close();
    ASSERT_FALSE(res.Err) << tag << ": " << res.Err.message();
    auto d = runTool({"diff", "-r", src, dir / (tag + "-out")});
    EXPECT_TRUE(d.ok()) << tag << ": " << d.out << d.err;
  }

  nlohmann::json oracleExtract(const std::string& arc, const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"python3", oracle(), "extract", arc, out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = runTool(argv);
    EXPECT_TRUE(r.ok()) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  TempDir dir;
};

TEST_F(WriteArchives, RoundTripsAtEveryKindOfLevel) {
  const std::string tree = dir / "tree", small = dir / "small";
  buildTree(tree, 3 << 19);
  buildTree(small, 200 << 10);
  for (int64_t level : {0, 1, 5, 9})
    for (std::string pw : {"", "round pw"}) {
      core::Options o;
      o.Level = level;
      o.Password = pw;
      const std::string tag = "l" + std::to_string(level) + (pw.empty() ? "" : "e");
      roundTrip(level == 9 ? small : tree, o, tag);
    }
}

// The oracle reads what the writer made: chains, sealed indexes and blocks, chunk identities.
TEST_F(WriteArchives, OracleReadsCreatedArchives) {
  if (!havePython()) GTEST_FAIL() << "python3 with cryptography is not installed (run scripts/setup)";
  const std::string tree = dir / "tree";
  buildTree(tree, 600 << 10);
  for (int64_t level : {0, 1})
    for (std::string pw : {"", "oracle pw"}) {
      const std::string tag = "o" + std::to_string(level) + (pw.empty() ? "" : "e");
      auto items = core::Gather(std::vector<std::string>{tree + "/"});
      ASSERT_TRUE(items);
      core::CreateOptions co;
      co.Options.Level = level;
      co.Options.Password = pw;
      ASSERT_FALSE(core::CreateFromEntries(dir / (tag + ".morwend"), *items, co));
      std::vector<std::string> extra;
      if (!pw.empty()) extra = {"--password", pw};
      auto j = oracleExtract(dir / (tag + ".morwend"), dir / (tag + "-oracle"), extra);
      ASSERT_FALSE(j.contains("error")) << tag << ": " << j.dump();
      EXPECT_EQ(j["sessions"].size(), 1u);
      auto d = runTool({"diff", "-r", tree, dir / (tag + "-oracle")});
      EXPECT_TRUE(d.ok()) << tag << ": " << d.out << d.err;
    }
}

// The blocks of an appended session are sealed under nonces that continue the old count: the
// oracle opens every block under its global number with the file key alone.
TEST_F(WriteArchives, EncryptedAppendContinuesTheNonces) {
  if (!havePython()) GTEST_FAIL() << "python3 with cryptography is not installed (run scripts/setup)";
  const std::string arc = dir / "e.morwend";
  core::Options o;
  o.Password = "nonce pw";
  o.Level = 1;
  o.Backup = true;
  std::vector<std::string> v1 = {dir / "v1/"}, v2 = {dir / "v2/"};
  fs::create_directories(dir / "v1");
  fs::create_directories(dir / "v2");
  core::testing::put(dir / "v1/a.bin", std::string(200000, 'a') + "one");
  auto n = core::testing::noise(150000, 3);
  core::testing::put(dir / "v2/b.bin", std::string(n.begin(), n.end()));
  core::BackupOptions bo;
  bo.Options = o;
  ASSERT_FALSE(core::Backup(arc, v1, bo));
  auto before = *core::fileSize(arc);
  ASSERT_FALSE(core::Backup(arc, v2, bo));
  ASSERT_GT(*core::fileSize(arc), before);

  auto f = core::File::open(arc);
  ASSERT_TRUE(f);
  auto h = readHeader(**f, *core::fileSize(arc), o);
  ASSERT_TRUE(h);
  std::string key;
  for (uint8_t b : h->keys.fileKey) key += fmt::format("{:02x}", b);
  auto j = oracleExtract(arc, dir / "oracle", {"--file-key", key});
  ASSERT_FALSE(j.contains("error")) << j.dump();
  ASSERT_EQ(j["sessions"].size(), 2u);
  EXPECT_GT(j["sessions"][0]["blocks"].get<int>(), 0);
  EXPECT_GT(j["sessions"][1]["blocks"].get<int>(), 0);
  auto d = runTool({"diff", "-r", dir / "v2", dir / "oracle"});
  EXPECT_TRUE(d.ok()) << d.out << d.err;
}

// A child appends new versions in a loop and is killed at random moments; whatever it left,
// the archive opens at its last valid session and the next append continues from there.
TEST_F(WriteArchives, KilledAppendsLeaveAReadableArchive) {
  const std::string arc = dir / "k.morwend";
  fs::create_directories(dir / "src");
  core::testing::put(dir / "src/seed.txt", "seed");
  core::CreateOptions co;
  co.Options.Backup = true;
  co.Options.Level = 1;
  auto items = core::Gather(std::vector<std::string>{dir / "src/"});
  ASSERT_TRUE(items);
  ASSERT_FALSE(core::CreateFromEntries(arc, *items, co));
  std::mt19937 rng(2626);
  int64_t sessions = 1;
  for (int round = 0; round < 6; round++) {
    const int delayMs = std::uniform_int_distribution<int>(5, 120)(rng);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; i++) {
        core::SrcEntry e;
        e.Name = "f" + std::to_string(i) + ".bin";
        auto data = std::make_shared<std::vector<uint8_t>>(
            core::testing::noise(300000, static_cast<uint64_t>(round * 1000 + i)));
        e.Size = static_cast<int64_t>(data->size());
        e.Open = [data]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
          return std::make_unique<core::BytesReader>(std::span<const uint8_t>(*data));
        };
        core::Options o;
        o.Level = 1;
        if (appendMorwend(arc, std::span(&e, 1), o)) ::_exit(3);
      }
    }
    ::usleep(static_cast<useconds_t>(delayMs * 1000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;

    auto f = core::File::open(arc);
    ASSERT_TRUE(f);
    const int64_t size = *core::fileSize(arc);
    auto h = readHeader(**f, size, {});
    ASSERT_TRUE(h);
    auto a = loadArchive(**f, size, h->keys, h->flags);
    ASSERT_TRUE(a) << "round " << round << ": " << a.error().message();
    EXPECT_GE(static_cast<int64_t>(a->sessions.size()), sessions);
    sessions = static_cast<int64_t>(a->sessions.size());
    // The newest version reads whole through the core.
    auto o = core::Open(arc, {});
    ASSERT_TRUE(o);
    auto res = core::Extract(*o, dir / ("out" + std::to_string(round)), {});
    (void)o->Close();
    EXPECT_FALSE(res.Err) << "round " << round << ": " << res.Err.message();
  }
  // And it takes a version again, right after the last valid one.
  core::testing::put(dir / "src/more.txt", "more");
  core::BackupOptions bo;
  bo.Options.Level = 1;
  ASSERT_FALSE(core::Backup(arc, std::vector<std::string>{dir / "src/"}, bo));
}

// The child of PruneSyncsBeforeRename, run under strace.
TEST(WritePruneChild, Prune) {
  const char* path = std::getenv("MORWEND_PRUNE_CHILD");
  if (!path) GTEST_SKIP() << "run by PruneSyncsBeforeRename";
  registerAll();
  ASSERT_FALSE(pruneMorwend(path, [](const core::Version& v) { return v.Num == 2; }, {}));
}

TEST_F(WriteArchives, PruneSyncsBeforeRename) {
  MORWEND_NEED_TOOL(strace, "strace");
  const std::string arc = dir / "p.morwend";
  core::Options o;
  o.Backup = true;
  std::vector<core::SrcEntry> srcs(1);
  for (int v = 1; v <= 2; v++) {
    core::testing::put(dir / "f.txt", std::string(1000 + v, 'x'));
    auto items = core::Gather(std::vector<std::string>{dir / "f.txt"});
    ASSERT_TRUE(items);
    if (v == 1) {
      core::CreateOptions co;
      co.Options = o;
      ASSERT_FALSE(core::CreateFromEntries(arc, *items, co));
    } else {
      ASSERT_FALSE(appendMorwend(arc, *items, o));
    }
  }
  const std::string log = dir / "strace.log";
  // LeakSanitizer cannot run under a tracer.
  std::string cmd = "env -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS ASAN_OPTIONS=detect_leaks=0 MORWEND_PRUNE_CHILD='" +
                    arc + "' " + strace + " -f -y -qq -e trace=fsync,fdatasync,rename,renameat,renameat2 -o '" + log +
                    "' /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=WritePruneChild.Prune";
  auto r = runTool({"sh", "-c", cmd});
  // A machine that forbids tracing (a container without ptrace) can't run this; any other
  // strace failure is a failure.
  if (!r.ok() && r.err.find("strace: ") != std::string::npos && r.err.find("Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "tracing is not permitted here: " << r.err;
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  const std::string trace = core::testing::slurp(log);
  const size_t sync = trace.find(".part>)");
  const size_t ren = trace.find("rename");
  ASSERT_NE(ren, std::string::npos) << trace;
  EXPECT_NE(sync, std::string::npos) << trace;
  EXPECT_LT(sync, ren) << trace;
  EXPECT_EQ(core::Versions(*core::Open(arc, {}))->size(), 1u);
}

// Damage found by an append reaches the result of the backup and edit jobs.
TEST_F(WriteArchives, JobsShowADroppedVersion) {
  const std::string arc = dir / "j.morwend";
  fs::create_directories(dir / "src");
  core::testing::put(dir / "src/a.txt", std::string(5000, 'a'));
  core::BackupOptions bo;
  ASSERT_FALSE(core::Backup(arc, std::vector<std::string>{dir / "src/"}, bo));
  const int64_t good = *core::fileSize(arc);
  auto damage = [&] {
    core::testing::put(dir / "src/a.txt", std::string(6000 + *core::fileSize(arc) % 100, 'b'));
    ASSERT_FALSE(core::Backup(arc, std::vector<std::string>{dir / "src/"}, bo));
    auto b = *core::readFile(arc);
    Footer f = parseFooter(std::span<const uint8_t, footerSize>(b.data() + b.size() - footerSize, footerSize));
    b[static_cast<size_t>(f.indexOff) + 1] ^= 0x40;
    ASSERT_FALSE(core::writeFile(arc, b));
  };

  damage();
  const int64_t dropped = *core::fileSize(arc) - good;
  core::EditResult res;
  bo.Result = &res;
  ASSERT_FALSE(core::Backup(arc, std::vector<std::string>{dir / "src/"}, bo));
  EXPECT_EQ(res.Warnings, std::vector<std::string>{droppedVersionMessage(dropped)});

  damage();
  core::testing::put(dir / "new.txt", "new");
  core::EditOptions eo;
  core::EditResult er;
  eo.AddPaths = {dir / "new.txt"};
  eo.Result = &er;
  ASSERT_FALSE(core::Edit(arc, eo));
  ASSERT_EQ(er.Warnings.size(), 1u);
  EXPECT_NE(er.Warnings[0].find("the newest version could not be read and was dropped"), std::string::npos);
}

// The core's backup and prune on real archives: an unchanged tree adds only an index and a
// footer, and pruning keeps the chosen versions.
TEST_F(WriteArchives, BackupTwiceThenPruneThroughTheCore) {
  const std::string arc = dir / "b.morwend", tree = dir / "tree";
  buildTree(tree, 500 << 10);
  core::BackupOptions bo;
  bo.Options.Level = 1;
  for (int i = 0; i < 3; i++) ASSERT_FALSE(core::Backup(arc, std::vector<std::string>{tree + "/"}, bo));
  auto f = core::File::open(arc);
  ASSERT_TRUE(f);
  auto a = loadArchive(**f, *core::fileSize(arc), {}, flagBackup);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->sessions.size(), 3u);
  for (int i = 1; i < 3; i++) {
    EXPECT_TRUE(a->sessions[size_t(i)].blocks.empty());
    EXPECT_TRUE(a->sessions[size_t(i)].chunks.empty());
  }
  ASSERT_FALSE(core::Prune(arc, [](const core::Version& v) { return v.Num != 2; }, {}));
  auto vs = core::versionsOf(arc, {});
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->size(), 2u);
  auto o = core::Open(arc, {});
  ASSERT_TRUE(o);
  auto res = core::Extract(*o, dir / "out", {});
  (void)o->Close();
  ASSERT_FALSE(res.Err) << res.Err.message();
  auto d = runTool({"diff", "-r", tree, dir / "out"});
  EXPECT_TRUE(d.ok()) << d.out << d.err;
}

// An archive locked to a key pair alone, whose private and public keys the core's hooks give
// as the desktop program's key ring does: its backup appends and its prune open the header
// with them, and the prune, finding its holder's public key, locks the rewrite under a new
// file key.
TEST_F(WriteArchives, BackupAndPruneOfAKeyLockedArchiveTakeTheHooksKeys) {
  const auto kp = testing::hybridPair();
  core::DefaultIdentities = [&] { return std::vector<std::string>{kp.priv}; };
  core::DefaultRecipients = [&] { return std::vector<std::string>{kp.pub}; };
  core::ScopeGuard reset([] {
    core::DefaultIdentities = nullptr;
    core::DefaultRecipients = nullptr;
  });
  const std::string arc = dir / "k.morwend", tree = dir / "tree";
  buildTree(tree, 200 << 10);
  core::BackupOptions bo;
  bo.Options.Level = 1;
  bo.Options.Recipients = {kp.pub};
  ASSERT_FALSE(core::Backup(arc, std::vector<std::string>{tree + "/"}, bo));
  core::testing::put(tree + "/late.txt", "added for the second version\n");
  ASSERT_FALSE(core::Backup(arc, std::vector<std::string>{tree + "/"}, bo));

  auto fileKey = [&] {
    auto f = core::File::open(arc);
    if (!f) std::abort();
    core::Options o;
    o.Identities = {kp.priv};
    auto h = readHeader(**f, *core::fileSize(arc), o);
    (void)(*f)->close();
    return h ? h->keys.fileKey : Bytes{};
  };
  const Bytes before = fileKey();
  ASSERT_EQ(before.size(), 32u);
  std::vector<std::string> warnings;
  core::Options po;
  po.Warn = [&](const core::Error& e) { warnings.push_back(e.message()); };
  ASSERT_FALSE(core::Prune(arc, [](const core::Version& v) { return v.Num == 2; }, po));
  EXPECT_TRUE(warnings.empty()) << warnings[0];
  const Bytes after = fileKey();
  ASSERT_EQ(after.size(), 32u);
  EXPECT_NE(after, before);

  auto o = core::Open(arc, {});
  ASSERT_TRUE(o) << o.error().message();
  auto res = core::Extract(*o, dir / "out", {});
  (void)o->Close();
  ASSERT_FALSE(res.Err) << res.Err.message();
  auto d = runTool({"diff", "-r", tree, dir / "out"});
  EXPECT_TRUE(d.ok()) << d.out << d.err;
}

}  // namespace
}  // namespace morwend::mwarchive
