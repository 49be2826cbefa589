#include "formats/glue.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sqfs/compressor.h>
#include <sqfs/data_reader.h>
#include <sqfs/dir.h>
#include <sqfs/dir_reader.h>
#include <sqfs/error.h>
#include <sqfs/inode.h>
#include <sqfs/io.h>
#include <sqfs/super.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/cursor.h"
#include "core/registry.h"
#include "core/text.h"
#include "core/utf8.h"
#include "formats/charset.h"
#include "formats/encodings.h"
#include "formats/helpers.h"
#include "lzo/lzo.h"

namespace morwend::formats {

using core::Error;

namespace {

// ---- shell archives ----

constexpr std::string_view kDelimiter = "MORWEND_EOF";
constexpr size_t kMaxSharLine = 64 << 20;
// How far a command with a quoted run left open is followed over the next lines.
constexpr size_t kMaxSharJoin = 64 << 10;

// A shell word: quoted runs, backslash escapes and plain characters, no blank outside quotes.
#define SH_WORD R"(((?:'[^']*'|"[^"]*"|\\.|[^\s'"\\])+))"
// An operand: the shortest run that lets the rest of the line match, where a quoted run
// counts as one piece, so that "&&", ";" or "|" inside quotes stays part of the name (a
// quote left open is taken as a plain character).
#define SH_OPERAND R"(((?:'[^']*'|"[^"]*"|\\.|[^'"\\]|['"])+?))"
#define SH_END R"(\s*(?:\|\||&&|;|$))"
// A command may run over several lines when a quoted name holds line feeds.
#define SH_MULTILINE "(?s)"

struct SharPatterns {
  RE2 heredoc{SH_MULTILINE R"(^\s*(?:sed\s+(?:-e\s+)?["']s/\^X//["']|cat)\s*<<\s*\\?["']?(\w+)["']?\s*)"
                           R"((?:>\s*)" SH_OPERAND
                           R"(|(\|\s*uudecode(?:'[^']*'|"[^"]*"|\\.|[^'"\\]|['"])*?))\s*(?:&&.*)?$)",
              RE2::Latin1};
  RE2 uuOut{SH_MULTILINE R"(^\|\s*uudecode\s+-o\s*)" SH_WORD, RE2::Latin1};
  RE2 mkdir{SH_MULTILINE R"(^\s*mkdir\s+(?:-p\s+)?)" SH_OPERAND SH_END, RE2::Latin1};
  RE2 chmod{SH_MULTILINE R"(^\s*chmod\s+([0-7]{3,4})\s+)" SH_OPERAND SH_END, RE2::Latin1};
  RE2 touch{SH_MULTILINE R"(^\s*(?:>|touch)\s*(["'].+?["']|\S+)\s*(?:&&.*)?$)", RE2::Latin1};
  RE2 link{SH_MULTILINE R"(^\s*ln\s+-s\s+)" SH_WORD R"(\s+)" SH_WORD SH_END, RE2::Latin1};
  // GNU shar's time of a file: "(set CC YY MM DD hh mm ss NAME", whose next line runs
  // "touch -am" with them.
  RE2 times{SH_MULTILINE R"(^\s*\(\s*set\s+(\d\d)\s+(\d\d)\s+(\d\d)\s+(\d\d)\s+(\d\d)\s+(\d\d)\s+(\d\d)\s+)" SH_OPERAND
                         R"(\s*$)",
            RE2::Latin1};
};

const SharPatterns& patterns() {
  static const SharPatterns p;
  return p;
}

// An operand as the reader takes it: unquoted, and without the "./" that keeps a name
// beginning with "-" from being read as an option.
std::string operand(std::string_view s) {
  std::string name = shUnquote(s);
  if (name.starts_with("./-")) name.erase(0, 2);
  return name;
}

// A name as the writer passes it to a command: quoted, with "./" before a leading "-".
std::string shArg(std::string_view name) {
  return shQuote(name.starts_with("-") ? "./" + std::string(name) : std::string(name));
}

// A name as the comment and progress lines show it: one line of printable text. Control
// characters, DEL, the C1 controls and bytes that begin no UTF-8 character are written as
// "\xHH", and a backslash is doubled, so no byte of the name can end the line or reach a
// terminal as a control sequence (and echo, which knows no "\x", prints it as written).
std::string shownName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t at = i;
    char32_t c = core::nextRune(name, i);
    bool bad = c < 0x20 || (c >= 0x7f && c < 0xa0) || (c == core::ReplacementChar && i - at == 1);
    if (!bad) {
      if (c == '\\') out += '\\';
      out.append(name.substr(at, i - at));
      continue;
    }
    for (size_t k = at; k < i; ++k) out += fmt::format("\\x{:02x}", static_cast<uint8_t>(name[k]));
  }
  return out;
}

// Where a quoted run stands after a piece of a command line: the quote still open (0 for
// none) when the shell has read s, starting inside the run opened by open. A "#" that
// begins a word outside quotes starts a comment, where quotes mean nothing.
char quoteAfter(std::string_view s, char open) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (open == '\'') {
      if (c == '\'') open = 0;
    } else if (open == '"') {
      if (c == '\\')
        ++i;
      else if (c == '"')
        open = 0;
    } else if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      open = c;
    } else if (c == '#' && (i == 0 || std::isspace(static_cast<unsigned char>(s[i - 1])))) {
      return 0;
    }
  }
  return open;
}

struct item {
  core::Entry e;
  std::vector<uint8_t> data;
};

