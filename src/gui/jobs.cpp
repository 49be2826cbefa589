#include "gui/jobs.h"

#include <malloc.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/errors.h"
#include "core/password.h"
#include "core/tempname.h"
#include "core/text.h"

namespace morwend::gui {

using nlohmann::ordered_json;

namespace {

// Works running in the process, over every manager.
std::atomic<int> gWorking{0};

// The last work to end, once its captures and result are gone, hands back what the jobs
// freed: the free pages inside the arena and its free top, which the allocator keeps for
// reuse (up to 64 MiB of top after large buffers); with the one arena nothing escapes it.
void workEnded() {
  if (gWorking.fetch_sub(1) == 1) ::malloc_trim(0);
}

// A full volume, anywhere along the chain: the extraction's free-space check, or a write,
// a new file or a new folder that the system refused for want of room (ENOSPC) or of the
// user's quota (EDQUOT), as when another program fills the volume while the job writes.
bool diskFull(const core::Error& err) {
  return core::as<core::DiskFullError>(err) != nullptr || core::hasErrno(err, ENOSPC) || core::hasErrno(err, EDQUOT);
}

}  // namespace

void boundIdleMemory() { ::mallopt(M_ARENA_MAX, 1); }

RawJSON statusJSON(const JobStatus& s) {
  ordered_json j;
  j["id"] = s.id;
  j["kind"] = s.kind;
  j["state"] = s.state;
  if (!s.phase.empty()) j["phase"] = s.phase;
  if (!s.current.empty()) j["current"] = s.current;
  j["bytesDone"] = s.bytesDone;
  j["bytesTotal"] = s.bytesTotal;
  j["filesDone"] = s.filesDone;
  j["elapsed"] = s.elapsed;
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.code.empty()) j["code"] = s.code;
  std::string text = toRaw(j).text;
  // The result and the items are already encoded: splice them in before the brace.
  text.pop_back();
  if (!s.result.empty()) text += ",\"result\":" + jsonObject(s.result).text;
  if (!s.items.empty()) {
    text += ",\"items\":[";
    for (size_t i = 0; i < s.items.size(); i++) {
      if (i) text += ',';
      text += s.items[i].text.empty() ? "null" : s.items[i].text;
    }
    text += ']';
  }
  text += '}';
  return RawJSON{std::move(text)};
}

JobOutcome failedWith(core::Error err, const std::vector<std::string>& warnings) {
  JobOutcome out{{}, std::move(err)};
  if (!warnings.empty()) out.result["warnings"] = toRaw(ordered_json(warnings));
  return out;
}

JobOutcome failedWith(core::Error err, const WarningList& warnings) {
  JobOutcome out = failedWith(std::move(err), warnings.listed());
  warnings.putTotal(out.result);
  return out;
}

void WarningList::put(JSONMap& result) const {
  result["warnings"] = listed_.empty() ? RawJSON{"null"} : toRaw(ordered_json(listed_));
  putTotal(result);
}

void WarningList::putTotal(JSONMap& result) const {
  if (total_ > static_cast<int64_t>(listed_.size())) result["warningsTotal"] = jsonInt(total_);
}

void Job::setPhase(std::string s) {
  std::lock_guard lk(mu_);
  phase_ = std::move(s);
}

void Job::setCurrent(std::string s) {
  std::lock_guard lk(mu_);
  current_ = std::move(s);
  currentStored_ = false;
}

void Job::setCurrentMember(std::string_view stored) {
  std::lock_guard lk(mu_);
  current_.assign(stored);  // into the room the last name left
  currentStored_ = true;
}

void Job::cleanMembersWith(std::function<std::string(std::string_view)> clean) {
  std::lock_guard lk(mu_);
  clean_ = std::move(clean);
}

void Job::addItem(RawJSON v) {
  std::lock_guard lk(mu_);
  items_.push_back(std::move(v));
}

void Job::addBytes(int64_t n) {
  if (!fmtProgress_.load()) bytesDone_.fetch_add(n);
}

void Job::setDone(int64_t n) {
  if (readsCounted_.load()) return;
  fmtProgress_.store(true);
  bytesDone_.store(n);
}

JobStatus Job::status() const {
  std::lock_guard lk(mu_);
  JobStatus s;
  s.id = ID;
  s.kind = Kind;
  s.state = state_;
  s.phase = phase_;
  s.current = currentStored_ && clean_ ? clean_(current_) : current_;
  s.bytesDone = bytesDone_.load();
  s.bytesTotal = bytesTotal.load();
  s.filesDone = filesDone.load();
  auto end = ended_ ? *ended_ : now_();
  s.elapsed = std::chrono::duration<double>(end - started_).count();
  s.error = err_;
  s.code = code_;
  s.result = result_;
  s.items = items_;
  return s;
}

