// Reading 7z archives: the start header, the plain or encoded (and maybe encrypted)
// header, member readers over per-folder decoders, and the format's read operation
// with its password outcomes.
#include <isa-l/crc.h>
#include <zlib.h>

#include <fmt/format.h>

#include <map>

#include "core/cursor.h"
#include "core/errors.h"
#include "core/registry.h"
#include "core/text.h"
#include "formats/helpers.h"
#include "formats/sevenz.h"
#include "formats/sevenzdecode.h"
#include "formats/sevenzheader.h"
#include "formats/sevenzkey.h"

namespace morwend::formats {

using core::Error;
using core::IoResult;
using core::Result;

namespace sevenz {

namespace {

constexpr uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr size_t kStartHeaderSize = 32;
// Far more than any real header (a million members take some tens of MiB), and small
// enough that a forged size cannot exhaust memory.
constexpr uint64_t kMaxHeader = uint64_t(1) << 30;
// A decoded header is at most this many times the archive's size: an LZMA-packed list
// of empty files with sequential names decodes to some 200 times its archive, while a
// run of padding would let a few kilobytes expand to the whole limit above.
constexpr uint64_t kMaxHeaderRatio = 512;
// An encoded header may itself be encoded; real archives nest once.
constexpr int kMaxHeaderNesting = 4;

Error errCorruptHeader() { return core::newError("7z: corrupt header"); }
Error errDamagedStart() { return core::newError("7z: damaged start header"); }
Error errNeedPassword() { return core::newError("7z: a password is required for encrypted data"); }

const char kWrongPassword[] = "7z: wrong password or corrupt data";

uint32_t crc32Of(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), b.data(), b.size()));
}

// Errors of a folder that holds 7zAES are, as often as not, a wrong password.
class PasswordErrors final : public core::ReadCloser {
 public:
  explicit PasswordErrors(ReaderPtr r) : r_(std::move(r)) {}
  IoResult read(std::span<uint8_t> buf) override {
    auto res = r_->read(buf);
    if (res.err && !same(res.err, core::ErrEOF)) res.err = core::wrapMsg(res.err, kWrongPassword);
    return res;
  }
  Error close() override { return r_->close(); }

 private:
  ReaderPtr r_;
};

// One folder's decoder and how far it has got.
struct FolderCursor {
  uint32_t folder = 0;
  ReaderPtr r;
  uint64_t pos = 0;
  bool busy = false;  // a member reader holds it
  Error failure;      // a read failed at pos with it: the decoder cannot go on
};

// Where a folder's decoding failed and how. Decoding is the same every time, so a
// member the failure precedes fails with it rather than decoding the folder again.
struct FolderFailure {
  uint64_t pos = 0;
  Error err;
};

// A member behind a known failure of its folder.
class FailedReader final : public core::ReadCloser {
 public:
  explicit FailedReader(Error e) : e_(std::move(e)) {}
  IoResult read(std::span<uint8_t>) override { return {0, e_}; }
  Error close() override { return {}; }

 private:
  Error e_;
};

class MemberReader final : public core::ReadCloser {
 public:
  // last: the member is its folder's last, so its end is the folder's end.
  MemberReader(std::shared_ptr<FolderCursor> cur, const File& f, bool last)
      : cur_(std::move(cur)),
        offset_(f.Offset),
        left_(f.Size),
        hasCRC_(f.HasCRC),
        crc_(f.CRC),
        aes_(f.Encrypted),
        last_(last) {}
  ~MemberReader() override { release(); }

