#include "mwarchive/write.h"

#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/file.h"
#include "core/readcount.h"
#include "core/scope.h"
#include "core/tempname.h"
#include "core/text.h"
#include "mwarchive/block.h"
#include "mwarchive/index.h"
#include "mwarchive/reader.h"
#include "mwarchive/writer.h"

namespace morwend::mwarchive {

using core::Error;
using core::fail;
using core::Result;

namespace {

int64_t nowNanos() { return core::Time::now().unixNano(); }

// The progress of a prune: the bytes of the kept versions' files as they are read back,
// version after version, so that it rises while the work goes on and ends at the kept
// versions' size. The session writer's own figure counts what it makes of the bytes
// (repacked documents and images can grow many times) and only as whole blocks are
// written. Writers read some files twice (the head first): a file counts each byte once,
// and never past its size.
class readTally {
 public:
  explicit readTally(std::function<void(int64_t)> report) : report_(std::move(report)) {}

  // Starts a version whose files hold `size` bytes.
  void begin(int64_t size) {
    std::lock_guard lk(mu_);
    limit_ = before_ + size;
  }
  // The version is written: its files count whole, those the writer took over from the
  // version before without reading them too.
  void end() {
    std::lock_guard lk(mu_);
    before_ = done_ = limit_;
    report_(done_);
  }
  // Gives the version's files openers whose reads are counted.
  void count(std::vector<core::SrcEntry>& srcs) {
    (void)core::countReads(srcs, {.onBytes = [this](int64_t n) { add(n); }, .onFile = {}, .onOpen = {}, .cancel = {}});
  }

 private:
  // Files are read on several tasks at once: the figure goes up under the lock.
  void add(int64_t n) {
    std::lock_guard lk(mu_);
    const int64_t now = std::min(limit_, done_ + n);
    if (now <= done_) return;
    done_ = now;
    report_(done_);
  }

