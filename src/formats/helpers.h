// Helpers every format file shares: file types and magic tests, openers, mode and
// MS-DOS time conversions, entry reading, scratch files and checked readers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/extract.h"
#include "core/file.h"
#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

using MagicFunc = std::function<bool(std::span<const uint8_t>)>;

// The one error value for a password that does not open an archive. Callers outside
// the format files recognise it by its text.
inline const core::Error errWrongPassword = core::sentinel("wrong password");

// A checksum that does not match the data read.
inline const core::Error errCRCMismatch = core::sentinel("CRC mismatch");

core::FileType ft(std::string ext, std::string desc);

// Magic tests: the data begins with s; the data holds s at offset off.
MagicFunc prefix(std::string s);
MagicFunc at(size_t off, std::string s);

// Openers that give, at every call, a new reader from the start; closing does nothing.
core::OpenFunc bytesOpener(std::vector<uint8_t> data);
core::OpenFunc sectionOpener(std::shared_ptr<core::ReaderAt> src, int64_t off, int64_t len);
// Buffers output bufSize bytes at a time and counts every byte written, which the
// writers' alignment follows. The first error sticks: every later call gives it.
class AlignedWriter final : public core::Writer {
 public:
  AlignedWriter(core::Writer& dst, size_t bufSize) : dst_(dst), size_(bufSize) { buf_.reserve(bufSize); }
  core::IoResult write(std::span<const uint8_t> b) override;
  core::Error put(std::span<const uint8_t> b) { return write(b).err; }
  core::Error put(std::string_view s) { return put(core::bytesOf(s)); }
  core::Error zeros(int64_t n);
  // Zeros up to the next multiple of n.
  core::Error padTo(int64_t n) { return zeros((n - count % n) % n); }
  core::Error flush();
  int64_t count = 0;

 private:
  core::Writer& dst_;
  size_t size_;
  std::vector<uint8_t> buf_;
  core::Error err_;
};

// A reader of len bytes of src from off that keeps src alive; closing does nothing.
std::unique_ptr<core::ReadCloser> sectionReader(std::shared_ptr<core::ReaderAt> src, int64_t off, int64_t len);

struct UnixMode {
  uint32_t Mode = 0;
  core::EntryType Type = core::EntryType::File;
};
// A Unix mode word (st_mode) as an entry's mode and type; the sticky bit is dropped.
UnixMode unixMode(uint32_t m);
// An item's mode as a Unix mode word, with default permissions when it has none.
uint32_t toUnixMode(const core::SrcEntry& e);

// MS-DOS date and time words, read in the local time zone; date 0 is the zero time.
core::Time dosTime(uint16_t date, uint16_t time);
struct DosTime {
  uint16_t Date = 0;
  uint16_t Time = 0;
};
// A time in the local zone as MS-DOS words, clamped to 1980..2107.
DosTime toDosTime(const core::Time& t);

// s without the ASCII white space (blank, tab, line feed, carriage return, vertical tab,
// form feed) around it.
std::string_view trimSpace(std::string_view s);

// The text up to the first zero byte, or all of it.
std::string cstr(std::span<const uint8_t> b);

// An item's whole content: a symbolic link's target, nothing for an item without
// Open, else the data read to the end (a close error is ignored).
core::Result<std::vector<uint8_t>> readAllEntry(const core::SrcEntry& e);
// A reader of what a writer stores for an item: a symbolic link's target, a file's
// data, or nothing.
core::Result<std::unique_ptr<core::ReadCloser>> openSrc(const core::SrcEntry& e);

// Reads at most limit bytes of an item's data (a symbolic link's target, a file's data,
// or nothing) a piece at a time into each; an error from each ends the reading.
core::Error readPieces(const core::SrcEntry& e, int64_t limit,
                       const std::function<core::Error(std::span<const uint8_t>)>& each);

