#include "mwarchive/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>

#include "core/errors.h"
#include "core/tasks.h"
#include "core/text.h"
#include "mwarchive/bytereader.h"
#include "mwarchive/reader.h"
#include "mwarchive/recompress.h"
#include "mwf/mwf.h"
#include "mwm/mwm.h"
#include "platform/process.h"
#include "recovery/crc32c.h"

namespace morwend::mwarchive {

using core::Error;
using core::fail;
using core::Result;

namespace {

constexpr int64_t MiB = 1 << 20;
constexpr int64_t jobBudget = int64_t(4) << 30;

Error cancelledAsSuch(Error e) { return core::is(e, core::ErrCancelled) ? core::ErrCancelled : e; }

// Running CRC-32C and count of what is read through it.
class crcCount final : public core::Reader {
 public:
  explicit crcCount(core::Reader& r) : r_(r) {}
  core::IoResult read(std::span<uint8_t> buf) override {
    auto res = r_.read(buf);
    if (res.n > 0) {
      crc = recovery::crc32c(buf.first(static_cast<size_t>(res.n)), crc);
      n += res.n;
    }
    if (core::same(res.err, core::ErrEOF)) ended = true;
    return res;
  }
  // Reads what the reader over this one left, unless the end has been met already.
  core::Error rest() { return ended ? core::Error{} : core::drain(*this); }
  uint32_t crc = 0;
  int64_t n = 0;
  bool ended = false;

