/*
 * Reads and writes six encodings: uuencode, xxencode, yEnc, BinHex 4.0, MacBinary and
 * AppleSingle/AppleDouble, and registers a format description for each. Readers take the whole
 * input or a random-access source, decode it into member entries, and pass each entry to the walk
 * callback. BinHex and MacBinary members open lazily, either from the kept coded bytes or from
 * sections of the source. Writers that wrap their destination in Buffered see the first write
 * failure only at the final flush. Writers that must state a length up front get it from sizeOf
 * and stream the data through eachSized, which fails when the data no longer matches that length.
 */
#include "formats/encodings.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "codecs/codecs.h"
#include "core/registry.h"
#include "formats/charset.h"
#include "formats/helpers.h"

namespace morwend::formats {

using core::Error;

namespace {

// splitLines stops with errLineTooLong at any line longer than this (1 MiB), counting its line
// feed.
constexpr size_t kMaxLine = 1 << 20;
constexpr int64_t kMacEpochUnix = -2082844800;  // 1904-01-01T00:00:00Z
// The opening words of the first line: BinHex 4.0 writes "... with BinHex 4.0)", other
// encoders a sentence of their own.
constexpr std::string_view kBinHexPhrase = "(This file must be converted";
// A character's 6-bit value is its index here: readBinHex builds its lookup table from this string
// and BinHexOut indexes into it.
constexpr std::string_view kBinHexAlphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

// The pattern matches at any line start: "begin" or "begin-base64", a space, three or four octal
// digits, a space, then the first character of a name. Latin1 makes every byte match as one
// character, so binary data around the text cannot break the match. The pattern is compiled once,
// on first call.
const RE2& uuBeginPattern() {
  static const RE2 re("(?m)^begin(-base64)? [0-7]{3,4} \\S", RE2::Latin1);
  return re;
}

// Views the bytes as characters without copying; the view is valid only while b's storage lives.
std::string_view asText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A write buffer that keeps the first failure of its destination and reports it at
// flush; later writes do nothing.
class WriteBuffer final : public core::Writer {
 public:
  explicit WriteBuffer(core::Writer& dst) : dst_(dst) { buf_.reserve(kSize); }
  // Once a flush has failed, every later write returns 0 bytes and that error. Otherwise the whole
  // length is reported as written even though it may still sit in the buffer. A single write
  // larger than kSize goes out in one flush.
  core::IoResult write(std::span<const uint8_t> b) override {
    if (err_) return {0, err_};
    buf_.insert(buf_.end(), b.begin(), b.end());
    if (buf_.size() >= kSize) {
      if (Error e = flush()) return {0, e};
    }
    return {static_cast<int64_t>(b.size()), {}};
  }
  Error flush() {
    // The buffer is cleared even when the write fails, so that data is dropped. err_ stays set,
    // and each later flush returns the same error.
    if (!err_ && !buf_.empty()) err_ = core::writeAll(dst_, buf_);
    buf_.clear();
    return err_;
  }

  static constexpr size_t kSize = 4096;

 private:
  core::Writer& dst_;
  std::vector<uint8_t> buf_;
  Error err_;
};

// The destination's own buffer when it already is one, else a new one over it.
class Buffered {
 public:
  // The dynamic_cast makes nested writers share one buffer instead of stacking a second one. own_
  // is set only when a new buffer is made here. The caller still has to flush through operator*,
  // which also flushes the outer buffer when the destination was already one.
  explicit Buffered(core::Writer& w) {
    if (auto* b = dynamic_cast<WriteBuffer*>(&w)) {
      w_ = b;
    } else {
      own_ = std::make_unique<WriteBuffer>(w);
      w_ = own_.get();
    }
  }
  WriteBuffer& operator*() const { return *w_; }

 private:
  std::unique_ptr<WriteBuffer> own_;
  WriteBuffer* w_ = nullptr;
};

// The write result is discarded. Through a WriteBuffer, a failure still surfaces at its flush.
void put(core::Writer& w, std::string_view s) { (void)w.write(core::bytesOf(s)); }

// Strips any mix of trailing CR and LF: "a\r\n\r\n" gives "a".
std::string_view trimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The name part after the last "/" (a trailing "/" ignored): "." for an empty name and
// "/" for a name of only slashes.
std::string baseName(std::string_view name) {
  // Examples: "a/b/" gives "b", "///" gives "/", "x" gives "x".
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return "/";
  if (size_t k = name.rfind('/'); k != std::string_view::npos) name.remove_prefix(k + 1);
  return std::string(name);
}

// The name a Mac header stores: Mac OS Roman, as its readers take it, cut to 63 bytes.
std::string macName(std::string_view name) {
  // The cut at 63 matches macBinaryMagic, which accepts name lengths of 1 to 63 only. Mac OS Roman
  // uses one byte per character, so the cut never splits a character.
  std::string n = encodeMacRoman(baseName(name));
  if (n.size() > 63) n.resize(63);
  return n;
}

// Returns the first regular file, else the first item of any type. It returns null only when items
// is empty.
const core::SrcEntry* singleFile(std::span<const core::SrcEntry> items) {
  for (const auto& e : items)
    if (e.Type == core::EntryType::File) return &e;
  return items.empty() ? nullptr : &items.front();
}

// Mode defaults to 0644. Callers overwrite Mode or ModTime when their format carries them.
core::Entry fileEntry(std::string name, int64_t size, core::OpenFunc open) {
  core::Entry e;
  e.Name = std::move(name);
  e.Type = core::EntryType::File;
  e.Size = size;
  e.Packed = -1;
  e.Mode = 0644;
  e.Open = std::move(open);
  return e;
}

// A fork of a file: a section that must deliver all of its length, so a file cut
// short fails the read rather than extracting short.
class ForkReader final : public core::ReadCloser {
 public:
  ForkReader(std::shared_ptr<core::ReaderAt> src, int64_t off, int64_t len)
      : sec_(std::move(src), off, len), len_(len) {}
  // got_ counts the bytes delivered. An end of data reached before len_ bytes is turned into
  // ErrUnexpectedEOF.
  core::IoResult read(std::span<uint8_t> buf) override {
    auto r = sec_.read(buf);
    got_ += r.n;
    if (same(r.err, core::ErrEOF) && got_ < len_) r.err = core::ErrUnexpectedEOF;
    return r;
  }
  Error close() override { return {}; }

 private:
  core::SectionReader sec_;
  int64_t len_, got_ = 0;
};

core::OpenFunc forkOpener(std::shared_ptr<core::ReaderAt> src, int64_t off, int64_t len) {
  // Each call of the returned function opens a fresh reader at off that shares src, so a member
  // can be opened any number of times.
  return [src, off, len]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
    return std::make_unique<ForkReader>(src, off, len);
  };
}

// Reads big-endian; the caller must keep off + 3 inside b. For example, the bytes 00 00 01 02 give
// 258.
uint32_t be32(std::span<const uint8_t> b, size_t off) {
  return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
}
uint16_t be16(std::span<const uint8_t> b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); }
void putBE32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}
void putBE16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}

