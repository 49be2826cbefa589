/*
 * Implements the shared format helpers declared in the header: byte-pattern matchers, openers that
 * give a fresh reader over bytes or a section of a random-access source, and a buffering writer
 * that tracks its byte count for padding. It also holds the Unix mode and MS-DOS time conversions,
 * entry readers that treat a symbolic link's target as its content, and a writer that moves from
 * memory to a scratch file once it outgrows a limit. readAllEntry, readPieces and writeSized each
 * open the entry once and close the reader they opened before returning. VerifyReader, ErrReader
 * and NopWriteCloser are reached only through verifyClose, errReader and nopWriteCloser.
 */
#include "formats/helpers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "core/tempname.h"

namespace morwend::formats {

using core::Error;
using core::fail;
using core::ReadCloser;
using core::Result;

// Builds a FileType whose third field is always false here.
core::FileType ft(std::string ext, std::string desc) { return core::FileType{std::move(ext), std::move(desc), false}; }

MagicFunc prefix(std::string s) { return at(0, std::move(s)); }

MagicFunc at(size_t off, std::string s) {
  // The whole string must fit: with off 257 and "ustar", data shorter than 262 bytes fails before
  // any byte is compared.
  return [off, s = std::move(s)](std::span<const uint8_t> d) {
    // Each char is converted to uint8_t before comparing, so bytes above 0x7F and embedded zeros
    // in s match exactly.
    return d.size() >= off + s.size() && std::equal(s.begin(), s.end(), d.begin() + static_cast<ptrdiff_t>(off),
                                                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
  };
}

namespace {

// Keeps its source alive and reads one range of it from the start.
class SectionReadCloser final : public ReadCloser {
 public:
  // The shared pointer moves into the SectionReader, which keeps the source alive as long as this
  // reader exists.
  SectionReadCloser(std::shared_ptr<core::ReaderAt> src, int64_t off, int64_t len) : r_(std::move(src), off, len) {}
  core::IoResult read(std::span<uint8_t> buf) override { return r_.read(buf); }
  // Nothing to release here; the source goes with the last owner of the shared pointer.
  Error close() override { return {}; }

 private:
  core::SectionReader r_;
};

}  // namespace

core::OpenFunc bytesOpener(std::vector<uint8_t> data) {
  // The data moves once into a shared const buffer, so every copy of the opener serves the same
  // bytes without copying them again.
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  return [shared]() -> Result<std::unique_ptr<ReadCloser>> {
    // The reader views the shared buffer without owning it, so it must not outlive every copy of
    // the returned opener.
    return std::make_unique<core::BytesReader>(std::span<const uint8_t>(*shared));
  };
}

core::OpenFunc sectionOpener(std::shared_ptr<core::ReaderAt> src, int64_t off, int64_t len) {
  // Every call builds a new section reader starting again at off; the captured src shares
  // ownership with the caller.
  return [src, off, len]() -> Result<std::unique_ptr<ReadCloser>> { return sectionReader(src, off, len); };
}

core::IoResult AlignedWriter::write(std::span<const uint8_t> b) {
  // A stored error ends every later write with no bytes accepted.
  if (err_) return {0, err_};
  // count grows before the bytes are buffered or written, so it also includes a call that then
  // fails.
  count += static_cast<int64_t>(b.size());
  // When b does not fit in what is left of the buffer, the buffered bytes go out first to keep
  // order. A chunk of at least the buffer size then goes straight to dst_. With size 512 and 100
  // bytes buffered, a 600-byte write flushes the 100 and writes the 600 directly; a 450-byte write
  // flushes the 100 and buffers the 450.
  if (buf_.size() + b.size() > size_) {
    if (Error e = flush()) return {0, e};
    if (b.size() >= size_) {
      if ((err_ = core::writeAll(dst_, b))) return {0, err_};
      return {static_cast<int64_t>(b.size()), {}};
    }
  }
  // Because the test is "greater than", the buffer may hold exactly size_ bytes before the next
  // flush.
  buf_.insert(buf_.end(), b.begin(), b.end());
  return {static_cast<int64_t>(b.size()), {}};
}

Error AlignedWriter::zeros(int64_t n) {
  // Zeros pass through put from this static block, so they are counted and buffered like data. For
  // n 5000 that is 4096 bytes, then 904; n of 0 or less writes nothing.
  static const uint8_t z[4096] = {};
  while (n > 0) {
    int64_t k = std::min<int64_t>(n, sizeof z);
    if (Error e = put(std::span<const uint8_t>(z, static_cast<size_t>(k)))) return e;
    n -= k;
  }
  return {};
}

Error AlignedWriter::flush() {
  if (err_) return err_;
  // The buffer is written in one call and cleared even if that write fails. The error is kept in
  // err_, so every later write and flush returns it.
  if (!buf_.empty()) err_ = core::writeAll(dst_, buf_);
  buf_.clear();
  return err_;
}

std::unique_ptr<ReadCloser> sectionReader(std::shared_ptr<core::ReaderAt> src, int64_t off, int64_t len) {
  return std::make_unique<SectionReadCloser>(std::move(src), off, len);
}

// Only the 0777 permission bits are kept. The setuid (04000) and setgid (02000) bits become the
// core flags, and the sticky bit (01000) is ignored. Example: 0041777 gives 0777|Dir with type
// Dir.
UnixMode unixMode(uint32_t m) {
  UnixMode u;
  u.Mode = m & 0777;
  if (m & 04000) u.Mode |= core::mode::Setuid;
  if (m & 02000) u.Mode |= core::mode::Setgid;
  // The type field 0170000: no type (0) and regular (0100000) stay File, directories and links get
  // both a flag and a type, and any other type (device, pipe, socket) is flagged Irregular but
  // keeps type File.
  switch (m & 0170000) {
    case 0:
    case 0100000: break;
    case 0040000:
      u.Mode |= core::mode::Dir;
      u.Type = core::EntryType::Dir;
      break;
    case 0120000:
      u.Mode |= core::mode::Symlink;
      u.Type = core::EntryType::Symlink;
      break;
    default: u.Mode |= core::mode::Irregular; break;
  }
  return u;
}

uint32_t toUnixMode(const core::SrcEntry& e) {
  // Only the 0777 bits are used, so setuid, setgid and sticky flags never reach the result; zero
  // permissions take the per-type default.
  uint32_t p = e.Mode & 0777;
  switch (e.Type) {
    case core::EntryType::Dir: return 0040000 | (p ? p : 0755);
    case core::EntryType::Symlink: return 0120000 | (p ? p : 0777);
    // Hard links and every other type are written as regular files.
    default: return 0100000 | (p ? p : 0644);
  }
}

// The date word holds years since 1980 in bits 9-15, the month in bits 5-8 and the day in bits
// 0-4. The time word holds the hour in bits 11-15, the minute in bits 5-10 and half the seconds in
// bits 0-4. Example: 0x585D, 0x6DAF gives 2024-02-29 13:45:30.
core::Time dosTime(uint16_t date, uint16_t time) {
  if (date == 0) return {};
  std::tm tm{};
  tm.tm_year = 80 + (date >> 9);
  tm.tm_mon = ((date >> 5) & 15) - 1;
  tm.tm_mday = date & 31;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 63;
  tm.tm_sec = 2 * (time & 31);
  // -1 lets mktime decide whether summer time applies on that date.
  tm.tm_isdst = -1;
  // mktime rolls out-of-range fields over (month 0 is December of the year before).
  std::time_t t = std::mktime(&tm);
  // tm_gmtoff is read after mktime has normalised tm, so it is the offset, in seconds east of UTC,
  // in force at that instant.
  return core::Time::unix(t, 0, static_cast<int32_t>(tm.tm_gmtoff));
}

DosTime toDosTime(const core::Time& t) {
  std::time_t s = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  // On failure the year is set to 1900 or 2200, so the clamps below pick the low or the high
  // limit.
  if (!localtime_r(&s, &tm)) {
    // Only times thousands of millions of years away fail here.
    tm.tm_year = t.sec < 0 ? 0 : 300;
  }
  int year = tm.tm_year + 1900;
  // 0x0021 is 1980-01-01 at 00:00:00. 0xFF9F is 2107-12-31 and 0xBF7D is 23:59:58, the latest
  // value the words can hold.
  if (year < 1980) return {0x0021, 0x0000};
  if (year > 2107) return {0xFF9F, 0xBF7D};
  // Seconds are halved, so an odd second rounds down: 13:45:31 gives 0x6DAF, the same as 13:45:30.
  return {static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday),
          static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec >> 1))};
}

