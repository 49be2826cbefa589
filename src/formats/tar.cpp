#include "formats/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>

#include "core/registry.h"
#include "core/utf8.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/lookahead.h"

namespace morwend::formats {

using core::Error;

namespace {

// This thread's locale, switched for as long as the object lives; nothing else sees the
// switch. The tar library converts names between UTF-8 and the locale's charset:
// - writing runs in C.UTF-8, since in the "C" locale it cannot write a UTF-8 name at all,
//   so names pass through as UTF-8 whatever the process's locale is;
// - reading runs in "C": from a UTF-8 name of an extended header the library makes the
//   locale's text, and where that locale is UTF-8 it normalises the name to composed form
//   on the way, so two members whose names differ only in how an accented letter is
//   spelled would be listed under one name. Into "C" it can't convert such a name, and
//   hands on the stored bytes (with a warning status the walk passes over).
class ThreadLocale {
 public:
  explicit ThreadLocale(locale_t to) {
    if (to) old_ = uselocale(to);
  }
  ~ThreadLocale() {
    if (old_) uselocale(old_);
  }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

 private:
  locale_t old_ = nullptr;
};

locale_t utf8Locale() {
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return l;
}
locale_t storedBytesLocale() {
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C", locale_t(nullptr));
  return l;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

Error libError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return core::newError(std::string("tar: ") + (msg ? msg : std::string(what)));
}

// The header checksum: the octal field at 148, without zero bytes and white space
// at either end, against the sum of the block with that field counted as spaces
// (and, when `signedSum`, also against the sum of the bytes taken as signed, which
// some old writers stored).
bool checksumHolds(std::span<const uint8_t> block, bool signedSum) {
  std::string_view sum(reinterpret_cast<const char*>(block.data()) + 148, 8);
  auto junk = [](char c) {
    return c == 0 || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!sum.empty() && junk(sum.front())) sum.remove_prefix(1);
  while (!sum.empty() && junk(sum.back())) sum.remove_suffix(1);
  uint64_t want = 0;
  auto [p, ec] = std::from_chars(sum.data(), sum.data() + sum.size(), want, 8);
  if (sum.empty() || ec != std::errc() || p != sum.data() + sum.size()) return false;
  // Every header of a walk is summed here, so the bytes are summed eight at a time, in
  // four 16-bit lanes (each gets at most 2 * 255 a word, 64 words: below 2^15); the
  // field then counts as eight spaces.
  constexpr uint64_t kLow = 0x00FF00FF00FF00FFull;
  uint64_t lanes = 0;
  for (size_t i = 0; i < 512; i += 8) {
    uint64_t w;
    std::memcpy(&w, block.data() + i, 8);
    lanes += (w & kLow) + ((w >> 8) & kLow);
  }
  uint64_t got = (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48) + 8 * 0x20;
  for (size_t i = 148; i < 156; i++) got -= block[i];
  if (got == want) return true;
  if (!signedSum) return false;
  int64_t gotSigned = 8 * 0x20;
  for (size_t i = 0; i < 148; i++) gotSigned += static_cast<int8_t>(block[i]);
  for (size_t i = 156; i < 512; i++) gotSigned += static_cast<int8_t>(block[i]);
  return gotSigned == static_cast<int64_t>(want);
}

// ---- oversized extended headers ----

// The tar library refuses an extended header over 1 MiB outright, so a member with
// several MiB of extended attributes would end the walk. Such a header is read here
// instead, up to kMaxExtHeader, and handed on with only the records the reader takes
// from it; the walk then goes on over a fresh library reader from that header.
constexpr int64_t kLibExtLimit = int64_t{1} << 20;
constexpr int64_t kMaxExtHeader = int64_t{64} << 20;

// The records of an extended header that the listing uses (names, sizes, times and the
// sparse maps); the rest (extended attributes, ACLs, comments) is what grows large.
bool keptRecord(std::string_view key) {
  static constexpr std::string_view kept[] = {"path",
                                              "linkpath",
                                              "size",
                                              "mtime",
                                              "atime",
                                              "ctime",
                                              "uid",
                                              "gid",
                                              "uname",
                                              "gname",
                                              "hdrcharset",
                                              "SCHILY.realsize",
                                              "SCHILY.fflags",
                                              "SUN.holesdata",
                                              "SCHILY.devmajor",
                                              "SCHILY.devminor",
                                              "LIBARCHIVE.creationtime"};
  if (key.starts_with("GNU.sparse.")) return true;
  return std::find(std::begin(kept), std::end(kept), key) != std::end(kept);
}

// A tar size field: octal digits, or base-256 when the top bit of its first byte is set.
int64_t sizeField(std::span<const uint8_t> block) {
  auto f = block.subspan(124, 12);
  if (f[0] & 0x80) {
    int64_t v = 0;
    for (size_t i = 1; i < f.size(); i++) {
      if (v > (INT64_MAX >> 8)) return -1;
      v = (v << 8) | f[i];
    }
    return (f[0] & 0x40) ? -1 : v;
  }
  int64_t v = 0;
  size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == 0)) i++;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; i++) v = v * 8 + (f[i] - '0');
  return v;
}

