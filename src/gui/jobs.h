// Jobs: long operations that run on tasks of their own while the client polls their
// status, with a cancel signal, atomic progress counters and a lock for the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "gui/json.h"

namespace morwend::gui {

// Sets the allocator, before any task starts, to serve every task from the one arena,
// which `malloc_trim` empties to its last page when the last job ends. With an arena per
// task, as the allocator makes them, the trim cannot give back a task arena's free top
// (up to 64 MiB each once large buffers have been freed), so an idle program held hundreds
// of megabytes after rounds of concurrent jobs on the own format's engines. Large buffers
// keep the allocator's own limits and are reused while jobs run: mapping each one afresh
// costs a page fault for every 4 KiB of it, every time.
void boundIdleMemory();

// The JSON snapshot of a job.
struct JobStatus {
  std::string id;
  std::string kind;
  std::string state;
  std::string phase;
  std::string current;
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  int64_t filesDone = 0;
  double elapsed = 0;
  std::string error;
  std::string code;
  JSONMap result;
  std::vector<RawJSON> items;
};

// Keys in their fixed order; empty texts, an empty result and no items are left out.
RawJSON statusJSON(const JobStatus& s);

class Job;
// What a job's work gives back: a result (empty = none) and an error.
struct JobOutcome {
  JSONMap result;
  core::Error err;
};
// The most warnings a job's result lists.
inline constexpr size_t kListedWarnings = 20;

// The warnings of a job that lists only the first kListedWarnings of them, and how many
// there were in all.
class WarningList {
 public:
  void add(std::string w) {
    if (listed_.size() < kListedWarnings) listed_.push_back(std::move(w));
    total_++;
  }
  // Another list's warnings after these.
  void append(const WarningList& more) {
    for (const auto& w : more.listed_)
      if (listed_.size() < kListedWarnings) listed_.push_back(w);
    total_ += more.total_;
  }
  // Counts one that isn't listed (one past the first kListedWarnings).
  void countMore() { total_++; }
  const std::vector<std::string>& listed() const { return listed_; }
  int64_t total() const { return total_; }
  // Into a result: "warnings" (null when there are none), and "warningsTotal" when the
  // list leaves some out.
  void put(JSONMap& result) const;
  // Only "warningsTotal", when the list leaves some out.
  void putTotal(JSONMap& result) const;

 private:
  std::vector<std::string> listed_;
  int64_t total_ = 0;
};

// A job that stops with err after it had warnings to give (what a sweep of its folder put
// back, what its reader passed over): a result that holds only those, under "warnings", so
// that they are shown with the error instead of being lost with the work.
JobOutcome failedWith(core::Error err, const std::vector<std::string>& warnings);
JobOutcome failedWith(core::Error err, const WarningList& warnings);
using JobWork = std::function<JobOutcome(Job&)>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class Job {
 public:
  Job(std::string id, std::string kind, std::chrono::steady_clock::time_point started)
      : ID(std::move(id)), Kind(std::move(kind)), started_(started) {}

  const std::string ID;
  const std::string Kind;

  // The work hands this to the core as its cancel signal.
  std::stop_token Cancelled() const { return cancel_.get_token(); }
  // Closes the cancel signal; later calls do nothing.
  void Cancel() { cancel_.request_stop(); }

  void setPhase(std::string s);
  void setCurrent(std::string s);
  // The member being worked on, as the archive names it: the status shows the text that
  // cleanMembersWith's function makes of it. Cleaning waits until a status is asked for,
  // since a walk of many small members names each one and the page sees few of them.
  void setCurrentMember(std::string_view stored);
  // Set before the work names its first member; without it the name shows as stored.
  void cleanMembersWith(std::function<std::string(std::string_view)> clean);
  void addItem(RawJSON v);
  // Adds to the bytes done unless absolute progress has been reported.
  void addBytes(int64_t n);
  // Absolute progress from a format writer; from now on addBytes is ignored. Ignored
  // itself once the job counts the bytes read from its sources (countReads).
  void setDone(int64_t n);
  // The job's progress is the bytes read from its sources: a writer's own figure (which
  // may lag a whole block behind, or count what it made of the bytes) no longer counts.
  void countReads() { readsCounted_.store(true); }
  // Starts the byte count afresh for a new phase, taking addBytes again.
  void resetBytes() {
    fmtProgress_.store(false);
    bytesDone_.store(0);
  }
  // A new phase whose progress is the format's own figure (setDone) against `total`: the
  // count starts at 0, and the reads counted before no longer decide it.
  void restartForFormat(int64_t total) {
    readsCounted_.store(false);
    fmtProgress_.store(false);
    bytesDone_.store(0);
    bytesTotal.store(total);
  }

  std::atomic<int64_t> bytesTotal{0};
  std::atomic<int64_t> filesDone{0};

  JobStatus status() const;

 private:
  friend class jobManager;
  void finish(JobOutcome out, std::chrono::steady_clock::time_point now);
  bool endedBefore(std::chrono::steady_clock::time_point limit) const;
  bool running() const;

  std::stop_source cancel_;  // request_stop is once-only and safe to race
  const std::chrono::steady_clock::time_point started_;
  std::atomic<int64_t> bytesDone_{0};
  std::atomic<bool> fmtProgress_{false};
  std::atomic<bool> readsCounted_{false};
  SteadyNow now_;

  mutable std::mutex mu_;
  std::string state_ = "running";
  std::string phase_;
  std::string current_;
  bool currentStored_ = false;  // current_ is a stored name, for clean_
  std::function<std::string(std::string_view)> clean_;
  std::string err_;
  std::string code_;
  JSONMap result_;
  std::vector<RawJSON> items_;
  std::optional<std::chrono::steady_clock::time_point> ended_;
};

// The job table of one server. Every job's task is joined by shutdown() at the
// latest, so no work outlives the objects it was given (the manager, the server, the
// handlers' shared state): the destructor shuts down too.
class jobManager {
 public:
  // now is the clock for elapsed times and clearing; the steady clock unless a test
  // drives it.
  explicit jobManager(SteadyNow now = {});
  ~jobManager();
  jobManager(const jobManager&) = delete;
  jobManager& operator=(const jobManager&) = delete;

  // Files a new job, clears jobs that ended more than 600 seconds ago, and runs the
  // work on a task of its own. After shutdown the job is filed as cancelled and its
  // work never runs.
  std::shared_ptr<Job> start(std::string kind, JobWork work);
  std::shared_ptr<Job> get(const std::string& id) const;
  // Closes every job's cancel signal without waiting for the jobs.
  void cancelAll();
  // Refuses new work, cancels every job and waits for every job's task to end.
  void shutdown();
  // True while any job runs.
  bool busy() const;
  // Notes for the user from before any job ran (what the start-up clean-up put back):
  // the next job that ends "done" lists them first among its result's "warnings".
  void holdNotes(std::vector<std::string> notes);

 private:
  struct Runner {
    std::shared_ptr<Job> job;
    std::thread task;
  };
  // Takes out the runners whose task has finished its work, to be joined.
  std::vector<Runner> takeEnded();
  // Puts the held notes at the head of a result's warnings, once.
  void giveNotes(JSONMap& result);

  SteadyNow now_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::vector<Runner> runners_;
  bool closed_ = false;
  std::mutex notesMu_;
  std::vector<std::string> notes_;
};

}  // namespace morwend::gui