// zlib's crc32 takes a uInt length, so the data is fed in pieces of at most 2^30 bytes, chaining
// the running value.
uint32_t crc32Of(std::span<const uint8_t> d) {
  uLong c = crc32(0L, Z_NULL, 0);
  for (size_t i = 0; i < d.size();) {
    uInt n = static_cast<uInt>(std::min<size_t>(d.size() - i, 1u << 30));
    c = crc32(c, d.data() + i, n);
    i += n;
  }
  return static_cast<uint32_t>(c);
}

// An unsigned number of at most 32 bits in the given base, the whole text.
std::optional<uint32_t> parseU32(std::string_view s, int base, bool saturate) {
  // Any character that is not a digit of base, or empty text, gives nullopt. For example, "777" in
  // base 8 gives 511.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  bool over = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFu) {
      over = true;
      v = 0xFFFFFFFFu;
    }
  }
  if (over && !saturate) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// ---- uuencode and xxencode ----

UUCharValue uuChar(uint8_t c) {
  // Space through backquote map to 0..63, and the & 63 makes backquote read as 0 like space. For
  // example, '!' gives 1 and 'M' gives 45.
  if (c >= 0x20 && c <= 0x60) return {(c - 0x20) & 63, true};
  return {};
}

UUCharValue xxChar(uint8_t c) {
  // The value is the character's index in kXXAlphabet. A character not in the alphabet gives a
  // result that is not ok.
  size_t k = kXXAlphabet.find(static_cast<char>(c));
  if (k == std::string_view::npos) return {};
  return {static_cast<int>(k), true};
}

// One begin...end block found by uuDecodeAllAs. Its lines are views into the input text and are
// valid only while that text lives.
struct Section {
  bool base64 = false;
  std::string name;
  uint32_t mode = 0;
  std::vector<std::string_view> lines;
};