class SharMembers {
 public:
  void add(core::Entry e, std::vector<uint8_t> data) {
    auto it = byName_.find(e.Name);
    if (it != byName_.end()) {
      *it->second = item{std::move(e), std::move(data)};
      return;
    }
    list_.push_back(item{std::move(e), std::move(data)});
    byName_[list_.back().e.Name] = std::prev(list_.end());
  }
  item* find(const std::string& name) {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &*it->second;
  }
  std::list<item>& all() { return list_; }

 private:
  std::list<item> list_;
  std::map<std::string, std::list<item>::iterator> byName_;
};

core::Entry sharEntry(std::string name, core::EntryType type, uint32_t mode) {
  core::Entry e;
  e.Name = std::move(name);
  e.Type = type;
  e.Mode = mode;
  e.Packed = -1;
  return e;
}

// ---- SquashFS ----

Error sqfsError(int code) {
  const char* what = "unknown error";
  switch (code) {
    case SQFS_ERROR_ALLOC: what = "out of memory"; break;
    case SQFS_ERROR_IO: what = "read error"; break;
    case SQFS_ERROR_COMPRESSOR: what = "block does not decompress"; break;
    case SQFS_ERROR_INTERNAL: what = "internal error"; break;
    case SQFS_ERROR_CORRUPTED: what = "corrupted image"; break;
    case SQFS_ERROR_UNSUPPORTED: what = "unsupported feature or compressor"; break;
    case SQFS_ERROR_OVERFLOW: what = "numeric overflow"; break;
    case SQFS_ERROR_OUT_OF_BOUNDS: what = "location out of bounds"; break;
    case SFQS_ERROR_SUPER_MAGIC: what = "not a SquashFS image"; break;
    case SFQS_ERROR_SUPER_VERSION: what = "unsupported version"; break;
    case SQFS_ERROR_SUPER_BLOCK_SIZE: what = "bad block size"; break;
    case SQFS_ERROR_NOT_DIR: what = "not a directory"; break;
    case SQFS_ERROR_NO_ENTRY: what = "no such entry"; break;
    case SQFS_ERROR_LINK_LOOP: what = "directory loop"; break;
    case SQFS_ERROR_NOT_FILE: what = "not a file"; break;
    default: break;
  }
  return core::newError(fmt::format("squashfs: {}", what));
}

// The image as libsquashfs reads it: our random-access input, read only.
struct InputFile {
  sqfs_file_t base;
  std::shared_ptr<core::ReaderAt> src;
  uint64_t size;
};

int inputReadAt(sqfs_file_t* f, sqfs_u64 off, void* buf, size_t n) {
  auto* in = reinterpret_cast<InputFile*>(f);
  if (off > in->size || n > in->size - off) return SQFS_ERROR_OUT_OF_BOUNDS;
  auto got = core::readFullAt(*in->src, std::span(static_cast<uint8_t*>(buf), n), static_cast<int64_t>(off));
  return got.err ? SQFS_ERROR_IO : 0;
}

sqfs_file_t* newInputFile(std::shared_ptr<core::ReaderAt> src, int64_t size) {
  auto* f = new InputFile{};
  f->base.base.destroy = [](sqfs_object_t* o) { delete reinterpret_cast<InputFile*>(o); };
  f->base.read_at = inputReadAt;
  f->base.write_at = [](sqfs_file_t*, sqfs_u64, const void*, size_t) { return int(SQFS_ERROR_IO); };
  f->base.get_size = [](const sqfs_file_t* f) { return reinterpret_cast<const InputFile*>(f)->size; };
  f->base.truncate = [](sqfs_file_t*, sqfs_u64) { return int(SQFS_ERROR_IO); };
  f->src = std::move(src);
  f->size = static_cast<uint64_t>(std::max<int64_t>(size, 0));
  return &f->base;
}

// LZO blocks through our own decoder: the library's LZO support is not built in.
struct LzoDecompressor {
  sqfs_compressor_t base;
  sqfs_compressor_config_t cfg;
};

constexpr int64_t kLzoBlockCap = 1 << 20;

sqfs_compressor_t* newLzoDecompressor(const sqfs_compressor_config_t& cfg) {
  auto* c = new LzoDecompressor{};
  c->cfg = cfg;
  c->base.base.destroy = [](sqfs_object_t* o) { delete reinterpret_cast<LzoDecompressor*>(o); };
  c->base.get_configuration = [](const sqfs_compressor_t* c, sqfs_compressor_config_t* out) {
    *out = reinterpret_cast<const LzoDecompressor*>(c)->cfg;
  };
  c->base.write_options = [](sqfs_compressor_t*, sqfs_file_t*) { return int(SQFS_ERROR_UNSUPPORTED); };
  // The options name the compression level only, which decoding does not need.
  c->base.read_options = [](sqfs_compressor_t*, sqfs_file_t*) { return 0; };
  c->base.do_block = [](sqfs_compressor_t*, const sqfs_u8* in, sqfs_u32 size, sqfs_u8* out,
                        sqfs_u32 outsize) -> sqfs_s32 {
    auto got = lzo::Decompress(std::span(in, size), kLzoBlockCap);
    if (!got) return SQFS_ERROR_COMPRESSOR;
    if (got->size() > outsize) return 0;
    std::memcpy(out, got->data(), got->size());
    return static_cast<sqfs_s32>(got->size());
  };
  return &c->base;
}

struct SqfsFree {
  void operator()(void* p) const { sqfs_free(p); }
};
using InodePtr = std::unique_ptr<sqfs_inode_generic_t, SqfsFree>;