// An empty span or one starting with a zero byte gives an empty string.
std::string cstr(std::span<const uint8_t> b) {
  size_t n = 0;
  while (n < b.size() && b[n] != 0) n++;
  return std::string(reinterpret_cast<const char*>(b.data()), n);
}

Result<std::vector<uint8_t>> readAllEntry(const core::SrcEntry& e) {
  // A link's target is returned without calling Open, even if the entry has one.
  if (e.Type == core::EntryType::Symlink) return std::vector<uint8_t>(e.Link.begin(), e.Link.end());
  // Entries without Open, such as directories, have empty content and no error.
  if (!e.Open) return std::vector<uint8_t>{};
  auto r = e.Open();
  if (!r) return fail(r.error());
  // readAll's result, including a read error, is returned as it is.
  auto data = core::readAll(**r);
  (void)(*r)->close();
  return data;
}

Result<std::unique_ptr<ReadCloser>> openSrc(const core::SrcEntry& e) {
  // As in readAllEntry, a link never calls Open; an Open failure comes back from Open unchanged.
  if (e.Type == core::EntryType::Symlink) return std::make_unique<core::BytesReader>(std::string_view(e.Link));
  if (e.Open) return e.Open();
  return std::make_unique<core::BytesReader>(std::string_view());
}

Error readPieces(const core::SrcEntry& e, int64_t limit, const std::function<Error(std::span<const uint8_t>)>& each) {
  // The whole target, cut to limit bytes, is passed in a single call.
  if (e.Type == core::EntryType::Symlink)
    return each(core::bytesOf(e.Link).first(
        static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(e.Link.size())))));
  if (!e.Open) return {};
  auto r = e.Open();
  if (!r) return r.error();
  // The LimitReader caps the item at limit bytes, however much more the source holds.
  core::LimitReader lim(**r, limit);
  // This one buffer is reused for every piece, so a piece is valid only during its callback.
  std::vector<uint8_t> buf(256 * 1024);
  Error err;
  for (;;) {
    auto got = lim.read(buf);
    // Bytes are passed on before the error is checked, so data that arrives together with ErrEOF
    // is not lost.
    if (got.n > 0)
      if ((err = each(std::span<const uint8_t>(buf).first(static_cast<size_t>(got.n))))) break;
    // End of data ends the loop without an error; any other read error or a callback error is
    // returned. A close error is ignored either way.
    if (same(got.err, core::ErrEOF)) break;
    if ((err = got.err)) break;
  }
  (void)(*r)->close();
  return err;
}