// Lines of text split at line feeds, trailing carriage returns removed; a line over
// the limit stops the split.
struct Lines {
  std::vector<std::string_view> lines;
  Error err;
};
// need includes the line feed, so a line of exactly kMaxLine bytes plus its LF fails. Lines split
// before a failure are kept. A trailing LF yields no empty last line, because the loop ends at the
// end of the text.
Lines splitLines(std::string_view text) {
  Lines out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    size_t need = j == std::string_view::npos ? text.size() - i : j - i + 1;
    if (need > kMaxLine) {
      out.err = errLineTooLong;
      break;
    }
    std::string_view line = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.lines.push_back(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace

namespace {

// The data lines of a uu section, fed as data comes: full 45-byte lines at once, the
// rest carried to the next piece or to finish, which writes the last line and the end.
class UULines {
 public:
  // alphabet_ must have at least 64 characters. Index 0 also serves as the zero-length line, and
  // index 45 as the length of a full line.
  UULines(core::Writer& w, std::string_view alphabet) : w_(w), alphabet_(alphabet) {}
  // The carry is topped up to 45 bytes first; full lines then come straight from data without
  // copying. For example, with 40 bytes carried and 100 new: 5 complete the carried line, two
  // lines take 90, and 5 are carried again.
  void add(std::span<const uint8_t> data) {
    if (!carry_.empty()) {
      size_t n = std::min(data.size(), 45 - carry_.size());
      carry_.insert(carry_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      data = data.subspan(n);
      if (carry_.size() < 45) return;
      line(carry_);
      carry_.clear();
    }
    for (; data.size() >= 45; data = data.subspan(45)) line(data.first(45));
    carry_.assign(data.begin(), data.end());
  }
  // The last short line, if any, is written first. Then comes a zero-length line and "end".
  void finish() {
    if (!carry_.empty()) line(carry_);
    carry_.clear();
    put(w_, std::string(1, alphabet_[0]) + "\nend\n");
  }

 private:
  // A length character comes first, then four characters for each three input bytes, with missing
  // bytes taken as zero. For example, 45 bytes give 61 characters, and a final 4 bytes give 1 + 8
  // characters.
  void line(std::span<const uint8_t> d) {
    size_t n = d.size();
    text_.clear();
    text_ += alphabet_[n];
    for (size_t g = 0; g < n; g += 3) {
      uint8_t b0 = d[g], b1 = g + 1 < n ? d[g + 1] : 0, b2 = g + 2 < n ? d[g + 2] : 0;
      text_ += alphabet_[b0 >> 2];
      text_ += alphabet_[(b0 & 3) << 4 | b1 >> 4];
      text_ += alphabet_[(b1 & 15) << 2 | b2 >> 6];
      text_ += alphabet_[b2 & 63];
    }
    text_ += '\n';
    put(w_, text_);
  }

  core::Writer& w_;
  std::string_view alphabet_;
  std::vector<uint8_t> carry_;
  std::string text_;
};

// A file's data for a writer that states its length before the data: the declared
// length, which the data read must come to, or for a file of unknown length its data
// spilled first.
struct Sized {
  // spill is set only when the source's size was unknown. Its data is then replayed instead of
  // being read again.
  int64_t size = 0;
  std::unique_ptr<SpillWriter> spill;
};

// A symlink's size is the length of its target text, and an entry with no Open has size 0. A known
// Size is taken as given and checked later by eachSized. Only an unknown size makes this read and
// spill the whole file.
core::Result<Sized> sizeOf(const core::SrcEntry& e) {
  Sized s;
  if (e.Type == core::EntryType::Symlink || !e.Open) {
    s.size = e.Type == core::EntryType::Symlink ? static_cast<int64_t>(e.Link.size()) : 0;
    return s;
  }
  if (e.Size >= 0) {
    s.size = e.Size;
    return s;
  }
  s.spill = std::make_unique<SpillWriter>();
  if (Error err = readPieces(e, INT64_MAX, [&](std::span<const uint8_t> b) { return core::writeAll(*s.spill, b); }))
    return core::fail(err);
  s.size = s.spill->size();
  return s;
}

// The data of a sized file a piece at a time; "NAME: file changed size while
// archiving" when it does not come to the stated length.
Error eachSized(const core::SrcEntry& e, const Sized& s, const std::function<Error(std::span<const uint8_t>)>& each) {
  if (s.spill) return s.spill->eachPiece(each);
  int64_t got = 0;
  Error err = readPieces(e, s.size + 1, [&](std::span<const uint8_t> b) -> Error {
    got += static_cast<int64_t>(b.size());
    if (got > s.size) return errChangedSize(e.Name);
    return each(b);
  });
  if (err) return err;
  return got == s.size ? Error() : errChangedSize(e.Name);
}

}  // namespace

void uuEncode(core::Writer& w, std::string_view name, uint32_t mode, std::span<const uint8_t> data,
              std::string_view alphabet) {
  // Only the permission bits are kept, printed as at least three octal digits. The name is written
  // exactly as given.
  put(w, fmt::format("begin {:03o} {}\n", mode & 0777, name));
  UULines lines(w, alphabet);
  lines.add(data);
  lines.finish();
}

namespace {

// The name a begin line gives a file: its base name, since decoders write the file where
// they run and fail on a folder that isn't there; a name another file took first gets a
// number before its extension. A name other than the member's goes into the warnings.
std::string beginName(const core::SrcEntry& e, std::set<std::string>& used, const core::Options& o, std::string_view id,
                      std::string_view kind) {
  // Trailing slashes and folder parts are stripped, and an empty result becomes "file".
  std::string_view n = e.Name;
  while (n.ends_with('/')) n.remove_suffix(1);
  if (size_t slash = n.rfind('/'); slash != std::string_view::npos) n.remove_prefix(slash + 1);
  std::string name(n.empty() ? std::string_view("file") : n);
  bool clash = false;
  if (used.contains(name)) {
    clash = true;
    // A dot at position 0 does not start an extension. So "a.txt" becomes "a (2).txt", then "a
    // (3).txt", while ".profile" becomes ".profile (2)".
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int k = 2;; k++) {
      std::string next = fmt::format("{} ({}){}", stem, k, ext);
      if (!used.contains(next)) {
        name = std::move(next);
        break;
      }
    }
  }
  used.insert(name);
  // Any change to the name warns, including stripping the folders alone. The message says whether
  // a clash or the loss of folders caused it.
  if (name != e.Name)
    warnItem(o, id, e.Name,
             clash ? fmt::format("stored as {}: another file has that name", name)
                   : fmt::format("stored as {}: {} hold names without folders", name, kind));
  return name;
}

}  // namespace

Error writeUU(core::Writer& dst, std::span<const core::SrcEntry> items, std::string_view alphabet,
              const core::Options& o, std::string_view id, std::string_view kind) {
  Buffered buf(dst);
  std::set<std::string> used;
  for (const auto& e : items) {
    // Only regular files are written. A mode with no permission bits falls back to 0644.
    if (e.Type != core::EntryType::File) continue;
    uint32_t mode = (e.Mode & 0777) ? (e.Mode & 0777) : 0644;
    put(*buf, fmt::format("begin {:03o} {}\n", mode, beginName(e, used, o, id, kind)));
    UULines lines(*buf, alphabet);
    // INT64_MAX sets no size limit. Each piece goes straight into the line encoder, so no whole
    // file is held.
    if (Error err = readPieces(e, INT64_MAX, [&](std::span<const uint8_t> b) {
          lines.add(b);
          return Error();
        }))
      return err;
    lines.finish();
  }
  return (*buf).flush();
}

UULine uuDecodeLine(std::string_view line, const UUCharDecoder& dec) {
  UULine out;
  // An empty line is valid and gives no bytes.
  if (line.empty()) {
    out.valid = true;
    return out;
  }
  auto len = dec(static_cast<uint8_t>(line[0]));
  if (!len.ok) return out;
  size_t n = static_cast<size_t>(len.value);
  // Each group of four characters gives three bytes. For example, a uu line starting with 'M'
  // declares 45 bytes in 15 groups.
  size_t groups = (n + 2) / 3;
  std::string_view rest = line.substr(1);
  out.bytes.reserve(groups * 3);
  for (size_t g = 0; g < groups; ++g) {
    int v[4];
    for (size_t k = 0; k < 4; ++k) {
      size_t at = g * 4 + k;
      // Characters missing at the end of a short line, such as trailing spaces a mailer removed,
      // count as zero. Characters past the last group are ignored.
      char c = at < rest.size() ? rest[at] : '\0';
      if (c == '\0') {
        v[k] = 0;
        continue;
      }
      auto d = dec(static_cast<uint8_t>(c));
      // Any character outside the alphabet makes the whole line invalid, with no bytes.
      if (!d.ok) return UULine{};
      v[k] = d.value;
    }
    out.bytes.push_back(uint8_t(v[0] << 2 | v[1] >> 4));
    out.bytes.push_back(uint8_t((v[1] & 15) << 4 | v[2] >> 2));
    out.bytes.push_back(uint8_t((v[2] & 3) << 6 | v[3]));
  }
  // Drops the padding bytes of the last group: a declared 4 bytes use two groups, and 2 of the 6
  // decoded bytes are cut.
  out.bytes.resize(n);
  out.valid = true;
  return out;
}

UUDecoded uuDecodeAllAs(std::string_view text, std::string_view alphabet) {
  UUDecoded res;
  Lines all = splitLines(text);

  std::vector<Section> sections;
  for (size_t i = 0; i < all.lines.size(); ++i) {
    std::string_view line = all.lines[i];
    // A begin line needs a second space. Its mode is parsed as octal with saturation and masked to
    // permission bits ("644" gives 0644, unparsable text gives 0). Its name is the rest of the
    // line, spaces included.
    bool b64 = line.starts_with("begin-base64 ");
    if (!b64 && !line.starts_with("begin ")) continue;
    size_t s1 = line.find(' ');
    size_t s2 = line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) continue;
    Section sec;
    sec.base64 = b64;
    sec.mode = parseU32(line.substr(s1 + 1, s2 - s1 - 1), 8, true).value_or(0) & 0777;
    sec.name = std::string(line.substr(s2 + 1));
    // Data runs to "end", or "====" for Base64. A section with neither takes every remaining line,
    // so the outer loop ends too.
    for (++i; i < all.lines.size(); ++i) {
      std::string_view l = all.lines[i];
      if (l == "end" || (b64 && l == "====")) break;
      sec.lines.push_back(l);
    }
    sections.push_back(std::move(sec));
  }

  // "xx" forces the xx alphabet, an empty alphabet asks for a guess, and any other value means uu.
  bool xx = alphabet == "xx";
  if (alphabet.empty()) {
    // Only the data of uu and xx sections tells the alphabets apart: text around the
    // sections (a mail's preamble) and Base64 data hold lower-case letters of their own.
    for (const auto& sec : sections) {
      if (sec.base64) continue;
      for (std::string_view l : sec.lines) {
        // The uu alphabet holds no lower-case letters, so a single one in a uu or xx data line
        // means xx.
        if (trimSpace(l) == "end" || l.starts_with("begin")) continue;
        if (std::any_of(l.begin(), l.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
          xx = true;
          break;
        }
      }
      if (xx) break;
    }
  }
  UUCharDecoder dec = xx ? UUCharDecoder(xxChar) : UUCharDecoder(uuChar);

  for (auto& sec : sections) {
    uuFile f{std::move(sec.name), sec.mode, {}};
    if (sec.base64) {
      // The data lines are joined without their line breaks before the Base64 reader decodes them.
      std::string joined;
      for (std::string_view l : sec.lines) joined += l;
      core::BytesReader src(joined);
      auto rd = codecs::newBase64Reader(src);
      if (!rd) return {{}, core::wrap(rd.error(), "base64 uuencode")};
      auto got = core::readAll(**rd);
      if (!got) return {{}, core::wrap(got.error(), "base64 uuencode")};
      f.data = std::move(*got);
    } else {
      for (std::string_view l : sec.lines) {
        auto d = uuDecodeLine(l, dec);
        if (!d.valid) return {{}, core::newError(fmt::format("uudecode: bad line in {}", f.name))};
        f.data.insert(f.data.end(), d.bytes.begin(), d.bytes.end());
      }
    }
    res.files.push_back(std::move(f));
  }
  // A line-length error is returned alongside the sections decoded before it.
  res.err = all.err;
  return res;
}

UUDecoded uuDecodeAll(std::string_view text) { return uuDecodeAllAs(text, ""); }

bool uuMagic(std::span<const uint8_t> b) {
  // Only the first 8192 bytes are examined. Text containing "MORWEND_EOF" is rejected before the
  // begin pattern is tried.
  std::string_view s = asText(b.first(std::min<size_t>(b.size(), 8192)));
  if (s.find("MORWEND_EOF") != std::string_view::npos) return false;
  return RE2::PartialMatch(s, uuBeginPattern());
}

Error readUUWith(const core::Input& in, const core::WalkFunc& fn, std::string_view alphabet) {
  auto src = in.Stream();
  // The whole input is read, since sections can sit anywhere in the text.
  auto text = core::readAll(*src);
  if (!text) return text.error();
  auto dec = uuDecodeAllAs(asText(*text), alphabet);
  if (dec.err) return dec.err;
  if (dec.files.empty()) return core::newError("no uuencoded data found");
  NameDecoder names;
  for (auto& f : dec.files) {
    int64_t size = static_cast<int64_t>(f.data.size());
    core::Entry e = fileEntry(names.name(f.name), size, bytesOpener(std::move(f.data)));
    // A mode of 0, from missing or unparsable digits, becomes 0644.
    e.Mode = f.mode ? f.mode : 0644;
    if (Error err = fn(e)) return err;
  }
  return {};
}

Error readUU(const core::Input& in, const core::WalkFunc& fn) { return readUUWith(in, fn, ""); }

// ---- yEnc ----

std::string yencAttr(std::string_view line, std::string_view key) {
  // Finds " key=". name takes the rest of the line, trimmed, so it can hold spaces; other keys end
  // at the next space. A missing key gives empty text.
  std::string pat = " " + std::string(key) + "=";
  size_t k = line.find(pat);
  if (k == std::string_view::npos) return {};
  std::string_view v = line.substr(k + pat.size());
  if (key == "name") return std::string(trimSpace(v));
  return std::string(v.substr(0, v.find(' ')));
}

Error readYenc(const core::Input& in, const core::WalkFunc& fn) {
  struct Member {
    std::string name;
    std::vector<uint8_t> data;
  };
  std::vector<Member> members;
  std::map<std::string, size_t> byName;

  bool inPart = false;
  std::string partName;
  std::vector<uint8_t> part;
  // A CRC is checked only when expect parses as hex within 32 bits, so an empty or odd value skips
  // the check.
  auto endPart = [&](std::string_view expect) -> Error {
    inPart = false;
    if (auto want = parseU32(expect, 16, false); want && crc32Of(part) != *want)
      return core::newError(fmt::format("yEnc: CRC mismatch in {}", partName));
    // Parts with the same name are appended in the order they arrive. Members keep the order in
    // which their names first appeared.
    auto [it, fresh] = byName.try_emplace(partName, members.size());
    if (fresh) members.push_back({partName, {}});
    auto& dst = members[it->second].data;
    dst.insert(dst.end(), part.begin(), part.end());
    part.clear();
    return {};
  };
  auto onLine = [&](std::string_view raw) -> Error {
    std::string_view line = trimCRLF(raw);
    if (!inPart) {
      // raw still holds its line ending, so the prefix tests work on it while attributes and data
      // use the trimmed line.
      if (raw.starts_with("=ybegin ")) {
        inPart = true;
        partName = yencAttr(line, "name");
        part.clear();
      }
      return {};
    }
    if (raw.starts_with("=ypart ")) return {};
    if (raw.starts_with("=yend")) {
      // The part CRC is preferred over the whole-file CRC when both are given.
      std::string want = yencAttr(line, "pcrc32");
      if (want.empty()) want = yencAttr(line, "crc32");
      return endPart(want);
    }
    for (size_t i = 0; i < line.size(); ++i) {
      uint8_t c = static_cast<uint8_t>(line[i]);
      // An escape subtracts 64, then every byte subtracts 42, both mod 256. For example, "=}"
      // gives 125 - 64 - 42 = 19. An '=' ending the line is taken as a plain data character.
      if (c == '=' && i + 1 < line.size()) c = static_cast<uint8_t>(line[++i]) - 64;
      part.push_back(static_cast<uint8_t>(c - 42));
    }
    return {};
  };

  auto src = in.Stream();
  std::vector<uint8_t> buf(4096);
  std::string pending;
  for (;;) {
    auto r = src->read(buf);
    // A line split across reads builds up in pending and is handled once its LF arrives.
    std::string_view chunk = asText(std::span<const uint8_t>(buf.data(), static_cast<size_t>(r.n)));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending += chunk;
        break;
      }
      pending += chunk.substr(0, nl + 1);
      chunk.remove_prefix(nl + 1);
      if (Error e = onLine(pending)) return e;
      pending.clear();
    }
    // The bytes of a read are handled before its error is checked, since a read may return data
    // and EOF together.
    if (same(r.err, core::ErrEOF)) break;
    // A damaged or cut compressed input must not list what was read so far as whole.
    if (r.err) return r.err;
  }
  // A last line without an LF is still handled. A part left open at the end closes with no CRC
  // check.
  if (!pending.empty()) {
    if (Error e = onLine(pending)) return e;
  }
  if (inPart) {
    if (Error e = endPart("")) return e;
  }
  if (members.empty()) return core::newError("no yEnc data found");
  NameDecoder names;
  for (auto& m : members) {
    int64_t size = static_cast<int64_t>(m.data.size());
    if (Error e = fn(fileEntry(names.name(m.name), size, bytesOpener(std::move(m.data))))) return e;
  }
  return {};
}