 private:
  core::Reader& r_;
};

}  // namespace

Error mwOut::write(std::span<const uint8_t> b) {
  auto r = w->write(b);
  off += std::max<int64_t>(r.n, 0);
  return r.err;
}

int workerCount(uint8_t codec, int64_t fast, int64_t blockSize, int cpus) {
  const int64_t B = blockSize;
  int64_t est = 0;
  if (codec == codecMwcNormal)
    est = 3 * B + 100 * MiB;
  else if (codec == codecMwcUltra)
    est = 3 * B + (B > 24 * MiB ? 600 : 300) * MiB;
  else if (codec == codecMwf && fast == 3)
    est = 3 * B + 140 * MiB;
  else if (codec == codecMwm)
    est = 12 * B + 40 * MiB;
  int64_t n = std::max(cpus, 1);
  if (est > 0) n = std::max<int64_t>(std::min(n, jobBudget / est), 1);
  return static_cast<int>(n);
}

int kindOf(std::string_view name) {
  static const std::map<std::string, int, std::less<>> kinds = [] {
    std::map<std::string, int, std::less<>> m;
    for (const char* e : {"png",  "apng", "psd", "tif", "tiff", "nef", "raw", "gif",  "jpe",  "jpg",
                          "jpeg", "jfif", "ico", "cr2", "dng",  "arw", "bmp", "heic", "avif", "webp"})
      m[e] = 1;
    for (const char* e : {"mp3", "mp4", "mkv", "mov", "ogg", "wav", "m4a", "m4v", "avi", "aac", "flac", "webm", "opus"})
      m[e] = 2;
    for (const char* e :
         {"a", "o", "so", "pyc", "sys", "obj", "elf", "exe", "lib", "dll", "bin", "wasm", "class", "dylib"})
      m[e] = 3;
    return m;
  }();
  // The whole name on purpose: a dot in a folder's name counts too.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return 0;
  auto it = kinds.find(core::lowerAscii(name.substr(dot + 1)));
  return it == kinds.end() ? 0 : it->second;
}

std::string orderExt(std::string_view name) {
  std::string_view base = name.substr(name.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return core::lowerAscii(base.substr(dot + 1));
}

void fileOrder(std::vector<size_t>& files, std::span<const core::SrcEntry> srcs, size_t tasks) {
  // On several tasks: each sorts a part, and the parts are then merged, earlier part first
  // among equals, which gives the order one stable sort of the whole gives.
  constexpr size_t minPart = 4096;
  const size_t parts = std::max<size_t>(1, std::min(tasks, files.size() / minPart));
  std::vector<std::string> ext(srcs.size());
  auto less = [&](size_t a, size_t b) {
    if (ext[a] != ext[b]) return ext[a] < ext[b];
    return srcs[a].Name < srcs[b].Name;
  };
  auto bound = [&](size_t p) { return files.begin() + static_cast<ptrdiff_t>(files.size() * p / parts); };
  core::runInSteps(0, parts, 1, parts, [&](size_t p, size_t) {
    for (auto it = bound(p); it != bound(p + 1); ++it) ext[*it] = orderExt(srcs[*it].Name);
    std::stable_sort(bound(p), bound(p + 1), less);
  });
  for (size_t width = 1; width < parts; width *= 2)
    for (size_t p = 0; p + width < parts; p += 2 * width)
      std::inplace_merge(bound(p), bound(p + width), bound(std::min(parts, p + 2 * width)), less);
}

// ---- the blocks in flight ----

struct mwJob {
  std::vector<uint8_t> data;
  int64_t plain = 0;
  uint8_t codec = 0;
  std::vector<uint8_t> out;
  uint32_t crc = 0;
  Error err;
  bool done = false;
  int64_t progress = 0;
};

// ---- reading recompression candidates ahead of the writer ----

struct prepared {
  uint8_t x = 0;
  std::vector<uint8_t> data;
  int64_t size = 0;
  uint32_t crc = 0;
  Error err;
  bool done = false;
};

namespace {

void prepare(const core::SrcEntry& src, const mwLevel& lv, const mwm::Spare* spare, const std::stop_token& cancel,
             prepared& p) {
  if (cancel.stop_requested()) {
    p.err = core::ErrCancelled;
    return;
  }
  auto opened = src.Open();
  if (!opened) {
    p.err = opened.error();
    return;
  }
  crcCount cc(**opened);
  auto t = transformFile(src.Name, cc, src.Size, &lv, spare, cancel);
  if (!t) {
    p.err = cancelledAsSuch(t.error());
  } else {
    p.x = t->xform;
    auto all = core::readAll(*t->data);
    if (!all)
      p.err = all.error();
    else
      p.data = std::move(*all);
    if (!p.err) p.err = cc.rest();
  }
  p.size = cc.n;
  p.crc = cc.crc;
  (void)(*opened)->close();
}

}  // namespace

class prefetcher {
 public:
  // started is called as each task begins (it may wait there for a processor) and ended as
  // it ends, for the workers to count it as a processor in use.
  prefetcher(std::span<const core::SrcEntry> srcs, std::vector<size_t> order, int cpus, const mwLevel& lv,
             const mwm::Spare* spare, std::stop_token cancel, std::function<void()> started,
             std::function<void()> ended)
      : srcs_(srcs),
        lv_(lv),
        spare_(spare),
        cancel_(std::move(cancel)),
        cap_(std::max(cpus, 1)),
        started_(std::move(started)),
        ended_(std::move(ended)) {
    producer_ = std::jthread([this, order = std::move(order)] { produce(order); });
  }
  ~prefetcher() { stop(); }

  // The record of candidate idx, once made.
  std::shared_ptr<prepared> wait(size_t idx) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return records_.contains(idx); });
    auto p = records_[idx];
    cv_.wait(lk, [&] { return p->done; });
    return p;
  }
  void release(size_t idx) {
    std::lock_guard lk(mu_);
    inflight_ -= srcs_[idx].Size;
    records_.erase(idx);
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (producer_.joinable()) producer_.join();
    // The producer has ended, so no task is added any more.
    for (auto& t : tasks_)
      if (t.joinable()) t.join();
  }

 private:
  void produce(const std::vector<size_t>& order) {
    for (size_t idx : order) {
      const int64_t size = srcs_[idx].Size;
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || inflight_ <= 0 || inflight_ + size <= prefetchBudget; });
      if (stop_) return;
      inflight_ += size;
      cv_.wait(lk, [&] { return stop_ || tokens_ < cap_; });
      if (stop_) return;
      tokens_++;
      auto p = std::make_shared<prepared>();
      records_[idx] = p;
      cv_.notify_all();
      lk.unlock();
      tasks_.emplace_back([this, idx, p] {
        started_();
        prepared got;
        prepare(srcs_[idx], lv_, spare_, cancel_, got);
        ended_();
        std::lock_guard g(mu_);
        got.done = true;
        *p = std::move(got);
        tokens_--;
        cv_.notify_all();
      });
    }
  }

  std::span<const core::SrcEntry> srcs_;
  const mwLevel lv_;
  const mwm::Spare* spare_;  // processors the recompressor may borrow, or nullptr
  const std::stop_token cancel_;
  const int cap_;
  const std::function<void()> started_, ended_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t inflight_ = 0;
  int tokens_ = 0;
  bool stop_ = false;
  std::map<size_t, std::shared_ptr<prepared>> records_;
  std::vector<std::jthread> tasks_;  // touched by the producer only until it has ended
  std::jthread producer_;
};

