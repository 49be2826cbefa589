// Writing journaling ZPAQ archives: one transaction of content-defined, deduplicated
// fragments packed into blocks that a pool of workers compresses while a reading task cuts
// and hashes the files ahead of the main task; blocks are written in submission order,
// then the h and i blocks, then the c block is rewritten with the size of the data.
#include <fmt/format.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/bigbuf.h"
#include "core/errors.h"
#include "core/handoff.h"
#include "formats/helpers.h"
#include "formats/zpaq.h"
#include "formats/zpaqarchive.h"
#include "platform/process.h"
#include "zpaq/crypt.h"
#include "zpaq/error.h"
#include "zpaq/hash.h"
#include "zpaq/method.h"

namespace morwend::formats {

namespace {

using Digest = std::array<uint8_t, 20>;

// Appends the low n bytes of v, least significant first, so puti(b, 0x0102, 2) adds 0x02 then
// 0x01.
void puti(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads the leading decimal digits and stops at the first non-digit, or once the value passes
// 1000000, which keeps the sum far from overflow; "6,foo" gives 6 and an empty or non-digit start
// gives 0.
int64_t atoiPrefix(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > 1000000) break;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool isAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A zero-padded 14-digit date, the type letter, then a 10-digit number: date 19800101000000, type
// 'd' and 7 give "jDC19800101000000d0000000007".
std::string jdcName(int64_t date, char type, uint64_t num) {
  return fmt::format("jDC{:014d}{}{:010d}", date, type, num);
}

// Drops one trailing slash, then gives a directory exactly one, so "a/" and "a" both come out as
// "a/" for a directory and "a" for anything else.
std::string zpaqName(const core::SrcEntry& e) {
  std::string n = e.Name;
  if (!n.empty() && n.back() == '/') n.pop_back();
  if (e.Type == core::EntryType::Dir) n += '/';
  return n;
}

struct DigestHash {
  // Uses the first sizeof(size_t) bytes of the SHA-1 digest as the bucket hash; the digest bytes
  // are already well spread, so nothing is mixed in.
  size_t operator()(const Digest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// One block handed to a worker: data is its input, out or err is filled by the worker, and promise
// is set only after that, so a reader of done sees the result; bytes is the input counted for
// progress when the block is written.
struct zpaqJob {
  std::vector<uint8_t> data;
  std::string method, name;
  std::vector<uint8_t> out;
  core::Error err;
  std::promise<void> promise;
  std::shared_future<void> done;
  int64_t bytes = 0;
};

// The destination with the running absolute offset and, with a password, the cipher.
struct zpaqOut {
  core::Writer& w;
  core::Seeker& s;
  const zpaq::Cipher* cipher = nullptr;
  int64_t off = 0;

  // The cipher works on a copy, so the caller's buffer is never altered, and it is keyed by the
  // absolute offset so each byte gets the keystream of where it lands; off moves by what was
  // actually written, even when the write fails.
  core::Error write(std::span<const uint8_t> b) {
    core::IoResult r;
    if (cipher != nullptr) {
      std::vector<uint8_t> copy(b.begin(), b.end());
      cipher->XOR(copy, off);
      r = w.write(copy);
    } else {
      r = w.write(b);
    }
    off += r.n;
    return r.err;
  }
  // Moving off along with the file position keeps the cipher offset right when a block is
  // rewritten in place.
  core::Error seek(int64_t to) {
    auto r = s.seek(to, SEEK_SET);
    if (!r) return r.error();
    off = to;
    return {};
  }
};

// Block-sized buffers come and go with every block. The allocator keeps released ones
// resident for reuse, in the arena of whichever thread made them, so without this each
// worker's peak memory would grow by the blocks that passed through it.
void releaseFreed() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Polls without waiting, so finished blocks can be written while later ones are still compressing.
bool isDone(const zpaqJob& j) { return j.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// Precondition: pending is not empty. It waits for the oldest job, not any finished one, which
// keeps blocks in submission order; its compressed size goes to packed for the h blocks, and its
// output buffer is freed before progress is reported with the input bytes it covered.
core::Error drainOne(std::deque<std::shared_ptr<zpaqJob>>& pending, zpaqOut& out, std::vector<uint32_t>& packed,
                     int64_t& total, const std::function<void(int64_t)>& progress) {
  auto j = pending.front();
  j->done.wait();
  if (j->err) return engineErr(j->err);
  if (auto err = out.write(j->out)) return err;
  packed.push_back(static_cast<uint32_t>(j->out.size()));
  std::vector<uint8_t>().swap(j->out);
  releaseFreed();
  total += j->bytes;
  if (progress) progress(total);
  pending.pop_front();
  return {};
}

// Half the machine's memory: what the workers' blocks and models may take together.
double memoryBudget() {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  // When the page count or size can't be read, the budget falls back to 4 GiB.
  if (pages <= 0 || size <= 0) return 4.0 * (1 << 30);
  return static_cast<double>(pages) * static_cast<double>(size) / 2;
}

// A worker's peak memory for a block of 2^t bytes: the block, its pre-pass output and
// the compressed copy, plus the model, which grows with the block at the stronger levels.
double workerMemory(std::string_view m, int t) {
  // For the default method "36" (t = 26) the block is 64 MiB and level 3 takes 8 × 64 MiB = 512
  // MiB, so an 8 GiB budget fits 16 workers.
  const double block = std::ldexp(1.0, t);
  switch (m.empty() ? '0' : m[0]) {
    case '0':
    case '1':
    case '2': return 4 * block;
    case '3': return 8 * block;
    default: return 12 * block;
  }
}

// The per-fragment statistics that steer the block cut and the block's method.
struct analysis {
  // o1[c] holds the byte that last followed byte c in the fragment, an order-1 prediction table;
  // hits counts the bytes it predicted.
  std::array<uint8_t, 256> o1{};
  int64_t hits = 0;
};

const std::array<int, 256>& dtTable() {
  // dt[k] = 160 / (k + 1): 160, 80, 53, 40, and so on, reaching 0 from k = 160, so each further
  // context predicting the same byte lowers the estimate less.
  static const std::array<int, 256> dt = [] {
    std::array<int, 256> d{};
    for (int k = 0; k < 256; k++) d[k] = 160 / (k + 1);
    return d;
  }();
  return dt;
}

}  // namespace

int64_t zpaqDate(const core::Time& t) {
  auto c = t.utc().civil();
  // An unset time, or one before 1970, gets the fixed date 19800101000000; otherwise the digits
  // read YYYYMMDDhhmmss.
  if (!t.set || c.year < 1970) return 19800101000000;
  return c.year * 10000000000 + c.month * 100000000LL + c.day * 1000000LL + c.hour * 10000LL + c.minute * 100LL +
         c.second;
}

core::Result<std::string> zpaqMethod(const core::Options& o) {
  std::string m = o.Method;
  // Surrounding whitespace is trimmed and letters are lower-cased before matching, so " Store " is
  // taken as "store".
  m.erase(0, m.find_first_not_of(" \t\r\n"));
  m.erase(m.find_last_not_of(" \t\r\n") + 1);
  for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (m == "store") return "0";
  if (m.size() == 1 && m[0] >= '0' && m[0] <= '5') return m;
  // A level digit 0-5 followed by a digit (the block-size digit) is kept as given with any tail;
  // "3,2" fails here because its second character is not a digit.
  if (m.size() >= 2 && m[0] >= '0' && m[0] <= '5' && m[1] >= '0' && m[1] <= '9') return m;
  if (!m.empty() && m[0] == 'x') return m;
  if (!m.empty())
    return std::unexpected(
        core::newError(fmt::format("zpaq: unknown method \"{}\" (use 0-5 or an x... method)", o.Method)));
  // With no method given, Level maps 0 to "0", 1-2 to "1", 3-4 to "2", 5-6 to "3", 7-8 to "4", 9
  // and above to "5", and a negative level to "3".
  const int64_t l = o.Level;
  if (l < 0) return "3";
  if (l == 0) return "0";
  if (l <= 2) return "1";
  if (l <= 4) return "2";
  if (l <= 6) return "3";
  if (l <= 8) return "4";
  return "5";
}

namespace {

// A file or directory entry with its sort key and the fragment numbers its content is made of, in
// order.
struct item {
  const core::SrcEntry* e = nullptr;
  uint64_t key = 0;
  std::vector<uint32_t> ptr;
};

// Files are ordered so that same-extension files sit together and the larger come first. Only
// characters after the last dot count, and at most four: in "dir/a.TXT", 't','x','t' go into bytes
// 7, 6 and 5, and a name with no dot after its last slash gets 0.
uint64_t fileKey(const core::SrcEntry& e) {
  uint64_t key = 0;
  int n = 0;
  for (char ch : e.Name) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c == '/') {
      key = 0;
      n = 0;
    } else if (c == '.') {
      key = 0;
      n = 8;
    } else if (n > 3) {
      --n;
      key += uint64_t{c} << (8 * n);
    }
  }
  // The size term fits below the extension bytes: 1 MiB gives 1048576 >> 14 = 64, adding 0xFFFFFF
  // − 64, so a bigger file gets a smaller key within its extension.
  return key + 0xFFFFFF - std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(e.Size, 0)) >> 14, 0xFFFFFF);
}

// The state of the transaction being written.
class writer {
 public:
  writer(zpaqOut& out, const core::Options& o, std::string m, int64_t q, int64_t date, size_t workers)
      : out_(out), opts_(o), m_(std::move(m)), q_(q), date_(date), workers_(workers) {
    // Fragment 0 is a placeholder, so real fragment numbers start at 1.
    frags_.push_back({});
    startBlock();
  }
  ~writer() {
    // The reader is stopped first, so it can't stay blocked in give; the workers then finish their
    // queued jobs and are joined.
    stopReading();
    stopWorkers();
  }

