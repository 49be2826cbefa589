#include "mwarchive/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/errors.h"
#include "core/text.h"
#include "mwarchive/bytereader.h"
#include "mwarchive/reader.h"
#include "mwarchive/recompress.h"
#include "mwf/mwf.h"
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
    return res;
  }
  uint32_t crc = 0;
  int64_t n = 0;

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

void fileOrder(std::vector<size_t>& files, std::span<const core::SrcEntry> srcs) {
  std::vector<std::string> ext(srcs.size());
  for (size_t i : files) ext[i] = orderExt(srcs[i].Name);
  std::stable_sort(files.begin(), files.end(), [&](size_t a, size_t b) {
    if (ext[a] != ext[b]) return ext[a] < ext[b];
    return srcs[a].Name < srcs[b].Name;
  });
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

void prepare(const core::SrcEntry& src, const mwLevel& lv, prepared& p) {
  auto opened = src.Open();
  if (!opened) {
    p.err = opened.error();
    return;
  }
  crcCount cc(**opened);
  auto t = transformFile(src.Name, cc, src.Size, &lv);
  if (!t) {
    p.err = t.error();
  } else {
    p.x = t->xform;
    auto all = core::readAll(*t->data);
    if (!all)
      p.err = all.error();
    else
      p.data = std::move(*all);
    if (!p.err) p.err = core::drain(cc);
  }
  p.size = cc.n;
  p.crc = cc.crc;
  (void)(*opened)->close();
}

}  // namespace