// ---- reading ----

// The library lists type flags it does not know as plain files and GNU dumpdirs as
// folders, and never says which flag a header held. So the source's bytes stay here
// until the library has consumed them and one block more: after a header has been
// read, the block just before the library's position is that member's own header
// (extension records come before it), whose flag then decides.
struct ReadCtx {
  struct Chunk {
    int64_t at = 0;  // offset in the stream
    std::vector<uint8_t> bytes;
    size_t n = 0;
  };
  core::Reader* src = nullptr;
  std::deque<Chunk> chunks;
  std::vector<uint8_t> spare;
  int64_t fed = 0;  // bytes handed to the library so far
  Error err;        // the source's own failure, handed back unchanged
  bool eof = false;

  // When the library stopped at an extended header (global or not) larger than it
  // takes: the bytes from that header on that it has been given, to be read again.
  std::optional<std::vector<uint8_t>> oversizedExtHeader(archive* a) const {
    // The library has taken the header block itself: it is the one before its position.
    int64_t at = archive_filter_bytes(a, 0) - 512;
    if (at < 0) return std::nullopt;
    std::vector<uint8_t> from;
    for (const Chunk& c : chunks) {
      int64_t lo = std::max(at, c.at), hi = c.at + static_cast<int64_t>(c.n);
      if (lo < hi) from.insert(from.end(), c.bytes.begin() + (lo - c.at), c.bytes.begin() + (hi - c.at));
    }
    if (from.size() < 512 || !checksumHolds(std::span<const uint8_t>(from).first(512), true)) return std::nullopt;
    if (from[156] != 'x' && from[156] != 'g') return std::nullopt;
    if (sizeField(std::span<const uint8_t>(from).first(512)) <= kLibExtLimit) return std::nullopt;
    return from;
  }

  // The block before the library's position, when its checksum holds.
  std::optional<std::array<uint8_t, 512>> lastHeader(archive* a) const {
    int64_t end = archive_filter_bytes(a, 0), from = end - 512;
    if (from < 0) return std::nullopt;
    std::array<uint8_t, 512> b;
    int64_t got = 0;
    for (const Chunk& c : chunks) {
      int64_t lo = std::max(from, c.at), hi = std::min(end, c.at + static_cast<int64_t>(c.n));
      if (lo >= hi) continue;
      std::copy_n(c.bytes.data() + (lo - c.at), hi - lo, b.data() + (lo - from));
      got += hi - lo;
    }
    if (got != 512 || !checksumHolds(b, true)) return std::nullopt;
    return b;
  }
};