// ---- reading, cutting and hashing files ahead of the writer ----

// Files read, cut into chunks and hashed on tasks of their own, ahead of the writer. The writer
// takes each file's pieces in file order and registers the chunks itself, so the numbering,
// the deduplication and the blocks come out exactly as when it reads the files one after
// another. Memory is bounded by the slab the piece buffers are lent from; the file the writer
// waits for never waits for the slab, so the tasks further ahead cannot hold it up.
class chunkStage {
 public:
  struct file {
    const core::SrcEntry* src = nullptr;
    // The pieces from next on are still to be taken. A vector, as an empty one costs nothing
    // for the thousands of files still waiting.
    std::vector<piece> pieces;
    size_t next = 0;
    bool done = false;
    Error err;
    int64_t size = 0;
    uint32_t crc = 0;
    uint8_t xform = 0;
  };

  chunkStage(std::vector<const core::SrcEntry*> srcs, int tasks, bool recompress, const mwLevel& lv,
             std::stop_token cancel)
      : recompress_(recompress),
        lv_(lv),
        cancel_(std::move(cancel)),
        ntasks_(static_cast<size_t>(std::max(tasks, 1))),
        slab_(2 * ntasks_),
        files_(srcs.size()) {
    for (size_t k = 0; k < srcs.size(); k++) files_[k].src = srcs[k];
    for (size_t i = 0; i < ntasks_; i++) tasks_.emplace_back([this] { work(); });
  }
  ~chunkStage() { stop(); }

  // Hands the pieces of file k to take in stream order, then gives the file's record.
  Error drain(size_t k, const std::function<Error(const piece&)>& take, const file*& out) {
    file& f = files_[k];
    std::unique_lock lk(mu_);
    head_ = k;
    room_.notify_all();
    for (;;) {
      taken_.wait(lk, [&] { return f.next < f.pieces.size() || f.done; });
      if (f.next == f.pieces.size()) break;
      piece p = std::move(f.pieces[f.next++]);
      if (f.next == f.pieces.size()) {
        f.pieces.clear();
        f.next = 0;
      }
      lk.unlock();
      Error e = take(p);
      lk.lock();
      giveBack(std::move(p));
      if (e) return e;
    }
    out = &f;
    return f.err;
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      room_.notify_all();
      taken_.notify_all();
    }
    for (auto& t : tasks_)
      if (t.joinable()) t.join();
  }

 private:
  static constexpr size_t smallPiece = pieceSlab::small;
  static constexpr size_t windowFiles = 1024;
  static constexpr int64_t longFile = int64_t(16) << 20;
  static constexpr size_t ownKept = 4;

  void work() {
    for (;;) {
      size_t k;
      {
        std::unique_lock lk(mu_);
        room_.wait(lk, [&] { return stop_ || next_ >= files_.size() || next_ < head_ + windowFiles; });
        if (stop_ || next_ >= files_.size()) return;
        k = next_++;
      }
      cutFile(k);
    }
  }

  void cutFile(size_t k) {
    file& f = files_[k];
    file got;
    const core::SrcEntry& src = *f.src;
    auto opened =
        cancel_.stop_requested() ? Result<std::unique_ptr<core::ReadCloser>>(fail(core::ErrCancelled)) : src.Open();
    if (!opened) {
      got.err = opened.error();
    } else {
      crcCount cc(**opened);
      core::Reader* r = &cc;
      transformedFile t;
      if (recompress_) {
        auto x = transformFile(src.Name, cc, src.Size, &lv_, nullptr, cancel_);
        if (x) {
          t = std::move(*x);
          r = t.data.get();
          got.xform = t.xform;
        } else {
          got.err = cancelledAsSuch(x.error());
        }
      }
      if (!got.err) {
        // A file that fits a small buffer takes one; anything longer takes the large ones.
        bool small = src.Size >= 0 && static_cast<uint64_t>(src.Size) < smallPiece - 1;
        auto room = [&]() -> Result<piece> {
          size_t cap = std::exchange(small, false) ? smallPiece : streamBuffer;
          return take(k, cap);
        };
        auto emit = [&](piece& p) {
          std::lock_guard lk(mu_);
          f.pieces.push_back(std::move(p));
          if (k == head_) taken_.notify_one();
          return Error{};
        };
        // A long file holds up the writer while one task cuts it: its hashing is shared.
        const size_t hashTasks = src.Size >= longFile ? ntasks_ : 1;
        got.err = cancelledAsSuch(cutStream(*r, room, emit, hashTasks));
        if (!got.err) got.err = cc.rest();
      }
      got.size = cc.n;
      got.crc = cc.crc;
      (void)(*opened)->close();
    }
    std::lock_guard lk(mu_);
    f.err = std::move(got.err);
    f.size = got.size;
    f.crc = got.crc;
    f.xform = got.xform;
    f.done = true;
    if (k == head_) taken_.notify_one();
  }

  // A buffer of cap bytes for file k, once the slab has room; the file the writer waits for
  // takes one of its own rather than wait: one it had before, or fresh memory.
  Result<piece> take(size_t k, size_t cap) {
    std::unique_lock lk(mu_);
    std::optional<piece> p;
    room_.wait(lk, [&] { return stop_ || (p = slab_.lend(cap)) || k == head_; });
    if (stop_) return fail(core::ErrCancelled);
    if (p) return std::move(*p);
    if (!own_.empty()) {  // a large piece, which serves any
      piece q = std::move(own_.back());
      own_.pop_back();
      q.chunks.clear();
      return q;
    }
    lk.unlock();
    return newPiece(cap);
  }

  // Under mu_: the buffer is free again. One of the head file's own is kept for its next
  // pieces: while the other tasks hold the slab, a long file would otherwise read every piece
  // into fresh memory.
  void giveBack(piece p) {
    if (!slab_.back(p) && p.cap == streamBuffer && own_.size() < ownKept) own_.push_back(std::move(p));
    room_.notify_all();
  }

  const bool recompress_;
  const mwLevel lv_;
  const std::stop_token cancel_;
  const size_t ntasks_;
  pieceSlab slab_;
  std::vector<piece> own_;  // the head file's own buffers, given back
  std::vector<file> files_;
  std::mutex mu_;
  std::condition_variable taken_;  // the writer waits here for the pieces of its file
  std::condition_variable room_;   // the tasks wait here for room and for files to start
  size_t head_ = 0;                // the file the writer takes pieces of
  size_t next_ = 0;                // the next file a task starts on
  bool stop_ = false;
  std::vector<std::jthread> tasks_;
};