  IoResult read(std::span<uint8_t> buf) override {
    if (final_) return {0, final_};
    if (cur_->pos < offset_)
      if (Error e = skip()) return fail(e);
    if (left_ == 0) return finish(0);
    if (buf.empty()) return {};
    auto res = cur_->r->read(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), left_))));
    cur_->pos += static_cast<uint64_t>(res.n);
    left_ -= static_cast<uint64_t>(res.n);
    // The member's CRC-32 through isa-l's folding code: several times zlib's speed.
    sum_ = crc32_gzip_refl(sum_, buf.data(), static_cast<uint64_t>(res.n));
    if (res.err && !same(res.err, core::ErrEOF)) return fail(res.err, res.n);
    if (left_ == 0) return finish(res.n);
    if (res.err) return fail(core::newError("7z: corrupt data"), res.n);
    return {res.n, {}};
  }
  Error close() override {
    release();
    return {};
  }

 private:
  Error skip() {
    std::vector<uint8_t> scratch(64 * 1024);
    while (cur_->pos < offset_) {
      auto res = cur_->r->read(
          std::span(scratch).first(static_cast<size_t>(std::min<uint64_t>(scratch.size(), offset_ - cur_->pos))));
      cur_->pos += static_cast<uint64_t>(res.n);
      if (res.err) return same(res.err, core::ErrEOF) ? core::newError("7z: corrupt data") : res.err;
    }
    return {};
  }
  IoResult finish(int64_t n) {
    final_ = core::ErrEOF;
    if (hasCRC_ && sum_ != crc_) {
      final_ = aes_ ? core::wrapMsg(errCRCMismatch, std::string(kWrongPassword) + " (CRC mismatch)") : errCRCMismatch;
    } else if (last_) {
      if (Error e = folderEnd()) {
        cur_->failure = e;
        final_ = e;
      }
    }
    return {n, n > 0 && same(final_, core::ErrEOF) ? Error() : final_};
  }
  // The folder's output is all read: its coders must end there, each stream as its
  // format ends it and no packed byte left over. Bytes the CRCs vouch for are no proof
  // of that: a damaged end only shows here.
  Error folderEnd() {
    uint8_t b[1];
    auto res = cur_->r->read(b);
    if (res.n > 0) return core::newError("7z: corrupt data (more data than the folder's size)");
    if (res.err && !same(res.err, core::ErrEOF)) return res.err;
    return {};
  }
  IoResult fail(Error e, int64_t n = 0) {
    cur_->failure = e;
    final_ = e;
    return {n, e};
  }
  void release() {
    if (cur_) cur_->busy = false;
  }

  std::shared_ptr<FolderCursor> cur_;
  uint64_t offset_, left_;
  bool hasCRC_;
  uint32_t crc_;
  bool aes_;
  bool last_;
  uint32_t sum_ = 0;
  Error final_;
};

}  // namespace

struct Archive::Impl {
  std::shared_ptr<core::ReaderAt> src;
  int64_t size = 0;
  std::string password;
  Header header;
  std::map<std::string, std::array<uint8_t, 32>> keys;  // by salt and power
  std::shared_ptr<FolderCursor> idle;  // the last folder decoder handed out
  std::map<uint32_t, FolderFailure> failed;

  Result<std::array<uint8_t, 32>> key(std::span<const uint8_t> salt, int power) {
    if (password.empty()) return core::fail(errNeedPassword());
    std::string id(salt.begin(), salt.end());
    id.push_back(static_cast<char>(power));
    if (auto it = keys.find(id); it != keys.end()) return it->second;
    auto k = sevenZipKey(password, salt, power);
    if (!k) return core::fail(k.error());
    keys[id] = *k;
    return *k;
  }

  Result<ReaderPtr> build(const Streams& s, const Folder& f, uint32_t out) {
    const Coder& cd = f.Coders[f.coderOfOut(out)];
    std::vector<ReaderPtr> ins;
    for (uint32_t in = cd.FirstIn; in < cd.FirstIn + cd.NumIn; in++) {
      if (int b = f.bindOfIn(in); b >= 0) {
        auto r = build(s, f, f.Binds[static_cast<size_t>(b)].Out);
        if (!r) return r;
        ins.push_back(std::move(*r));
      } else {
        size_t p = f.FirstPack + static_cast<size_t>(f.packedOfIn(in));
        ins.push_back(sectionReader(src, static_cast<int64_t>(s.PackOffsets[p]), static_cast<int64_t>(s.PackSizes[p])));
      }
    }
    KeyFunc kf = [this](std::span<const uint8_t> salt, int power) { return key(salt, power); };
    auto r = newCoderReader(cd, std::move(ins), f.UnpackSizes[out], kf);
    if (!r) return r;
    return sizedReader(std::move(*r), f.UnpackSizes[out], endChecked(cd.Method));
  }

  Result<ReaderPtr> folderReader(const Streams& s, size_t fi) {
    const Folder& f = s.Folders[fi];
    auto r = build(s, f, f.MainOut);
    if (!r) return r;
    if (f.HasAES) return ReaderPtr(std::make_unique<PasswordErrors>(std::move(*r)));
    return r;
  }

  // The header bytes an encoded header stands for.
  Result<std::vector<uint8_t>> decodeHeader(const Streams& s) {
    if (s.Folders.size() != 1) return core::fail(errCorruptHeader());
    const Folder& f = s.Folders[0];
    if (f.unpackSize() > kMaxHeader || f.unpackSize() / kMaxHeaderRatio > static_cast<uint64_t>(size))
      return core::fail(core::newError("7z: header too large"));
    auto r = folderReader(s, 0);
    if (!r) return core::fail(r.error());
    auto data = core::readAll(**r, static_cast<int64_t>(f.unpackSize()));
    if (!data) return data;
    if (f.HasCRC && crc32Of(*data) != f.CRC)
      return core::fail(f.HasAES ? core::newError(kWrongPassword) : errCorruptHeader());
    return data;
  }
};

