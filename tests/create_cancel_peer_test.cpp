// Cancelling a create job at level 5 while the work is deep inside the recompressor or the
// block compressors: the job ends "cancelled", and neither an archive nor a temporary file
// stays behind. The signal is fired from inside the work (the first settings try of the
// recompressor, or the end of reading a source), never after a wait, and what the job got
// through afterwards is counted.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "codecs/codecs.h"
#include "core/create.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/formats.h"
#include "formats/peertool.h"
#include "gui/jobs.h"
#include "gui/writing.h"
#include "mwarchive/format.h"
#include "recomp/recomp.h"

namespace morwend::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The registries as the program fills them, the job's task on 4 processors and the
// temporary folder one of the test's own.
class CreateCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    core::resetRegistriesForTest();
    mwarchive::registerAll();
    codecs::registerAll();
    formats::registerAll();
    ASSERT_EQ(::sched_getaffinity(0, sizeof before_, &before_), 0);
    cpu_set_t four;
    CPU_ZERO(&four);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 4; c++)
      if (CPU_ISSET(c, &before_)) {
        CPU_SET(c, &four);
        n++;
      }
    // Threads started from here on (the job's, the writer's) inherit the mask.
    ASSERT_EQ(::sched_setaffinity(0, sizeof four, &four), 0);
    const char* t = std::getenv("TMPDIR");
    if (t) oldTmp_ = t;
    fs::create_directories(tmp());
    fs::create_directories(out());
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  void TearDown() override {
    recomp::onSettingsTry = nullptr;
    if (oldTmp_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    ::sched_setaffinity(0, sizeof before_, &before_);
    core::resetRegistriesForTest();
  }

  std::string tmp() { return dir / "tmp"; }
  std::string out() { return dir / "out"; }
  void sh(const std::string& cmd) { formats::testing::sh(cmd, dir.path()); }

  // Runs a level-5 create job of src into out/a.morwend as the create route does; fire is
  // handed the job to cancel it from inside the work. Gives the job's final status.
  JobStatus create(const std::string& src, const std::function<void(core::SrcEntry&, Job&)>& fire) {
    jobManager jm;
    auto job = jm.start("create", [&](Job& j) -> JobOutcome {
      const std::vector<std::string> inputs{src};
      auto items = core::GatherFiltered(inputs, nullptr);
      if (!items) return JobOutcome{{}, items.error()};
      wrapForProgress(*items, j);
      for (auto& it : *items)
        if (it.Type == core::EntryType::File) fire(it, j);
      core::CreateOptions co;
      co.Options.Level = 5;
      co.Options.Recompress = recompressFor(std::nullopt, 5);
      co.Options.Cancel = j.Cancelled();
      co.Options.Progress = [&](int64_t n) {
        j.setDone(n);
        if (n > 0 && j.Cancelled().stop_requested()) writtenAfter++;
      };
      return JobOutcome{{}, core::CreateFromEntries(out() + "/a.morwend", *items, co)};
    });
    while (job->status().state == "running") std::this_thread::sleep_for(5ms);
    return job->status();
  }

  // Nothing of the archive anywhere: no target, no part file beside it, nothing in the
  // temporary folder.
  void leftNothing() {
    EXPECT_TRUE(fs::is_empty(out())) << fs::directory_iterator(out())->path();
    EXPECT_TRUE(fs::is_empty(tmp())) << fs::directory_iterator(tmp())->path();
  }

  core::testing::TempDir dir;
  std::atomic<int> writtenAfter{0};  // blocks reported written once the signal had fired

 private:
  cpu_set_t before_{};
  std::string oldTmp_;
};