struct SqfsObject {
  void operator()(void* p) const { sqfs_destroy(p); }
};

// Everything a member reader needs, kept alive by the readers it hands out.
struct Image {
  std::unique_ptr<sqfs_file_t, SqfsObject> file;
  std::unique_ptr<sqfs_compressor_t, SqfsObject> cmp;
  std::unique_ptr<sqfs_dir_reader_t, SqfsObject> dirs;
  std::unique_ptr<sqfs_data_reader_t, SqfsObject> data;
  sqfs_super_t super{};
};

class SqfsFileReader final : public core::ReadCloser {
 public:
  SqfsFileReader(std::shared_ptr<Image> img, std::shared_ptr<sqfs_inode_generic_t> inode, uint64_t size)
      : img_(std::move(img)), inode_(std::move(inode)), size_(size) {}
  // Fills buf as far as the file goes: the library hands out one block at a time.
  core::IoResult read(std::span<uint8_t> buf) override {
    if (pos_ >= size_) return {0, core::ErrEOF};
    size_t done = 0;
    while (done < buf.size() && pos_ < size_) {
      auto want = static_cast<sqfs_u32>(std::min<uint64_t>({buf.size() - done, size_ - pos_, 1u << 30}));
      sqfs_s32 n = sqfs_data_reader_read(img_->data.get(), inode_.get(), pos_, buf.data() + done, want);
      if (n <= 0) return {static_cast<int64_t>(done), n < 0 ? sqfsError(n) : core::ErrUnexpectedEOF};
      pos_ += static_cast<uint64_t>(n);
      done += static_cast<size_t>(n);
    }
    return {static_cast<int64_t>(done), {}};
  }
  Error close() override { return {}; }

 private:
  std::shared_ptr<Image> img_;
  std::shared_ptr<sqfs_inode_generic_t> inode_;
  uint64_t size_, pos_ = 0;
};

struct Child {
  std::string name;
  std::shared_ptr<sqfs_inode_generic_t> inode;
};

Error listDir(Image& img, const sqfs_inode_generic_t* dir, std::vector<Child>& out) {
  if (int r = sqfs_dir_reader_open_dir(img.dirs.get(), dir, 0)) return sqfsError(r);
  for (;;) {
    sqfs_dir_entry_t* ent = nullptr;
    int r = sqfs_dir_reader_read(img.dirs.get(), &ent);
    if (r > 0) break;
    if (r < 0) return sqfsError(r);
    std::unique_ptr<sqfs_dir_entry_t, SqfsFree> owned(ent);
    sqfs_inode_generic_t* inode = nullptr;
    if (int e = sqfs_dir_reader_get_inode(img.dirs.get(), &inode)) return sqfsError(e);
    out.push_back({std::string(reinterpret_cast<const char*>(ent->name), size_t(ent->size) + 1),
                   std::shared_ptr<sqfs_inode_generic_t>(inode, SqfsFree{})});
  }
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return {};
}

std::string linkTarget(const sqfs_inode_generic_t& n) {
  uint32_t len = n.base.type == SQFS_INODE_EXT_SLINK ? n.data.slink_ext.target_size : n.data.slink.target_size;
  len = std::min(len, n.payload_bytes_used);
  return {reinterpret_cast<const char*>(n.extra), len};
}

// ---- compound files ----

constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSect = 0xFFFFFFFF;
constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

Error cfbErr(std::string_view what) { return core::newError(fmt::format("cfb: {}", what)); }

struct DirEntry {
  std::string name;
  uint8_t type = 0;
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  uint64_t mtime = 0;
  uint32_t start = 0;
  uint64_t size = 0;
};

class CompoundFile {
 public:
  Error open(std::shared_ptr<core::ReaderAt> src, int64_t size);
  std::vector<DirEntry> dir;
  // Every regular sector of a chain, or an error for a broken one.
  core::Result<std::vector<uint32_t>> chain(uint32_t start, const std::vector<uint32_t>& fat, uint64_t maxLen) const;
  core::Result<std::unique_ptr<core::ReadCloser>> openStream(const DirEntry& e) const;

  std::shared_ptr<core::ReaderAt> src_;
  int64_t size_ = 0;
  uint32_t sectorSize_ = 512, miniSize_ = 64, cutoff_ = 4096;
  uint64_t sectorCount_ = 0;
  std::vector<uint32_t> fat_, miniFat_, miniStream_;  // miniStream_: the root's sectors

 private:
  Error readSector(uint32_t n, std::vector<uint8_t>& out) const;
};

Error CompoundFile::readSector(uint32_t n, std::vector<uint8_t>& out) const {
  if (n >= sectorCount_) return cfbErr("sector beyond the end of the file");
  out.assign(sectorSize_, 0);
  int64_t off = (int64_t(n) + 1) * sectorSize_;
  size_t avail = static_cast<size_t>(std::min<int64_t>(sectorSize_, size_ - off));
  auto got = core::readFullAt(*src_, std::span(out).first(avail), off);
  return got.err;
}

core::Result<std::vector<uint32_t>> CompoundFile::chain(uint32_t start, const std::vector<uint32_t>& fat,
                                                        uint64_t maxLen) const {
  std::vector<uint32_t> out;
  std::vector<bool> seen(fat.size());
  for (uint32_t s = start; s != kEndOfChain;) {
    if (s >= fat.size() || s > kMaxRegSect) return core::fail(cfbErr("bad sector chain"));
    if (seen[s]) return core::fail(cfbErr("sector chain loops"));
    if (out.size() >= maxLen) break;
    seen[s] = true;
    out.push_back(s);
    s = fat[s];
  }
  return out;
}