void Job::finish(JobOutcome out, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  ended_ = now;
  current_.clear();
  currentStored_ = false;
  result_ = std::move(out.result);
  const core::Error& err = out.err;
  if (!err) {
    state_ = "done";
  } else if (core::is(err, core::ErrCancelled)) {
    state_ = "cancelled";
  } else {
    state_ = "error";
    err_ = err.message();
    if (core::IsPasswordError(err)) {
      // A check that can't tell a wrong password from damage keeps its text, so the page
      // can say both; a plain password question is the bare word.
      if (err.message().find("corrupt") == std::string::npos) err_ = "password";
      code_ = "password";
    } else if (const auto* bomb = core::as<core::BombError>(err)) {
      code_ = "bomb";
      // The figures behind the text, so that the question can put them in the user's
      // language and the sizes the program shows elsewhere.
      result_["bomb"] = jsonObject({{"expanded", jsonInt(bomb->Expanded)}, {"archive", jsonInt(bomb->ArchiveSize)}});
    } else if (diskFull(err)) {
      code_ = "diskfull";
    } else if (const auto* missing = core::as<core::MissingFileError>(err)) {
      // The file that isn't there, for the page to name in its own language.
      code_ = "notfound";
      result_["missing"] = jsonString(missing->Path);
    }
  }
}

bool Job::endedBefore(std::chrono::steady_clock::time_point limit) const {
  std::lock_guard lk(mu_);
  return ended_ && *ended_ < limit;
}

bool Job::running() const {
  std::lock_guard lk(mu_);
  return state_ == "running";
}

jobManager::jobManager(SteadyNow now)
    : now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })) {}

jobManager::~jobManager() { shutdown(); }

std::vector<jobManager::Runner> jobManager::takeEnded() {
  std::vector<Runner> ended;
  std::erase_if(runners_, [&](Runner& r) {
    if (r.job->running()) return false;
    ended.push_back(std::move(r));
    return true;
  });
  return ended;
}

std::shared_ptr<Job> jobManager::start(std::string kind, JobWork work) {
  auto job = std::make_shared<Job>(core::randomHex(8), std::move(kind), now_());
  job->now_ = now_;
  std::vector<Runner> ended;
  {
    std::lock_guard lk(mu_);
    jobs_[job->ID] = job;
    auto limit = now_() - std::chrono::seconds(600);
    std::erase_if(jobs_, [&](const auto& kv) { return kv.second->endedBefore(limit); });
    if (closed_) {
      job->Cancel();
      job->finish(JobOutcome{{}, core::ErrCancelled}, now_());
      return job;
    }
    ended = takeEnded();
    // The task starts under the lock, so shutdown() either sees it or refused the job.
    gWorking.fetch_add(1);
    runners_.push_back(Runner{job, std::thread([this, job, work = std::move(work), now = now_]() mutable {
                                JobOutcome out;
                                try {
                                  out = work(*job);
                                  if (!out.err) giveNotes(out.result);
                                } catch (...) {
                                  // A fault of the work ends only this job; the program goes on.
                                  out = JobOutcome{{}, core::newError("internal error")};
                                }
                                // The work's captures go before the job counts as ended.
                                work = nullptr;
                                job->finish(std::move(out), now());
                                out = JobOutcome{};
                                workEnded();
                              })});
  }
  // Their work has returned: each join waits only for the end of its task.
  for (auto& r : ended) r.task.join();
  return job;
}

void jobManager::holdNotes(std::vector<std::string> notes) {
  std::lock_guard lk(notesMu_);
  notes_.insert(notes_.end(), std::make_move_iterator(notes.begin()), std::make_move_iterator(notes.end()));
}

void jobManager::giveNotes(JSONMap& result) {
  std::lock_guard lk(notesMu_);
  if (notes_.empty()) return;
  ordered_json warnings = ordered_json::array();
  for (const std::string& n : notes_) warnings.push_back(n);
  if (auto it = result.find("warnings"); it != result.end()) {
    auto had = ordered_json::parse(it->second.text, nullptr, false);
    if (had.is_array())
      for (auto& w : had) warnings.push_back(std::move(w));
  }
  result["warnings"] = toRaw(warnings);
  // A result that lists only the first of its warnings counts these among them too.
  if (auto it = result.find("warningsTotal"); it != result.end()) {
    auto total = ordered_json::parse(it->second.text, nullptr, false);
    if (total.is_number_integer()) it->second = jsonInt(total.get<int64_t>() + static_cast<int64_t>(notes_.size()));
  }
  notes_.clear();
}

std::shared_ptr<Job> jobManager::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

void jobManager::cancelAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, job] : jobs_) job->Cancel();
}

void jobManager::shutdown() {
  std::vector<Runner> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [id, job] : jobs_) job->Cancel();
    for (auto& r : runners_) r.job->Cancel();
    all = std::move(runners_);
    runners_.clear();
  }
  for (auto& r : all) r.task.join();
}

bool jobManager::busy() const {
  std::lock_guard lk(mu_);
  for (const auto& [id, job] : jobs_)
    if (job->running()) return true;
  return false;
}

}  // namespace morwend::gui