class prefetcher {
 public:
  prefetcher(std::span<const core::SrcEntry> srcs, std::vector<size_t> order, int cpus, const mwLevel& lv)
      : srcs_(srcs), lv_(lv), cap_(std::max(cpus, 1)) {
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
        prepared got;
        prepare(srcs_[idx], lv_, got);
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
  const int cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t inflight_ = 0;
  int tokens_ = 0;
  bool stop_ = false;
  std::map<size_t, std::shared_ptr<prepared>> records_;
  std::vector<std::jthread> tasks_;  // touched by the producer only until it has ended
  std::jthread producer_;
};

// ---- the writer ----

sessionWriter::sessionWriter(mwOut o, const mwLevel& lv, std::shared_ptr<const mwCrypt> crypt,
                             const core::Options& opts, int cpus)
    : out(o), lv_(lv), o_(opts), crypt_(std::move(crypt)), jobs_(std::make_unique<core::Handoff<mwJob>>()) {
  cpus_ = cpus > 0 ? cpus : processorCount();
  workers_ = workerCount(lv.codec, lv.fast, lv.blockSize, cpus_);
  sink_.blockSize = lv.blockSize;
  sink_.submit = [this](std::vector<uint8_t> b) { return submit(std::move(b)); };
  sink_.buffer.resize(streamBuffer);
  for (int i = 0; i < workers_; i++)
    wg_.emplace_back([this] {
      while (auto j = jobs_->recv()) {
        j->plain = static_cast<int64_t>(j->data.size());
        j->crc = recovery::crc32c(j->data);
        auto c = mwCompress(std::move(j->data), lv_.codec, lv_.fast, o_.Cancel);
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
}

sessionWriter::~sessionWriter() { stop(); }

void sessionWriter::stop() {
  if (pre_) pre_->stop();
  if (stopped_) return;
  stopped_ = true;
  jobs_->close();
  for (auto& t : wg_) t.join();
  wg_.clear();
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
  while (pending_.size() > static_cast<size_t>(workers_))
    if (Error e = writeOne()) return e;
  auto j = std::make_shared<mwJob>();
  j->data = std::move(data);
  j->progress = sink_.inDone;
  pending_.push_back(j);
  if (!jobs_->send(std::move(j))) return core::ErrCancelled;
  return {};
}

Error sessionWriter::writeOne() {
  auto j = pending_.front();
  {
    std::unique_lock lk(doneMu_);
    doneCv_.wait(lk, [&] { return j->done; });
  }
  if (j->err) return j->err;
  std::span<const uint8_t> body = j->out;
  std::vector<uint8_t> sealed;
  if (crypt_) {
    auto s = crypt_->seal(blockNonce(nblock), j->out);
    if (!s) return s.error();
    sealed = std::move(*s);
    body = sealed;
  }
  nblock++;
  std::vector<uint8_t> head;
  putBlockHead(head, {j->codec, static_cast<uint64_t>(j->plain), body.size(), j->crc});
  s.blocks.push_back({out.off, 0, j->plain});
  if (Error e = out.write(head)) return e;
  if (Error e = out.write(body)) return e;
  if (o_.Progress) o_.Progress(j->progress);
  pending_.pop_front();
  return {};
}

Error sessionWriter::newKind(int k) {
  Error e;
  if (k != kind_ && kind_ != -1 && static_cast<int64_t>(sink_.block.size()) >= kindBreak)
    e = submit(std::exchange(sink_.block, {}));
  kind_ = k;
  return e;
}

Error sessionWriter::addFile(const core::SrcEntry& src, mwEntry& e) {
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
    auto got = transformFile(src.Name, cc, src.Size, &lv_);
    if (!got) return got.error();
    t = std::move(*got);
    r = t.data.get();
    e.xform = t.xform;
  }
  auto runs = addStream(sink_, *r);
  if (!runs) return cancelledAsSuch(runs.error());
  if (Error d = core::drain(cc)) return d;
  e.runs = std::move(runs->runs);
  e.size = cc.n;
  e.crc = cc.crc;
  return {};
}

Error sessionWriter::addPrepared(size_t idx, mwEntry& e) {
  auto p = pre_->wait(idx);
  Error err = p->err;
  if (!err) {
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

Error sessionWriter::writeSession(std::span<const core::SrcEntry> srcs, const v3Archive* prev) {
  struct Stopping {
    sessionWriter& w;
    ~Stopping() { w.stop(); }
  } stopping{*this};

  std::map<std::string, const mwEntry*, std::less<>> previous;
  if (prev && !prev->sessions.empty())
    for (const auto& pe : prev->sessions.back().entries)
      if (pe.typ == core::EntryType::File) previous[pe.name] = &pe;

  std::vector<size_t> files;
  s.entries.reserve(srcs.size());
  for (size_t i = 0; i < srcs.size(); i++) {
    const auto& src = srcs[i];
    mwEntry e;
    e.name = src.Name;
    e.typ = src.Type;
    e.mode = src.Mode;
    e.mtime = src.ModTime.isZero() ? 0 : src.ModTime.unixNano();
    e.link = src.Link;
    e.extra = src.Extra;
    s.entries.push_back(std::move(e));
    if (src.Type == core::EntryType::File) files.push_back(i);
  }
  fileOrder(files, srcs);
  if (o_.Progress) o_.Progress(0);

  auto reusedFrom = [&](size_t i) -> const mwEntry* {
    auto it = previous.find(srcs[i].Name);
    if (it == previous.end()) return nullptr;
    const mwEntry& pe = *it->second;
    const int64_t mt = s.entries[i].mtime;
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
    if (!order.empty()) pre_ = std::make_unique<prefetcher>(srcs, std::move(order), cpus_, lv_);
  }

  for (size_t i : files) {
    const auto& src = srcs[i];
    mwEntry& e = s.entries[i];
    if (const mwEntry* pe = reusedFrom(i)) {
      e.runs = pe->runs;
      e.size = pe->size;
      e.crc = pe->crc;
      e.xform = pe->xform;
      if (src.Keep && core::Empty(e.extra.get())) e.extra = pe->extra;
      sink_.inDone += pe->size;
      continue;
    }
    if (src.Keep) return core::newError(fmt::format("morwend: {} is not in the archive's latest version", src.Name));
    if (Error err = newKind(kindOf(src.Name))) return err;
    if (Error err = ahead[i] ? addPrepared(i, e) : addFile(src, e)) return err;
  }
  return finish();
}

Error sessionWriter::finish() {
  if (!sink_.block.empty())
    if (Error e = submit(std::exchange(sink_.block, {}))) return e;
  while (!pending_.empty())
    if (Error e = writeOne()) return e;
  stop();
  s.chunks = std::move(sink_.chunks);
  s.hashes = std::move(sink_.hashes);
  std::stable_sort(s.entries.begin(), s.entries.end(),
                   [](const mwEntry& a, const mwEntry& b) { return a.name < b.name; });
  std::vector<uint8_t> plain = encodeIndex3(s);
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