Error CompoundFile::open(std::shared_ptr<core::ReaderAt> src, int64_t size) {
  src_ = std::move(src);
  size_ = size;
  std::vector<uint8_t> hdr(512);
  if (auto got = core::readFullAt(*src_, hdr, 0); got.err) return got.err;
  core::Cursor c(hdr);
  c.skip(24);
  c.skip(2);  // minor version
  uint16_t major = c.u16le();
  c.skip(2);  // byte order
  uint16_t shift = c.u16le(), miniShift = c.u16le();
  if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)) || miniShift != 6)
    return cfbErr("unsupported sector size");
  sectorSize_ = 1u << shift;
  miniSize_ = 1u << miniShift;
  c.skip(6 + 4);
  uint32_t numFat = c.u32le(), firstDir = c.u32le();
  c.skip(4);
  cutoff_ = c.u32le();
  uint32_t firstMiniFat = c.u32le(), numMiniFat = c.u32le(), firstDifat = c.u32le(), numDifat = c.u32le();
  sectorCount_ = size_ > int64_t(sectorSize_) ? uint64_t(size_ - sectorSize_ + sectorSize_ - 1) / sectorSize_ : 0;
  if (numFat > sectorCount_) return cfbErr("FAT larger than the file");

  // The FAT's own sectors: 109 in the header, the rest in a chain of DIFAT sectors.
  std::vector<uint32_t> fatSectors;
  for (int i = 0; i < 109 && fatSectors.size() < numFat; ++i) fatSectors.push_back(c.u32le());
  std::vector<uint8_t> buf;
  std::set<uint32_t> seenDifat;
  uint32_t per = sectorSize_ / 4;
  for (uint32_t d = firstDifat, n = 0; fatSectors.size() < numFat && d != kEndOfChain && d != kFreeSect; ++n) {
    if (n >= numDifat || !seenDifat.insert(d).second) return cfbErr("bad DIFAT chain");
    if (Error e = readSector(d, buf)) return e;
    core::Cursor dc(buf);
    for (uint32_t i = 0; i + 1 < per && fatSectors.size() < numFat; ++i) fatSectors.push_back(dc.u32le());
    d = core::Cursor(std::span<const uint8_t>(buf).subspan(sectorSize_ - 4)).u32le();
  }
  if (fatSectors.size() < numFat) return cfbErr("DIFAT shorter than the FAT");
  fat_.reserve(size_t(numFat) * per);
  for (uint32_t s : fatSectors) {
    if (Error e = readSector(s, buf)) return e;
    core::Cursor fc(buf);
    for (uint32_t i = 0; i < per; ++i) fat_.push_back(fc.u32le());
  }

  auto dirChain = chain(firstDir, fat_, sectorCount_);
  if (!dirChain) return dirChain.error();
  for (uint32_t s : *dirChain) {
    if (Error e = readSector(s, buf)) return e;
    for (uint32_t off = 0; off + 128 <= sectorSize_; off += 128) {
      core::Cursor ec(std::span<const uint8_t>(buf).subspan(off, 128));
      DirEntry d;
      std::u16string name;
      for (int i = 0; i < 32; ++i) name.push_back(static_cast<char16_t>(ec.u16le()));
      uint16_t nameLen = ec.u16le();
      name.resize(std::min<size_t>(nameLen / 2 > 0 ? nameLen / 2 - 1 : 0, 31));
      d.type = ec.u8();
      ec.skip(1);
      d.left = ec.u32le();
      d.right = ec.u32le();
      d.child = ec.u32le();
      ec.skip(16 + 4 + 8);
      d.mtime = ec.u64le();
      d.start = ec.u32le();
      d.size = ec.u64le();
      if (major == 3) d.size &= 0xFFFFFFFF;
      // UTF-16 with lone surrogates as U+FFFD; the first character dropped when it
      // is a control character (the property-set streams' prefix).
      for (size_t i = 0; i < name.size(); ++i) {
        char32_t ch = name[i];
        if (ch >= 0xD800 && ch < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
          ch = 0x10000 + ((ch - 0xD800) << 10) + (name[i + 1] - 0xDC00);
          ++i;
        } else if (ch >= 0xD800 && ch < 0xE000) {
          ch = core::ReplacementChar;
        }
        if (i == 0 && ch < 0x20) continue;
        core::appendRune(d.name, ch);
      }
      dir.push_back(std::move(d));
    }
  }
  if (dir.empty() || dir[0].type != 5) return cfbErr("no root entry");

  auto mini = chain(firstMiniFat, fat_, numMiniFat);
  if (!mini) return mini.error();
  for (uint32_t s : *mini) {
    if (Error e = readSector(s, buf)) return e;
    core::Cursor mc(buf);
    for (uint32_t i = 0; i < per; ++i) miniFat_.push_back(mc.u32le());
  }
  if (dir[0].size > 0) {
    auto ms = chain(dir[0].start, fat_, (dir[0].size + sectorSize_ - 1) / sectorSize_);
    if (!ms) return ms.error();
    miniStream_ = std::move(*ms);
  }
  return {};
}