// ---- the writer ----

sessionWriter::sessionWriter(mwOut o, const mwLevel& lv, std::shared_ptr<const mwCrypt> crypt,
                             const core::Options& opts, int cpus, const Engines* engines)
    : out(o), lv_(lv), o_(opts), crypt_(std::move(crypt)), jobs_(std::make_unique<core::Handoff<mwJob>>()) {
  cpus_ = cpus > 0 ? cpus : platform::usableProcessors();
  workers_ = workerCount(lv.codec, lv.fast, lv.blockSize, cpus_);
  sink_.blockSize = lv.blockSize;
  engines_ = engines ? *engines : realEngines();
  if (lv.codec == codecMwm) sink_.nextCut = [this] { return tailCut(); };
  if (!engines && cpus_ > 1) {
    spare_.take = [this] {
      std::lock_guard lk(lendMu_);
      if (running_ + prepping_ + lent_ >= cpus_) return false;
      lent_++;
      return true;
    };
    spare_.give = [this] {
      std::lock_guard lk(lendMu_);
      lent_--;
    };
  }
  if (lv.codec == codecMwm && !engines) {
    engines_.mwm = [this](std::span<const uint8_t> b, int level, std::stop_token c, std::vector<uint8_t>) {
      return mwm::Encode(b, level, std::move(c), &spare_);
    };
  }
  sink_.submit = [this](std::vector<uint8_t> b) { return submit(std::move(b)); };
  sink_.recycled = [this](std::vector<std::vector<uint8_t>>& spare) {
    std::lock_guard lk(spareMu_);
    for (auto& b : given_) spare.push_back(std::move(b));
    given_.clear();
  };
  for (int i = 0; i < workers_; i++)
    wg_.emplace_back([this] {
      while (auto j = jobs_->recv()) {
        j->plain = static_cast<int64_t>(j->data.size());
        j->crc = recovery::crc32c(j->data);
        std::vector<uint8_t> spent, into;
        {
          std::lock_guard lk(spareMu_);
          if (!written_.empty()) {
            into = std::move(written_.back());
            written_.pop_back();
          }
        }
        {
          // A processor of its own: the read-ahead's tasks count as workers do, and while
          // fewer than half the processors make records, one that waits goes first. The wait
          // ends at once on cancel; the engine then stops at its first look.
          std::unique_lock lk(lendMu_);
          waitingWorkers_++;
          slotCv_.wait(lk, o_.Cancel, [&] {
            return running_ + prepping_ + std::min(waitingPreps_, std::max(firstPreps() - prepping_, 0)) < cpus_;
          });
          waitingWorkers_--;
          running_++;
        }
        auto c = mwCompress(std::move(j->data), lv_.codec, lv_.fast, o_.Cancel, engines_, &spent, std::move(into));
        {
          std::lock_guard lk(lendMu_);
          running_--;
        }
        slotCv_.notify_all();
        giveBack(std::move(spent));
        std::lock_guard lk(doneMu_);
        if (c) {
          j->codec = c->codec;
          j->out = std::move(c->data);
        } else {
          j->err = c.error();
        }
        j->done = true;
        doneCv_.notify_all();
      }
    });
  blockWriter_ = std::jthread([this] { writeBlocks(); });
}

