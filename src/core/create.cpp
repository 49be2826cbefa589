// Writing a new archive through a temporary file beside the target.
#include "core/create.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/cancel.h"
#include "core/extras.h"
#include "core/file.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/sanitize.h"
#include "core/scope.h"
#include "core/tasks.h"
#include "core/tempname.h"
#include "core/text.h"
#include "core/volumes.h"
#include "platform/fsops.h"
#include "platform/process.h"
#include "recovery/record.h"

namespace morwend::core {
namespace {

// Each item's extras cost a few system calls that walk its whole path, which for a tree of
// many small files is a good part of making the archive; the items are shared among tasks on
// the processors, each setting only the items it takes.
void readExtras(std::span<SrcEntry> items, bool streams, bool security) {
  constexpr size_t step = 64;
  const size_t n = items.size();
  const size_t tasks = std::min<size_t>(static_cast<size_t>(platform::usableProcessors()), n / (4 * step) + 1);
  runInSteps(0, n, step, tasks, [&](size_t first, size_t last) {
    for (size_t j = first; j < last; j++) {
      SrcEntry& e = items[j];
      if (e.Extra || e.Path.empty()) continue;
      ReadExtraResult x = readExtra(e.Path, streams, security);
      if (!x.Err && x.Extra) e.Extra = x.Extra;
    }
  });
}

using Body = std::function<Error(Writer&)>;

// Stacks the codec writers (outermost first) over the file, runs the body into the
// innermost, and closes them innermost first.
Error pipeCodecs(Writer& file, std::span<const Codec* const> codecs, const Body& body, const Options& opts) {
  std::vector<std::unique_ptr<WriteCloser>> layers;
  Writer* cur = &file;
  for (const Codec* c : codecs) {
    auto w = c->NewWriter(*cur, opts);
    if (!w) return wrap(w.error(), c->Name);
    cur = w->get();
    layers.push_back(std::move(*w));
  }
  if (Error e = body(*cur)) return e;
  while (!layers.empty()) {
    if (Error e = layers.back()->close()) return e;
    layers.pop_back();
  }
  return {};
}

Error writeChain(File& file, const Format* format, std::span<const Codec* const> codecs,
                 std::span<const SrcEntry> items, const SrcEntry* single, const Options& opts) {
  if (format && format->NeedsSeekWrite && !codecs.empty()) {
    // The format seeks in its output, which a codec stream cannot do: it writes a
    // scratch file first, which then goes through the codecs.
    auto scratch = createTemp(tempDir(), "morwend-*.tmp");
    if (!scratch) return scratch.error();
    std::unique_ptr<File> s = std::move(*scratch);
    const std::string scratchPath = s->path();
    ScopeGuard removeScratch([&] {
      (void)s->close();
      ::unlink(scratchPath.c_str());
    });
    if (Error e = format->Write(*s, items, opts)) return e;
    if (auto r = s->seek(0, SEEK_SET); !r) return r.error();
    return pipeCodecs(
        file, codecs, [&](Writer& w) { return copy(w, *s, opts.Cancel).err; }, opts);
  }
  return pipeCodecs(
      file, codecs,
      [&](Writer& w) -> Error {
        if (format) return format->Write(w, format->Single ? std::span<const SrcEntry>(single, 1) : items, opts);
        if (!single->Open) return newError(single->Name + ": no data to read");
        auto r = single->Open();
        if (!r) return r.error();
        Error e = copy(w, **r, opts.Cancel).err;
        Error c = (*r)->close();
        return e ? e : c;
      },
      opts);
}

std::string volumePath(const std::string& path, int64_t n, int width) {
  return fmt::format("{}.{:0{}d}", path, n, width);
}

// Undoes a split that failed part way: the file at path holds the start of the archive
// and the volumes after it hold the rest, so they are appended back in order and
// deleted. Volume paths are worked out the way SplitFile names them.
Error unsplit(const std::string& path, int64_t total, int64_t volSize) {
  const int64_t count = (total + volSize - 1) / volSize;
  const int width = std::max<int>(3, static_cast<int>(std::to_string(count).size()));
  auto f = File::open(path, O_RDWR);
  if (!f) return f.error();
  auto have = (*f)->size();
  if (!have) return have.error();
  // The volume being written when the split stopped copies bytes the file still holds.
  const int64_t partial = (*have + volSize - 1) / volSize;
  if (partial >= 2) ::unlink(volumePath(path, partial, width).c_str());
  for (int64_t n = partial + 1; n <= count; n++) {
    const std::string vol = volumePath(path, n, width);
    auto v = File::open(vol);
    if (!v) return v.error();
    if (auto at = (*f)->seek(0, SEEK_END); !at) return at.error();
    if (Error e = copy(**f, **v).err) return e;
    (void)(*v)->close();
    if (::unlink(vol.c_str()) != 0) return osError("remove", vol);
  }
  if (Error e = (*f)->close()) return e;
  auto size = fileSize(path);
  if (!size) return size.error();
  if (*size != total) return newError(fmt::format("{} holds {} bytes, not {}", path, *size, total));
  return {};
}

std::string dirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string baseName(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A target named after its one file with codec extensions added (notes.bin.lz for
// notes.bin, notes.gz.b64 for notes.gz) holds that file's bytes as they are, as any
// compressor makes it: the inner extension is the file's own, not a format to wrap it
// in. The codecs that make up the added extensions, outermost first; empty otherwise.
std::vector<const Codec*> ownNameCodecs(const std::string& base, const Resolved& r, std::span<const SrcEntry> items) {
  if (items.size() != 1 || items[0].Type != EntryType::File) return {};
  std::string_view file = items[0].Name;
  while (file.ends_with('/')) file.remove_suffix(1);
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string inner = base;
  for (size_t k = 0; k < r.Codecs.size(); k++) {
    inner = stripCodecExt(inner, *r.Codecs[k]);
    if (inner == file) return {r.Codecs.begin(), r.Codecs.begin() + static_cast<ptrdiff_t>(k + 1)};
  }
  return {};
}

}  // namespace

Error CreateFromEntries(const std::string& target, std::span<SrcEntry> items, const CreateOptions& opts) {
  const std::string base = baseName(target);
  core::Chain chain;
  if (opts.Chain) {
    chain = *opts.Chain;
  } else {
    if (ReadOnlyType ro = ReadOnlyExt(base); ro.OK)
      return newError(fmt::format("creating {} files is not supported (read-only type)", ro.Desc));
    Resolved r = ResolveName(base);
    if (!r.OK) return newError(fmt::format("cannot tell the format from {}; use --format", quote(base)));
    chain.Format = r.Format;
    chain.Codecs = r.Codecs;
    if (auto own = ownNameCodecs(base, r, items); !own.empty()) {
      chain.Format = nullptr;
      chain.Codecs = std::move(own);
    }
  }
  for (const Codec* c : chain.Codecs)
    if (!c->NewWriter) return newError(fmt::format("{}: compression is not supported yet (read-only)", c->Name));
  const Format* format = chain.Format;
  if (format && !format->Write)
    return newError(fmt::format("{}: creating archives is not supported yet (read-only)", format->Name));
  const SrcEntry* single = nullptr;
  if (!format || format->Single) {
    int64_t files = 0;
    for (const SrcEntry& e : items) {
      if (e.Type != EntryType::File) continue;
      if (files++ == 0) single = &e;
    }
    if (files != 1) {
      std::string ext;
      if (!chain.Codecs.empty() && !chain.Codecs.front()->Types.empty()) ext = chain.Codecs.front()->Types.front().Ext;
      return newError(fmt::format("{} holds exactly one file (got {}); use a container such as .tar{} or .zip",
                                  format ? format->Name : "a compressed stream", files, ext));
    }
  }

  // The temporary file becomes the archive (and its first volume) by a rename, so it is
  // made with the mode any new file of the user's gets.
  std::optional<SweepReport> report;
  if (opts.Options.Warn)
    report.emplace(
        [&](const std::string& path, const std::string& what) { opts.Options.Warn(newError(path + ": " + what)); });
  auto created = createTemp(dirOf(target), ".morwend-*.part", 0666);
  report.reset();
  if (!created) return created.error();
  std::unique_ptr<File> tmp = std::move(*created);
  const std::string tmpPath = tmp->path();
  ScopeGuard removeTmp([&] {
    (void)tmp->close();
    ::unlink(tmpPath.c_str());
  });

  // The extras are read beside the write, which waits for them only where it needs them.
  std::jthread extrasTask;
  std::mutex extrasMu;
  auto extrasReady = [&] {
    std::lock_guard lk(extrasMu);
    if (extrasTask.joinable()) extrasTask.join();
  };
  ScopeGuard joinExtras(extrasReady);
  Options writeOpts = opts.Options;
  if (format && format->Extras) {
    try {
      extrasTask = std::jthread([&items, &opts] { readExtras(items, opts.Streams, opts.Security); });
      writeOpts.ExtrasReady = extrasReady;
    } catch (const std::system_error&) {
      readExtras(items, opts.Streams, opts.Security);  // no task to spare: read them first
    }
  }
  if (opts.Recovery > 0 && (!format || !format->Recovery || !chain.Codecs.empty()))
    return newError("recovery records can be added to .morwend and .7z archives");

  if (Error e = writeChain(*tmp, format, chain.Codecs, items, single, writeOpts)) return e;
  // A writer that finished without looking at the signal again still makes no archive once
  // the user has asked to stop.
  if (Error e = Cancelled(opts.Options.Cancel)) return e;
  extrasReady();
  if (Error e = tmp->close()) return e;

  if (opts.Recovery > 0) {
    if (Error e = recovery::Append(tmpPath, opts.Options.Cancel, opts.Recovery)) {
      if (e.message() == "cancelled") return ErrCancelled;
      return wrapMsg(e, "adding the recovery record: " + e.message());
    }
  }

  // rename replaces the target in one step, so a failure leaves the old archive in
  // place; the new one then stays in the temporary file rather than being lost.
  if (::rename(tmpPath.c_str(), target.c_str()) != 0) {
    Error e = osError("rename", tmpPath);
    removeTmp.dismiss();
    return wrapMsg(e, fmt::format("{} (the new archive stays at {})", e.message(), tmpPath));
  }
  removeTmp.dismiss();
  RemoveVolumes(target);

  std::vector<std::string> written{target};
  if (opts.VolumeSize > 0) {
    auto total = fileSize(target);
    if (!total) return wrapMsg(total.error(), "splitting into volumes: " + total.error().message());
    auto vols = SplitFile(target, opts.VolumeSize);
    if (!vols) {
      Error e = vols.error();
      if (Error u = unsplit(target, *total, opts.VolumeSize))
        return wrapMsg(e, fmt::format("splitting into volumes: {} (putting the volumes back together failed: {})",
                                      e.message(), u.message()));
      return wrapMsg(e, "splitting into volumes: " + e.message());
    }
    written = std::move(*vols);
  }
  if (opts.Volumes) *opts.Volumes = std::move(written);
  return {};
}

Error Create(const std::string& target, std::span<const std::string> sources, const CreateOptions& opts) {
  auto items = GatherFiltered(sources, opts.Filter);
  if (!items) return items.error();
  return CreateFromEntries(target, *items, opts);
}

Error VerifyArchive(const std::string& path, std::span<const SrcEntry> items, const Options& opts) {
  Options o;
  o.Level = -1;
  o.Password = opts.Password;
  o.Cancel = opts.Cancel;
  auto opened = Open(path, nullptr, o);
  if (!opened) return opened.error();
  // Stored names are made safe before they are compared, so the gathered ones are too;
  // names that end up alike are told apart by the stored name itself.
  struct Gathered {
    std::string name;
    int64_t size;
  };
  std::unordered_multimap<std::string, Gathered> want;
  for (const SrcEntry& e : items)
    if (e.Type == EntryType::File) want.emplace(SanitizeName(e.Name), Gathered{e.Name, e.Size});
  Error err = opened->Walk([&](const Entry& m) -> Error {
    if (m.Type != EntryType::File) return {};
    if (!m.Open) return newError(m.Name + ": no data to read");
    auto r = m.Open();
    if (!r) return wrap(r.error(), m.Name);
    int64_t count = 0;
    ProgressReader pr(
        **r, [&count](int64_t n) { count += n; }, o.Cancel);
    std::vector<uint8_t> buf(256 * 1024);
    Error readErr;
    for (;;) {
      IoResult got = pr.read(buf);
      if (got.err) {
        if (!same(got.err, ErrEOF)) readErr = got.err;
        break;
      }
    }
    Error closeErr = (*r)->close();
    if (readErr) return wrap(readErr, m.Name);
    if (closeErr) return wrap(closeErr, m.Name);
    const std::string name = SanitizeName(m.Name);
    auto [first, last] = want.equal_range(name);
    if (first == last) return {};
    auto it = std::find_if(first, last, [&](const auto& w) { return w.second.name == m.Name; });
    if (it == last) it = first;
    if (it->second.size != count)
      return newError(fmt::format("{}: {} bytes in the archive, {} on disk", name, count, it->second.size));
    want.erase(it);
    return {};
  });
  Error closeErr = opened->Close();
  if (err) return err;
  (void)closeErr;
  if (!want.empty()) return newError(want.begin()->second.name + " is missing from the archive");
  return {};
}

DeleteResult DeleteSources(std::span<const SrcEntry> items) {
  DeleteResult res;
  std::vector<std::string> dirs;
  for (const SrcEntry& e : items) {
    if (e.Path.empty()) continue;
    if (e.Type == EntryType::Dir) {
      dirs.push_back(e.Path);
      continue;
    }
    if (e.Type != EntryType::File && e.Type != EntryType::Symlink) continue;
    struct stat st;
    if (::lstat(e.Path.c_str(), &st) != 0) continue;
    if (e.Type == EntryType::File &&
        (st.st_size != e.Size || Time::unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) != e.ModTime)) {
      res.Kept.push_back(e.Path);
      continue;
    }
    if (::unlink(e.Path.c_str()) == 0)
      res.Deleted++;
    else
      res.Kept.push_back(e.Path);
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  return res;
}

}  // namespace morwend::core