Error errChangedSize(std::string_view name) {
  return core::newError(std::string(name) + ": file changed size while archiving");
}

Error writeSized(core::Writer& w, const core::SrcEntry& e) {
  // Without Open only a declared Size of 0 is consistent.
  if (!e.Open) return e.Size == 0 ? Error() : errChangedSize(e.Name);
  auto r = e.Open();
  if (!r) return wrap(r.error(), e.Name);
  // One byte past Size is enough to tell that the data grew.
  core::LimitReader lim(**r, e.Size + 1);
  // copyN copies exactly Size bytes; a source with fewer bytes ends with ErrEOF or
  // ErrUnexpectedEOF, which becomes the changed-size error below.
  Error err = core::copyN(w, lim, e.Size).err;
  if (!err) {
    uint8_t extra;
    // Example: Size 2 with data "abc" copies "ab", this read finds 'c', and the item is reported
    // as changed. With Size 4 and "abc", copyN runs short instead.
    auto more = lim.read(std::span<uint8_t>(&extra, 1));
    if (more.n > 0)
      err = errChangedSize(e.Name);
    else if (more.err && !same(more.err, core::ErrEOF))
      err = wrap(more.err, e.Name);
  } else if (same(err, core::ErrUnexpectedEOF) || same(err, core::ErrEOF)) {
    err = errChangedSize(e.Name);
  } else {
    err = wrap(err, e.Name);
  }
  // The reader is always closed, but its error is reported only when nothing failed before.
  Error cerr = (*r)->close();
  if (!err && cerr) err = wrap(cerr, e.Name);
  return err;
}

Result<TempFile> tempFile() {
  auto f = core::createTemp(core::tempDir(), "morwend-*.tmp");
  if (!f) return fail(f.error());
  // Shared ownership lets the clean-up closure hold the file open until it runs, whatever happens
  // to the returned File field.
  std::shared_ptr<core::File> file = std::move(*f);
  return TempFile{file, [file] {
                    (void)file->close();
                    ::unlink(file->path().c_str());
                  }};
}