sessionWriter::~sessionWriter() { stop(); }

void sessionWriter::stop() {
  if (pre_) pre_->stop();
  if (cuts_) cuts_->stop();
  if (stopped_) return;
  stopped_ = true;
  jobs_->close();
  for (auto& t : wg_) t.join();
  wg_.clear();
  {
    std::lock_guard lk(doneMu_);
    writerQuit_ = true;
    doneCv_.notify_all();
  }
  if (blockWriter_.joinable()) blockWriter_.join();
}

// A block buffer of full size goes back for another block. Buffers only circulate between the
// blocks in flight and this list, so keeping one per worker adds nothing to the peak.
void sessionWriter::giveBack(std::vector<uint8_t> block) {
  if (block.capacity() < static_cast<size_t>(lv_.blockSize)) return;
  std::lock_guard lk(spareMu_);
  if (given_.size() < static_cast<size_t>(workers_)) given_.push_back(std::move(block));
}

void sessionWriter::continueFrom(const v3Archive& a) {
  nblock = a.blocks.size();
  sink_.nchunk = static_cast<uint32_t>(a.chunkOff.size() - 1);
  sink_.known.clear();
  for (const auto& ss : a.sessions)
    for (size_t i = 0; i < ss.hashes.size(); i++)
      sink_.known.insert_or_assign(ss.hashes[i], ss.firstChnk + static_cast<uint32_t>(i));
}

Error sessionWriter::submit(std::vector<uint8_t> data) {
  auto j = std::make_shared<mwJob>();
  j->data = std::move(data);
  j->progress = sink_.inDone;
  {
    // At most one job more than there are workers is unpacked. Packed ones wait for an earlier
    // block to be written holding only their packed bytes, so while those stay within half a
    // block per worker the workers go on to the next blocks: one costly block ahead of them
    // does not hold them up.
    std::unique_lock lk(doneMu_);
    doneCv_.wait(lk, [&] {
      if (writeErr_) return true;
      size_t unpacked = 0;
      int64_t packed = 0;
      for (const auto& p : pending_) {
        if (p->done)
          packed += static_cast<int64_t>(p->out.size());
        else
          unpacked++;
      }
      return unpacked <= static_cast<size_t>(workers_) && packed <= workers_ * lv_.blockSize / 2 &&
             pending_.size() <= maxPending * static_cast<size_t>(workers_);
    });
    if (writeErr_) return writeErr_;
    pending_.push_back(j);
    doneCv_.notify_all();
  }
  submitted_++;
  if (!jobs_->send(std::move(j))) return core::ErrCancelled;
  return {};
}

// The block writer's task: each job in turn, once compressed, until the writer is stopped or
// a job or a write fails; that error then ends the session at its next step.
void sessionWriter::writeBlocks() {
  std::unique_lock lk(doneMu_);
  for (;;) {
    doneCv_.wait(lk, [&] { return writerQuit_ || (!pending_.empty() && pending_.front()->done); });
    if (writerQuit_) return;
    auto j = pending_.front();
    lk.unlock();
    Error e = j->err ? j->err : writeOne(*j);
    lk.lock();
    pending_.pop_front();
    if (e) writeErr_ = e;
    doneCv_.notify_all();
    if (e) return;
  }
}

void sessionWriter::report(int64_t n) {
  if (!o_.Progress) return;
  std::lock_guard lk(shownMu_);
  if (n <= shown_) return;
  shown_ = n;
  o_.Progress(n);
}