// A stream's bytes, sector by sector, from the regular or the mini stream.
class CfbStreamReader final : public core::ReadCloser {
 public:
  CfbStreamReader(const CompoundFile& f, std::vector<uint32_t> sectors, bool mini, uint64_t size)
      : f_(f), sectors_(std::move(sectors)), mini_(mini), size_(size) {}
  // Fills buf as far as the stream goes, sector by sector.
  core::IoResult read(std::span<uint8_t> buf) override {
    if (pos_ >= size_) return {0, core::ErrEOF};
    size_t done = 0;
    while (done < buf.size() && pos_ < size_) {
      auto r = readSector(buf.subspan(done));
      if (r.err) return {static_cast<int64_t>(done), r.err};
      done += static_cast<size_t>(r.n);
    }
    return {static_cast<int64_t>(done), {}};
  }
  Error close() override { return {}; }

 private:
  // From the current position to the end of its sector at most.
  core::IoResult readSector(std::span<uint8_t> buf) {
    uint64_t unit = mini_ ? f_.miniSize_ : f_.sectorSize_;
    uint64_t idx = pos_ / unit, within = pos_ % unit;
    if (idx >= sectors_.size()) return {0, cfbErr("stream shorter than its size")};
    size_t n = static_cast<size_t>(std::min<uint64_t>({buf.size(), unit - within, size_ - pos_}));
    int64_t off;
    if (!mini_) {
      off = (int64_t(sectors_[idx]) + 1) * f_.sectorSize_ + int64_t(within);
    } else {
      uint64_t at = uint64_t(sectors_[idx]) * f_.miniSize_ + within;
      uint64_t big = at / f_.sectorSize_;
      if (big >= f_.miniStream_.size()) return {0, cfbErr("mini sector beyond the mini stream")};
      off = (int64_t(f_.miniStream_[big]) + 1) * f_.sectorSize_ + int64_t(at % f_.sectorSize_);
    }
    if (off + int64_t(n) > f_.size_) return {0, cfbErr("stream beyond the end of the file")};
    auto got = core::readFullAt(*f_.src_, buf.first(n), off);
    if (got.err) return {0, got.err};
    pos_ += n;
    return {static_cast<int64_t>(n), {}};
  }

  const CompoundFile& f_;
  std::vector<uint32_t> sectors_;
  bool mini_;
  uint64_t size_, pos_ = 0;
};

core::Result<std::unique_ptr<core::ReadCloser>> CompoundFile::openStream(const DirEntry& e) const {
  bool mini = e.size < cutoff_;
  uint64_t unit = mini ? miniSize_ : sectorSize_;
  auto sectors = chain(e.start, mini ? miniFat_ : fat_, (e.size + unit - 1) / unit);
  if (!sectors) return core::fail(sectors.error());
  if (uint64_t(sectors->size()) * unit < e.size) return core::fail(cfbErr("stream shorter than its size"));
  return std::make_unique<CfbStreamReader>(*this, std::move(*sectors), mini, e.size);
}

char packedChar(uint32_t v) {
  if (v < 10) return char('0' + v);
  if (v < 36) return char('A' + v - 10);
  if (v < 62) return char('a' + v - 36);
  return v == 62 ? '.' : '_';
}

}  // namespace

// ---- shell archives ----

bool isText(std::span<const uint8_t> b) {
  if (std::find(b.begin(), b.end(), 0) != b.end()) return false;
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  return core::validUtf8(s) && (s.empty() || s.back() == '\n');
}

std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string shUnquote(std::string_view s) {
  s = trimSpace(s);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      size_t end = s.find(c, i + 1);
      if (end == std::string_view::npos) {
        out += s.substr(i + 1);
        break;
      }
      out += s.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '\\') {
      if (i + 1 < s.size()) out += s[++i];
    } else {
      out += c;
    }
  }
  return out;
}

bool sharMagic(std::span<const uint8_t> b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), std::min<size_t>(b.size(), 4096));
  if (!s.starts_with("#!/bin/sh") && !s.starts_with("#! /bin/sh") && !s.starts_with("# This is a shell archive"))
    return false;
  return core::lowerAscii(s).find("shell archive") != std::string::npos || s.find("shar") != std::string_view::npos;
}

Error writeShar(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts) {
  AlignedWriter w(dst, 4096);
  auto line = [&w](std::string_view s) {
    (void)w.put(s);
    (void)w.put("\n");
  };
  line("#!/bin/sh");
  line("# This is a shell archive (produced by Morwend).");
  line("# To extract, save it and run: sh FILE");
  line("#");
  line("# Contents:");
  for (const auto& e : items) line("#   " + shownName(e.Name));
  line("#");
  for (const auto& e : items) {
    std::string q = shArg(e.Name);
    switch (e.Type) {
      case core::EntryType::Dir: line("mkdir -p " + q); continue;
      case core::EntryType::Hardlink:
        warnItem(opts, "shar", e.Name, "left out: shell archives can't hold hard links");
        continue;
      case core::EntryType::Symlink:
        // Two lines, so that the reader, whose link form begins the line, sees the link.
        line("echo x - " + shQuote(shownName(e.Name)));
        line("rm -f " + q);
        line("ln -s " + shArg(e.Link) + " " + q);
        continue;
      case core::EntryType::File: break;
    }
    auto data = readAllEntry(e);
    if (!data) return data.error();
    if (size_t slash = e.Name.rfind('/'); slash != std::string::npos && slash > 0)
      line("mkdir -p " + shArg(e.Name.substr(0, slash)));
    line("echo x - " + shQuote(shownName(e.Name)));
    // sh keeps carriage returns that the reader drops from every line: text holding
    // one travels uuencoded so that both give back the same bytes.
    bool text = isText(*data) && std::find(data->begin(), data->end(), '\r') == data->end();
    std::string body;
    if (text) {
      line(fmt::format("sed 's/^X//' << '{}' > {}", kDelimiter, q));
      body.assign(data->begin(), data->end());
    } else {
      // uudecode writes where -o says: the begin line holds only the shown name, which
      // cannot break the body's lines.
      line(fmt::format("sed 's/^X//' << '{}' | uudecode -o {}", kDelimiter, q));
      core::VectorWriter enc;
      uuEncode(enc, shownName(e.Name), 0644, *data, kUUAlphabet);
      body.assign(enc.data.begin(), enc.data.end());
    }
    for (size_t i = 0; i < body.size();) {
      size_t nl = body.find('\n', i);
      size_t end = nl == std::string::npos ? body.size() : nl;
      line("X" + body.substr(i, end - i));
      i = end + 1;
    }
    line(kDelimiter);
    uint32_t perm = e.Mode & core::mode::Perm;
    line(fmt::format("chmod {:04o} {}", perm ? perm : 0644, q));
  }
  line("exit 0");
  return w.flush();
}