Error writeYenc(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& o) {
  warnLeftOut(o, "yenc", "yEnc files", items, false);
  Buffered buf(dst);
  for (const auto& e : items) {
    if (e.Type != core::EntryType::File) continue;
    auto sized = sizeOf(e);
    if (!sized) return sized.error();
    const int64_t size = sized->size;
    // The header states the line length 128 and the file size.
    put(*buf, fmt::format("=ybegin line=128 size={} name={}\r\n", size, e.Name));
    std::string line;
    line.reserve(160);
    int64_t i = 0;
    // The CRC covers the raw input bytes, not the encoded text.
    uLong crc = crc32(0L, Z_NULL, 0);
    Error err = eachSized(e, *sized, [&](std::span<const uint8_t> piece) {
      crc = crc32(crc, piece.data(), static_cast<uInt>(piece.size()));
      for (uint8_t b : piece) {
        uint8_t ch = static_cast<uint8_t>(b + 42);
        bool first = line.empty();
        // NUL, LF, CR and '=' are always escaped. Tab and space are escaped at a line start, at
        // position 127 or later, or as the file's last byte; '.' is escaped at a line start. For
        // example, byte 0xD6 + 42 wraps to 0 and is written "=@".
        bool esc = ch == 0 || ch == '\n' || ch == '\r' || ch == '=' ||
                   ((ch == '\t' || ch == ' ') && (first || line.size() >= 127 || i + 1 == size)) ||
                   (ch == '.' && first);
        ++i;
        if (esc) {
          line += '=';
          line += static_cast<char>(static_cast<uint8_t>(ch + 64));
        } else {
          line += static_cast<char>(ch);
        }
        // A line breaks once it reaches 128 characters, so an escape pair at the end can make it
        // 129.
        if (line.size() >= 128) {
          line += "\r\n";
          put(*buf, line);
          line.clear();
        }
      }
      return Error();
    });
    if (err) return err;
    if (!line.empty()) put(*buf, line + "\r\n");
    put(*buf, fmt::format("=yend size={} crc32={:08x}\r\n", size, static_cast<uint32_t>(crc)));
  }
  return (*buf).flush();
}