// Sources whose deflate streams zlib made: a tar of a dozen PNGs of about a megabyte each,
// and one zip of a dozen deflated text members. The job is cancelled as the recompressor
// starts its first settings try; without the signal reaching the searches each stream would
// start a try of its own (and the whole tar would be searched, restored and packed before
// the job noticed).
TEST_F(CreateCancel, FiredAtTheFirstSettingsTryOfATarOfPngsAndOfAZip) {
  const int streams = 12;
  sh("mkdir -p png && cd png && python3 -c '"
     "import zlib, struct, random\n"
     "def chunk(t, d): return struct.pack(\">I\", len(d)) + t + d + struct.pack(\">I\", zlib.crc32(t + d))\n"
     "for i in range(12):\n"
     "  r = random.Random(i); w, h = 1536, 1024\n"
     "  raw = b\"\".join(b\"\\x01\" + bytes(((x * y) // (7 + i) + r.getrandbits(3)) & 255 for x in range(w))"
     " for y in range(h))\n"
     "  png = b\"\\x89PNG\\r\\n\\x1a\\n\" + chunk(b\"IHDR\", struct.pack(\">IIBBBBB\", w, h, 8, 0, 0, 0, 0))"
     " + chunk(b\"IDAT\", zlib.compress(raw, 9)) + chunk(b\"IEND\", b\"\")\n"
     "  open(\"p%02d.png\" % i, \"wb\").write(png)\n"
     "' && cd .. && mkdir -p tar && tar --format=ustar -C png -cf tar/pictures.tar .");
  sh("mkdir -p zip && python3 -c '"
     "import zipfile\n"
     "with zipfile.ZipFile(\"zip/pages.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
     "  for i in range(12): z.writestr(\"page%02d.txt\" % i, \"\".join(\"line %d of page %d\\n\" % (l * l, i)"
     " for l in range(40000)))\n"
     "'");
  ASSERT_GT(fs::file_size(dir / "tar/pictures.tar"), 4u << 20);
  for (const char* src : {"tar", "zip"}) {
    SCOPED_TRACE(src);
    std::atomic<int> tries{0};
    std::atomic<Job*> running{nullptr};
    recomp::onSettingsTry = [&] {
      if (tries++ == 0) running.load()->Cancel();
    };
    auto st = create(dir / src, [&](core::SrcEntry&, Job& j) { running = &j; });
    recomp::onSettingsTry = nullptr;
    EXPECT_EQ(st.state, "cancelled") << st.error;
    EXPECT_EQ(st.error, "");
    EXPECT_GE(tries.load(), 1) << "the recompressor was reached";
    // The tries under way on the processors it had borrowed when the signal fired, and none
    // after: far fewer than one for each stream.
    EXPECT_LT(tries.load(), streams);
    EXPECT_EQ(writtenAfter.exchange(0), 0);
    leftNothing();
  }
}

// A large text file holds nothing to recompress: the signal, fired as its last bytes are
// read, reaches the block compressors, which write no block once it has fired.
TEST_F(CreateCancel, FiredAsALargeTextFileIsReadToItsEnd) {
  std::string text;
  text.reserve(48u << 20);
  for (uint64_t l = 0; text.size() < (40u << 20); l++)
    text +=
        "entry " + std::to_string(l * 2654435761u % 1000003) + " of the ledger, page " + std::to_string(l / 60) + "\n";
  fs::create_directories(dir / "text");
  core::testing::put(dir / "text/ledger.txt", text);
  // Reads the source through, then cancels the job as the end is met.
  struct firing final : core::ReadCloser {
    std::unique_ptr<core::ReadCloser> in;
    Job* job;
    core::IoResult read(std::span<uint8_t> b) override {
      auto r = in->read(b);
      if (core::same(r.err, core::ErrEOF)) job->Cancel();
      return r;
    }
    core::Error close() override { return in->close(); }
  };
  auto st = create(dir / "text", [](core::SrcEntry& it, Job& j) {
    it.Open = [open = it.Open, &j]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
      auto r = open();
      if (!r) return r;
      auto f = std::make_unique<firing>();
      f->in = std::move(*r);
      f->job = &j;
      return std::unique_ptr<core::ReadCloser>(std::move(f));
    };
  });
  EXPECT_EQ(st.state, "cancelled") << st.error;
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(writtenAfter.load(), 0) << "no block written once the signal had fired";
  leftNothing();
}

}  // namespace
}  // namespace morwend::gui