la_ssize_t readCallback(archive* a, void* p, const void** out) {
  auto* ctx = static_cast<ReadCtx*>(p);
  if (ctx->err) return -1;
  if (ctx->eof) return 0;
  try {
    // The library is done with every buffer it was given before this call; keep
    // what it has not consumed and the block before that.
    int64_t used = archive_filter_bytes(a, 0);
    while (!ctx->chunks.empty() &&
           (used < 0 || ctx->chunks.front().at + static_cast<int64_t>(ctx->chunks.front().n) <= used - 512)) {
      ctx->spare = std::move(ctx->chunks.front().bytes);
      ctx->chunks.pop_front();
    }
    // A source that gives a few bytes at a time fills one buffer rather than keeping a
    // whole buffer for each read.
    constexpr size_t kChunk = 64 * 1024, kRoom = 16 * 1024;
    if (ctx->chunks.empty() || kChunk - ctx->chunks.back().n < kRoom) {
      std::vector<uint8_t> buf = std::move(ctx->spare);
      ctx->spare.clear();
      buf.resize(kChunk);
      ctx->chunks.push_back({ctx->fed, std::move(buf), 0});
    }
    ReadCtx::Chunk& c = ctx->chunks.back();
    auto r = ctx->src->read(std::span<uint8_t>(c.bytes).subspan(c.n));
    if (same(r.err, core::ErrEOF)) {
      ctx->eof = true;
    } else if (r.err) {
      // Bytes that came with an error are passed on; the error follows on the next call.
      ctx->err = r.err;
      if (r.n == 0) {
        archive_set_error(a, EIO, "%s", r.err.message().c_str());
        return -1;
      }
    }
    *out = c.bytes.data() + c.n;
    c.n += static_cast<size_t>(r.n);
    ctx->fed += r.n;
    return static_cast<la_ssize_t>(r.n);
  } catch (const std::exception& e) {
    ctx->err = core::newError(std::string("tar: ") + e.what());
    archive_set_error(a, EIO, "%s", e.what());
    return -1;
  }
}

bool readExactly(core::Reader& r, std::span<uint8_t> out) { return !core::readFull(r, out).err; }

// Reads the extended header at the start of src (header block and body) and gives it
// back with the records the listing doesn't use left out, its size and checksum set
// again. Fails when the header is larger than kMaxExtHeader or its records are broken.
core::Result<std::vector<uint8_t>> shrinkExtHeader(core::Reader& src) {
  std::array<uint8_t, 512> h;
  if (!readExactly(src, h)) return core::fail(core::newError("tar: extended header cut short"));
  int64_t size = sizeField(h);
  if (size < 0 || size > kMaxExtHeader)
    return core::fail(core::newError(
        fmt::format("tar: extended header of {} bytes is larger than the {} MiB allowed", size, kMaxExtHeader >> 20)));
  std::vector<uint8_t> body(static_cast<size_t>((size + 511) / 512 * 512));
  if (!readExactly(src, body)) return core::fail(core::newError("tar: extended header cut short"));
  body.resize(static_cast<size_t>(size));
  std::string kept;
  std::string_view rest(reinterpret_cast<const char*>(body.data()), body.size());
  while (!rest.empty()) {
    // "LEN KEY=VALUE\n", LEN counting the whole record.
    size_t sp = rest.find(' ');
    size_t len = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + std::min(sp, rest.size()), len);
    if (sp == std::string_view::npos || ec != std::errc() || p != rest.data() + sp || len <= sp + 1 ||
        len > rest.size() || rest[len - 1] != '\n')
      return core::fail(core::newError("tar: damaged extended header"));
    std::string_view rec = rest.substr(0, len);
    size_t eq = rec.find('=', sp + 1);
    if (eq == std::string_view::npos) return core::fail(core::newError("tar: damaged extended header"));
    if (keptRecord(rec.substr(sp + 1, eq - sp - 1))) kept += rec;
    rest.remove_prefix(len);
  }
  std::vector<uint8_t> out(h.begin(), h.end());
  std::string field = fmt::format("{:011o}", kept.size());
  std::copy(field.begin(), field.end(), out.begin() + 124);
  out[135] = 0;
  std::fill(out.begin() + 148, out.begin() + 156, ' ');
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; i++) sum += out[i];
  std::string chk = fmt::format("{:06o}", sum);
  std::copy(chk.begin(), chk.end(), out.begin() + 148);
  out[154] = 0;
  out.insert(out.end(), kept.begin(), kept.end());
  out.resize((out.size() + 511) / 512 * 512, 0);
  return out;
}