Error readShar(const core::Input& in, const core::WalkFunc& fn) {
  auto src = in.Stream();
  core::BufferedReader br(*src, 1 << 20);
  const SharPatterns& p = patterns();
  SharMembers members;
  // Lines as read, without their line feed; lines read ahead and not taken wait here.
  std::deque<std::string> ahead;
  auto nextRaw = [&](std::string& out) -> Error {
    if (!ahead.empty()) {
      out = std::move(ahead.front());
      ahead.pop_front();
      return {};
    }
    Error e = readLine(br, out, kMaxSharLine, errLineTooLong);
    if (e && !(same(e, core::ErrEOF) && !out.empty())) return e;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {};
  };
  auto dropCR = [](std::string& s) {
    if (!s.empty() && s.back() == '\r') s.pop_back();
  };
  auto next = [&](std::string& out) -> Error {
    Error e = nextRaw(out);
    if (!e) dropCR(out);
    return e;
  };
  auto isCommand = [&p](const std::string& s) {
    return RE2::FullMatch(s, p.heredoc) || (s.find('$') == std::string::npos && RE2::PartialMatch(s, p.mkdir)) ||
           RE2::PartialMatch(s, p.chmod) || RE2::FullMatch(s, p.touch) || RE2::PartialMatch(s, p.link) ||
           RE2::FullMatch(s, p.times);
  };
  // A command whose quoted name holds line feeds goes on over the next lines, as the shell
  // reads it. The lines are joined only when the whole reads as a command; otherwise each
  // is taken by itself, so a stray quote cannot swallow what follows.
  auto command = [&](std::string& out) -> Error {
    std::string raw;
    if (Error e = nextRaw(raw)) return e;
    out = raw;
    dropCR(out);
    char open = quoteAfter(out, 0);
    if (!open) return {};
    // The look ends where the run closes, so the lines it passes over hold no quote that
    // could start a long look of their own: the work stays in step with the input.
    std::string joined = raw;
    std::vector<std::string> taken;
    std::string more;
    while (joined.size() < kMaxSharJoin && !nextRaw(more)) {
      std::string piece = more;
      dropCR(piece);
      joined += '\n';
      joined += more;
      taken.push_back(std::move(more));
      // Inside the run, the line feed and a carriage return before it belong to the name.
      open = quoteAfter(piece, open);
      if (!open) {
        std::string whole = joined;
        dropCR(whole);
        if (!isCommand(whole)) break;
        out = std::move(whole);
        return {};
      }
    }
    ahead.insert(ahead.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    return {};
  };
  std::string line, body;
  Error err;
  while (!(err = command(line))) {
    std::string delim, target, uu;
    if (RE2::FullMatch(line, p.heredoc, &delim, &target, &uu)) {
      bool strip = line.find("s/^X//") != std::string::npos;
      body.clear();
      std::string b;
      while (!(err = next(b))) {
        if (trimSpace(b) == delim) break;
        if (strip && b.starts_with("X")) b.erase(0, 1);
        body += b;
        body += '\n';
      }
      if (err && !same(err, core::ErrEOF)) break;
      if (uu.empty()) {
        members.add(sharEntry(operand(target), core::EntryType::File, 0644),
                    std::vector<uint8_t>(body.begin(), body.end()));
      } else {
        auto dec = uuDecodeAll(body);
        if (dec.err) return dec.err;
        // "uudecode -o NAME" writes there whatever name the begin line gives.
        std::string out;
        if (RE2::PartialMatch(uu, p.uuOut, &out)) out = operand(out);
        for (auto& f : dec.files)
          members.add(sharEntry(out.empty() ? f.name : out, core::EntryType::File, f.mode), std::move(f.data));
      }
      if (err) break;
      continue;
    }
    std::string a, b;
    if (line.find('$') == std::string::npos && RE2::PartialMatch(line, p.mkdir, &a)) {
      // An operand beginning with "-" is an option; a name beginning with "-" comes as "./-".
      std::string name = shUnquote(a);
      if (!name.empty() && !name.starts_with("-"))
        members.add(sharEntry(operand(a), core::EntryType::Dir, core::mode::Dir | 0755), {});
      continue;
    }
    std::string t[7];
    if (RE2::FullMatch(line, p.times, &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6], &a)) {
      // touch takes the fields as the local wall clock.
      if (item* it = members.find(operand(a))) {
        std::tm tm{};
        auto num = [](const std::string& d) { return std::stoi(d); };
        tm.tm_year = num(t[0]) * 100 + num(t[1]) - 1900;
        tm.tm_mon = num(t[2]) - 1;
        tm.tm_mday = num(t[3]);
        tm.tm_hour = num(t[4]);
        tm.tm_min = num(t[5]);
        tm.tm_sec = num(t[6]);
        tm.tm_isdst = -1;
        std::time_t when = std::mktime(&tm);
        if (when != -1) it->e.ModTime = core::Time::unix(when, 0, static_cast<int32_t>(tm.tm_gmtoff));
      }
      continue;
    }
    if (RE2::PartialMatch(line, p.chmod, &a, &b)) {
      if (item* it = members.find(operand(b))) {
        uint32_t perm = static_cast<uint32_t>(std::stoul(a, nullptr, 8)) & 0777;
        it->e.Mode = perm | (it->e.Type == core::EntryType::Dir ? core::mode::Dir : 0);
      }
      continue;
    }
    if (line.find('$') == std::string::npos && line.find("/dev/null") == std::string::npos &&
        RE2::FullMatch(line, p.touch, &a)) {
      members.add(sharEntry(operand(a), core::EntryType::File, 0644), {});
      continue;
    }
    if (RE2::PartialMatch(line, p.link, &a, &b)) {
      core::Entry e = sharEntry(operand(b), core::EntryType::Symlink, core::mode::Symlink | 0777);
      e.Link = operand(a);
      members.add(std::move(e), {});
    }
  }
  if (!same(err, core::ErrEOF)) return err;
  NameDecoder names;
  for (auto& m : members.all()) {
    m.e.Name = names.name(m.e.Name);
    if (m.e.Type == core::EntryType::Symlink) m.e.Link = names.link(m.e.Link);
    m.e.Size = static_cast<int64_t>(m.data.size());
    if (m.e.Type == core::EntryType::File) m.e.Open = bytesOpener(std::move(m.data));
    if (Error e = fn(m.e)) return e;
  }
  return {};
}