Error sessionWriter::writeOne(mwJob& j) {
  std::span<const uint8_t> body = j.out;
  std::vector<uint8_t> sealed;
  if (crypt_) {
    auto s = crypt_->seal(blockNonce(nblock), j.out);
    if (!s) return s.error();
    sealed = std::move(*s);
    body = sealed;
  }
  nblock++;
  std::vector<uint8_t> head;
  putBlockHead(head, {j.codec, static_cast<uint64_t>(j.plain), body.size(), j.crc});
  s.blocks.push_back({out.off, 0, j.plain});
  if (Error e = out.write(head)) return e;
  if (Error e = out.write(body)) return e;
  report(j.progress);
  if (j.codec == codecStored) {
    giveBack(std::move(j.out));
  } else if (j.out.capacity()) {
    // The compressed bytes' storage builds a later block's, warm, instead of fresh pages.
    std::lock_guard lk(spareMu_);
    if (written_.size() < static_cast<size_t>(workers_)) written_.push_back(std::move(j.out));
  }
  return {};
}

// What is left counts the sources' announced sizes, so a file that recompression makes longer
// or deduplication shorter moves the cut a little, the same way on every machine.
int64_t sessionWriter::tailCut() const {
  const int64_t B = lv_.blockSize;
  if (planned_ < tailFrom * B) return B;
  const int64_t left = later_ + std::max<int64_t>(curSize_ - (sink_.taken - curStart_), 0);
  if (left >= tailShare * B) return B;
  return std::clamp((left + tailShare - 1) / tailShare, std::max<int64_t>(B / tailLeast, 1), B);
}

Error sessionWriter::newKind(int k) {
  Error e;
  if (k != kind_ && kind_ != -1 && static_cast<int64_t>(sink_.block.size()) >= kindBreak)
    e = submit(std::exchange(sink_.block, {}));
  kind_ = k;
  return e;
}

Error sessionWriter::addFile(const core::SrcEntry& src, fileData& e) {
  auto opened = src.Open();
  if (!opened) return opened.error();
  struct Closing {
    core::ReadCloser& r;
    ~Closing() { (void)r.close(); }
  } closing{**opened};
  crcCount cc(**opened);
  core::Reader* r = &cc;
  transformedFile t;
  if (o_.Recompress) {
    auto got = transformFile(src.Name, cc, src.Size, &lv_, spare_.take ? &spare_ : nullptr, o_.Cancel);
    if (!got) return cancelledAsSuch(got.error());
    t = std::move(*got);
    r = t.data.get();
    e.xform = t.xform;
  }
  auto runs = addStream(sink_, *r);
  if (!runs) return cancelledAsSuch(runs.error());
  if (Error d = cc.rest()) return d;
  e.runs = std::move(runs->runs);
  e.size = cc.n;
  e.crc = cc.crc;
  return {};
}

Error sessionWriter::addPrepared(size_t idx, fileData& e) {
  auto p = pre_->wait(idx);
  Error err = p->err;
  if (!err) {
    curSize_ = static_cast<int64_t>(p->data.size());
    core::BytesReader br(std::span<const uint8_t>(p->data));
    p->data = {};
    auto runs = addStream(sink_, br);
    if (!runs) {
      err = cancelledAsSuch(runs.error());
    } else {
      e.runs = std::move(runs->runs);
      e.size = p->size;
      e.crc = p->crc;
      e.xform = p->x;
    }
  }
  pre_->release(idx);
  return err;
}

Error sessionWriter::addCut(size_t k, fileData& e) {
  StreamChunks got;
  const chunkStage::file* f = nullptr;
  auto take = [&](const piece& p) { return cancelledAsSuch(addPiece(sink_, p, got)); };
  if (Error err = cuts_->drain(k, take, f)) return err;
  e.runs = std::move(got.runs);
  e.size = f->size;
  e.crc = f->crc;
  e.xform = f->xform;
  return {};
}