// The type flags listed; any other member is passed over.
bool listedFlag(uint8_t flag) {
  switch (flag) {
    case 0:
    case '0':
    case '7':
    case 'S':
    case '1':
    case '2':
    case '5': return true;
    default: return false;
  }
}

// A name as stored: the UTF-8 form when the library has one, else the raw bytes, which
// the library leaves as they are when they are not UTF-8. Raw bytes that are UTF-8 are
// the stored name itself (the library reads in the "C" locale), so its conversion, which
// costs more than the rest of reading a header, is asked only for the others.
template <const char* (*Utf8)(archive_entry*)>
std::string entryText(archive_entry* e, const char* raw) {
  if (raw && core::validUtf8(raw)) return raw;
  if (const char* utf8 = Utf8(e)) return utf8;
  return raw ? raw : "";
}

struct MemberState {
  archive* a = nullptr;
  ReadCtx* ctx = nullptr;
  bool done = false;
  bool consumed = false;
  // The library hands data out as blocks at offsets; what lies between them, and
  // after the last one up to the offset it gives at the end, is a hole of zeros.
  const uint8_t* block = nullptr;
  size_t blockLeft = 0;
  int64_t blockAt = 0;  // offset of block, or the member's end once `ended`
  int64_t out = 0;      // bytes handed to the caller so far
  bool ended = false;
  Error failed;
};

const Error errStale = core::sentinel("tar: member data read after its walk step");
const Error errReopen = core::sentinel("tar: member data can be read only once in a streamed archive");

class MemberReader final : public core::ReadCloser {
 public:
  explicit MemberReader(std::shared_ptr<MemberState> s) : s_(std::move(s)) {}
  // Fills the whole buffer when the member has that much, as a plain read would.
  core::IoResult read(std::span<uint8_t> buf) override {
    auto& s = *s_;
    if (s.done) return {0, errStale};
    if (s.failed) return {0, s.failed};
    size_t got = 0;
    while (got < buf.size()) {
      auto rest = buf.subspan(got);
      size_t n = 0;
      if (s.out < s.blockAt) {
        n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(rest.size()), s.blockAt - s.out));
        std::fill_n(rest.data(), n, uint8_t(0));
      } else if (s.blockLeft > 0) {
        n = std::min(rest.size(), s.blockLeft);
        std::copy_n(s.block, n, rest.data());
        s.block += n;
        s.blockLeft -= n;
        s.blockAt += static_cast<int64_t>(n);
      } else if (s.ended) {
        if (got == 0) return {0, core::ErrEOF};
        break;
      } else if (Error e = next(s)) {
        // Bytes already copied go out first; the error follows on the next read.
        s.failed = e;
        if (got == 0) return {0, e};
        break;
      }
      s.out += static_cast<int64_t>(n);
      got += n;
    }
    if (got > 0) s.consumed = true;
    return {static_cast<int64_t>(got), {}};
  }
  Error close() override { return {}; }

 private:
  static Error next(MemberState& s) {
    const void* b = nullptr;
    size_t n = 0;
    la_int64_t at = 0;
    int r = archive_read_data_block(s.a, &b, &n, &at);
    if (r == ARCHIVE_EOF) {
      // A sparse member may end in a hole: `at` is then its full size.
      s.ended = true;
      s.blockAt = std::max<int64_t>(at, s.out);
      return {};
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return s.ctx->err ? s.ctx->err : libError(s.a, "damaged member data");
    if (at < s.out) return libError(s.a, "member data blocks out of order");
    s.block = static_cast<const uint8_t*>(b);
    s.blockLeft = n;
    s.blockAt = at;
    return {};
  }

  std::shared_ptr<MemberState> s_;
};