// ---- BinHex, MacBinary, AppleSingle ----

uint16_t crcXmodem(std::span<const uint8_t> data, uint16_t crc) {
  // Builds a table for the CRC-16 with polynomial 0x1021, processed high bit first. It is built
  // once, on first call.
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      uint16_t c = uint16_t(i << 8);
      for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? uint16_t(c << 1 ^ 0x1021) : uint16_t(c << 1);
      t[size_t(i)] = c;
    }
    return t;
  }();
  // crc carries the running value, so a long stream can be checked piece by piece, as readBinHex
  // and writeBinHex do.
  for (uint8_t b : data) crc = uint16_t(crc << 8 ^ table[(crc >> 8 ^ b) & 0xff]);
  return crc;
}

core::Time macEpoch() {
  // Built once from kMacEpochUnix, on first call.
  static const core::Time t = core::Time::unix(kMacEpochUnix);
  return t;
}

namespace {

// The run-length layer of BinHex, undone as the bytes are asked for: a file of a few
// kilobytes can declare forks of gigabytes made of runs, so the forks are never held;
// only the 6-bit decoded bytes are, which are smaller than the file itself.
class BinHexRuns {
 public:
  explicit BinHexRuns(std::shared_ptr<const std::vector<uint8_t>> coded) : coded_(std::move(coded)) {}

  // Gives up to out.size() bytes (fewer only at the end of the data).
  size_t read(std::span<uint8_t> out) { return take(out.size(), out.data()); }
  // Passes over up to n bytes; gives how many there were.
  uint64_t skip(uint64_t n) { return take(n, nullptr); }

 private:
  // With out null, bytes are only counted, which is how skip works.
  uint64_t take(uint64_t want, uint8_t* out) {
    const std::vector<uint8_t>& c = *coded_;
    uint64_t got = 0;
    while (got < want) {
      if (repeat_ > 0) {
        uint64_t k = std::min(repeat_, want - got);
        if (out) std::fill_n(out + got, k, last_);
        got += k;
        repeat_ -= k;
        continue;
      }
      if (at_ >= c.size()) break;
      uint8_t b = c[at_++];
      // 0x90 followed by a count k repeats the previous byte k - 1 more times, so "41 90 04" gives
      // four 0x41 bytes. A count of 0 is a literal 0x90, and "90 00 90 03" gives three 0x90 bytes.
      // A 0x90 as the very last coded byte is taken literally.
      if (b == 0x90 && at_ < c.size()) {
        uint8_t count = c[at_++];
        if (count != 0) {
          // A run marker before any byte has been output has nothing to repeat and is dropped.
          if (started_) repeat_ = count - 1u;
          continue;
        }
      }
      last_ = b;
      started_ = true;
      if (out) out[got] = b;
      ++got;
    }
    return got;
  }

  std::shared_ptr<const std::vector<uint8_t>> coded_;
  // at_ is the next coded byte, and repeat_ is the number of copies of last_ still owed to the
  // caller.
  size_t at_ = 0;
  uint64_t repeat_ = 0;
  uint8_t last_ = 0;
  bool started_ = false;
};

// One fork: the run-length decoder moved to the fork's start, then its length.
class BinHexFork final : public core::ReadCloser {
 public:
  BinHexFork(std::shared_ptr<const std::vector<uint8_t>> coded, uint64_t start, uint64_t len)
      : runs_(std::move(coded)), left_(len) {
    // start counts decoded bytes, so each open decodes the coded data again from its beginning up
    // to the fork.
    runs_.skip(start);
  }
  core::IoResult read(std::span<uint8_t> buf) override {
    if (left_ == 0) return {0, core::ErrEOF};
    // Reads are clamped to left_, so the fork ends exactly at its length even though the coded
    // data runs on.
    size_t n = runs_.read(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), left_))));
    left_ -= n;
    // The length was checked when the file was listed; the data is the same bytes.
    if (n == 0) return {0, core::ErrUnexpectedEOF};
    return {static_cast<int64_t>(n), {}};
  }
  Error close() override { return {}; }

 private:
  BinHexRuns runs_;
  uint64_t left_;
};

core::OpenFunc binHexForkOpener(std::shared_ptr<const std::vector<uint8_t>> coded, uint64_t start, uint64_t len) {
  // The returned function shares the coded vector, and each open starts a new decoder over it.
  return [coded = std::move(coded), start, len]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
    return std::unique_ptr<core::ReadCloser>(std::make_unique<BinHexFork>(coded, start, len));
  };
}

}  // namespace

