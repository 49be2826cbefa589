// The recompressor: turns a file holding deflate data (ZIP and office files, PNG, PDF, gzip,
// tar) into a record stream ("MWR1") in which each deflate stream is replaced by its
// inflated bytes and the settings, or a diff, that rebuild it bit for bit; and back.
//
// Restore (this header's restoring half) is built as its own library, morwend_recomp_restore,
// which needs neither an inflater nor a regular-expression engine; Transform lives in
// morwend_recomp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/tasks.h"
#include "mwm/spare.h"
#include "recomp/zdeflate.h"

namespace morwend::recomp {

inline const core::Error errBadSettings = core::sentinel("recomp: bad deflate settings");

// Inputs of Transform outside 16..maxTransformInput bytes are not transformed.
inline constexpr int64_t maxTransformInput = int64_t(256) << 20;
// The longest record stream the container accepts for restoring; Transform gives up on
// files whose stream would grow past it, so that everything it writes can be read back.
inline constexpr int64_t maxRecordStream = 0x44000000;
inline constexpr int maxRestoreDepth = 4;

// Record types of the stream.
enum : uint8_t { recLiteral = 0, recDeflate = 1, recPNG = 2, recJPEG = 3, recDiff = 4, recEnd = 0xFF };
inline constexpr uint8_t flagFiltered = 0x01, flagNested = 0x80;

struct transformed {
  std::vector<uint8_t> stream;
  bool ok = false;
  // ErrCancelled when the cancel signal stopped the work (ok is then false); never anything
  // else.
  core::Error err;
};

// The record stream of data, or ok false: the file is then stored as it is. With spare, and
// data of sharedFrom bytes or more (smaller files are not worth the tasks' start), the
// settings searches and the final check also run on the processors it lends while it lends
// them; the stream is the same either way. Cancel is looked at between the scans, the
// settings tries and the records restored by the check, and inside each of them (every
// window's worth of a deflate try, every block of a parse, every few thousand blocks of a
// JPEG), so a transform stops soon after it fires, on every task it runs on.
transformed Transform(std::span<const uint8_t> data, const mwm::Spare* spare = nullptr,
                      const std::stop_token& cancel = {});
// The same with a smaller cap on the record stream (the tests use it).
transformed transformWithin(std::span<const uint8_t> data, int64_t maxStream, const mwm::Spare* spare = nullptr,
                            const std::stop_token& cancel = {});
core::Result<std::vector<uint8_t>> Restore(std::span<const uint8_t> stream);
core::Error restore(std::span<const uint8_t> stream, std::vector<uint8_t>& out, int depth);
// Deflate streams known to be what settings make of data, for restoring without deflating.
class knownStreams {
 public:
  virtual std::optional<std::span<const uint8_t>> find(const zparams& p, std::span<const uint8_t> data) const = 0;

 protected:
  ~knownStreams() = default;
};

// Deflate streams that settings were seen to rebuild, byte for byte, from their inflated data:
// a check restoring a record of the same settings and data takes the stream from here instead
// of writing it again. Data is told apart by its SHA-256.
class provenStreams final : public knownStreams {
 public:
  // raw must live as long as this; bytes that will not are copied, within a bound.
  void add(const zparams& p, std::span<const uint8_t> data, std::span<const uint8_t> raw, bool rawLivesOn);
  std::optional<std::span<const uint8_t>> find(const zparams& p, std::span<const uint8_t> data) const override;

 private:
  struct entry {
    zparams p;
    std::array<uint8_t, 32> digest;
    std::span<const uint8_t> raw;
  };
  static constexpr int64_t maxCopied = int64_t(64) << 20;
  int64_t copied_ = 0;
  std::vector<std::vector<uint8_t>> copies_;
  std::unordered_multimap<uint64_t, entry> byDigest_;
};

// Runs body(i) for every i in [0, n) on the caller and on the processors spare lends, if any.
inline void shareOut(size_t n, const mwm::Spare* spare, const std::function<void(size_t)>& body) {
  if (spare)
    core::runBorrowing(n, spare->take, spare->give, body);
  else
    core::runBorrowing(n, {}, {}, body);
}

// Whether stream restores to exactly data; with spare, its records are restored on the
// processors it lends as well; with known, a top-level record of a proven stream is not
// written again. False once cancel fires.
bool restoresTo(std::span<const uint8_t> stream, std::span<const uint8_t> data, const mwm::Spare* spare = nullptr,
                const knownStreams* known = nullptr, const std::stop_token& cancel = {});

// Settings as the four bytes of a record, and back (false outside the supported range).
std::array<uint8_t, 4> paramBytes(const zparams& p, uint8_t flags);
bool readParams(std::span<const uint8_t> b, zparams& p);

struct inflated {
  std::vector<uint8_t> data;
  int64_t consumed = 0;
  bool ok = false;
};
// Inflates the raw deflate stream at the start of raw, consuming nothing past the byte that
// holds its last bit. Not ok once cancel fires (looked at every few MiB of output).
inflated inflateLen(std::span<const uint8_t> raw, const std::stop_token& cancel = {});
// The first zlib settings that rebuild raw from data, preferred levels first; with spare, the
// tries for data of sharedFrom bytes or more also run on the processors it lends.
inline constexpr size_t sharedFrom = size_t(256) << 10;
// Once cancel fires no further try starts and the running ones stop: no settings.
bool findParams(std::span<const uint8_t> data, std::span<const uint8_t> raw, std::span<const int> preferred, int wbits,
                zparams& out, const mwm::Spare* spare = nullptr, const std::stop_token& cancel = {});

// Tests only: called as each settings try starts, on the task that runs it. Set it while no
// transform runs and clear it the same way; it is read without a lock.
inline std::function<void()> onSettingsTry;

}  // namespace morwend::recomp
