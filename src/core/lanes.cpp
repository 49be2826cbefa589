#include "core/lanes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/scope.h"
#include "core/tempname.h"

namespace morwend::core {

namespace {

// The member's time on its new copy, before the copy takes the name.
void stamp(int fd, const Time& t) {
  if (t.isZero()) return;
  struct timespec ts[2] = {{static_cast<time_t>(t.sec), t.nsec}, {static_cast<time_t>(t.sec), t.nsec}};
  (void)::futimens(fd, ts);
}

}  // namespace

CopyLanes::CopyLanes(int n) : lanes_(static_cast<size_t>(n)) {
  for (Lane& l : lanes_) l.thread = std::jthread([this, &l](std::stop_token st) { work(l, st); });
}

CopyLanes::~CopyLanes() {
  for (Lane& l : lanes_) {
    l.thread.request_stop();
    std::lock_guard lk(l.mu);
    l.cv.notify_all();
  }
}

void CopyLanes::give(CopyJob* j) {
  if (j->dir.get() != lastFolder_ || lanes_[last_].queued.load() > kStayQueued) {
    size_t best = 0;
    for (size_t i = 1; i < lanes_.size(); i++)
      if (lanes_[i].queued.load() < lanes_[best].queued.load()) best = i;
    last_ = best;
    lastFolder_ = j->dir.get();
  }
  Lane& l = lanes_[last_];
  l.queued.fetch_add(1);
  std::lock_guard lk(l.mu);
  l.queue.push_back(j);
  if (l.idle) l.cv.notify_one();
}

void CopyLanes::wait(CopyJob* j) {
  if (j->done.load()) return;
  std::unique_lock lk(doneMu_);
  waiting_.store(true);
  doneCv_.wait(lk, [&] { return j->done.load(); });
  waiting_.store(false);
}

void CopyLanes::stopAt(uint64_t seq) {
  uint64_t cur = stopAt_.load();
  while (seq < cur && !stopAt_.compare_exchange_weak(cur, seq)) {
  }
}

void CopyLanes::work(Lane& l, std::stop_token st) {
  for (;;) {
    CopyJob* j = nullptr;
    {
      std::unique_lock lk(l.mu);
      l.idle = true;
      if (!l.cv.wait(lk, st, [&] { return !l.queue.empty(); })) return;
      l.idle = false;
      j = l.queue.front();
      l.queue.pop_front();
    }
    write(*j);
    l.queued.fetch_sub(1);
    if (j->err) stopAt(j->seq);
    j->done.store(true);
    if (waiting_.load()) {
      std::lock_guard lk(doneMu_);
      doneCv_.notify_all();
    }
  }
}

void CopyLanes::write(CopyJob& j) {
  if (j.seq >= stopAt_.load()) return;
  if (!j.replace && writeUnnamed(j)) return;
  const HeldFolder& dir = *j.dir;
  auto out = createTempAt(dir.fd, dir.path, kNewCopy, j.perm);
  if (!out) {
    j.err = out.error();
    j.madeNot = true;
    return;
  }
  std::string copy = leafName((*out)->path());
  IoResult r = (*out)->write(j.bytes);
  Error err = r.err;
  // Times go on the new copy before it takes the name: what stands there is whole.
  if (!err) stamp((*out)->fd(), j.mtime);
  Error closeErr = (*out)->close();
  if (!err) err = closeErr;
  if (err) {
    unlinkAt(dir, copy);
    j.err = err;
    return;
  }
  if (j.seq >= stopAt_.load()) {
    j.made = std::move(copy);
    return;
  }
  if (!j.replace) {
    Error e = renameNoReplaceAt(dir, copy, j.name);
    if (!e) {
      j.placed = true;
    } else if (hasErrno(e, EEXIST)) {
      j.made = std::move(copy);
    } else {
      unlinkAt(dir, copy);
      j.err = e;
    }
    return;
  }
  // As place() puts a copy over what stands at the target, but for a folder there, which
  // the walk meets.
  auto st = statAt(dir, j.name);
  if (st && st->isDir()) {
    j.made = std::move(copy);
    return;
  }
  if (st && j.mayKeep) {
    auto k = createTempAsAt(dir.fd, dir.path, kKeptOriginal,
                            [&](const std::string& n) { return hardLinkAt(dir, j.name, dir, n); });
    if (k) j.kept = *k;
  }
  if (Error e = renameAt(dir, copy, j.name)) {
    j.err = e;
    if (!j.kept.empty()) unlinkAt(dir, j.kept);
    j.kept.clear();
    unlinkAt(dir, copy);
    return;
  }
  j.placed = true;
  j.overUsers = st && !j.ours;
}

// For a copy at a free name where the volume can: the file is made without a name in the
// target's folder (O_TMPFILE), written and timed, and linked at its name only when whole,
// never over anything. One change to the folder instead of two (a create and a rename,
// each under the folder's lock), and a kill leaves nothing. Gives false where the copy
// must be made the named way: the volume or the system refuses an unnamed file or its
// naming (no /proc), which is then not tried again in this extraction.
bool CopyLanes::writeUnnamed(CopyJob& j) {
  if (unnamedRefused_.load(std::memory_order_relaxed)) return false;
  const HeldFolder& dir = *j.dir;
  const int fd = ::openat(dir.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, j.perm);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) unnamedRefused_.store(true);
    return false;
  }
  ScopeGuard closeFd([&] { (void)::close(fd); });
  for (size_t done = 0; done < j.bytes.size();) {
    ssize_t n = ::write(fd, j.bytes.data() + done, j.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      j.err = osError("write", j.target, n < 0 ? errno : EIO);
      return true;
    }
    done += static_cast<size_t>(n);
  }
  stamp(fd, j.mtime);
  // The extraction stopped at an earlier member: the copy goes with its descriptor.
  if (j.seq >= stopAt_.load()) return true;
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, dir.fd, j.name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    j.placed = true;
    return true;
  }
  if (errno != EEXIST) {
    unnamedRefused_.store(true);
    return false;
  }
  // Taken meanwhile: the copy is named beside it, for the walk to meet the policy.
  auto made = createTempAsAt(dir.fd, dir.path, kNewCopy, [&](const std::string& n) -> Error {
    if (::linkat(AT_FDCWD, self, dir.fd, n.c_str(), AT_SYMLINK_FOLLOW) != 0) return osError("link", dir.shown(n));
    return {};
  });
  if (made)
    j.made = *made;
  else
    j.err = made.error();
  return true;
}

}  // namespace morwend::core