  std::function<void(int64_t)> report_;
  std::mutex mu_;
  int64_t before_ = 0, limit_ = 0, done_ = 0;
};

// Whether the bytes from `from` to `size` hold a footer's magic: the remains of a session
// that was finished, not of a write cut short.
Result<bool> holdsFooter(core::ReaderAt& ra, int64_t from, int64_t size) {
  constexpr int64_t window = 1 << 20;
  const int64_t overlap = static_cast<int64_t>(footerMagic.size()) - 1;
  std::vector<uint8_t> buf;
  for (int64_t at = from; at < size;) {
    const int64_t n = std::min(window, size - at);
    buf.resize(static_cast<size_t>(n));
    if (auto r = core::readFullAt(ra, buf, at); r.err) return fail(r.err);
    if (::memmem(buf.data(), buf.size(), footerMagic.data(), footerMagic.size())) return true;
    if (at + n >= size) break;
    at += n - overlap;
  }
  return false;
}

// Writes one session of an archive whose earlier sessions (if any) are prev.
Error writeOneSession(core::Writer& w, int64_t off, std::span<const core::SrcEntry> srcs, const mwKeys& keys,
                      const core::Options& o, const v3Archive* prev, int64_t num, int64_t time, const std::string& note,
                      uint8_t flags, int64_t* end = nullptr) {
  sessionWriter sw(mwOut{&w, off}, levelOf(o), keys.crypt, o);
  if (prev) sw.continueFrom(*prev);
  sw.s.num = num;
  sw.s.time = time;
  sw.s.note = note;
  sw.s.flags = flags;
  sw.s.prevEnd = prev ? prev->end : 0;
  Error e = sw.writeSession(srcs, prev);
  if (end) *end = sw.out.off;
  return e;
}

std::string folderOf(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? "." : path.substr(0, cut + 1);
}

}  // namespace

std::string droppedVersionMessage(int64_t bytes) {
  return fmt::format("morwend: the newest version could not be read and was dropped ({})", core::humanBytes(bytes));
}

Error writeMorwend(core::Writer& w, std::span<const core::SrcEntry> srcs, const core::Options& o) {
  return writeMorwend3(w, srcs, o);
}

Error writeMorwend3(core::Writer& w, std::span<const core::SrcEntry> srcs, core::Options o) {
  auto keys = newHeader(o);
  if (!keys) return keys.error();
  return writeWithHeader(w, srcs, *keys, o);
}

Error writeWithHeader(core::Writer& w, std::span<const core::SrcEntry> srcs, const mwKeys& keys,
                      const core::Options& o) {
  mwOut out{&w, 0};
  if (Error e = out.write(keys.header)) return e;
  return writeOneSession(w, out.off, srcs, keys, o, nullptr, 1, nowNanos(), o.Note, 0);
}

Error appendMorwend(const std::string& path, std::span<const core::SrcEntry> srcs, const core::Options& o) {
  auto opened = core::File::open(path, O_RDWR);
  if (!opened) return opened.error();
  core::File& f = **opened;
  core::ScopeGuard closing([&] { (void)f.close(); });

  auto size = f.size();
  if (!size) return size.error();
  std::array<uint8_t, 10> head{};
  if (*size < 10 || core::readFullAt(f, head, 0).err || !std::equal(magic.begin(), magic.end(), head.begin()))
    return errNotMorwend;
  if (head[8] != formatVersion) return errEarlierArchive;
  auto h = readHeader(f, *size, o);
  if (!h) return h.error();
  auto a = loadArchive(f, *size, h->keys, h->flags);
  if (!a) return a.error();

  // A finished session that no longer reads is lost to the truncation below: say so. Bytes
  // without a footer are what an interrupted write leaves, and go silently unless they were
  // sealed: the new blocks take their numbers under the same key.
  if (*size > a->end) {
    auto found = holdsFooter(f, a->end, *size);
    if (!found) return found.error();
    if (*found && o.Warn) o.Warn(core::newError(droppedVersionMessage(*size - a->end)));
    if ((a->flags & flagEncrypted) && o.Warn) o.Warn(core::newError(std::string(reusedNumbersMessage)));
  }

  const int64_t end = a->end;
  if (Error e = f.truncate(end)) return e;
  core::ScopeGuard back([&] { (void)f.truncate(end); });
  if (auto p = f.seek(end, SEEK_SET); !p) return p.error();

  const v3Session& last = a->sessions.back();
  const uint8_t flags = (a->flags & flagBackup) ? 0 : sessionNewHistory;
  if (Error e = writeOneSession(f, end, srcs, h->keys, o, &*a, last.num + 1, nowNanos(), o.Note, flags)) return e;
  if (Error e = f.sync()) return e;
  back.dismiss();
  closing.dismiss();
  return f.close();
}

Error pruneMorwend(const std::string& path, const std::function<bool(const core::Version&)>& keep,
                   const core::Options& o) {
  auto opened = core::File::open(path, O_RDONLY);
  if (!opened) return opened.error();
  std::shared_ptr<core::File> file(std::move(*opened));
  core::ScopeGuard closing([&] { (void)file->close(); });
  auto size = file->size();
  if (!size) return size.error();
  core::Input in;
  in.ReaderAt = file;
  in.Size = *size;
  in.Path = path;
  in.Opts = o;
  auto h = readHeader(*file, *size, o);
  if (!h) return h.error();
  auto a = loadArchive(*file, *size, h->keys, h->flags);
  if (!a) return a.error();
  // The rewrite leaves out what followed the last whole session; the reads below don't
  // repeat that for every version kept.
  if (a->end < *size && o.Warn) o.Warn(core::newError(unreadTailMessage(*size - a->end)));

  std::vector<const v3Session*> kept;
  for (size_t i = a->firstVisible(); i < a->sessions.size(); i++)
    if (keep(versionOf(a->sessions[i]))) kept.push_back(&a->sessions[i]);
  if (kept.empty()) return errRemoveEvery;

  // Block and index nonces count from 0 again in the rewrite, so under the old file key they
  // would repeat with other contents: the rewrite gets a new key whenever every holder's
  // password or public key is at hand. Else the header stays, and so do the old copies' keys.
  auto fresh = rekeyHeader(*h, o);
  if (!fresh) return fresh.error();
  mwKeys keys = *fresh ? std::move(**fresh) : h->keys;
  if (!*fresh && o.Warn) o.Warn(core::newError(std::string(keptKeyMessage)));

  auto tmp = core::createTemp(folderOf(path), ".morwend-*.part", 0666);
  if (!tmp) return tmp.error();
  std::unique_ptr<core::File> t = std::move(*tmp);
  const std::string tmpPath = t->path();
  core::ScopeGuard discard([&] {
    (void)t->close();
    ::unlink(tmpPath.c_str());
  });

  mwOut out{t.get(), 0};
  if (Error e = out.write(keys.header)) return e;
  int64_t end = out.off;
  std::optional<v3Archive> prev;
  std::optional<readTally> tally;
  if (o.Progress) tally.emplace(o.Progress);
  for (size_t k = 0; k < kept.size(); k++) {
    const v3Session& old = *kept[k];
    core::Input vin = in;
    vin.Opts.Version = old.num;
    vin.Opts.Note = old.note;
    vin.Opts.Warn = nullptr;
    std::vector<core::SrcEntry> srcs;
    Error werr = readMorwend3(vin, [&](const core::Entry& e) -> Error {
      core::SrcEntry s = core::SourceOf(e);
      s.Open = e.Open;  // the readers of this walk stay usable after it
      srcs.push_back(std::move(s));
      return {};
    });
    if (werr) return werr;
    core::Options so = o;
    so.Progress = nullptr;
    if (tally) {
      tally->begin(versionOf(old).Size);
      tally->count(srcs);
    }
    for (const auto& e : old.entries)
      if (e.xform != 0) so.Recompress = true;
    const v3Archive* p = prev ? &*prev : nullptr;
    if (Error e = writeOneSession(*t, end, srcs, keys, so, p, static_cast<int64_t>(k) + 1, old.time, old.note, 0, &end))
      return e;
    auto loaded = loadArchive(*t, end, keys, h->flags);
    if (!loaded) return loaded.error();
    prev = std::move(*loaded);
    if (tally) tally->end();
  }

  // Unlike an append, the rename makes the new file the only copy: it must be on disk first.
  if (Error e = t->sync()) return e;
  if (Error e = t->close()) return e;
  closing.dismiss();
  if (Error e = file->close()) return e;
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) return core::osError("rename", tmpPath);
  discard.dismiss();
  return {};
}

}  // namespace morwend::mwarchive