// Copies a file item's data for a format that stored its Size before the data:
// "NAME: file changed size while archiving" when the data is shorter or longer.
core::Error writeSized(core::Writer& w, const core::SrcEntry& e);
core::Error errChangedSize(std::string_view name);

// Tells the options' Warn (when set) of an item a writer leaves out or stores under
// another name: "ID: NAME WHAT", as in "cab: a/link left out: cabinets can't hold
// symbolic links". Writers never print such notes; the caller shows them with its result.
void warnItem(const core::Options& o, std::string_view id, std::string_view name, std::string_view what);

// Names, through warnItem, the items a writer leaves out because the format holds only
// files (and, with `folders`, folder entries): links, and folders with no file stored
// below them, whose files do not bring them back. `archives` names the kind in the
// messages ("cabinets").
void warnLeftOut(const core::Options& o, std::string_view id, std::string_view archives,
                 std::span<const core::SrcEntry> items, bool folders);

// Counts the bytes that pass through to another writer.
using countingWriter = core::CountingWriter;

// A scratch file "morwend-*.tmp" in the system's temporary folder, and the clean-up
// that closes (ignoring errors) and deletes it.
struct TempFile {
  std::shared_ptr<core::File> File;
  std::function<void()> Cleanup;
};
core::Result<TempFile> tempFile();

// Keeps what is written in memory up to `limit` bytes and in a scratch file beyond.
class SpillWriter final : public core::Writer {
 public:
  explicit SpillWriter(size_t limit = size_t{1} << 20) : limit_(limit) {}
  ~SpillWriter() override;
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;
  core::IoResult write(std::span<const uint8_t> b) override;
  int64_t size() const { return size_; }
  // Everything written, from the start, into w or a piece at a time into each.
  core::Error copyTo(core::Writer& w);
  core::Error eachPiece(const std::function<core::Error(std::span<const uint8_t>)>& each);

 private:
  size_t limit_;
  int64_t size_ = 0;
  std::vector<uint8_t> mem_;
  std::shared_ptr<core::File> file_;
  std::function<void()> cleanup_;
};

// The longest symbolic-link target read from member content.
using core::kMaxLinkTarget;

// A reader's note of what it passed over without failing (to Warn, else standard error).
using core::warnReader;

// Bytes held in memory, then the rest of another reader.
class PrefixedReader final : public core::Reader {
 public:
  PrefixedReader(std::vector<uint8_t> head, core::Reader& rest) : head_(std::move(head)), rest_(rest) {}
  core::IoResult read(std::span<uint8_t> buf) override {
    if (pos_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - pos_);
      std::copy_n(head_.data() + pos_, n, buf.data());
      pos_ += n;
      return {static_cast<int64_t>(n), {}};
    }
    return rest_.read(buf);
  }

 private:
  std::vector<uint8_t> head_;
  size_t pos_ = 0;
  core::Reader& rest_;
};

// A symbolic link's target stored as member content, whole: empty when it is longer
// than kMaxLinkTarget bytes (never a cut target) or the member cannot be opened, and
// what came before a read error.
std::string linkFromContent(const core::OpenFunc& open);

// A reader that runs `check` when the wrapped reader reports end of data and reports
// the check's error (with that read's bytes) in its place. Closing closes `inner`
// when there is one (it is released after the wrapped reader).
std::unique_ptr<core::ReadCloser> verifyClose(std::unique_ptr<core::Reader> r, std::function<core::Error()> check,
                                              std::unique_ptr<core::Closer> inner = nullptr);

// One line of r, up to and including its line feed, into line; at the end of the data
// what there was with ErrEOF. A line longer than maxLen bytes (when above 0) gives tooLong.
core::Error readLine(core::BufferedReader& r, std::string& line, size_t maxLen = 0, const core::Error& tooLong = {});

// A reader whose every read gives no bytes and err.
std::unique_ptr<core::ReadCloser> errReader(core::Error err);

// A writer into w whose close does nothing.
std::unique_ptr<core::WriteCloser> nopWriteCloser(core::Writer& w);

}  // namespace morwend::formats