// ---- SquashFS ----

Error readSquashfs(const core::Input& in, const core::WalkFunc& fn) {
  auto img = std::make_shared<Image>();
  img->file.reset(newInputFile(in.ReaderAt, in.Size));
  if (int r = sqfs_super_read(&img->super, img->file.get())) return sqfsError(r);
  sqfs_compressor_config_t cfg{};
  auto id = static_cast<SQFS_COMPRESSOR>(img->super.compression_id);
  if (int r = sqfs_compressor_config_init(&cfg, id, img->super.block_size, SQFS_COMP_FLAG_UNCOMPRESS))
    return sqfsError(r);
  if (id == SQFS_COMP_LZO) {
    img->cmp.reset(newLzoDecompressor(cfg));
  } else {
    sqfs_compressor_t* c = nullptr;
    if (int r = sqfs_compressor_create(&cfg, &c)) return sqfsError(r);
    img->cmp.reset(c);
  }
  if (img->super.flags & SQFS_FLAG_COMPRESSOR_OPTIONS) {
    if (int r = img->cmp->read_options(img->cmp.get(), img->file.get())) return sqfsError(r);
  }
  img->dirs.reset(sqfs_dir_reader_create(&img->super, img->cmp.get(), img->file.get(), 0));
  img->data.reset(sqfs_data_reader_create(img->file.get(), img->super.block_size, img->cmp.get(), 0));
  if (!img->dirs || !img->data) return sqfsError(SQFS_ERROR_ALLOC);
  // The library allocates the whole fragment table the superblock claims before it reads
  // any of it; the table's index, one 8-byte location for each 512 entries, must at least
  // lie inside the image.
  uint64_t fragIndex = (uint64_t(img->super.fragment_entry_count) + 511) / 512 * 8;
  uint64_t imageSize = static_cast<uint64_t>(std::max<int64_t>(in.Size, 0));
  if (img->super.fragment_entry_count > 0 &&
      (img->super.fragment_table_start > imageSize || fragIndex > imageSize - img->super.fragment_table_start))
    return sqfsError(SQFS_ERROR_OUT_OF_BOUNDS);
  if (int r = sqfs_data_reader_load_fragment_table(img->data.get(), &img->super)) return sqfsError(r);

  sqfs_inode_generic_t* rootRaw = nullptr;
  if (int r = sqfs_dir_reader_get_root_inode(img->dirs.get(), &rootRaw)) return sqfsError(r);
  InodePtr root(rootRaw);

  // Depth first on a stack of open folders; a folder inode met twice (a loop in a
  // damaged image) is listed but not entered again.
  struct Frame {
    std::vector<Child> children;
    size_t next = 0;
    std::string prefix;
  };
  std::set<uint64_t> entered{root->base.inode_number};
  NameDecoder names;
  std::vector<Frame> stack(1);
  if (Error e = listDir(*img, root.get(), stack[0].children)) return e;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children.size()) {
      stack.pop_back();
      continue;
    }
    Child child = top.children[top.next++];
    std::string path = top.prefix + child.name;
    const sqfs_inode_generic_t& n = *child.inode;
    core::Entry e;
    e.Name = names.name(path);
    e.Mode = unixMode(n.base.mode).Mode;
    e.ModTime = core::Time::unix(n.base.mod_time);
    e.Packed = -1;
    e.Size = 0;
    switch (n.base.type) {
      case SQFS_INODE_DIR:
      case SQFS_INODE_EXT_DIR: e.Type = core::EntryType::Dir; break;
      case SQFS_INODE_SLINK:
      case SQFS_INODE_EXT_SLINK:
        e.Type = core::EntryType::Symlink;
        e.Link = names.link(linkTarget(n));
        break;
      case SQFS_INODE_FILE:
      case SQFS_INODE_EXT_FILE: {
        sqfs_u64 size = 0;
        sqfs_inode_get_file_size(&n, &size);
        e.Type = core::EntryType::File;
        e.Size = static_cast<int64_t>(size);
        if (size == 0)
          e.Open = bytesOpener({});
        else
          e.Open = [img, inode = child.inode, size]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
            return std::make_unique<SqfsFileReader>(img, inode, size);
          };
        break;
      }
      default: continue;  // devices, pipes and sockets
    }
    if (Error err = fn(e)) return err;
    if (e.Type == core::EntryType::Dir && entered.insert(n.base.inode_number).second) {
      Frame f;
      f.prefix = path + "/";
      if (Error err = listDir(*img, &n, f.children)) return err;
      stack.push_back(std::move(f));
    }
  }
  return {};
}