Error readBinHex(const core::Input& in, const core::WalkFunc& fn) {
  auto coded = std::make_shared<std::vector<uint8_t>>();
  {
    auto src = in.Stream();
    auto all = core::readAll(*src);
    if (!all) return all.error();
    std::string_view text = asText(*all);

    size_t at = text.find(kBinHexPhrase);
    if (at == std::string_view::npos) return core::newError("binhex: header line not found");
    size_t nl = text.find('\n', at);
    // The data starts at the first ':' after the end of the header line, and ends at the next ':'
    // or at the end of the text.
    size_t colon = nl == std::string_view::npos ? nl : text.find(':', nl);
    if (colon == std::string_view::npos) return core::newError("binhex: data start ':' not found");

    int8_t value[256];
    std::fill(std::begin(value), std::end(value), int8_t(-1));
    for (size_t k = 0; k < kBinHexAlphabet.size(); ++k) value[static_cast<uint8_t>(kBinHexAlphabet[k])] = int8_t(k);

    size_t end = text.find(':', colon + 1);
    if (end == std::string_view::npos) end = text.size();
    coded->reserve((end - colon) * 3 / 4 + 1);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = colon + 1; i < end; ++i) {
      int v = value[static_cast<uint8_t>(text[i])];
      // Characters outside the alphabet, such as line breaks and spaces, are skipped.
      if (v < 0) continue;
      acc = acc << 6 | uint32_t(v);
      bits += 6;
      // Each full 8 bits leaves the accumulator as one byte, and acc keeps only the leftover bits.
      // Fewer than 8 bits left at the end are dropped.
      if (bits >= 8) {
        bits -= 8;
        coded->push_back(uint8_t(acc >> bits));
        acc &= (1u << bits) - 1;
      }
    }
  }

  BinHexRuns runs(coded);
  std::vector<uint8_t> head(1);
  if (runs.read(head) == 0) return core::newError("binhex: no data");
  size_t n = head[0];
  // The header holds a length byte, the name, and 21 more bytes: in writeBinHex's layout, a zero
  // byte, eight '?' bytes, two flag bytes, the data and resource lengths at n + 12 and n + 16, and
  // the CRC at n + 20.
  head.resize(n + 22);
  if (runs.read(std::span(head).subspan(1)) < n + 21) return core::newError("binhex: truncated header");
  std::string name = decodeMacRoman(std::span<const uint8_t>(head).subspan(1, n));
  if (crcXmodem(std::span<const uint8_t>(head).first(n + 20)) != be16(head, n + 20))
    return core::newError("binhex: header CRC mismatch");
  uint64_t dlen = be32(head, n + 12), rlen = be32(head, n + 16);

  // The data fork is checked as it passes, the resource fork only counted.
  uint16_t crc = 0;
  uint64_t seen = 0;
  std::vector<uint8_t> buf(64 << 10);
  // The data fork streams through a 64 KiB buffer and is never held whole.
  while (seen < dlen) {
    size_t got = runs.read(std::span(buf).first(static_cast<size_t>(std::min<uint64_t>(buf.size(), dlen - seen))));
    if (got == 0) break;
    crc = crcXmodem(std::span(buf).first(got), crc);
    seen += got;
  }
  std::array<uint8_t, 2> stored{};
  // Both forks must be present in full: the data, its two CRC bytes, then the resource fork. The
  // resource fork's own CRC is never read.
  bool whole = seen == dlen && runs.read(stored) == 2 && runs.skip(rlen) == rlen;
  if (!whole) return core::newError("binhex: truncated forks");
  if (crc != be16(stored, 0)) return core::newError("binhex: data fork CRC mismatch");

  // d0 is the data fork's offset in decoded bytes. The resource fork follows the data fork and its
  // two CRC bytes.
  uint64_t d0 = n + 22;
  if (Error e = fn(fileEntry(name, int64_t(dlen), binHexForkOpener(coded, d0, dlen)))) return e;
  if (rlen != 0) return fn(fileEntry(name + ".rsrc", int64_t(rlen), binHexForkOpener(coded, d0 + dlen + 2, rlen)));
  return {};
}

namespace {

// BinHex's run-length coding and 6-bit text, fed as data comes. Runs of a byte other
// than 0x90 are cut at 255; each 0x90 is escaped on its own.
class BinHexOut {
 public:
  // The opening ':' follows the header line directly.
  explicit BinHexOut(core::Writer& w) : w_(w) { line_ = "(This file must be converted with BinHex 4.0)\n:"; }
  void add(std::span<const uint8_t> data) {
    for (uint8_t b : data) {
      // A 0x90 never joins or starts a run. After it, run_ is 0, so the next byte starts fresh and
      // no count ever repeats a 0x90.
      if (b != 0x90 && run_ > 0 && b == cur_ && run_ < 255) {
        run_++;
        continue;
      }
      endRun();
      if (b == 0x90) {
        coded(0x90);
        coded(0);
      } else {
        cur_ = b;
        run_ = 1;
      }
    }
  }
  void finish() {
    endRun();
    // Remaining bits are padded with zeros on the right to make a final character.
    if (bits_ > 0) emit(int(acc_ << (6 - bits_) & 63));
    line_ += ":\n";
    put(w_, line_);
  }

 private:
  void endRun() {
    // Runs of three or more are coded as the byte, 0x90 and the count, so "AAAAA" gives 41 90 05.
    // Shorter runs are written out, since a marker would not save space.
    if (run_ >= 3) {
      coded(cur_);
      coded(0x90);
      coded(static_cast<uint8_t>(run_));
    } else {
      for (int k = 0; k < run_; ++k) coded(cur_);
    }
    run_ = 0;
  }
  void coded(uint8_t b) {
    acc_ = acc_ << 8 | b;
    bits_ += 8;
    while (bits_ >= 6) {
      bits_ -= 6;
      emit(int(acc_ >> bits_ & 63));
    }
    // Only bits not yet sent are kept, at most 5 plus the next 8, so the 32-bit accumulator never
    // overflows.
    acc_ &= (1u << bits_) - 1;
  }
  void emit(int v) {
    line_ += kBinHexAlphabet[v];
    // A line breaks after 64 characters, the opening ':' included.
    if (++col_ == 64) {
      line_ += '\n';
      col_ = 0;
    }
    // Text is sent on in blocks of about 4 KiB rather than held until finish.
    if (line_.size() >= 4096) {
      put(w_, line_);
      line_.clear();
    }
  }

  core::Writer& w_;
  std::string line_;
  size_t col_ = 1;  // the opening ":" counts
  uint32_t acc_ = 0;
  int bits_ = 0;
  uint8_t cur_ = 0;
  int run_ = 0;
};

}  // namespace

