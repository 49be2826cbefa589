// A volume that another program fills while a job writes to it: extraction (members on
// the workers and on the walk, over the user's files, smart), creation (each writing road:
// the own container, ZIP, 7z, a codec over tar, a scratch file) and editing (a rewrite, an
// append) each end "diskfull", keep what was the user's and leave no temporary item. The
// jobs run through the API with the real core; a hook in the operations fills the volume
// from a child process at a set point of the run.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>

#include "codecs/codecs.h"
#include "core/create.h"
#include "core/mounts_testutil.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/formats.h"
#include "gui/api.h"
#include "gui/apiclient_testutil.h"
#include "gui/server.h"
#include "mwarchive/format.h"

namespace morwend::gui {
namespace {

namespace fs = std::filesystem;
using core::testing::put;
using core::testing::slurp;
using core::testing::TempDir;
using nlohmann::ordered_json;

// Another process writes zeros into a file on the volume until the volume takes no more.
void fillVolume(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    static char zeros[1 << 16];
    for (size_t step : {sizeof zeros, size_t{4096}, size_t{1}})
      while (fd >= 0 && ::write(fd, zeros, step) > 0) {
      }
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// Fills the volume once `at` units of the run have passed (bytes read by an extraction,
// files opened by a creation or an edit); never while `at` is negative.
struct Filler {
  std::string path;
  std::atomic<int64_t> at{-1}, seen{0};
  std::atomic<bool> filled{false};
  std::mutex mu;
  void arm(int64_t units) {
    seen = 0;
    filled = false;
    at = units;
  }
  void pass(int64_t n) {
    if (at < 0 || filled || seen.fetch_add(n) + n < at) return;
    std::lock_guard lk(mu);
    if (filled) return;
    fillVolume(path);
    filled = true;
  }
  void countOpens(std::span<core::SrcEntry> items) {
    for (auto& it : items)
      if (it.Open)
        it.Open = [open = it.Open, this] {
          pass(1);
          return open();
        };
  }
};

CoreOps fillingOps(Filler& f) {
  CoreOps o = defaultCoreOps();
  auto counted = [&f](const ExtractOptions& eo) {
    ExtractOptions w = eo;
    w.OnBytes = [inner = eo.OnBytes, &f](int64_t n) {
      if (inner) inner(n);
      f.pass(n);
    };
    return w;
  };
  o.Extract = [base = o.Extract, counted](core::Opened& a, const std::string& dest, const ExtractOptions& eo) {
    return base(a, dest, counted(eo));
  };
  o.ExtractSmart = [base = o.ExtractSmart, counted](core::Opened& a, const std::string& dest, const std::string& name,
                                                    const ExtractOptions& eo) {
    return base(a, dest, name, counted(eo));
  };
  o.CreateFromEntries = [base = o.CreateFromEntries, &f](const std::string& target, std::span<core::SrcEntry> items,
                                                         const core::CreateOptions& co) {
    f.countOpens(items);
    return base(target, items, co);
  };
  o.Edit = [base = o.Edit, &f](const EditCall& c, EditResult& r) {
    EditCall w = c;
    w.OnEntries = [inner = c.OnEntries, &f](std::vector<core::SrcEntry>& items) {
      if (inner) inner(items);
      f.countOpens(items);
    };
    return base(w, r);
  };
  return o;
}

// Temporary items of ours below dir: hidden ones beside the user's items, and those of the
// temporary folder (the writers' lock folder of the running program aside).
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("morwend-writers-")) {
      it.disable_recursion_pending();
      continue;
    }
    if (name.starts_with(".morwend-") || name.starts_with("morwend-")) found.push_back(it->path().string());
  }
  return found;
}

// Every file below dir with its bytes.
std::map<std::string, std::string> filesBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = slurp(e.path().string());
  return out;
}

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    core::resetRegistriesForTest();
    mwarchive::registerAll();
    codecs::registerAll();
    formats::registerAll();
    // 40 small files (written on the extraction's workers) and four of a mebibyte (on its
    // walk), none of them compressible.
    for (const char* d : {"docs", "media", "base"}) fs::create_directories(src / d);
    for (int i = 0; i < 40; i++) {
      auto n = core::testing::noise(48 << 10, 100 + i);
      put(src / fmt::format("docs/d{:02}.bin", i), std::string(n.begin(), n.end()));
    }
    for (int i = 0; i < 4; i++) {
      auto n = core::testing::noise(1 << 20, 200 + i);
      put(src / fmt::format("media/m{}.bin", i), std::string(n.begin(), n.end()));
    }
    std::vector<std::string> both{src / "docs", src / "media"};
    ASSERT_FALSE(core::Create(store / "src.tar", both, {}));
    put(src / "base/readme.txt", "the archive's own file\n");
    std::vector<std::string> base{src / "base"};
    for (const char* ext : {".zip", ".morwend", ".7z"}) {
      core::CreateOptions co;
      co.Options.Level = 1;
      ASSERT_FALSE(core::Create(store / (std::string("base") + ext), base, co));
    }
  }
  void TearDown() override { core::resetRegistriesForTest(); }

  TempDir src, store, tmp;
};