Error sessionWriter::writeSession(std::span<const core::SrcEntry> srcs, const v3Archive* prev) {
  struct Stopping {
    sessionWriter& w;
    ~Stopping() { w.stop(); }
  } stopping{*this};

  std::map<std::string, const mwEntry*, std::less<>> previous;
  if (prev && !prev->sessions.empty())
    for (const auto& pe : prev->sessions.back().entries)
      if (pe.typ == core::EntryType::File) previous[pe.name] = &pe;

  auto mtimeOf = [](const core::SrcEntry& src) { return src.ModTime.isZero() ? 0 : src.ModTime.unixNano(); };
  // The entries are made in the index's order (by name) on a task of their own while the files
  // are read; until then what the files give goes to got. at[i] is where srcs[i]'s entry is.
  std::vector<size_t> at(srcs.size());
  auto makeEntries = [&] {
    std::vector<size_t> byName(srcs.size());
    std::iota(byName.begin(), byName.end(), size_t(0));
    std::stable_sort(byName.begin(), byName.end(), [&](size_t a, size_t b) { return srcs[a].Name < srcs[b].Name; });
    s.entries.resize(srcs.size());
    for (size_t k = 0; k < byName.size(); k++) {
      const core::SrcEntry& src = srcs[byName[k]];
      mwEntry& e = s.entries[k];
      e.name = src.Name;
      e.typ = src.Type;
      e.mode = src.Mode;
      e.mtime = mtimeOf(src);
      e.link = src.Link;
      at[byName[k]] = k;
    }
  };
  std::jthread entriesTask;
  try {
    entriesTask = std::jthread(makeEntries);
  } catch (const std::system_error&) {
    makeEntries();
  }

  std::vector<size_t> files;
  for (size_t i = 0; i < srcs.size(); i++)
    if (srcs[i].Type == core::EntryType::File) files.push_back(i);
  fileOrder(files, srcs, static_cast<size_t>(cpus_));
  if (o_.Progress) o_.Progress(0);

  auto reusedFrom = [&](size_t i) -> const mwEntry* {
    auto it = previous.find(srcs[i].Name);
    if (it == previous.end()) return nullptr;
    const mwEntry& pe = *it->second;
    const int64_t mt = mtimeOf(srcs[i]);
    if (srcs[i].Keep || (pe.size == srcs[i].Size && pe.mtime == mt && mt != 0)) return &pe;
    return nullptr;
  };

  std::vector<bool> ahead(srcs.size(), false);
  if (o_.Recompress) {
    std::vector<size_t> order;
    for (size_t i : files) {
      const auto& src = srcs[i];
      if (reusedFrom(i) || src.Keep || src.Size < recompressMin || src.Size > maxTransformFile ||
          !(candidate ? candidate(src) : mayRecompress(src)))
        continue;
      ahead[i] = true;
      order.push_back(i);
    }
    if (!order.empty())
      pre_ = std::make_unique<prefetcher>(
          srcs, std::move(order), cpus_, lv_, spare_.take ? &spare_ : nullptr, o_.Cancel,
          [this] {
            // Up to half the processors, ahead of any worker that waits too: the records must
            // be ready when the writer reaches them. Beyond that only while no worker waits.
            std::unique_lock lk(lendMu_);
            waitingPreps_++;
            slotCv_.wait(lk, o_.Cancel, [&] {
              return running_ + prepping_ < cpus_ && (prepping_ < firstPreps() || waitingWorkers_ == 0);
            });
            waitingPreps_--;
            prepping_++;
          },
          [this] {
            {
              std::lock_guard lk(lendMu_);
              prepping_--;
            }
            slotCv_.notify_all();
          });
    // The files read ahead for recompression go after the others, in the same order among
    // themselves: their records are made while the others are packed, instead of the workers
    // waiting for them in the middle of the session.
    std::stable_partition(files.begin(), files.end(), [&](size_t i) { return !ahead[i]; });
  }

  // With more than one processor, the files read in turn are read, cut and hashed ahead.
  std::vector<size_t> cutAt(srcs.size(), SIZE_MAX);
  if (cpus_ > 1) {
    std::vector<const core::SrcEntry*> list;
    for (size_t i : files)
      if (!ahead[i] && !srcs[i].Keep && !reusedFrom(i)) {
        cutAt[i] = list.size();
        list.push_back(&srcs[i]);
      }
    if (!list.empty()) cuts_ = std::make_unique<chunkStage>(std::move(list), cpus_, o_.Recompress, lv_, o_.Cancel);
  }

  later_ = 0;
  int64_t takenOver = 0;
  for (size_t i : files) {
    if (!srcs[i].Keep && !reusedFrom(i))
      later_ += std::max<int64_t>(srcs[i].Size, 0);
    else if (const mwEntry* pe = reusedFrom(i))
      takenOver += pe->size;
  }
  planned_ = later_;
  // Taking a file over reads nothing: the count moves through such files in some 64 steps,
  // so that a version made of them alone (a member deleted from an archive that keeps
  // versions) still shows its way to the end.
  const int64_t takeStep = std::max<int64_t>(1, takenOver / 64);
  int64_t takenSince = 0;

  std::vector<fileData> got(srcs.size());
  std::vector<const mwEntry*> keptFrom(srcs.size(), nullptr);
  for (size_t i : files) {
    const auto& src = srcs[i];
    fileData& e = got[i];
    if (const mwEntry* pe = reusedFrom(i)) {
      e.runs = pe->runs;
      e.size = pe->size;
      e.crc = pe->crc;
      e.xform = pe->xform;
      if (src.Keep) keptFrom[i] = pe;
      sink_.inDone += pe->size;
      takenSince += pe->size;
      if (takenSince >= takeStep) {
        takenSince = 0;
        report(sink_.inDone);
      }
      continue;
    }
    if (src.Keep) return core::newError(fmt::format("morwend: {} is not in the archive's latest version", src.Name));
    // Sources that don't look at the signal themselves still stop the session here.
    if (o_.Cancel.stop_requested()) return core::ErrCancelled;
    curSize_ = std::max<int64_t>(src.Size, 0);
    later_ -= curSize_;
    curStart_ = sink_.taken;
    if (Error err = newKind(kindOf(src.Name))) return err;
    Error err = ahead[i] ? addPrepared(i, e) : cutAt[i] != SIZE_MAX ? addCut(cutAt[i], e) : addFile(src, e);
    if (err) return err;
  }
  // The last block goes to the workers first: joining the entries takes a moment.
  if (!sink_.block.empty())
    if (Error e = submit(std::exchange(sink_.block, {}))) return e;
  // The extras go only into the index, so they may still have been read while the files were.
  if (o_.ExtrasReady) o_.ExtrasReady();
  if (entriesTask.joinable()) entriesTask.join();
  for (size_t i : files) {
    mwEntry& e = s.entries[at[i]];
    fileData& d = got[i];
    e.runs = std::move(d.runs);
    e.size = d.size;
    e.crc = d.crc;
    e.xform = d.xform;
  }
  for (size_t i = 0; i < srcs.size(); i++) {
    mwEntry& e = s.entries[at[i]];
    e.extra = srcs[i].Extra;
    if (keptFrom[i] && core::Empty(e.extra.get())) e.extra = keptFrom[i]->extra;
  }
  return finish();
}