SpillWriter::~SpillWriter() {
  // cleanup_ is set only once the data spilled, so the scratch file is closed and deleted with the
  // writer.
  if (cleanup_) cleanup_();
}

core::IoResult SpillWriter::write(std::span<const uint8_t> b) {
  // The first write that would take memory past limit_ moves the buffered bytes into a new scratch
  // file and frees the buffer; every later write goes to the file. Example: with 1 MiB limit and
  // 900 KiB held, a 200 KiB write spills 900 KiB, then writes 200 KiB to the file.
  if (!file_ && mem_.size() + b.size() > limit_) {
    auto tmp = tempFile();
    if (!tmp) return {0, tmp.error()};
    file_ = tmp->File;
    cleanup_ = tmp->Cleanup;
    if (Error e = core::writeAll(*file_, mem_)) return {0, e};
    mem_ = {};
  }
  if (file_) {
    if (Error e = core::writeAll(*file_, b)) return {0, e};
  } else {
    mem_.insert(mem_.end(), b.begin(), b.end());
  }
  // size_ grows only for a write that succeeded.
  size_ += static_cast<int64_t>(b.size());
  return {static_cast<int64_t>(b.size()), {}};
}

Error SpillWriter::copyTo(core::Writer& w) {
  return eachPiece([&w](std::span<const uint8_t> b) { return core::writeAll(w, b); });
}

Error SpillWriter::eachPiece(const std::function<Error(std::span<const uint8_t>)>& each) {
  // Without a spill, each is called once with the whole buffer, even when nothing was written.
  if (!file_) return each(mem_);
  std::vector<uint8_t> buf(256 * 1024);
  for (int64_t off = 0; off < size_;) {
    auto piece = std::span<uint8_t>(buf).first(
        static_cast<size_t>(std::min<int64_t>(size_ - off, static_cast<int64_t>(buf.size()))));
    // Reading by offset leaves the file's write position untouched; 600 KiB comes back as 256, 256
    // and 88 KiB.
    auto got = core::readFullAt(*file_, piece, off);
    if (got.err) return got.err;
    if (Error e = each(piece)) return e;
    off += static_cast<int64_t>(piece.size());
  }
  return {};
}