TEST_F(DiskFull, JobsThatMeetAFullVolumeSaySo) {
  const std::string vol = tmp / "vol";
  fs::create_directories(vol);
  fs::create_directories(tmp / "cfg");
  fs::create_directories(tmp / "home");
  const int64_t KiB = 1024;
  auto got = core::testing::withOwnMounts([&] {
    // Room for the largest member and the extraction's margin of 64 MiB, so that only the
    // writes meet the full volume, not the check before them.
    if (::mount("none", vol.c_str(), "tmpfs", 0, "size=96m") != 0) ::_exit(core::testing::kNoMounts);
    ::setenv("TMPDIR", (vol + "/tmp").c_str(), 1);
    fs::create_directories(vol + "/tmp");
    Filler filler;
    filler.path = vol + "/filler";
    Server srv{"0.1.0", {}};
    Api api(srv, fillingOps(filler), tmp / "cfg", tmp / "home");
    srv.addRoutes(routes(api));
    srv.addRoutes(moreRoutes(api));
    if (srv.Start()) return std::string("the server did not start");
    testing::ApiClient c{srv.Addr(), srv.Token()};
    std::string report;

    // Runs one job with the volume filled at `at`, and says how it ended, what temporary
    // items are left, and `kept` (what was the user's, checked by the case).
    auto run = [&](const std::string& name, const std::string& kind, const ordered_json& body, int64_t at,
                   const std::function<std::string()>& kept) {
      filler.arm(at);
      auto r = c.post("/api/" + kind, body);
      ordered_json st = r.status == 200 ? c.waitJob(r.json.value("job", "")) : r.json;
      std::string line = fmt::format("{}: {} {}", name, st.value("state", "?"), st.value("code", ""));
      if (st.value("code", "") != "diskfull") line += " (" + st.value("error", r.body) + ")";
      if (!filler.filled) line += "; the volume was never filled";
      auto left = temporaries(vol);
      if (!left.empty()) line += fmt::format("; left {}", fmt::join(left, ", "));
      line += "; " + kept();
      report += line + "\n";
      fs::remove(filler.path);
    };

    // Extraction.
    const std::string tar = store / "src.tar";
    auto none = [] { return std::string("kept"); };
    struct X {
      const char* name;
      bool smart;
      int64_t at;
    } xs[] = {{"extract, small members", false, 300 * KiB},
              {"extract, a large member", false, 2500 * KiB},
              {"extract smart, small members", true, 300 * KiB},
              {"extract smart, a large member", true, 2500 * KiB}};
    for (const auto& x : xs) {
      const std::string dest = vol + "/out";
      run(x.name, "extract", {{"archive", tar}, {"dest", dest}, {"policy", "fail"}, {"smart", x.smart}}, x.at, none);
      fs::remove_all(dest);
    }
    // Over the user's files: each holds the user's bytes or the member's whole ones.
    for (int64_t at : {300 * KiB, 2500 * KiB}) {
      const std::string dest = vol + "/over";
      std::map<std::string, std::string> mine;
      for (const auto& [n, data] : filesBelow(src.path()))
        if (!n.starts_with("base/")) {
          fs::create_directories(fs::path(dest + "/" + n).parent_path());
          put(dest + "/" + n, mine[n] = "the user's " + n);
        }
      auto whole = filesBelow(src.path());
      run(fmt::format("extract over the user's files at {} KiB", at / KiB), "extract",
          {{"archive", tar}, {"dest", dest}, {"policy", "overwrite"}}, at, [&] {
            auto now = filesBelow(dest);
            for (const auto& [n, data] : mine) {
              if (!now.contains(n)) return "lost " + n;
              if (now[n] != data && now[n] != whole[n]) return "cut " + n;
            }
            return std::string("kept");
          });
      fs::remove_all(dest);
    }

    // Creation, over an older file of the user's at the target.
    for (const char* ext : {".morwend", ".zip", ".7z", ".tar.xz", ".tar", ".7z.gz"}) {
      const std::string out = vol + "/made" + ext;
      put(out, "the user's older file");
      run(std::string("create ") + ext, "create",
          {{"inputs", {src / "docs", src / "media"}}, {"output", out}, {"level", 1}}, 12, [&] {
            return slurp(out) == "the user's older file" ? std::string("kept") : std::string("the older file changed");
          });
      fs::remove(out);
    }

    // Editing: the archive stays as it was.
    for (const char* ext : {".zip", ".morwend", ".7z"}) {
      const std::string archive = vol + "/base" + ext;
      fs::copy_file(store / (std::string("base") + ext), archive);
      const std::string before = slurp(archive);
      run(std::string("edit ") + ext, "edit", {{"archive", archive}, {"add", {src / "docs", src / "media"}}}, 12,
          [&] { return slurp(archive) == before ? std::string("kept") : std::string("the archive changed"); });
      fs::remove(archive);
    }
    srv.Shutdown();
    return report;
  });
  if (!got) GTEST_SKIP() << "no mount namespace on this machine";
  std::string want;
  for (const char* name : {"extract, small members", "extract, a large member", "extract smart, small members",
                           "extract smart, a large member", "extract over the user's files at 300 KiB",
                           "extract over the user's files at 2500 KiB", "create .morwend", "create .zip", "create .7z",
                           "create .tar.xz", "create .tar", "create .7z.gz", "edit .zip", "edit .morwend", "edit .7z"})
    want += std::string(name) + ": error diskfull; kept\n";
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace morwend::gui