Error writeBinHex(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options&) {
  const core::SrcEntry* e = singleFile(items);
  if (!e) return core::newError("binhex: no file to write");
  const Error tooLarge = core::newError(fmt::format("{}: BinHex cannot store files over 4 GiB", e->Name));
  // A known size is checked before sizeOf, so an oversized file fails before any read or spill.
  if (e->Size > 0xFFFFFFFF) return tooLarge;
  auto sized = sizeOf(*e);
  if (!sized) return sized.error();
  if (sized->size > 0xFFFFFFFF) return tooLarge;
  std::string name = macName(e->Name);

  std::vector<uint8_t> s;
  s.push_back(uint8_t(name.size()));
  s.insert(s.end(), name.begin(), name.end());
  s.push_back(0);
  // Eight '?' bytes, then zero flags, the data length, and a resource length of 0.
  for (int k = 0; k < 8; ++k) s.push_back('?');
  putBE16(s, 0);
  putBE32(s, static_cast<uint32_t>(sized->size));
  putBE32(s, 0);
  putBE16(s, crcXmodem(s));

  Buffered buf(dst);
  BinHexOut out(*buf);
  out.add(s);
  uint16_t crc = 0;
  Error err = eachSized(*e, *sized, [&](std::span<const uint8_t> piece) {
    crc = crcXmodem(piece, crc);
    out.add(piece);
    return Error();
  });
  if (err) return err;
  std::vector<uint8_t> tail;
  putBE16(tail, crc);
  // The empty resource fork's CRC is 0, since crcXmodem of no bytes from 0 gives 0.
  putBE16(tail, 0);
  out.add(tail);
  out.finish();
  return (*buf).flush();
}

bool macBinaryMagic(std::span<const uint8_t> b) {
  if (b.size() < 128) return false;
  // Bytes 0, 74 and 82 must be zero, the name must be 1 to 63 bytes, and each fork length must be
  // below 2^31.
  if (b[0] != 0 || b[74] != 0 || b[82] != 0) return false;
  size_t n = b[1];
  if (n < 1 || n > 63) return false;
  uint64_t d = be32(b, 83), r = be32(b, 87);
  if (d >= (1u << 31) || r >= (1u << 31)) return false;
  if (asText(b.subspan(102, 4)) == "mBIN") return true;
  // A matching CRC over the first 124 bytes, plus a value of 129 or more at byte 122 or 123,
  // accepts the header. writeMacBinary writes 129 in both.
  if (crcXmodem(b.first(124)) == be16(b, 124) && (b[122] >= 129 || b[123] >= 129)) return true;
  for (size_t k = 0; k < n; ++k)
    if (b[2 + k] < 0x20) return false;
  for (size_t k = 99; k < 128; ++k)
    if (b[k] != 0) return false;
  // Without a signature, the name must hold no control bytes, bytes 99 to 127 must be zero, and
  // the length must fit.
  auto up = [](uint64_t x) { return (x + 127) / 128 * 128; };
  uint64_t total = 128 + up(d) + up(r);
  // A sample of 64 KiB or more is only the start of the file, so the padded total just has to
  // reach it. A smaller sample is the whole file, and must equal one of three layouts. For
  // example, with d = 200 and r = 0, lengths 384 and 328 are accepted.
  if (b.size() >= 65536) return total >= b.size();
  return b.size() == total || b.size() == 128 + up(d) + r || b.size() == 128 + d;
}

Error readMacBinary(const core::Input& in, const core::WalkFunc& fn) {
  if (!in.ReaderAt) return core::newError("not a MacBinary file");
  // Up to 64 KiB is read, so a small file is seen whole and macBinaryMagic can test its exact
  // length.
  std::vector<uint8_t> head(static_cast<size_t>(in.Size < 0 ? 65536 : std::min<int64_t>(in.Size, 65536)));
  auto got = core::readFullAt(*in.ReaderAt, head, 0);
  if (got.err && !same(got.err, core::ErrEOF) && !same(got.err, core::ErrUnexpectedEOF)) return got.err;
  head.resize(static_cast<size_t>(got.n));
  if (!macBinaryMagic(head)) return core::newError("not a MacBinary file");

  size_t n = head[1];
  std::string name = decodeMacRoman(std::span<const uint8_t>(head).subspan(2, n));
  // The modification time counts seconds from kMacEpochUnix.
  core::Time mod = core::Time::unix(kMacEpochUnix + int64_t(be32(head, 95)));
  auto up = [](int64_t x) { return (x + 127) / 128 * 128; };
  int64_t dlen = be32(head, 83), rlen = be32(head, 87);
  // The data fork starts after the 128-byte header and a secondary header, whose length at offset
  // 120 is rounded up to 128. The resource fork follows the padded data fork.
  int64_t doff = 128 + up(be16(head, 120));
  int64_t roff = doff + up(dlen);

  core::Entry d = fileEntry(name, dlen, forkOpener(in.ReaderAt, doff, dlen));
  d.ModTime = mod;
  if (Error e = fn(d)) return e;
  // A resource fork is listed only when it has bytes.
  if (rlen == 0) return {};
  core::Entry r = fileEntry(name + ".rsrc", rlen, forkOpener(in.ReaderAt, roff, rlen));
  r.ModTime = mod;
  return fn(r);
}

Error writeMacBinary(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options&) {
  const core::SrcEntry* e = singleFile(items);
  if (!e) return core::newError("macbinary: no file to write");
  // The readers' test takes fork lengths below 2^31 only.
  const Error tooLarge = core::newError(fmt::format("{}: MacBinary cannot store files of 2 GiB or more", e->Name));
  if (e->Size > 0x7FFFFFFF) return tooLarge;
  auto sized = sizeOf(*e);
  if (!sized) return sized.error();
  if (sized->size > 0x7FFFFFFF) return tooLarge;
  std::string name = macName(e->Name);

  // The header is 128 bytes: the name length at 1 and the name at 2, eight '?' bytes at 65, the
  // data length at 83, and a resource length left at 0.
  std::vector<uint8_t> h(128, 0);
  h[1] = uint8_t(name.size());
  std::copy(name.begin(), name.end(), h.begin() + 2);
  std::fill(h.begin() + 65, h.begin() + 73, uint8_t('?'));
  auto at32 = [&](size_t off, uint32_t v) {
    for (int k = 0; k < 4; ++k) h[off + k] = uint8_t(v >> (24 - 8 * k));
  };
  at32(83, static_cast<uint32_t>(sized->size));
  // Seconds toward zero from 1904; times outside 1904..2040 keep only their low 32 bits.
  const core::Time& t = e->ModTime;
  int64_t secs = t.sec - kMacEpochUnix;
  // t.sec is floored, so a time with a fraction before the epoch is moved one second toward zero.
  // For example, 2.5 seconds before it becomes -2, not -3. A zero time is stored as 0.
  if (secs < 0 && t.nsec > 0) ++secs;
  uint32_t date = t.isZero() ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(secs));
  at32(91, date);
  at32(95, date);
  h[122] = 129;
  h[123] = 129;
  uint16_t crc = crcXmodem(std::span<const uint8_t>(h).first(124));
  h[124] = uint8_t(crc >> 8);
  h[125] = uint8_t(crc);

  // The data is written straight to dst with no buffer, and then padded to a multiple of 128
  // bytes.
  if (Error err = core::writeAll(dst, h)) return err;
  if (Error err = eachSized(*e, *sized, [&](std::span<const uint8_t> b) { return core::writeAll(dst, b); })) return err;
  if (size_t tail = static_cast<size_t>(sized->size % 128); tail != 0) {
    std::vector<uint8_t> pad(128 - tail, 0);
    if (Error err = core::writeAll(dst, pad)) return err;
  }
  return {};
}