Archive::Archive(std::unique_ptr<Impl> p) : p_(std::move(p)) {}
Archive::~Archive() = default;

const std::vector<File>& Archive::files() const { return p_->header.Files; }

Result<std::unique_ptr<Archive>> Archive::open(std::shared_ptr<core::ReaderAt> src, int64_t size,
                                               std::string password) {
  auto p = std::make_unique<Impl>();
  p->src = src;
  p->size = size;
  p->password = std::move(password);
  uint8_t sh[kStartHeaderSize];
  if (size < static_cast<int64_t>(kStartHeaderSize) || core::readFullAt(*src, sh, 0).err)
    return core::fail(errDamagedStart());
  if (!std::equal(sh, sh + 6, kSignature)) return core::fail(core::newError("7z: not a 7z archive"));
  // A start header that an interrupted write left zeroed fails here rather than
  // passing for an empty archive.
  if (crc32Of(std::span<const uint8_t>(sh + 12, 20)) != core::load32le(sh + 8)) return core::fail(errDamagedStart());
  uint64_t nextOff = core::load64le(sh + 12), nextSize = core::load64le(sh + 20);
  uint32_t nextCRC = core::load32le(sh + 28);
  if (nextSize == 0) return std::unique_ptr<Archive>(new Archive(std::move(p)));
  uint64_t room = static_cast<uint64_t>(size) - kStartHeaderSize;
  if (nextOff > room || nextSize > room - nextOff)
    return core::fail(core::newError("7z: corrupt header (the archive is truncated)"));
  if (nextSize > kMaxHeader) return core::fail(core::newError("7z: header too large"));
  std::vector<uint8_t> hdr(static_cast<size_t>(nextSize));
  if (auto r = core::readFullAt(*src, hdr, static_cast<int64_t>(kStartHeaderSize + nextOff)); r.err)
    return core::fail(r.err);
  if (crc32Of(hdr) != nextCRC) return core::fail(errCorruptHeader());
  try {
    for (int depth = 0;; depth++) {
      core::Cursor c(hdr);
      uint8_t t = c.u8();
      if (t == id::Header) {
        p->header = parseHeader(c, static_cast<uint64_t>(size));
        break;
      }
      if (t != id::EncodedHeader || depth == kMaxHeaderNesting) return core::fail(errCorruptHeader());
      Streams s = parseStreams(c, static_cast<uint64_t>(size));
      auto d = p->decodeHeader(s);
      if (!d) return core::fail(d.error());
      hdr = std::move(*d);
    }
  } catch (const core::Fault&) {
    return core::fail(errCorruptHeader());
  }
  return std::unique_ptr<Archive>(new Archive(std::move(p)));
}

Result<std::unique_ptr<core::ReadCloser>> Archive::openFile(size_t index) {
  const File& f = p_->header.Files.at(index);
  if (!f.HasStream) return std::unique_ptr<core::ReadCloser>(std::make_unique<core::BytesReader>(std::string_view()));
  std::shared_ptr<FolderCursor> cur = p_->idle;
  // A decoder that broke while it was the idle one leaves its failure here. A cancelled
  // read is no verdict on the data.
  if (cur && cur->failure && !core::is(cur->failure, core::ErrCancelled))
    p_->failed.try_emplace(cur->folder, FolderFailure{cur->pos, cur->failure});
  if (auto it = p_->failed.find(f.Folder); it != p_->failed.end() && f.Offset >= it->second.pos)
    return std::unique_ptr<core::ReadCloser>(std::make_unique<FailedReader>(it->second.err));
  // The folder's decoder goes on when it has not passed this member yet; decoding the
  // gap costs less than starting the folder again.
  if (!cur || cur->folder != f.Folder || cur->busy || cur->failure || cur->pos > f.Offset) {
    auto r = p_->folderReader(p_->header.Main, f.Folder);
    if (!r) return core::fail(r.error());
    cur = std::make_shared<FolderCursor>();
    cur->folder = f.Folder;
    cur->r = std::move(*r);
    p_->idle = cur;
  }
  cur->busy = true;
  bool last = f.IndexInFolder + 1 == p_->header.Main.NumSubstreams[f.Folder];
  return std::unique_ptr<core::ReadCloser>(std::make_unique<MemberReader>(cur, f, last));
}