uint32_t entryMode(archive_entry* e) {
  unsigned perm = archive_entry_perm(e);
  uint32_t m = perm & 0777;
  if (perm & 04000) m |= core::mode::Setuid;
  if (perm & 02000) m |= core::mode::Setgid;
  if (perm & 01000) m |= core::mode::Sticky;
  return m;
}

// ---- writing ----

struct WriteCtx {
  core::Writer* dst = nullptr;
  Error err;
  bool abandoned = false;
};

la_ssize_t writeCallback(archive* a, void* p, const void* buf, size_t n) {
  auto* ctx = static_cast<WriteCtx*>(p);
  if (ctx->abandoned) return -1;
  try {
    auto r = ctx->dst->write(std::span<const uint8_t>(static_cast<const uint8_t*>(buf), n));
    if (r.err) {
      ctx->err = r.err;
      archive_set_error(a, EIO, "%s", r.err.message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  } catch (const std::exception& e) {
    ctx->err = core::newError(std::string("tar: ") + e.what());
    archive_set_error(a, EIO, "%s", e.what());
    return -1;
  }
}

// Member data into the tar writer.
class DataWriter final : public core::Writer {
 public:
  DataWriter(archive* a, WriteCtx& ctx) : a_(a), ctx_(ctx) {}
  core::IoResult write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      la_ssize_t n = archive_write_data(a_, buf.data() + done, buf.size() - done);
      if (n <= 0) return {static_cast<int64_t>(done), ctx_.err ? ctx_.err : libError(a_, "write failed")};
      done += static_cast<size_t>(n);
    }
    return {static_cast<int64_t>(done), {}};
  }

 private:
  archive* a_;
  WriteCtx& ctx_;
};

class TarWriter {
 public:
  explicit TarWriter(core::Writer& dst) : a_(archive_write_new()) { ctx_.dst = &dst; }
  ~TarWriter() {
    // Not closed: the library still finishes the stream while it frees itself, so its
    // writes are refused from here on (the first refusal ends that quickly, without
    // padding out a member declared larger than what was written).
    ctx_.abandoned = true;
    archive_write_free(a_);
  }
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  Error open() {
    // ustar when a header fits, PAX records for what does not; no padding of the last
    // block beyond the two end blocks.
    if (archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        archive_write_open2(a_, &ctx_, nullptr, writeCallback, nullptr, nullptr) != ARCHIVE_OK)
      return failure("cannot start the tar stream");
    return {};
  }

  // One header. `link` is a symbolic link's target or a hard link's source.
  Error header(const std::string& name, mode_t type, unsigned perm, int64_t size, const core::Time& mtime,
               const std::string& link, bool hardlink) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    ThreadLocale loc(utf8Locale());
    setText(e.get(), name, archive_entry_set_pathname_utf8, archive_entry_copy_pathname);
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), perm);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_set_size(e.get(), size);
    if (!mtime.isZero()) {
      // Whole seconds, rounded to the nearest.
      archive_entry_set_mtime(e.get(), mtime.sec + (mtime.nsec >= 500000000 ? 1 : 0), 0);
    } else {
      archive_entry_set_mtime(e.get(), 0, 0);
    }
    if (hardlink)
      setText(e.get(), link, archive_entry_set_hardlink_utf8, archive_entry_copy_hardlink);
    else if (type == AE_IFLNK)
      setText(e.get(), link, archive_entry_set_symlink_utf8, archive_entry_copy_symlink);
    int r = archive_write_header(a_, e.get());
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return failure("cannot write the header");
    return {};
  }

  core::Writer& data() { return data_; }

  Error close() {
    if (archive_write_close(a_) != ARCHIVE_OK) return failure("cannot finish the tar stream");
    return {};
  }

 private:
  // Names that are not valid UTF-8 go in as raw bytes (the library marks them binary).
  static void setText(archive_entry* e, const std::string& text, void (*utf8)(archive_entry*, const char*),
                      void (*raw)(archive_entry*, const char*)) {
    if (core::validUtf8(text))
      utf8(e, text.c_str());
    else
      raw(e, text.c_str());
  }
  Error failure(std::string_view what) { return ctx_.err ? ctx_.err : libError(a_, what); }

  archive* a_;
  WriteCtx ctx_;
  DataWriter data_{a_, ctx_};
};