std::string linkFromContent(const core::OpenFunc& open) {
  if (!open) return {};
  auto r = open();
  // No opener or an open failure gives an empty target.
  if (!r) return {};
  // One byte more than a target may hold tells a longer one.
  std::string out(static_cast<size_t>(kMaxLinkTarget) + 1, '\0');
  auto got = core::readFull(**r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  // readFull's error is not checked: what was read before it is kept.
  out.resize(static_cast<size_t>(got.n));
  (void)(*r)->close();
  // Getting all kMaxLinkTarget+1 bytes means the target is longer, and it is dropped rather than
  // cut.
  if (static_cast<int64_t>(out.size()) > kMaxLinkTarget) return {};
  return out;
}

namespace {

// The check runs at most once, on the first ErrEOF from the wrapped reader. Its error, or ErrEOF
// when it passes or is empty, is stored, and every later read returns it with no bytes without
// touching r_. Other read errors pass through and run no check.
class VerifyReader final : public ReadCloser {
 public:
  VerifyReader(std::unique_ptr<core::Reader> r, std::function<Error()> check, std::unique_ptr<core::Closer> inner)
      : inner_(std::move(inner)), r_(std::move(r)), check_(std::move(check)) {}
  core::IoResult read(std::span<uint8_t> buf) override {
    if (checked_) return {0, final_};
    auto res = r_->read(buf);
    if (same(res.err, core::ErrEOF)) {
      checked_ = true;
      final_ = core::ErrEOF;
      if (check_) {
        if (Error e = check_()) final_ = e;
      }
      res.err = final_;
    }
    return res;
  }
  // Only inner is closed; the wrapped reader itself has no close.
  Error close() override { return inner_ ? inner_->close() : Error(); }

 private:
  // Declared first so it outlives a wrapped reader that reads through it.
  std::unique_ptr<core::Closer> inner_;
  std::unique_ptr<core::Reader> r_;
  std::function<Error()> check_;
  bool checked_ = false;
  Error final_;
};

class ErrReader final : public ReadCloser {
 public:
  explicit ErrReader(Error err) : err_(std::move(err)) {}
  // Every read gives no bytes and the same error; the buffer is never touched.
  core::IoResult read(std::span<uint8_t>) override { return {0, err_}; }
  Error close() override { return {}; }

 private:
  Error err_;
};

class NopWriteCloser final : public core::WriteCloser {
 public:
  explicit NopWriteCloser(core::Writer& w) : w_(w) {}
  core::IoResult write(std::span<const uint8_t> buf) override { return w_.write(buf); }
  Error close() override { return {}; }

 private:
  // Only a reference is held, so w must outlive this writer.
  core::Writer& w_;
};

}  // namespace

std::unique_ptr<ReadCloser> verifyClose(std::unique_ptr<core::Reader> r, std::function<Error()> check,
                                        std::unique_ptr<core::Closer> inner) {
  return std::make_unique<VerifyReader>(std::move(r), std::move(check), std::move(inner));
}

// The result views s's characters, so it is valid only while they are; text made only of white
// space gives an empty view.
std::string_view trimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

Error readLine(core::BufferedReader& r, std::string& line, size_t maxLen, const Error& tooLong) {
  line.clear();
  for (;;) {
    // The line is built from peeks of up to 4096 bytes, and only what is appended is discarded
    // from r.
    auto p = r.peek(4096);
    // At the end of the data the partial last line stays in line, returned with the peek's error
    // or ErrEOF.
    if (p.data.empty()) return p.err ? p.err : core::ErrEOF;
    auto nl = std::find(p.data.begin(), p.data.end(), uint8_t('\n'));
    size_t n = nl == p.data.end() ? p.data.size() : static_cast<size_t>(nl - p.data.begin()) + 1;
    // The +1 lets the line feed sit past maxLen: with maxLen 10, ten characters and a line feed
    // pass, eleven and a line feed give tooLong. The chunk is then left in r, and line holds the
    // earlier chunks.
    if (maxLen > 0 && line.size() + n > maxLen + 1) return tooLong;
    line.append(reinterpret_cast<const char*>(p.data.data()), n);
    (void)r.discard(static_cast<int64_t>(n));
    if (nl != p.data.end()) return {};
  }
}

std::unique_ptr<ReadCloser> errReader(Error err) { return std::make_unique<ErrReader>(std::move(err)); }

std::unique_ptr<core::WriteCloser> nopWriteCloser(core::Writer& w) { return std::make_unique<NopWriteCloser>(w); }

void warnItem(const core::Options& o, std::string_view id, std::string_view name, std::string_view what) {
  // Nothing happens when Warn is unset; the note reads "ID: NAME WHAT".
  if (o.Warn) o.Warn(core::newError(fmt::format("{}: {} {}", id, name, what)));
}

void warnLeftOut(const core::Options& o, std::string_view id, std::string_view archives,
                 std::span<const core::SrcEntry> items, bool folders) {
  if (!o.Warn) return;
  std::vector<std::string_view> files;
  // Only File entries count, sorted so a folder's contents can be found by binary search; with
  // folders true no folder is ever reported.
  if (!folders) {
    for (const auto& e : items)
      if (e.Type == core::EntryType::File) files.push_back(e.Name);
    std::sort(files.begin(), files.end());
  }
  for (const auto& e : items) {
    std::string_view why;
    // Links are always reported, whether or not folders are kept.
    if (e.Type == core::EntryType::Symlink) why = "symbolic links";
    if (e.Type == core::EntryType::Hardlink) why = "hard links";
    if (e.Type == core::EntryType::Dir && !folders) {
      // The name is given exactly one trailing slash so "a" cannot match a file "ab".
      std::string dir(e.Name);
      while (dir.ends_with('/')) dir.pop_back();
      dir += '/';
      // Every file under the folder starts with "dir/" and sorts at or after it, so the first name
      // not below "dir/" decides. Example: for folder "a" with files "ab" and "b", lower_bound
      // finds "ab", which does not start with "a/", so the folder is reported as empty.
      auto below = std::lower_bound(files.begin(), files.end(), std::string_view(dir));
      if (below == files.end() || !below->starts_with(dir)) why = "empty folders";
    }
    if (!why.empty()) warnItem(o, id, e.Name, fmt::format("left out: {} can't hold {}", archives, why));
  }
}

}  // namespace morwend::formats
