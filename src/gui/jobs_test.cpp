#include "gui/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/errors.h"
#include "gui/signal.h"

namespace morwend::gui {
namespace {

std::string waitEnd(const std::shared_ptr<Job>& job) {
  for (int i = 0; i < 1000; i++) {
    auto st = job->status().state;
    if (st != "running") return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "running";
}

TEST(Jobs, OutcomeMapping) {
  struct Case {
    const char* name;
    core::Error err;
    const char* state;
    const char* error;
    const char* code;
  };
  const Case cases[] = {
      {"none", {}, "done", "", ""},
      {"cancelled", core::ErrCancelled, "cancelled", "", ""},
      {"cancelled, wrapped", core::wrap(core::ErrCancelled, "a.zip"), "cancelled", "", ""},
      {"encrypted, wrapped", core::wrap(core::ErrEncrypted, "open a.7z"), "error", "password", "password"},
      {"wrong password", core::newError("wrong password"), "error", "password", "password"},
      // A failed check that can't tell the two apart asks again and keeps its text.
      {"wrong password or damage", core::wrap(core::newError("CRC mismatch (wrong password or corrupt data)"), "a.txt"),
       "error", "a.txt: CRC mismatch (wrong password or corrupt data)", "password"},
      // Damaged data under a proven password keeps its own text, whatever it mentions.
      {"corrupt under the right password",
       core::wrap(core::wrapMsg(core::ErrCorrupt, "AES authentication failed (corrupt data or wrong password)"),
                  "a.txt"),
       "error", "a.txt: AES authentication failed (corrupt data or wrong password)", ""},
      {"bomb", core::wrap(core::typed(core::BombError{100, 1 << 30}), "x"), "error", "", "bomb"},
      {"disk full, wrapped", core::wrap(core::typed(core::DiskFullError{10 << 20, 1024}), "member.txt"), "error",
       "member.txt: not enough disk space: 10.0 MiB needed, 1.0 KiB free", "diskfull"},
      // A volume that fills under the writes: a member's write, a new file, a quota.
      {"no room, wrapped", core::wrap(core::osError("write", "/d/.morwend-a1.part", ENOSPC), "member.txt"), "error",
       "member.txt: write /d/.morwend-a1.part: no space left on device", "diskfull"},
      {"no inode", core::wrap(core::osError("open", "/d/x", ENOSPC), "x: its new copy can't be made in /d"), "error",
       "x: its new copy can't be made in /d: open /d/x: no space left on device", "diskfull"},
      {"over quota", core::wrapMsg(core::osError("write", "/d/a.zip", EDQUOT), "adding the recovery record: q"),
       "error", "adding the recovery record: q", "diskfull"},
      {"other write failure", core::wrap(core::osError("write", "/d/x", EIO), "x"), "error",
       "x: write /d/x: input/output error", ""},
      {"plain", core::newError("read error"), "error", "read error", ""},
  };
  jobManager jm;
  for (const auto& c : cases) {
    auto job = jm.start("test", [&c](Job&) { return JobOutcome{{}, c.err}; });
    EXPECT_EQ(waitEnd(job), c.state) << c.name;
    auto s = job->status();
    if (std::string(c.code) == "bomb") {
      EXPECT_EQ(s.error, c.err.message()) << c.name << ": keeps its own text";
    } else {
      EXPECT_EQ(s.error, c.error) << c.name;
    }
    EXPECT_EQ(s.code, c.code) << c.name;
    // A bomb also hands its figures over, for the question the client asks.
    if (std::string(c.code) == "bomb") {
      ASSERT_TRUE(s.result.contains("bomb")) << c.name;
      EXPECT_EQ(s.result["bomb"].text, R"({"archive":100,"expanded":1073741824})");
    } else {
      EXPECT_FALSE(s.result.contains("bomb")) << c.name;
    }
  }
}

TEST(Jobs, CancelReachesTheWork) {
  jobManager jm;
  std::atomic<bool> started{false};
  auto job = jm.start("extract", [&](Job& j) {
    started = true;
    auto tok = j.Cancelled();
    while (!tok.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return JobOutcome{{}, core::wrap(core::ErrCancelled, "member")};
  });
  while (!started) std::this_thread::yield();
  EXPECT_TRUE(jm.busy());
  job->Cancel();
  job->Cancel();
  EXPECT_EQ(waitEnd(job), "cancelled");
  EXPECT_FALSE(jm.busy());
  auto text = statusJSON(job->status()).text;
  EXPECT_EQ(text.find("\"error\""), std::string::npos) << text;
  EXPECT_EQ(jm.get(job->ID), job);
  EXPECT_EQ(jm.get("nope"), nullptr);
}

TEST(Jobs, FaultEndsAsInternalError) {
  jobManager jm;
  auto job = jm.start("test", [](Job&) -> JobOutcome {
    std::vector<int> v;
    return JobOutcome{{{"n", jsonInt(v.at(3))}}, {}};
  });
  EXPECT_EQ(waitEnd(job), "error");
  auto s = job->status();
  EXPECT_EQ(s.error, "internal error");
  EXPECT_EQ(s.code, "");
  EXPECT_TRUE(s.result.empty());
}

// A member's stored name shows cleaned, and only the name a status shows is cleaned; a
// text set afterwards shows as it is.
TEST(Jobs, CurrentMemberCleanedWhenShown) {
  jobManager jm;
  Signal named, retitled, next, end;
  std::atomic<int> cleaned{0};
  auto job = jm.start("extract", [&](Job& j) {
    j.cleanMembersWith([&](std::string_view s) {
      cleaned++;
      return "clean:" + std::string(s);
    });
    for (int i = 0; i < 100; i++) j.setCurrentMember("member" + std::to_string(i) + "-with-a-long-name");
    named.close();
    next.wait();
    j.setCurrent("archive.zip");
    retitled.close();
    end.wait();
    return JobOutcome{};
  });
  named.wait();
  EXPECT_EQ(job->status().current, "clean:member99-with-a-long-name");
  EXPECT_EQ(cleaned.load(), 1);
  next.close();
  retitled.wait();
  EXPECT_EQ(job->status().current, "archive.zip");
  end.close();
  EXPECT_EQ(waitEnd(job), "done");
  EXPECT_EQ(job->status().current, "");
  EXPECT_EQ(cleaned.load(), 1);
}

TEST(Jobs, StatusJSON) {
  jobManager jm;
  Signal go;
  auto job = jm.start("hash", [&](Job& j) {
    j.setCurrent("a.txt");
    j.addItem(RawJSON{R"({"name":"a.txt"})"});
    j.addBytes(5);
    j.setDone(100);
    j.addBytes(7);  // ignored once absolute progress is reported
    j.bytesTotal = 200;
    j.filesDone += 1;
    go.wait();
    return JobOutcome{{{"count", jsonInt(1)}, {"a<b", jsonString("x")}}, core::newError("boom")};
  });
  // filesDone is the last thing the job sets before it waits.
  for (int i = 0; i < 1000 && job->status().filesDone == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto running = job->status();
  EXPECT_EQ(running.current, "a.txt");
  EXPECT_EQ(running.bytesDone, 100);
  go.close();
  EXPECT_EQ(waitEnd(job), "error");
  auto s = job->status();
  s.elapsed = 0.5;
  EXPECT_EQ(statusJSON(s).text,
            "{\"id\":\"" + job->ID +
                "\",\"kind\":\"hash\",\"state\":\"error\",\"bytesDone\":100,\"bytesTotal\":200,\"filesDone\":1,"
                "\"elapsed\":0.5,\"error\":\"boom\",\"result\":{\"a<b\":\"x\",\"count\":1},\"items\":[{\"name\":\"a."
                "txt\"}]}");
  EXPECT_EQ(job->ID.size(), 16u);
  EXPECT_EQ(job->ID.find_first_not_of("0123456789abcdef"), std::string::npos);

  // No phase, no current, no items, no result: none of those keys.
  auto quiet = jm.start("test", [](Job&) { return JobOutcome{}; });
  waitEnd(quiet);
  auto qt = statusJSON(quiet->status()).text;
  for (const char* key : {"\"phase\"", "\"current\"", "\"items\"", "\"result\"", "\"error\"", "\"code\""})
    EXPECT_EQ(qt.find(key), std::string::npos) << key << " in " << qt;
}

TEST(Jobs, OldJobsClearedOnlyWhenANewOneStarts) {
  auto t = std::chrono::steady_clock::now();
  jobManager jm([&] { return t; });
  auto old = jm.start("test", [](Job&) { return JobOutcome{}; });
  waitEnd(old);
  t += std::chrono::seconds(600);
  auto second = jm.start("test", [](Job&) { return JobOutcome{}; });
  EXPECT_EQ(jm.get(old->ID), old) << "600 seconds exactly is not more than 600";
  waitEnd(second);
  t += std::chrono::seconds(1);
  EXPECT_EQ(jm.get(old->ID), old) << "found until the next job starts";
  auto third = jm.start("test", [](Job&) { return JobOutcome{}; });
  EXPECT_EQ(jm.get(old->ID), nullptr);
  EXPECT_EQ(jm.get(second->ID), second);
  // Its task reads the clock above when it ends.
  EXPECT_EQ(waitEnd(third), "done");
}

// What the start-up clean-up put back reaches the user through the first job that ends
// done, ahead of that job's own warnings, and only once; a job that fails or is cancelled
// (whose page shows no warnings) leaves them for the next.
TEST(Jobs, HeldNotesGoToTheNextJobThatEndsDone) {
  const std::string notes = R"(["/d/a.bin: put back","/d/b (original).bin: kept"])";
  struct Case {
    const char* name;
    std::optional<std::string> own;  // the job's own "warnings", as encoded
    std::string want;
  } cases[] = {
      {"a list of its own", R"(["m: no extras"])",
       R"(["/d/a.bin: put back","/d/b (original).bin: kept","m: no extras"])"},
      {"null", "null", notes},
      {"no key", std::nullopt, notes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jobManager jm;
    jm.holdNotes({"/d/a.bin: put back"});
    jm.holdNotes({"/d/b (original).bin: kept"});
    for (core::Error err : {core::newError("read error"), core::ErrCancelled}) {
      auto failed = jm.start("extract", [err](Job&) { return JobOutcome{{{"files", jsonInt(1)}}, err}; });
      EXPECT_NE(waitEnd(failed), "done");
      EXPECT_EQ(failed->status().result.count("warnings"), 0u);
    }
    auto done = jm.start("extract", [&c](Job&) {
      JSONMap r{{"files", jsonInt(2)}};
      if (c.own) r["warnings"] = RawJSON{*c.own};
      return JobOutcome{r, {}};
    });
    ASSERT_EQ(waitEnd(done), "done");
    auto res = done->status().result;
    EXPECT_EQ(res["warnings"].text, c.want);
    EXPECT_EQ(res["files"].text, "2");
    auto next = jm.start("test", [](Job&) { return JobOutcome{}; });
    ASSERT_EQ(waitEnd(next), "done");
    EXPECT_TRUE(next->status().result.empty()) << "told once";
  }
}

TEST(Jobs, ManagerOutlivesEveryTask) {
  // A job's work and the clock it ends with belong to whoever made the manager: the
  // manager's end waits for the task, cancelling it first.
  auto steps = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Job> job;
  {
    jobManager jm;
    job = jm.start("test", [steps](Job& j) {
      ++*steps;
      while (!j.Cancelled().stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ++*steps;
      return JobOutcome{{}, core::ErrCancelled};
    });
    while (steps->load() == 0) std::this_thread::yield();
  }
  EXPECT_EQ(steps->load(), 2);
  EXPECT_EQ(job->status().state, "cancelled");
}

}  // namespace
}  // namespace morwend::gui