// After the last block is handed over and the entries are complete.
Error sessionWriter::finish() {
  // While the last blocks are packed and written, the index past the block table is made:
  // the block writer touches only the table.
  s.chunks = std::move(sink_.chunks);
  s.hashes = std::move(sink_.hashes);
  indexRest rest = encodeIndex3Rest(s, submitted_);
  {
    std::unique_lock lk(doneMu_);
    doneCv_.wait(lk, [&] { return pending_.empty() || writeErr_; });
    if (writeErr_) return writeErr_;
  }
  // Files taken over from the previous version after the last block count too.
  report(sink_.inDone);
  stop();
  if (o_.Cancel.stop_requested()) return core::ErrCancelled;
  const std::span<const uint8_t> plain = encodeIndex3(s, rest);
  auto packed = mwf::Encode(plain, 2);
  if (!packed) return packed.error();
  std::vector<uint8_t> stored;
  if (crypt_) {
    putUvarint(stored, static_cast<uint64_t>(s.num));
    auto sealed = crypt_->seal(blockNonce(~static_cast<uint64_t>(s.num)), *packed);
    if (!sealed) return sealed.error();
    stored.insert(stored.end(), sealed->begin(), sealed->end());
  } else {
    stored = std::move(*packed);
  }
  const int64_t indexOff = out.off;
  if (Error e = out.write(stored)) return e;
  std::vector<uint8_t> foot;
  for (uint64_t v : {static_cast<uint64_t>(indexOff), static_cast<uint64_t>(stored.size()), uint64_t(plain.size())})
    for (int i = 0; i < 8; i++) foot.push_back(static_cast<uint8_t>(v >> (8 * i)));
  const uint32_t crc = recovery::crc32c(plain);
  for (int i = 0; i < 4; i++) foot.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  foot.insert(foot.end(), footerMagic.begin(), footerMagic.end());
  if (Error e = out.write(foot)) return e;
  s.end = out.off;
  return {};
}

}  // namespace morwend::mwarchive