// ---- compound files ----

std::string cfbName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t c = core::nextRune(name, i);
    if (c >= 0x3800 && c < 0x4800) {
      out += packedChar(c % 64);
      out += packedChar((c - 0x3800) / 64);
    } else if (c >= 0x4800 && c < 0x4840) {
      out += packedChar(c - 0x4800);
    } else if (c == 0x4840) {
      out += '!';
    } else if (c < 0x20) {
      out += fmt::format("[{}]", uint32_t(c));
    } else {
      core::appendRune(out, c);
    }
  }
  return out;
}

Error readCFB(const core::Input& in, const core::WalkFunc& fn) {
  CompoundFile f;
  if (Error e = f.open(in.ReaderAt, in.Size)) return e;
  // Storages and their members depth first, each storage's members in the order of
  // its sibling tree; every entry is taken once, so a cycle in the links ends.
  std::vector<bool> seen(f.dir.size());
  seen[0] = true;
  auto members = [&](uint32_t child) -> std::vector<uint32_t> {
    std::vector<uint32_t> out, stack;
    uint32_t at = child;
    for (;;) {
      while (at < f.dir.size() && !seen[at]) {
        seen[at] = true;
        stack.push_back(at);
        at = f.dir[at].left;
      }
      if (stack.empty()) break;
      uint32_t n = stack.back();
      stack.pop_back();
      out.push_back(n);
      at = f.dir[n].right;
    }
    return out;
  };
  struct Frame {
    std::vector<uint32_t> ids;
    size_t next = 0;
    std::string prefix;
  };
  std::vector<Frame> stack;
  stack.push_back({members(f.dir[0].child), 0, ""});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.ids.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& d = f.dir[top.ids[top.next++]];
    if (d.type != 1 && d.type != 2) continue;
    core::Entry e;
    e.Name = top.prefix + cfbName(d.name);
    constexpr uint64_t kEpochTicks = 116444736000000000ull;
    e.ModTime = core::Time::unix(d.mtime > kEpochTicks ? int64_t((d.mtime - kEpochTicks) / 10000000) : 0);
    e.Packed = -1;
    if (d.type == 2) {
      e.Type = core::EntryType::File;
      e.Mode = 0644;
      e.Size = static_cast<int64_t>(d.size);
      e.Open = [&f, &d] { return f.openStream(d); };
    } else {
      e.Type = core::EntryType::Dir;
      e.Mode = core::mode::Dir | 0755;
      e.Size = 0;
    }
    if (Error err = fn(e)) return err;
    if (d.type == 1) stack.push_back({members(d.child), 0, e.Name + "/"});
  }
  return {};
}

// ---- registration ----

void initGlue() { (void)patterns(); }

void registerGlue() {
  static const core::Format shar = [] {
    core::Format f;
    f.ID = "shar";
    f.Name = "Shell archive";
    f.Category = "Archive";
    f.Types = {ft(".shar", "Unix shell archive")};
    f.Magic = sharMagic;
    f.Priority = 5;
    f.Read = readShar;
    f.Write = writeShar;
    return f;
  }();
  static const core::Format squashfs = [] {
    core::Format f;
    f.ID = "squashfs";
    f.Name = "SquashFS";
    f.Category = "Disk image";
    f.Types = {ft(".squashfs", "SquashFS filesystem image"), ft(".sqsh", "SquashFS filesystem image"),
               ft(".sqfs", "SquashFS filesystem image"), ft(".snap", "Ubuntu snap package (SquashFS)")};
    f.Magic = prefix("hsqs");
    f.Priority = 40;
    f.Read = readSquashfs;
    return f;
  }();
  static const core::Format cfb = [] {
    core::Format f;
    f.ID = "cfb";
    f.Name = "OLE Compound File";
    f.Category = "Package";
    f.Types = {ft(".msi", "Windows Installer package"),
               ft(".msp", "Windows Installer patch"),
               ft(".msm", "Windows Installer merge module"),
               ft(".doc", "Word 97-2003 document (OLE streams)"),
               ft(".xls", "Excel 97-2003 workbook (OLE streams)"),
               ft(".ppt", "PowerPoint 97-2003 presentation (OLE streams)"),
               ft(".msg", "Outlook message (OLE streams)")};
    f.Magic = prefix(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    f.Priority = 30;
    f.Read = readCFB;
    return f;
  }();
  core::RegisterFormat(&shar);
  core::RegisterFormat(&squashfs);
  core::RegisterFormat(&cfb);
}

}  // namespace morwend::formats