Error readAppleSingle(const core::Input& in, const core::WalkFunc& fn) {
  if (!in.ReaderAt) return core::ErrUnexpectedEOF;
  std::vector<uint8_t> head(26);
  // The first 26 bytes end with the entry count at offset 24. Each entry is 12 bytes: an id, an
  // offset and a length.
  if (auto r = core::readFullAt(*in.ReaderAt, head, 0); r.err) return r.err;
  size_t count = be16(head, 24);
  std::vector<uint8_t> table(count * 12);
  // A read error counts only when the table has entries.
  if (auto r = core::readFullAt(*in.ReaderAt, table, 26); r.err && count != 0) return r.err;

  // The default name is the input's name without its extension or a leading "._". A name entry
  // replaces it.
  std::string name = core::TrimExt(in.Name);
  if (name.starts_with("._")) name.erase(0, 2);
  struct Fork {
    int64_t off = 0, len = 0;
    bool set = false;
  };
  Fork data, rsrc;
  for (size_t k = 0; k < count; ++k) {
    uint32_t id = be32(table, k * 12), off = be32(table, k * 12 + 4), len = be32(table, k * 12 + 8);
    // A later entry with the same id replaces an earlier one. The forks are listed after the loop,
    // so they always get the final name.
    if (id == 1) data = {off, len, true};
    if (id == 2) rsrc = {off, len, true};
    // A name is short; a longer entry is damage, not a name worth reading whole.
    if (id == 3 && len != 0 && len <= 1024) {
      std::vector<uint8_t> nb(len);
      // A failed name read keeps the name found so far.
      if (!core::readFullAt(*in.ReaderAt, nb, off).err) name = decodeMacRoman(nb);
    }
  }
  if (data.set) {
    if (Error e = fn(fileEntry(name, data.len, forkOpener(in.ReaderAt, data.off, data.len)))) return e;
  }
  if (rsrc.set) return fn(fileEntry(name + ".rsrc", rsrc.len, forkOpener(in.ReaderAt, rsrc.off, rsrc.len)));
  return {};
}

// Builds the two function-local statics ahead of their first use.
void initEncodings() {
  (void)uuBeginPattern();
  (void)macEpoch();
}

void registerEncodings() {
  static const core::Format uu = [] {
    core::Format f;
    f.ID = "uu";
    f.Name = "uuencode";
    f.Category = "Encoding";
    f.Types = {ft(".uu", "uuencoded file(s)"), ft(".uue", "uuencoded file(s)")};
    f.Magic = uuMagic;
    f.Priority = 2;
    f.Read = readUU;
    f.Streamable = true;
    f.Write = [](core::Writer& w, std::span<const core::SrcEntry> items, const core::Options& o) {
      warnLeftOut(o, "uu", "uuencoded files", items, false);
      return writeUU(w, items, kUUAlphabet, o, "uu", "uuencoded files");
    };
    return f;
  }();
  static const core::Format xx = [] {
    core::Format f;
    f.ID = "xx";
    f.Name = "xxencode";
    f.Category = "Encoding";
    f.Types = {ft(".xxe", "xxencoded file(s)")};
    f.Priority = 1;
    // xx gets no Magic function here, and its reader always decodes with the xx alphabet.
    f.Read = [](const core::Input& in, const core::WalkFunc& fn) { return readUUWith(in, fn, "xx"); };
    f.Streamable = true;
    f.Write = [](core::Writer& w, std::span<const core::SrcEntry> items, const core::Options& o) {
      warnLeftOut(o, "xx", "xxencoded files", items, false);
      return writeUU(w, items, kXXAlphabet, o, "xx", "xxencoded files");
    };
    return f;
  }();
  static const core::Format yenc = [] {
    core::Format f;
    f.ID = "yenc";
    f.Name = "yEnc";
    f.Category = "Encoding";
    f.Types = {ft(".yenc", "yEnc-encoded file(s)"), ft(".ync", "yEnc-encoded file(s)")};
    f.Magic = [](std::span<const uint8_t> b) {
      return asText(b.first(std::min<size_t>(b.size(), 4096))).find("=ybegin ") != std::string_view::npos;
    };
    f.Priority = 2;
    f.Read = readYenc;
    f.Streamable = true;
    f.Write = writeYenc;
    return f;
  }();
  static const core::Format binhex = [] {
    core::Format f;
    f.ID = "binhex";
    f.Name = "BinHex 4.0";
    f.Category = "Encoding";
    f.Types = {ft(".hqx", "BinHex 4.0 (classic Mac)")};
    f.Magic = [](std::span<const uint8_t> b) {
      return asText(b.first(std::min<size_t>(b.size(), 4096))).find(kBinHexPhrase) != std::string_view::npos;
    };
    f.Priority = 3;
    f.Read = readBinHex;
    f.Streamable = true;
    // Single is set for BinHex and MacBinary, whose writers store only the file singleFile picks.
    f.Single = true;
    f.Write = writeBinHex;
    return f;
  }();
  static const core::Format macbinary = [] {
    core::Format f;
    f.ID = "macbinary";
    f.Name = "MacBinary";
    f.Category = "Encoding";
    f.Types = {ft(".bin", "MacBinary II/III (classic Mac)"), ft(".macbin", "MacBinary II/III (classic Mac)")};
    f.Magic = macBinaryMagic;
    f.Priority = 1;
    // MacBinary is left without Streamable, matching its reader, which fails without random
    // access.
    f.Read = readMacBinary;
    f.Single = true;
    f.Write = writeMacBinary;
    return f;
  }();
  static const core::Format applesingle = [] {
    core::Format f;
    f.ID = "applesingle";
    f.Name = "AppleSingle/AppleDouble";
    f.Category = "Encoding";
    f.Types = {ft(".as", "AppleSingle (Mac data + resource fork)")};
    f.Magic = [](std::span<const uint8_t> b) {
      // The first four bytes must hold fixed values, with the fourth either 0 or 7. No Write is
      // given for this format.
      return b.size() >= 4 && b[0] == 0 && b[1] == 5 && b[2] == 0x16 && (b[3] == 0 || b[3] == 7);
    };
    f.Priority = 20;
    f.Read = readAppleSingle;
    return f;
  }();
  for (const core::Format* f : {&uu, &xx, &yenc, &binhex, &macbinary, &applesingle}) core::RegisterFormat(f);
}

}  // namespace morwend::formats