// Copies a file item's data, which must be exactly its declared Size.
Error copyData(core::Writer& w, const core::SrcEntry& it) {
  std::unique_ptr<core::ReadCloser> r;
  if (it.Open) {
    auto o = it.Open();
    if (!o) return o.error();
    r = std::move(*o);
  } else {
    r = std::make_unique<core::BytesReader>(std::string_view());
  }
  // One byte past Size is enough to tell that the data grew.
  core::LimitReader lim(*r, it.Size + 1);
  Error err = core::copyN(w, lim, it.Size).err;
  if (same(err, core::ErrUnexpectedEOF) || same(err, core::ErrEOF)) {
    err = errChangedSize(it.Name);
  } else if (err) {
    err = wrap(err, it.Name);
  } else {
    uint8_t extra;
    auto more = lim.read(std::span<uint8_t>(&extra, 1));
    if (more.n > 0)
      err = errChangedSize(it.Name);
    else if (more.err && !same(more.err, core::ErrEOF))
      err = wrap(more.err, it.Name);
  }
  (void)r->close();
  return err;
}

Error tarAppend(TarWriter& tw, std::span<const core::SrcEntry> items, std::stop_token cancel) {
  for (const auto& it : items) {
    if (cancel.stop_requested()) return core::ErrCancelled;
    unsigned perm = it.Mode & 0777;
    std::string name = it.Name;
    Error err;
    switch (it.Type) {
      case core::EntryType::Dir:
        while (name.ends_with('/')) name.pop_back();
        name += '/';
        err = tw.header(name, AE_IFDIR, perm ? perm : 0755, 0, it.ModTime, {}, false);
        break;
      case core::EntryType::Symlink:
        err = tw.header(name, AE_IFLNK, perm ? perm : 0777, 0, it.ModTime, it.Link, false);
        break;
      case core::EntryType::Hardlink: err = tw.header(name, AE_IFREG, perm, 0, it.ModTime, it.Link, true); break;
      default: err = tw.header(name, AE_IFREG, perm ? perm : 0644, it.Size, it.ModTime, {}, false); break;
    }
    if (err) return wrap(err, it.Name);
    if (it.Type == core::EntryType::File) {
      if (Error e = copyData(tw.data(), it)) return e;
    }
  }
  return {};
}

// Where the names are read ahead from: a stream kept by a look-ahead, or data read at
// any offset, where the members' data is skipped rather than read.
struct ScanCtx {
  core::Reader* src = nullptr;
  std::shared_ptr<core::ReaderAt> at;
  int64_t size = 0, pos = 0;
  std::vector<uint8_t> buf = std::vector<uint8_t>(64 * 1024);
};

la_ssize_t scanRead(archive*, void* p, const void** out) {
  auto* s = static_cast<ScanCtx*>(p);
  core::IoResult r;
  if (s->at) {
    auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(s->buf.size()), s->size - s->pos));
    r = s->at->readAt(std::span<uint8_t>(s->buf).first(want), s->pos);
    s->pos += r.n;
  } else {
    r = s->src->read(s->buf);
  }
  *out = s->buf.data();
  if (r.n == 0 && r.err && !same(r.err, core::ErrEOF)) return -1;
  return static_cast<la_ssize_t>(r.n);
}

la_int64_t scanSkip(archive*, void* p, la_int64_t request) {
  auto* s = static_cast<ScanCtx*>(p);
  int64_t n = std::clamp<int64_t>(request, 0, s->size - s->pos);
  s->pos += n;
  return n;
}