  void startWorkers() {
    for (size_t i = 0; i < workers_; i++) {
      threads_.emplace_back([this] {
        // Each worker runs until the queue is closed; opts_.Cancel lets a cancel end a block
        // mid-compression.
        while (auto j = queue_.recv()) {
          auto r = zpaq::CompressBlock(j->data, j->method, j->name, "jDC\x01", opts_.Cancel);
          if (r) {
            j->out = std::move(*r);
          } else {
            j->err = r.error();
          }
          // The input is freed before the promise is set, so a drained job never still holds its
          // block.
          std::vector<uint8_t>().swap(j->data);
          releaseFreed();
          j->promise.set_value();
        }
      });
    }
  }
  void stopWorkers() {
    queue_.close();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Reads, fragments and hashes the files in turn on a task of its own, one file open at a
  // time, a bounded stretch ahead of the submitting task, which keeps every decision that
  // shapes the archive (dedup, block cuts, methods) in file order.
  void startReading(std::vector<item>& files) {
    // files is captured by reference and must outlive the thread, which the destructor's join
    // ensures as long as the writer is destroyed first.
    reader_ = std::thread([this, &files] {
      for (size_t k = 0; k < files.size() && !halted(); k++) readFile(*files[k].e);
    });
  }

  // Takes prepared fragments until the one marked last; because the reader goes through the files
  // in the same order as the callers of file(), every fragment taken belongs to it.
  core::Error file(item& it) {
    for (;;) {
      prepared p = take();
      // A read or cancel error ends the whole write; any error that wraps a cancel comes back as
      // plain ErrCancelled.
      if (p.err) return core::is(p.err, core::ErrCancelled) ? core::ErrCancelled : p.err;
      if (auto err = fragment(it, p.data, p.a, p.first, p.sum)) return err;
      if (p.last) break;
    }
    // Finished blocks are written without waiting, which frees their buffers early.
    while (!pending_.empty() && isDone(*pending_.front())) {
      if (auto e = drainOne(pending_, out_, packed_, total_, opts_.Progress)) return e;
    }
    return {};
  }

  core::Error finish(std::vector<item>& files, std::vector<item>& dirs, int64_t cOff) {
    if (auto err = closeBlock()) return err;
    while (!pending_.empty()) {
      if (auto err = drainOne(pending_, out_, packed_, total_, opts_.Progress)) return err;
    }
    // The size of the data between the c block and the h blocks, which is what the c block
    // records.
    const int64_t dsize = out_.off - afterC;
    // A sentinel so the last block's fragment range ends at the final fragment.
    firsts_.push_back(static_cast<uint32_t>(frags_.size()));
    for (size_t j = 0; j + 1 < firsts_.size(); j++) {
      std::vector<uint8_t> d;
      // Each h block gives its block's compressed size, then a 20-byte SHA-1 and a 4-byte size for
      // each fragment, and is named by the block's first fragment number.
      puti(d, packed_[j], 4);
      for (uint32_t f = firsts_[j]; f < firsts_[j + 1]; f++) {
        d.insert(d.end(), frags_[f].sum.begin(), frags_[f].sum.end());
        puti(d, frags_[f].size, 4);
      }
      if (auto err = put(d, "0", jdcName(date_, 'h', firsts_[j]))) return err;
    }
    std::vector<item*> all;
    for (auto& d : dirs) all.push_back(&d);
    for (auto& f : files) all.push_back(&f);
    // Directories and files are merged and ordered by their archive names; stable sorting keeps
    // input order for equal names.
    std::stable_sort(all.begin(), all.end(),
                     [](const item* a, const item* b) { return zpaqName(*a->e) < zpaqName(*b->e); });
    std::vector<uint8_t> idx;
    uint64_t inum = 1;
    for (size_t k = 0; k < all.size(); k++) {
      const auto& e = *all[k]->e;
      const bool dir = e.Type == core::EntryType::Dir;
      puti(idx, static_cast<uint64_t>(zpaqDate(e.ModTime)), 8);
      auto name = zpaqName(e);
      idx.insert(idx.end(), name.begin(), name.end());
      idx.push_back(0);
      // An attribute of 3 bytes: 'u' and a 2-byte mode, the permission bits plus 0x4000 for a
      // directory or 0x8000 for a file, so 0644 on a file gives 0x81A4.
      puti(idx, 3, 4);
      idx.push_back('u');
      puti(idx, (e.Mode & 0777) + (dir ? 0x4000 : 0x8000), 2);
      puti(idx, all[k]->ptr.size(), 4);
      for (auto p : all[k]->ptr) puti(idx, p, 4);
      // An i block is written once its buffer passes 16000 bytes, and once more after the last
      // entry; i blocks are numbered from 1.
      if (idx.size() > 16000 || k + 1 == all.size()) {
        if (auto err = put(idx, "1", jdcName(date_, 'i', inum++))) return err;
        idx.clear();
      }
    }
    const int64_t end = out_.off;
    // The rewrite has to fill exactly the bytes of the placeholder, so it uses the same name,
    // method and 8-byte payload width, and only the value changes from −1 to dsize.
    if (auto err = out_.seek(cOff)) return err;
    std::vector<uint8_t> c;
    puti(c, static_cast<uint64_t>(dsize), 8);
    if (auto err = put(c, "0", jdcName(date_, 'c', 1))) return err;
    if (auto err = out_.seek(end)) return err;
    if (opts_.Progress) opts_.Progress(totalIn_);
    return {};
  }

  // Compresses a c, h or i block on this task and writes it.
  core::Error put(std::vector<uint8_t> data, std::string_view method, const std::string& name) {
    // Runs on the calling task with no cancel check; these blocks are small.
    auto b = zpaq::CompressBlock(data, method, name, "jDC\x01");
    if (!b) return b.error();
    return out_.write(*b);
  }

  // Set by writeZpaqWith to the offset just past the c block.
  int64_t afterC = 0;

 private:
  struct fragRec {
    Digest sum{};
    uint32_t size = 0;
  };

  void startBlock() {
    blk_.clear();
    // The reservation is capped at 16 MiB; a larger block grows as fragments are added.
    core::reserveHuge(blk_, static_cast<size_t>(std::min<int64_t>(q_, int64_t{1} << 24)));
    sizes_.clear();
    hist_.fill(0);
    red_ = 0;
    text_ = 0;
    x86_ = 0;
  }

  struct prepared {
    std::vector<uint8_t> data;
    analysis a;
    Digest sum{};
    bool first = false, last = false;
    core::Error err;  // ends the file
  };

  // Read under the lock because the reader checks it on its own thread.
  bool halted() {
    std::lock_guard lk(mu_);
    return halt_;
  }

  void give(prepared p) {
    std::unique_lock lk(mu_);
    // Blocks while 8 MiB of capacity or 4096 fragments wait; once halted the fragment is dropped.
    room_.wait(lk, [&] { return halt_ || (ahead_ < kAhead && ready_.size() < kAheadCount); });
    if (halt_) return;
    // Counted by capacity, not size, since the reserved memory is what is held.
    ahead_ += static_cast<int64_t>(p.data.capacity());
    ready_.push_back(std::move(p));
    filled_.notify_one();
  }

  void giveError(core::Error err) {
    prepared p;
    p.last = true;
    p.err = std::move(err);
    give(std::move(p));
  }

  prepared take() {
    std::unique_lock lk(mu_);
    // Has no halt check: it relies on the reader always giving each file's last fragment, a real
    // one or an error.
    filled_.wait(lk, [&] { return !ready_.empty(); });
    prepared p = std::move(ready_.front());
    ready_.pop_front();
    ahead_ -= static_cast<int64_t>(p.data.capacity());
    room_.notify_one();
    return p;
  }

  // Notifying room_ wakes a reader blocked in give so it sees the halt and can be joined.
  void stopReading() {
    {
      std::lock_guard lk(mu_);
      halt_ = true;
    }
    room_.notify_all();
    if (reader_.joinable()) reader_.join();
  }

  void readFile(const core::SrcEntry& e) {
    auto opened = e.Open();
    if (!opened) {
      giveError(opened.error());
      return;
    }
    auto& r = **opened;
    std::vector<uint8_t> chunk(65536);
    // Sized from the file's claimed length, so queued small fragments hold little spare.
    int64_t left = std::max<int64_t>(e.Size, 0);
    // Each new fragment gets a fresh analysis table and reserves at most one maximum fragment.
    auto fresh = [&] {
      prepared n;
      n.data.reserve(static_cast<size_t>(std::min<int64_t>(520192, left + 1)));
      return n;
    };
    prepared p = fresh();
    p.first = true;
    uint32_t h = 0;
    uint8_t c1 = 0;
    for (;;) {
      auto got = r.read(chunk);
      const uint8_t* q = chunk.data();
      const auto len = static_cast<size_t>(std::max<int64_t>(got.n, 0));
      // Each stretch up to a cut or the chunk's end is scanned in locals, then appended whole.
      for (size_t i = 0; i < len;) {
        const size_t from = i;
        size_t size = p.data.size();
        int64_t hits = 0;
        bool cut = false;
        while (i < len) {
          const uint8_t c = q[i++];
          // Without a branch: whether the byte was predicted is a coin toss on mixed data.
          const bool hit = p.a.o1[c1] == c;
          // h is reset at each cut, so cut points depend only on the content since the last cut; a
          // cut needs h < 65536 after at least 4096 bytes, or comes at 520192 bytes.
          h = (h + c + 1) * (hit ? 314159265u : 271828182u);
          hits += hit;
          p.a.o1[c1] = c;
          c1 = c;
          if (++size >= 520192 || (h < 65536 && size >= 4096)) {
            cut = true;
            break;
          }
        }
        p.a.hits += hits;
        p.data.insert(p.data.end(), q + from, q + i);
        if (cut) {
          // The digest is taken here, on the reading task, so the submitting task only has to look
          // it up.
          p.sum = zpaq::sha1Of(p.data);
          left -= static_cast<int64_t>(p.data.size());
          give(std::move(p));
          p = fresh();
          h = 0;
          c1 = 0;
        }
      }
      if (got.err) {
        // End of file ends the last fragment, which is empty when the file is empty or a cut fell
        // on its final byte; another error drops the fragment being built and reports the error
        // instead.
        if (core::same(got.err, core::ErrEOF)) {
          p.sum = zpaq::sha1Of(p.data);
          p.last = true;
          give(std::move(p));
        } else {
          giveError(got.err);
        }
        break;
      }
      if (halted()) break;
    }
    (void)(*opened)->close();
  }

  core::Error fragment(item& it, const std::vector<uint8_t>& f, const analysis& a, bool first, const Digest& sum) {
    const auto s = static_cast<int64_t>(f.size());
    // Duplicate bytes count too, so progress and a block's bytes cover all input, not just what is
    // stored.
    totalIn_ += s;
    since_ += s;
    // A fragment whose digest is known adds only a pointer to the earlier copy and never reaches a
    // block.
    if (auto hit = index_.find(sum); hit != index_.end()) {
      it.ptr.push_back(hit->second);
      return {};
    }
    // Redundancy estimate.
    const auto& dt = dtTable();
    std::array<int, 256> ct{};
    int64_t h1 = s;
    // Starts from s and subtracts dt[count] × s / 32768 for each context by how many others
    // predict the same byte, then squares the result into R; R, the hits, the share of zero
    // predictions and the agreement u with the last four tables all estimate redundancy, and the
    // largest, capped at s, is used.
    for (int i = 0; i < 256; i++) {
      const uint8_t v = a.o1[static_cast<size_t>(i)];
      if (ct[v] < 255) {
        h1 -= (dt[static_cast<size_t>(ct[v])] * s) >> 15;
        ct[v]++;
      }
    }
    int64_t u = 0;
    for (int k = 0; k < 1024; k++) u += a.o1[static_cast<size_t>(k % 256)] == hist_[static_cast<size_t>(k)];
    const int64_t R = s > 0 ? h1 * h1 / s : 0;
    int64_t r = std::max({a.hits, R, ct[0] * s / 256, u * s / 1024});
    r = std::min(r, s);
    int ts = 0, xs = 0;
    // ts rises for letters, digits, '.' or ',' followed by a space and falls for control bytes
    // other than tab, LF and CR, for bytes from 240 up, and for 192-239 followed by anything
    // outside 128-191; xs counts predictions of 139.
    for (int i = 0; i < 256; i++) {
      const uint8_t v = a.o1[static_cast<size_t>(i)];
      if (v == ' ' && (isAlnum(i) || i == '.' || i == ',')) ts++;
      if (v != 0 && ((i < 9 || i == 11 || i == 12 || (i >= 14 && i < 32)) || i >= 240)) ts--;
      if (i >= 192 && i < 240 && v != 0 && (v < 128 || v > 191)) ts--;
      if (v == 139) xs++;
    }
    const auto bl = static_cast<int64_t>(blk_.size());
    const auto nf = static_cast<int64_t>(sizes_.size());
    bool cut = false;
    // Only at a file's first fragment. N estimates the block if the whole file joined it; with q_
    // = 16773120, past q_/4 = 4193280, a block that so far compresses poorly is cut when fewer
    // than 9 of the history entries agree with this table, and any N ≥ q_ cuts it.
    if (first && nf > 0) {
      const int64_t size = std::max<int64_t>(it.e->Size, 0);
      const int64_t N = size + (size >> 14) + bl + 4 * nf + 4096;
      if (N > q_ / 4 && red_ < bl / 128) {
        int same = 0;
        for (int k = 0; k < 1024; k++) {
          const uint8_t hv = hist_[static_cast<size_t>(k)];
          same += hv != 0 && hv == a.o1[static_cast<size_t>(k % 256)];
        }
        if (same < 9) cut = true;
      }
      if (N >= q_) cut = true;
    }
    // Any fragment cuts the block when it, the 4-byte sizes and 80 bytes more would reach q_; an
    // empty block is never cut, so one fragment always fits.
    if (nf > 0 && (cut || bl + s + 4 * nf + 80 >= q_)) {
      if (auto err = closeBlock()) return err;
    }
    blk_.insert(blk_.end(), f.begin(), f.end());
    red_ += r;
    if (ts >= 3) text_ += 2;
    if (xs >= 5) x86_ += 4;
    // Only fragments of 4096 bytes or more enter the history, which keeps the last four tables,
    // oldest first.
    if (s >= 4096) {
      std::memmove(hist_.data(), hist_.data() + 256, 768);
      std::memcpy(hist_.data() + 768, a.o1.data(), 256);
    }
    const auto num = static_cast<uint32_t>(frags_.size());
    frags_.push_back({sum, static_cast<uint32_t>(s)});
    index_.emplace(sum, num);
    it.ptr.push_back(num);
    sizes_.push_back(static_cast<uint32_t>(s));
    return {};
  }

  core::Error closeBlock() {
    if (sizes_.empty()) return {};
    const auto nf = static_cast<int64_t>(sizes_.size());
    // The trailer: each fragment's size in 4 bytes, then 0, then the fragment count.
    for (auto sz : sizes_) puti(blk_, sz, 4);
    puti(blk_, 0, 4);
    puti(blk_, static_cast<uint64_t>(nf), 4);
    auto job = std::make_shared<zpaqJob>();
    if (m_[0] >= '0' && m_[0] <= '9') {
      const auto bl = static_cast<int64_t>(blk_.size());
      const int type = (text_ > nf ? 1 : 0) + (x86_ > nf ? 2 : 0);
      // Level methods get the redundancy per 256 bytes and a type: with m_ "14", bl = 1048576 and
      // red_ = 524288, red_/(4096+1) = 127; type adds 1 when more than half the fragments looked
      // like text and 2 when more than a quarter scored x86_.
      job->method = fmt::format("{},{},{}", m_, red_ / (bl / 256 + 1), type);
    } else {
      job->method = m_;
    }
    const auto first = static_cast<uint32_t>(frags_.size() - static_cast<size_t>(nf));
    job->name = jdcName(date_, 'd', first);
    job->bytes = since_;
    since_ = 0;
    firsts_.push_back(first);
    job->data = std::move(blk_);
    // Resets the moved-from buffer to a known empty state before startBlock reserves again.
    blk_ = {};
    job->done = job->promise.get_future().share();
    // Keeps at most workers_ + 1 jobs outstanding, which bounds the blocks held in memory.
    while (pending_.size() > workers_) {
      if (auto err = drainOne(pending_, out_, packed_, total_, opts_.Progress)) return err;
    }
    pending_.push_back(job);
    queue_.send(job);
    startBlock();
    return {};
  }

  zpaqOut& out_;
  const core::Options& opts_;
  std::string m_;
  int64_t q_, date_;
  size_t workers_;
  core::Handoff<zpaqJob> queue_;
  std::vector<std::thread> threads_;
  std::deque<std::shared_ptr<zpaqJob>> pending_;
  // packed_ and firsts_ stay index-aligned because blocks are submitted and written in the same
  // order.
  std::vector<uint32_t> packed_, firsts_;
  // total_ counts the input of written blocks, totalIn_ all bytes read, and since_ the bytes since
  // the last block closed.
  int64_t total_ = 0, totalIn_ = 0, since_ = 0;
  std::vector<fragRec> frags_;
  std::unordered_map<Digest, uint32_t, DigestHash> index_;
  std::vector<uint8_t> blk_;
  std::vector<uint32_t> sizes_;
  std::array<uint8_t, 1024> hist_{};
  // Per-block scores for the block's method; startBlock resets them.
  int64_t red_ = 0, text_ = 0, x86_ = 0;

  // Fragments read ahead: bounded in bytes (a large file streams through) and in count
  // (many small files).
  static constexpr int64_t kAhead = int64_t{8} << 20;
  // 4096 fragments at most, whatever their bytes.
  static constexpr size_t kAheadCount = 4096;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable room_, filled_;
  std::deque<prepared> ready_;
  int64_t ahead_ = 0;
  bool halt_ = false;
};

}  // namespace

core::Error writeZpaqWith(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts,
                          const zpaqHooks& hooks) {
  // The c block is rewritten at the end, so the output must be able to seek.
  auto* seeker = dynamic_cast<core::Seeker*>(&dst);
  if (seeker == nullptr) return core::newError("zpaq: output must be seekable");
  auto mr = zpaqMethod(opts);
  if (!mr) return mr.error();
  std::string m = *mr;
  // A lone level gets a block-size digit: "0", "1" and a lone non-digit get "4", and "2" to "5"
  // get "6".
  if (m.size() == 1) m += (m < "2" || m[0] < '0' || m[0] > '9') ? "4" : "6";
  const int64_t bits = atoiPrefix(std::string_view(m).substr(1));
  // The digit gives blocks of 2^(20+bits) bytes; q keeps 4096 bytes of that for the trailer, so
  // "14" gives 16777216 − 4096 = 16773120.
  if (bits > 11) return core::newError("zpaq: block size must be 0..11");
  const int t = static_cast<int>(20 + bits);
  const int64_t q = (int64_t{1} << t) - 4096;

  zpaqOut out{dst, *seeker};
  std::optional<zpaq::Cipher> cipher;
  if (!opts.Password.empty()) {
    auto salt = zpaq::NewSalt();
    if (!salt) return salt.error();
    auto key = zpaq::Key(opts.Password, *salt);
    if (!key) return key.error();
    // The salt goes out before the cipher is set, so it is written plain and the cipher offset
    // counts it.
    if (auto err = out.write(*salt)) return err;
    auto c = zpaq::NewCipher(*key, *salt);
    if (!c) return c.error();
    cipher = std::move(*c);
    out.cipher = &*cipher;
  }
  const int64_t date = zpaqDate(hooks.now ? hooks.now() : core::Time::now());

  std::vector<item> files, dirs;
  for (const auto& e : items) {
    // Only files and directories are kept; other entry types are left out.
    if (e.Type == core::EntryType::File) files.push_back({&e, fileKey(e), {}});
    if (e.Type == core::EntryType::Dir) dirs.push_back({&e, 0, {}});
  }
  // The format has no links; they are left out, as other ZPAQ writers do, but said.
  warnLeftOut(opts, "zpaq", "ZPAQ archives", items, true);
  std::stable_sort(files.begin(), files.end(),
                   [](const item& a, const item& b) { return a.key != b.key ? a.key < b.key : a.e->Name < b.e->Name; });

  auto workers = static_cast<size_t>(platform::usableProcessors());
  // Stronger levels cap the workers at 4, or 2 for "5" and x methods, before the memory cap;
  // hooks.workers overrides both.
  if (m[0] == '4') workers = std::min<size_t>(workers, 4);
  if (m[0] == '5' || m[0] == 'x') workers = std::min<size_t>(workers, 2);
  // At large block sizes every worker holds a block and its model: as many run as the
  // memory budget holds. Blocks are written in submission order, so the archive is the
  // same whatever the count.
  workers = std::min(workers, static_cast<size_t>(std::max(1.0, memoryBudget() / workerMemory(m, t))));
  if (hooks.workers > 0) workers = static_cast<size_t>(hooks.workers);

  writer w(out, opts, m, q, date, workers);
  // Where the c block goes, so finish can seek back and rewrite it.
  const int64_t cOff = out.off;
  {
    std::vector<uint8_t> c;
    // −1 stands in for the data size until finish knows it.
    puti(c, static_cast<uint64_t>(-1), 8);
    if (auto err = w.put(c, "0", jdcName(date, 'c', 1))) return err;
  }
  w.afterC = out.off;
  // Workers start before the reader so the first closed block can be taken at once.
  w.startWorkers();
  w.startReading(files);
  if (opts.Progress) opts.Progress(0);
  for (auto& f : files) {
    if (auto err = w.file(f)) return err;
  }
  return w.finish(files, dirs, cOff);
}

// The same with no hooks: the current time and the computed number of workers.
core::Error writeZpaq(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts) {
  return writeZpaqWith(dst, items, opts, {});
}

}  // namespace morwend::formats