uint32_t memberMode(const File& f) {
  uint32_t m;
  if (f.HasAttrib && (f.Attrib & 0x8000)) {
    m = unixMode(f.Attrib >> 16).Mode & ~core::mode::Dir;
  } else {
    // Windows attributes only: read-only drops the write bits.
    m = f.IsDir ? 0755 : 0644;
    if (f.HasAttrib && (f.Attrib & 0x01)) m &= ~uint32_t(0222);
  }
  if (f.IsDir) {
    m = (m & ~core::mode::Symlink) | core::mode::Dir;
    if ((m & core::mode::Perm) == 0) m |= 0755;
  }
  return m;
}

}  // namespace sevenz

namespace {

// The key derivation's refusal of too many rounds (sevenZipKey's text).
bool isKeyLimitError(const Error& e) { return e.message().starts_with("7z: key derivation of"); }

}  // namespace

bool sevenZipHeaderEncrypted(core::ReaderAt& src, int64_t size) {
  uint8_t sh[32];
  if (size < 32 || core::readFullAt(src, sh, 0).err) return false;
  uint64_t off = core::load64le(sh + 12), len = core::load64le(sh + 20);
  uint64_t room = static_cast<uint64_t>(size) - 32;
  if (len < 1 || len > 65536 || off > room || len > room - off) return false;
  std::vector<uint8_t> h(static_cast<size_t>(len));
  if (core::readFullAt(src, h, static_cast<int64_t>(32 + off)).err || h[0] != sevenz::id::EncodedHeader) return false;
  static constexpr uint8_t kAES[4] = {0x06, 0xF1, 0x07, 0x01};
  return std::search(h.begin(), h.end(), kAES, kAES + 4) != h.end();
}

Error read7z(const core::Input& in, const core::WalkFunc& fn) {
  if (!in.ReaderAt || in.Size < 0) return core::newError("7z: the archive needs random access");
  const std::string& pw = in.Opts.Password;
  bool encHeader = sevenZipHeaderEncrypted(*in.ReaderAt, in.Size);
  if (encHeader && pw.empty()) return core::ErrEncrypted;
  auto ar = sevenz::Archive::open(in.ReaderAt, in.Size, pw);
  if (!ar) {
    Error err = ar.error();
    // A refused key derivation is no verdict on the password.
    if (isKeyLimitError(err)) return err;
    std::string msg = err.message();
    if (encHeader) return errWrongPassword;
    if (msg.find("password") != std::string::npos || msg.find("encrypt") != std::string::npos)
      return pw.empty() ? core::ErrEncrypted : errWrongPassword;
    return err;
  }
  sevenz::Archive& a = **ar;
  const auto& files = a.files();
  for (size_t i = 0; i < files.size(); i++) {
    const sevenz::File& f = files[i];
    if (f.IsAnti) continue;  // deletion markers of an update: nothing to list
    core::Entry e;
    e.Name = f.Name;
    e.Size = static_cast<int64_t>(f.Size);
    e.Packed = -1;
    e.Mode = sevenz::memberMode(f);
    e.ModTime = f.MTime;
    if (e.Mode & core::mode::Dir)
      e.Type = core::EntryType::Dir;
    else if (e.Mode & core::mode::Symlink)
      e.Type = core::EntryType::Symlink;
    if (e.Type != core::EntryType::Dir) {
      e.Open = [&a, i, pw]() -> Result<std::unique_ptr<core::ReadCloser>> {
        auto r = a.openFile(i);
        if (!r && pw.empty() && core::lowerAscii(r.error().message()).find("password") != std::string::npos)
          return core::fail(core::ErrEncrypted);
        return r;
      };
    }
    if (e.Type == core::EntryType::Symlink) {
      // A link target is small: keep what was read, so opening the member again does
      // not decode its solid folder from the start a second time.
      // A longer one lists without it, for extraction to refuse by name.
      if (f.Size <= static_cast<uint64_t>(kMaxLinkTarget)) {
        if (auto r = e.Open()) {
          auto data = core::readAll(**r, kMaxLinkTarget);
          (void)(*r)->close();
          if (data) e.Open = bytesOpener(*data);
        }
        e.Link = linkFromContent(e.Open);
      }
    }
    if (Error err = fn(e)) return err;
  }
  return {};
}

namespace {

core::Format make7z() {
  core::Format f;
  f.ID = "7z";
  f.Name = "7z";
  f.Category = "Archive";
  f.Types = {ft(".7z", "7-Zip archive"), ft(".cb7", "Comic book 7z")};
  f.Magic = prefix(std::string("7z\xBC\xAF\x27\x1C", 6));
  f.Priority = 60;
  f.Read = read7z;
  f.Write = write7z;
  f.NeedsSeekWrite = true;
  f.Recovery = true;
  return f;
}

}  // namespace

const core::Format& sevenZipFormat() {
  static const core::Format f = make7z();
  return f;
}

void register7z() { core::RegisterFormat(&sevenZipFormat()); }

}  // namespace morwend::formats
