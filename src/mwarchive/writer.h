// The session writer: one session of an archive from a list of sources. Blocks are compressed
// on worker tasks and written strictly in the order they were filled, by a block-writing task
// of their own; files are ordered by extension, kept apart by kind, read, cut into chunks and
// hashed on chunking tasks ahead of the caller's task, which deduplicates the chunks in file
// order and fills the blocks; files are reused from the previous version when unchanged, and
// read ahead whole when they may be recompressed. The index and the footer end the session.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "core/handoff.h"

#include "core/error.h"
#include "core/io.h"
#include "core/model.h"
#include "mwarchive/block.h"
#include "mwarchive/chunk.h"
#include "mwarchive/header.h"
#include "mwarchive/index.h"
#include "mwm/spare.h"

namespace morwend::mwarchive {

inline constexpr int64_t kindBreak = 1 << 20;                  // a new kind starts a block past this
inline constexpr int64_t prefetchBudget = int64_t(768) << 20;  // bytes of candidates in flight
inline constexpr int64_t recompressMin = 17;                   // smaller files are not read ahead
inline constexpr size_t maxPending = 8;                        // blocks handed over and not written, per worker
// At the strong engine's levels, a session of at least tailFrom blocks' worth of files cuts
// each block that begins with less than tailShare blocks' worth left to a tailShare-th of
// what is left, but no smaller than a tailLeast-th of a block: the last blocks are shared
// among the workers rather than packed one after another by whichever is free. The cut
// follows the sources' sizes, never the processors, so the bytes are the same on any machine.
inline constexpr int64_t tailFrom = 4, tailShare = 4, tailLeast = 4;

// Counts the archive offset of every byte passed on, also of a write that fails part way.
struct mwOut {
  core::Writer* w = nullptr;
  int64_t off = 0;
  core::Error write(std::span<const uint8_t> b);
};

// Workers for a level on cpus processors: bounded by the memory one compression job takes.
int workerCount(uint8_t codec, int64_t fast, int64_t blockSize, int cpus);
// 1 images, 2 audio and video, 3 object code, 0 anything else; from the whole name.
int kindOf(std::string_view name);
// The extension used by fileOrder: of the base name, lower-cased, none for a leading dot.
std::string orderExt(std::string_view name);
// Sorts indexes into srcs by extension, then by name, stably; on up to tasks tasks.
void fileOrder(std::vector<size_t>& files, std::span<const core::SrcEntry> srcs, size_t tasks = 1);

struct mwJob;
class prefetcher;
class chunkStage;

class sessionWriter {
 public:
  // cpus 0: the processors this process may run on. engines: the real ones unless a test
  // gives its own.
  sessionWriter(mwOut out, const mwLevel& lv, std::shared_ptr<const mwCrypt> crypt, const core::Options& o,
                int cpus = 0, const Engines* engines = nullptr);
  ~sessionWriter();
  sessionWriter(const sessionWriter&) = delete;
  sessionWriter& operator=(const sessionWriter&) = delete;

  // Writes the blocks, the index and the footer; prev is the archive being appended to. The
  // workers and the prefetcher are stopped on every return.
  [[nodiscard]] core::Error writeSession(std::span<const core::SrcEntry> srcs, const v3Archive* prev);
  void stop();

  // Continues an archive's numbering.
  void continueFrom(const v3Archive& a);

  mwOut out;
  uint64_t nblock = 0;
  // Which files are read ahead for recompression; tests put their own choice here.
  std::function<bool(const core::SrcEntry&)> candidate;
  v3Session s;
  int workers() const { return workers_; }

 private:
  core::Error submit(std::vector<uint8_t> data);
  core::Error writeOne(mwJob& j);
  void writeBlocks();
  core::Error finish();
  // Reports n through the options' Progress unless a larger figure was reported already:
  // the block writer's task reports the blocks it writes while the caller's task reports
  // the files it takes over from the previous version.
  void report(int64_t n);
  core::Error newKind(int k);
  // The size at which the block about to begin is handed over (see tailFrom).
  int64_t tailCut() const;
  // What reading a file gives its entry.
  struct fileData {
    std::vector<run> runs;
    int64_t size = 0;
    uint32_t crc = 0;
    uint8_t xform = 0;
  };
  core::Error addFile(const core::SrcEntry& src, fileData& e);
  core::Error addPrepared(size_t idx, fileData& e);
  core::Error addCut(size_t k, fileData& e);
  void giveBack(std::vector<uint8_t> block);

  mwLevel lv_;
  core::Options o_;
  std::shared_ptr<const mwCrypt> crypt_;
  chunkSink sink_;
  int workers_ = 1;
  int cpus_ = 1;
  int kind_ = -1;
  // What is to come into blocks, as far as the sources' sizes tell: the bytes of all the files
  // to be read, of the files after the one being added, and that file's size and
  // sink_.taken at its start.
  int64_t planned_ = 0, later_ = 0, curSize_ = 0, curStart_ = 0;
  size_t submitted_ = 0;  // blocks handed to the workers in this session
  std::unique_ptr<core::Handoff<mwJob>> jobs_;
  // Jobs handed to the workers and not yet written, oldest first; the block writer's task
  // writes them in this order. Shared under doneMu_, as are the writer's error and its end.
  std::deque<std::shared_ptr<mwJob>> pending_;
  core::Error writeErr_;
  bool writerQuit_ = false;
  std::vector<std::jthread> wg_;
  std::jthread blockWriter_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  // Block buffers the workers and the block writer are done with, for the next blocks.
  std::mutex spareMu_;
  std::vector<std::vector<uint8_t>> given_;
  // The compressed bytes of written blocks, for the workers to build the next blocks' in.
  std::vector<std::vector<uint8_t>> written_;
  // The engines the workers call; mwm and the recompressor borrow the processors that no
  // worker packing (running_) and no read-ahead task (prepping_) is using (spare_). A worker
  // about to pack and a read-ahead task about to start wait while those two fill the
  // processors (slotCv_), so that no more run at once than there are processors and a long
  // block keeps its own. Read-ahead tasks go first up to firstPreps() of them, and beyond
  // that only while no worker waits (waitingPreps_, waitingWorkers_); all counted under
  // lendMu_.
  int firstPreps() const { return std::max(cpus_ / 2, 1); }
  Engines engines_;
  mwm::Spare spare_;
  std::mutex lendMu_;
  std::condition_variable_any slotCv_;
  int running_ = 0, lent_ = 0, prepping_ = 0, waitingPreps_ = 0, waitingWorkers_ = 0;
  std::unique_ptr<prefetcher> pre_;
  std::unique_ptr<chunkStage> cuts_;
  bool stopped_ = false;
  std::mutex shownMu_;
  int64_t shown_ = 0;  // the largest figure reported
};

}  // namespace morwend::mwarchive