// The stored names of the members the tar library finds in the scan's source, up to the
// first header it cannot read.
std::vector<std::string> scanNames(ScanCtx& ctx, std::stop_token cancel) {
  std::vector<std::string> names;
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return names;
  archive_read_support_format_tar(a.get());
  if (ctx.at) archive_read_set_skip_callback(a.get(), scanSkip);
  ThreadLocale loc(storedBytesLocale());
  if (archive_read_open2(a.get(), &ctx, nullptr, scanRead, nullptr, nullptr) != ARCHIVE_OK) return names;
  archive_entry* e = nullptr;
  while (!cancel.stop_requested()) {
    int r = archive_read_next_header(a.get(), &e);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
    auto type = archive_entry_filetype(e);
    if (type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK || archive_entry_hardlink(e))
      names.push_back(entryText<archive_entry_pathname_utf8>(e, archive_entry_pathname(e)));
  }
  return names;
}

}  // namespace

bool tarMagic(std::span<const uint8_t> head) {
  if (head.size() < 512) return false;
  if (std::string_view(reinterpret_cast<const char*>(head.data()) + 257, 5) == "ustar") return true;
  return head[0] != 0 && checksumHolds(head.first(512), false);
}

Error readTar(const core::Input& in, const core::WalkFunc& fn) {
  auto src = in.Stream();
  if (!src) return core::newError("tar: no data");
  // Each oversized extended header starts a new library reader over a new context;
  // the earlier ones stay until the walk ends, as their sources feed the later ones.
  std::deque<ReadCtx> ctxs;
  std::deque<PrefixedReader> spliced;
  std::unique_ptr<archive, ArchiveFree> a;
  auto start = [&](core::Reader* from) -> Error {
    ReadCtx& ctx = ctxs.emplace_back();
    ctx.src = from;
    a.reset(archive_read_new());
    if (!a) return core::newError("tar: out of memory");
    // The tar format alone: compression layers are undone by the codecs before this.
    archive_read_support_format_tar(a.get());
    if (archive_read_open2(a.get(), &ctx, nullptr, readCallback, nullptr, nullptr) != ARCHIVE_OK)
      return ctx.err ? ctx.err : libError(a.get(), "not a tar archive");
    return {};
  };
  // The names' charset is guessed once for the whole archive, when the first name that
  // is not UTF-8 comes: from every name when the file is read directly (its headers read
  // where they lie), else from as many as the first kNameLookAhead bytes of the stream
  // hold.
  std::optional<KeptStart> kept;
  NameDecoder names;
  if (in.ReaderAt && !in.stream && in.Size >= 0) {
    names.prepareWhenNeeded([at = in.ReaderAt, size = in.Size, cancel = in.Opts.Cancel] {
      ScanCtx scan;
      scan.at = at;
      scan.size = size;
      return scanNames(scan, cancel);
    });
  } else {
    kept.emplace(*src, kNameLookAhead);
    names.prepareWhenNeeded([&kept, cancel = in.Opts.Cancel] {
      ScanCtx scan;
      scan.src = &kept->fromStart();
      auto raws = scanNames(scan, cancel);
      kept->scanned();
      return raws;
    });
  }
  if (Error e = start(kept ? static_cast<core::Reader*>(&*kept) : src.get())) return e;

  int64_t headers = 0;
  std::string lastName;
  for (;;) {
    ReadCtx& ctx = ctxs.back();
    archive_entry* e = nullptr;
    // Held while the header is read and its texts are taken, released for the callback.
    std::optional<ThreadLocale> loc(std::in_place, storedBytesLocale());
    int r = archive_read_next_header(a.get(), &e);
    // The source may have failed after handing over the bytes with the end blocks.
    if (r == ARCHIVE_EOF) return ctx.err;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      if (ctx.err) return ctx.err;
      // An extended header the library found too large: read here and walked on.
      if (auto pending = ctx.oversizedExtHeader(a.get())) {
        spliced.emplace_back(std::move(*pending), *ctx.src);
        auto shrunk = shrinkExtHeader(spliced.back());
        if (!shrunk) return shrunk.error();
        spliced.emplace_back(std::move(*shrunk), spliced.back());
        loc.reset();
        if (Error err = start(&spliced.back())) return err;
        continue;
      }
      // An invalid header after real ones is taken as trailing garbage: what came before
      // it stands, and the caller is told, since it may as well be a damaged header with
      // members behind it.
      if (r == ARCHIVE_RETRY && headers > 0) {
        warnReader(in.Opts, core::newError(lastName.empty()
                                               ? std::string("tar: ignoring unreadable data after the last tar entry")
                                               : "tar: ignoring unreadable data after the last tar entry (" + lastName +
                                                     "): a damaged header, or bytes after the end of the archive"));
        return {};
      }
      return libError(a.get(), "damaged header");
    }
    headers++;
    // Only "0" and "S" members can be sparse to the library, and both are listed; for
    // them the block before the position may be their map (after the header in the
    // old GNU form, at the start of the data in PAX 1.0) rather than the header.
    if (archive_entry_sparse_count(e) == 0) {
      if (auto h = ctx.lastHeader(a.get()); h && !listedFlag((*h)[156])) continue;
    }

    core::Entry ent;
    const char* hard = archive_entry_hardlink(e);
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: ent.Type = hard ? core::EntryType::Hardlink : core::EntryType::File; break;
      case AE_IFDIR: ent.Type = core::EntryType::Dir; break;
      case AE_IFLNK: ent.Type = core::EntryType::Symlink; break;
      default:
        if (!hard) continue;  // devices, pipes and sockets are not listed
        ent.Type = core::EntryType::Hardlink;
        break;
    }
    ent.Name = names.name(entryText<archive_entry_pathname_utf8>(e, archive_entry_pathname(e)));
    lastName = ent.Name;
    ent.Size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
    ent.Packed = -1;
    ent.Mode = entryMode(e);
    if (ent.Type == core::EntryType::Dir) ent.Mode |= core::mode::Dir;
    if (ent.Type == core::EntryType::Symlink) {
      ent.Mode |= core::mode::Symlink;
      ent.Link = names.link(entryText<archive_entry_symlink_utf8>(e, archive_entry_symlink(e)));
    } else if (ent.Type == core::EntryType::Hardlink) {
      ent.Link = names.link(entryText<archive_entry_hardlink_utf8>(e, hard));
    }
    if (archive_entry_mtime_is_set(e))
      ent.ModTime = core::Time::unix(archive_entry_mtime(e), archive_entry_mtime_nsec(e));

    loc.reset();

    auto state = std::make_shared<MemberState>();
    state->a = a.get();
    state->ctx = &ctx;
    ent.Open = [state]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
      if (state->done) return core::fail(errStale);
      if (state->consumed) return core::fail(errReopen);
      return std::make_unique<MemberReader>(state);
    };
    Error err = fn(ent);
    state->done = true;
    if (err) return err;
  }
}

Error writeTar(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& o) {
  TarWriter tw(dst);
  if (Error e = tw.open()) return e;
  if (Error e = tarAppend(tw, items, o.Cancel)) return e;
  return tw.close();
}

Error writeTarRoot(core::Writer& dst, std::span<const core::SrcEntry> items) {
  TarWriter tw(dst);
  if (Error e = tw.open()) return e;
  if (Error e = tw.header("./", AE_IFDIR, 0755, 0, core::Time::now(), {}, false)) return wrap(e, "./");
  if (Error e = tarAppend(tw, items, {})) return e;
  return tw.close();
}

void registerTar() {
  static const core::Format tar = [] {
    core::Format f;
    f.ID = "tar";
    f.Name = "TAR";
    f.Category = "Archive";
    f.Types = {ft(".tar", "Tape archive (POSIX/GNU/PAX)"), ft(".cbt", "Comic book TAR"),
               ft(".ova", "Open Virtualization Appliance (TAR)"), ft(".gem", "Ruby gem (TAR)")};
    f.Magic = tarMagic;
    f.Priority = 10;
    f.Read = readTar;
    f.Streamable = true;
    f.Write = writeTar;
    return f;
  }();
  core::RegisterFormat(&tar);
}

}  // namespace morwend::formats
