#include "formats/rararchive.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "core/cursor.h"
#include "formats/helpers.h"
#include "formats/rarcrypt.h"
#include "formats/rarheaders.h"
#include "formats/rarunpack.h"

namespace morwend::formats::rar {

using core::Error;
using core::IoResult;

namespace {

constexpr size_t kMarkerScan = 1024 * 1024;
constexpr uint64_t kMaxHeader5 = 2 * 1024 * 1024;
// The largest window a member may make the decoder allocate: a solid stream's window
// is the declared dictionary whatever its members' sizes, and a forged header could
// otherwise demand gigabytes before the first byte is decoded.
constexpr uint64_t kMaxWindow = uint64_t(1) << 30;

Error errCorrupt(std::string_view what) { return core::newError(fmt::format("rar: {}", what)); }

const Error errTruncated = core::sentinel("rar: archive ends early");
const Error errStale = core::sentinel("rar: member data read after its walk step");

// A member whose CRC fails after decryption with a key nothing could confirm.
Error crcOrPassword() { return core::wrapMsg(errCRCMismatch, "CRC mismatch (wrong password or corrupt data)"); }

}  // namespace

struct Archive::Impl {
  std::unique_ptr<VolumeSource> src;
  std::string password;

  // Input bytes of the current volume.
  std::vector<uint8_t> buf;
  size_t pos = 0, end = 0;
  bool srcEnd = false;
  Error srcErr;

  // The archive.
  bool v5 = false;
  bool volume = false, solid = false, partNaming = false;
  bool encHeaders = false;  // RAR 3 or RAR 5 encrypted headers
  bool hdrCheck = false;    // RAR 5: the header key was confirmed by its check value
  std::vector<uint8_t> hdrSalt;
  int hdrKdf = 0;
  bool ended = false;
  // The type of a header cut short by the end of the input: -1 when too little of it
  // came to tell; and whether the end block was met cut so (or, in RAR 5, missing).
  int64_t cutType = -1;
  bool endCut = false;

  // The current member.
  Member cur;
  bool have = false;
  int64_t partLeft = 0;
  bool partSplitAfter = false;
  bool opened = false, done = false;
  uint64_t gen = 0;

  // Its data chain.
  std::unique_ptr<core::Reader> packedR, decR, bodyR, checkR;
  std::unique_ptr<Unpacker> unp;
  int unpFamily = 0;
  std::array<uint8_t, 32> hashKey{};

  std::map<std::vector<uint8_t>, Rar3Key> keys3;
  std::map<std::pair<std::vector<uint8_t>, int>, Rar5Keys> keys5;

  // ---- input ----

  Error fill(size_t need) {
    if (end - pos >= need) return {};
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, end - pos);
      end -= pos;
      pos = 0;
    }
    if (buf.size() < need) buf.resize(std::max(need, size_t(64 * 1024)));
    while (end < need && !srcEnd) {
      IoResult r = src->read(std::span<uint8_t>(buf).subspan(end));
      end += static_cast<size_t>(r.n);
      if (r.err) {
        srcEnd = true;
        if (!core::same(r.err, core::ErrEOF)) srcErr = r.err;
      } else if (r.n == 0) {
        srcEnd = true;
      }
    }
    if (end - pos >= need) return {};
    return srcErr ? srcErr : core::ErrEOF;
  }

  // Exactly out.size() bytes: ErrEOF when none are left, errTruncated when some are.
  Error readExact(std::span<uint8_t> out) {
    Error e = fill(out.size());
    if (e) {
      if (srcErr) return srcErr;
      return end == pos ? core::ErrEOF : errTruncated;
    }
    std::memcpy(out.data(), buf.data() + pos, out.size());
    pos += out.size();
    return {};
  }

  IoResult readSome(std::span<uint8_t> out) {
    if (pos == end) {
      if (srcEnd) return {0, srcErr ? srcErr : core::ErrEOF};
      if (out.size() >= 16 * 1024) {
        IoResult r = src->read(out);
        if (r.err && !core::same(r.err, core::ErrEOF)) srcErr = r.err;
        if (r.err || r.n == 0) srcEnd = true;
        if (r.n > 0) return {r.n, {}};
        return {0, srcErr ? srcErr : core::ErrEOF};
      }
      (void)fill(1);
      if (pos == end) return {0, srcErr ? srcErr : core::ErrEOF};
    }
    size_t n = std::min(out.size(), end - pos);
    std::memcpy(out.data(), buf.data() + pos, n);
    pos += n;
    return {static_cast<int64_t>(n), {}};
  }

  Error skip(uint64_t n) {
    uint8_t tmp[16 * 1024];
    while (n > 0) {
      IoResult r = readSome(std::span<uint8_t>(tmp, static_cast<size_t>(std::min<uint64_t>(n, sizeof tmp))));
      n -= static_cast<uint64_t>(r.n);
      if (r.err) return core::same(r.err, core::ErrEOF) ? errTruncated : r.err;
    }
    return {};
  }

  void resetInput() {
    pos = end = 0;
    srcEnd = false;
    srcErr = Error();
  }

  // ---- keys ----

  const Rar3Key& key3(const std::vector<uint8_t>& salt) {
    auto it = keys3.find(salt);
    if (it == keys3.end()) it = keys3.emplace(salt, rar3Key(password, salt)).first;
    return it->second;
  }

  core::Result<const Rar5Keys*> key5(const std::vector<uint8_t>& salt, int kdf) {
    auto k = std::make_pair(salt, kdf);
    auto it = keys5.find(k);
    if (it == keys5.end()) {
      auto r = rar5Keys(password, salt, kdf);
      if (!r) return core::fail(r.error());
      it = keys5.emplace(k, *r).first;
    }
    return &it->second;
  }

  // ---- volume start ----

  // Finds the marker in the first MiB of the volume and reads the archive's opening
  // headers.
  Error startVolume() {
    (void)fill(std::min<size_t>(kMarkerScan + 8, 4));
    if (end - pos >= 4 && std::memcmp(buf.data() + pos, "RE~^", 4) == 0)
      return core::newError("rar: RAR 1.4 archives are not supported");
    static constexpr uint8_t kMark[6] = {'R', 'a', 'r', '!', 0x1A, 0x07};
    size_t scanned = 0;
    for (;;) {
      size_t want = std::min(kMarkerScan + 8, scanned + 64 * 1024);
      Error e = fill(want);
      if (e && !core::same(e, core::ErrEOF)) return e;
      std::span<const uint8_t> view(buf.data() + pos, end - pos);
      auto hit = std::search(view.begin() + static_cast<ptrdiff_t>(std::min(scanned, view.size())), view.end(),
                             std::begin(kMark), std::end(kMark));
      size_t at = static_cast<size_t>(hit - view.begin());
      if (hit != view.end() && at <= kMarkerScan && at + 8 <= view.size()) {
        if (view[at + 6] == 0x00) {
          v5 = false;
          pos += at + 7;
          return startMain4();
        }
        if (view[at + 6] == 0x01 && view[at + 7] == 0x00) {
          v5 = true;
          pos += at + 8;
          return startMain5();
        }
        scanned = at + 1;
        continue;
      }
      if (hit != view.end() && at <= kMarkerScan && srcEnd) return errCorrupt("archive ends early");
      if (srcEnd || view.size() >= kMarkerScan + 8) return errCorrupt("no RAR marker in the first MiB");
      scanned = view.size() >= 8 ? view.size() - 7 : 0;
    }
  }

  Error startMain4() {
    auto b = readBlock4(true);
    if (!b) return core::same(b.error(), core::ErrEOF) ? errTruncated : b.error();
    core::Cursor c(*b);
    c.skip(2);
    if (c.u8() != kMain4) return errCorrupt("archive header missing");
    uint16_t flags = c.u16le();
    volume = flags & kVolume4;
    solid = flags & kSolid4;
    partNaming = flags & kNewNaming4;
    if (flags & kPassword4) {
      if (password.empty()) return errHeadersEncrypted;
      encHeaders = true;
    }
    return {};
  }

  Error startMain5() {
    for (;;) {
      auto h = readBlock5();
      if (!h) return core::same(h.error(), core::ErrEOF) ? errTruncated : h.error();
      Head5 hd = parseHead5(*h);
      if (hd.Type == kCrypt5) {
        core::Cursor c(*h);
        c.seek(hd.Body);
        if (c.uvarint() != 0) return errCorrupt("unknown encryption version");
        uint64_t f = c.uvarint();
        hdrKdf = c.u8();
        auto salt = c.bytes(16);
        hdrSalt.assign(salt.begin(), salt.end());
        std::array<uint8_t, 8> check{};
        bool hasCheck = false;
        if (f & 0x0001) {
          auto chk = c.bytes(12);
          if (checkValueIntact(chk)) {
            hasCheck = true;
            std::copy_n(chk.begin(), 8, check.begin());
          }
        }
        if (password.empty()) return errHeadersEncrypted;
        auto k = key5(hdrSalt, hdrKdf);
        if (!k) return k.error();
        if (hasCheck && (*k)->Check != check) return errBadPassword;
        hdrCheck = hasCheck;
        encHeaders = true;
        continue;
      }
      if (hd.Type != kMain5) return errCorrupt("archive header missing");
      core::Cursor c(*h);
      c.seek(hd.Body);
      uint64_t af = c.uvarint();
      volume = af & 0x0001;
      solid = af & 0x0004;
      partNaming = src->partNamed();
      return {};
    }
  }

  // ---- blocks ----

  // One RAR 1.5-4 block header (without its data); ErrEOF at a clean end.
  core::Result<std::vector<uint8_t>> readBlock4(bool main = false) {
    std::vector<uint8_t> head;
    cutType = -1;
    if (encHeaders && !main) {
      std::vector<uint8_t> salt(8);
      if (Error e = readExact(salt)) return core::fail(e);
      const Rar3Key& k = key3(salt);
      AesCbc cbc(k.Key, k.IV);
      head.resize(16);
      if (Error e = readExact(head)) return core::fail(core::same(e, core::ErrEOF) ? errTruncated : e);
      cbc.decrypt(head);
      size_t size = head[5] | head[6] << 8;
      if (size < 7 || !crcPrefixPlausible(head)) return core::fail(errBadPassword);
      size_t total = (size + 15) / 16 * 16;
      head.resize(total);
      if (total > 16) {
        if (Error e = readExact(std::span<uint8_t>(head).subspan(16)))
          return core::fail(core::same(e, core::ErrEOF) ? errTruncated : e);
        cbc.decrypt(std::span<uint8_t>(head).subspan(16));
      }
      head.resize(size);
      if (!crcHolds4(head)) return core::fail(errBadPassword);
      return head;
    }
    head.resize(7);
    if (Error e = readExact(head)) {
      // The type, when its byte came, tells what was cut (unchecked: the CRC can't be).
      if (core::same(e, errTruncated) && end - pos >= 3) cutType = buf[pos + 2];
      return core::fail(e);
    }
    size_t size = head[5] | head[6] << 8;
    if (size < 7) return core::fail(errCorrupt("header too short"));
    head.resize(size);
    if (Error e = readExact(std::span<uint8_t>(head).subspan(7))) {
      cutType = head[2];
      return core::fail(core::same(e, core::ErrEOF) ? errTruncated : e);
    }
    // The old blocks (comments, owners, recovery records) differ in what their
    // checksum covers; they are skipped, so only the blocks read are checked.
    uint8_t type = head[2];
    bool checked = type == kMain4 || type == kFile4 || type == kService4 || type == kEnd4;
    if (checked && !crcHolds4(head)) return core::fail(errCorrupt("header CRC mismatch"));
    return head;
  }

  // An encrypted header's type byte must name a known block, which tells a wrong key
  // before the rest is read.
  static bool crcPrefixPlausible(std::span<const uint8_t> head) { return head[2] >= 0x72 && head[2] <= 0x7b; }

  // One RAR 5 header's data (after its CRC and size fields); ErrEOF at a clean end.
  core::Result<std::vector<uint8_t>> readBlock5() {
    std::vector<uint8_t> raw;
    std::unique_ptr<AesCbc> cbc;
    size_t have = 0;
    if (encHeaders) {
      uint8_t iv[16];
      if (Error e = readExact(iv)) return core::fail(e);
      const Rar5Keys& k = keys5.at({hdrSalt, hdrKdf});
      cbc = std::make_unique<AesCbc>(k.Key, std::span<const uint8_t, 16>(iv, 16));
      raw.resize(16);
      cutType = -1;
      if (Error e = readExact(raw)) return core::fail(core::same(e, core::ErrEOF) ? errTruncated : e);
      cbc->decrypt(raw);
      have = 16;
    } else {
      raw.resize(7);
      cutType = -1;
      Error e = fill(7);
      if (e && end == pos) return core::fail(srcErr ? srcErr : core::ErrEOF);
      have = std::min<size_t>(7, end - pos);
      raw.resize(have);
      std::memcpy(raw.data(), buf.data() + pos, have);
      pos += have;
    }
    // CRC32, then the size as a vint of at most 3 bytes below the 2 MiB limit.
    uint64_t size = 0;
    size_t vlen = 0;
    for (;;) {
      if (vlen == 3) {
        if (encHeaders && !hdrCheck) return core::fail(errBadPassword);
        return core::fail(errCorrupt("header larger than 2 MiB"));
      }
      if (4 + vlen >= have) return core::fail(encHeaders && !hdrCheck ? errBadPassword : errTruncated);
      uint8_t b = raw[4 + vlen];
      size |= uint64_t(b & 0x7F) << (7 * vlen);
      vlen++;
      if (!(b & 0x80)) break;
    }
    if (size > kMaxHeader5) {
      if (encHeaders && !hdrCheck) return core::fail(errBadPassword);
      return core::fail(errCorrupt("header larger than 2 MiB"));
    }
    if (size == 0) return core::fail(errCorrupt("empty header"));
    size_t total = 4 + vlen + static_cast<size_t>(size);
    size_t stored = encHeaders ? (total + 15) / 16 * 16 : total;
    if (stored > have) {
      raw.resize(stored);
      if (Error e = readExact(std::span<uint8_t>(raw).subspan(have))) {
        // The type, when its byte came, tells what was cut (unchecked: the CRC can't be).
        if (4 + vlen < have && !(raw[4 + vlen] & 0x80)) cutType = raw[4 + vlen];
        return core::fail(core::same(e, core::ErrEOF) ? errTruncated : e);
      }
      if (cbc) cbc->decrypt(std::span<uint8_t>(raw).subspan(have));
    } else if (!encHeaders && stored < have) {
      pos -= have - stored;  // the bytes read ahead are still in the buffer
    }
    raw.resize(total);
    uint32_t want = core::load32le(raw.data());
    uint32_t got = static_cast<uint32_t>(crc32_z(0, raw.data() + 4, total - 4));
    if (want != got) return core::fail(encHeaders && !hdrCheck ? errBadPassword : errCorrupt("header CRC mismatch"));
    return std::vector<uint8_t>(raw.begin() + 4 + static_cast<ptrdiff_t>(vlen), raw.end());
  }

  // ---- members ----

  struct Next {
    bool member = false;  // a file header was read into m
    bool endOfVolume = false;
    bool more = false;  // the end block says another volume follows
    bool noEndBlock = false;
    Member m;
  };

  // Reads headers up to the next file header or the volume's end.
  core::Result<Next> nextHeader() {
    for (;;) {
      Next n;
      if (!v5) {
        auto b = readBlock4();
        if (!b) {
          // A volume may end between blocks without an end block; one cut short inside
          // its end block (or where too little came to tell) leaves every member before it
          // whole too, and the walk says so.
          bool cut = core::same(b.error(), errTruncated) && (cutType == -1 || cutType == int64_t(kEnd4));
          if (!core::same(b.error(), core::ErrEOF) && !cut) return core::fail(b.error());
          endCut = cut;
          n.endOfVolume = true;
          n.more = volume;
          n.noEndBlock = true;
          return n;
        }
        uint8_t type = (*b)[2];
        uint64_t data = dataSize4(*b);
        if (type == kFile4) {
          n.m = parseFile4(*b);
          n.member = true;
          return n;
        }
        if (type == kEnd4) {
          n.endOfVolume = true;
          uint16_t flags = static_cast<uint16_t>((*b)[3] | (*b)[4] << 8);
          n.more = flags & 0x0001;
          return n;
        }
        if (Error e = skip(data)) return core::fail(e);
        continue;
      }
      auto h = readBlock5();
      if (!h) {
        // Every RAR 5 volume closes with an end header. One missing, or cut short where
        // nothing but an end header can be, leaves every member before it whole: the
        // volume ends there, as one without an end block does, and the walk says so.
        bool cut = core::same(h.error(), errTruncated) && (cutType == -1 || cutType == int64_t(kEnd5));
        if (core::same(h.error(), core::ErrEOF) || cut) {
          endCut = true;
          n.endOfVolume = true;
          n.more = volume;
          n.noEndBlock = true;
          return n;
        }
        return core::fail(h.error());
      }
      Head5 hd = parseHead5(*h);
      if (hd.Type == kFile5) {
        n.m = parseFile5(*h, hd);
        n.member = true;
        return n;
      }
      if (hd.Type == kEnd5) {
        core::Cursor c(*h);
        c.seek(hd.Body);
        n.endOfVolume = true;
        n.more = c.uvarint() & 0x0001;
        return n;
      }
      if (Error e = skip(hd.DataSize)) return core::fail(e);
    }
  }

  Error openNextVolume() {
    if (Error e = src->next(partNaming)) return e;
    resetInput();
    encHeaders = false;
    hdrCheck = false;
    return startVolume();
  }

  // The next part of the current member, in the next volume.
  Error nextPart() {
    if (Error e = openNextVolume()) return e;
    auto n = nextHeader();
    if (!n) return n.error();
    if (!n->member || !n->m.SplitBefore || n->m.Name != cur.Name)
      return errCorrupt(fmt::format("{}: the next volume does not continue it", cur.Name));
    partLeft = n->m.Packed;
    partSplitAfter = n->m.SplitAfter;
    cur.HasCRC = n->m.HasCRC;
    cur.CRC = n->m.CRC;
    cur.HasBlake = n->m.HasBlake;
    cur.Blake = n->m.Blake;
    return {};
  }

  // Leaves the current member's data behind, through all its volumes.
  Error skipRest() {
    for (;;) {
      if (Error e = skip(static_cast<uint64_t>(partLeft))) return e;
      partLeft = 0;
      if (!partSplitAfter) return {};
      if (Error e = nextPart()) return e;
    }
  }

  Error finishMember() {
    if (!have) return {};
    // A solid stream's next member needs this one decoded.
    if (solid && !done && cur.Method != 0 && !cur.Dir && (!cur.encrypted() || !password.empty())) {
      if (!opened) {
        auto r = openMember();
        if (r) (void)core::drain(**r);
      } else if (checkR) {
        (void)core::drain(*checkR);
      }
    }
    checkR.reset();
    bodyR.reset();
    decR.reset();
    packedR.reset();
    have = false;
    gen++;
    return skipRest();
  }

  core::Result<const Member*> nextMember() {
    if (Error e = finishMember()) return core::fail(e);
    for (;;) {
      if (ended) return core::fail(core::ErrEOF);
      auto n = nextHeader();
      if (!n) return core::fail(n.error());
      if (n->endOfVolume) {
        if (!n->more) {
          ended = true;
          continue;
        }
        if (n->noEndBlock) {
          // Without an end block the volume flag alone does not say that more follow:
          // the set ends where no further volume is found.
          if (src->next(partNaming)) {
            ended = true;
            continue;
          }
          resetInput();
          encHeaders = hdrCheck = false;
          if (Error e = startVolume()) return core::fail(e);
          continue;
        }
        if (Error e = openNextVolume()) return core::fail(e);
        continue;
      }
      if (n->m.SplitBefore) {
        // The rest of a member that began in a volume before the first one read.
        partLeft = n->m.Packed;
        partSplitAfter = n->m.SplitAfter;
        if (Error e = skipRest()) return core::fail(e);
        continue;
      }
      cur = std::move(n->m);
      have = true;
      opened = done = false;
      partLeft = cur.Packed;
      partSplitAfter = cur.SplitAfter;
      return &cur;
    }
  }

  core::Result<std::unique_ptr<Unpacker>> makeUnpacker(uint64_t window) {
    switch (cur.Version) {
      case 20:
      case 26: return newUnpacker20(window);
      case 29:
      case 36: return newUnpacker29(window);
      case 50: return newUnpacker50(window, false);
      case 70: return newUnpacker50(window, true);
      default:
        if (cur.Version >= 10 && cur.Version <= 15) return newUnpacker15(window);
        return core::fail(core::newError(fmt::format("rar: unsupported unpack version {}", cur.Version)));
    }
  }

  static int family(int version) {
    if (version <= 15) return 15;
    if (version <= 26) return 20;
    if (version <= 36) return 29;
    return version;
  }

  core::Result<std::unique_ptr<core::Reader>> openMember();
};

namespace {

// The member's packed bytes, joined across volumes.
class PackedReader final : public core::Reader {
 public:
  explicit PackedReader(Archive::Impl& a) : a_(a) {}
  IoResult read(std::span<uint8_t> out) override {
    while (a_.partLeft == 0) {
      if (!a_.partSplitAfter) return {0, core::ErrEOF};
      try {
        if (Error e = a_.nextPart()) return {0, e};
      } catch (const core::Fault& f) {
        return {0, core::newError(std::string("rar: corrupt header: ") + f.what())};
      }
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(a_.partLeft, static_cast<int64_t>(out.size())));
    IoResult r = a_.readSome(out.first(want));
    a_.partLeft -= r.n;
    if (r.err) return {r.n, core::same(r.err, core::ErrEOF) ? errTruncated : r.err};
    return r;
  }

 private:
  Archive::Impl& a_;
};

// Exactly `size` bytes of a stored member (encrypted ones carry padding after them).
class StoredReader final : public core::Reader {
 public:
  StoredReader(core::Reader& r, int64_t size) : r_(r), left_(size) {}
  IoResult read(std::span<uint8_t> out) override {
    if (left_ == 0) return {0, core::ErrEOF};
    if (left_ > 0 && static_cast<int64_t>(out.size()) > left_) out = out.first(static_cast<size_t>(left_));
    IoResult r = r_.read(out);
    if (left_ > 0) {
      left_ -= r.n;
      if (core::same(r.err, core::ErrEOF) && left_ > 0) r.err = errTruncated;
    }
    return r;
  }

 private:
  core::Reader& r_;
  int64_t left_;
};

class UnpackReader final : public core::Reader {
 public:
  explicit UnpackReader(Unpacker& u) : u_(u) {}
  IoResult read(std::span<uint8_t> out) override { return u_.read(out); }

 private:
  Unpacker& u_;
};

// Counts and hashes the data; at its end checks the size and the checksum, which the
// last part's header carries for a member split across volumes.
class CheckReader final : public core::Reader {
 public:
  CheckReader(core::Reader& r, Archive::Impl& a) : r_(r), a_(a) {}
  IoResult read(std::span<uint8_t> out) override {
    if (failed_) return {0, failed_};
    IoResult r = r_.read(out);
    if (r.n > 0) {
      auto got = out.first(static_cast<size_t>(r.n));
      crc_ = crc32_z(crc_, got.data(), got.size());
      if (a_.cur.HasBlake) blake_.update(got);
      n_ += r.n;
      if (a_.cur.Size >= 0 && n_ > a_.cur.Size) {
        failed_ = errCorrupt("member data longer than its size");
        return {0, failed_};
      }
    }
    if (core::same(r.err, core::ErrEOF)) {
      if (Error e = verify()) {
        failed_ = e;
        return {r.n, e};
      }
      a_.done = true;
    } else if (r.err) {
      failed_ = r.err;
    }
    return r;
  }

 private:
  Error verify() {
    const Member& m = a_.cur;
    if (m.Size >= 0 && n_ != m.Size) return errCorrupt("member data shorter than its size");
    bool tweak = m.Enc == Cipher::Aes256 && m.Tweaked;
    bool bad = false;
    if (m.HasCRC) {
      uint32_t c = static_cast<uint32_t>(crc_);
      if (tweak) c = macCRC(a_.hashKey, c);
      bad |= c != m.CRC;
    }
    if (m.HasBlake) {
      auto d = blake_.final();
      if (tweak) d = macHash(a_.hashKey, d);
      bad |= d != m.Blake;
    }
    if (!bad) return {};
    if (m.Enc == Cipher::Aes128 || m.Enc == Cipher::Rar20 || (m.Enc == Cipher::Aes256 && !m.HasCheck))
      return crcOrPassword();
    return errCRCMismatch;
  }

  core::Reader& r_;
  Archive::Impl& a_;
  uLong crc_ = crc32_z(0, nullptr, 0);
  Blake2sp blake_;
  int64_t n_ = 0;
  Error failed_;
};

// What the caller holds: refuses to read once the walk has moved on.
class MemberReader final : public core::Reader {
 public:
  MemberReader(Archive::Impl& a, uint64_t gen) : a_(a), gen_(gen) {}
  IoResult read(std::span<uint8_t> out) override {
    if (a_.gen != gen_ || !a_.checkR) return {0, errStale};
    return a_.checkR->read(out);
  }

 private:
  Archive::Impl& a_;
  uint64_t gen_;
};

}  // namespace

core::Result<std::unique_ptr<core::Reader>> Archive::Impl::openMember() {
  if (!have) return core::fail(core::newError("rar: no current member"));
  if (opened) return core::fail(core::newError("rar: member data can be read only once"));
  opened = true;
  const Member& m = cur;
  packedR = std::make_unique<PackedReader>(*this);
  core::Reader* data = packedR.get();
  if (m.encrypted()) {
    if (password.empty()) return core::fail(errFilesEncrypted);
    switch (m.Enc) {
      case Cipher::Rar13:
      case Cipher::Rar15: return core::fail(core::newError("rar: RAR 1.5 encryption is not supported"));
      case Cipher::Rar20: return core::fail(core::newError("rar: RAR 2.0 encryption is not supported"));
      case Cipher::Aes128: {
        const Rar3Key& k = key3(m.Salt);
        decR = aesReader(*packedR, k.Key, k.IV);
        break;
      }
      case Cipher::Aes256: {
        auto k = key5(m.Salt, m.KdfLog);
        if (!k) return core::fail(k.error());
        if (m.HasCheck && (*k)->Check != m.Check) return core::fail(errBadPassword);
        hashKey = (*k)->HashKey;
        decR = aesReader(*packedR, (*k)->Key, m.IV);
        break;
      }
      case Cipher::None: break;
    }
    data = decR.get();
  }
  // An empty member of a non-solid archive needs no decoder; in a solid one its packed
  // bytes may still carry tables that later members use.
  if (m.Method == 0 || m.Dir || (m.Size == 0 && !solid)) {
    bodyR = std::make_unique<StoredReader>(*data, m.Dir ? 0 : m.Size);
  } else {
    int fam = family(m.Version);
    if (!(m.Solid && unp && unpFamily == fam)) {
      unp.reset();
      uint64_t window = m.Dict;
      if (window > kMaxWindow)
        return core::fail(errCorrupt(
            fmt::format("dictionary of {} MiB exceeds the limit of {} MiB", window >> 20, kMaxWindow >> 20)));
      if (!solid && m.Size >= 0) window = std::min<uint64_t>(window, std::max<int64_t>(m.Size, 1));
      auto u = makeUnpacker(window);
      if (!u) return core::fail(u.error());
      unp = std::move(*u);
      unpFamily = fam;
    }
    if (Error e = unp->begin(*data, m.Size, m.Solid)) {
      unp.reset();
      return core::fail(e);
    }
    bodyR = std::make_unique<UnpackReader>(*unp);
  }
  checkR = std::make_unique<CheckReader>(*bodyR, *this);
  return std::unique_ptr<core::Reader>(std::make_unique<MemberReader>(*this, gen));
}

Archive::Archive(std::unique_ptr<VolumeSource> src, std::string password) : p_(std::make_unique<Impl>()) {
  p_->src = std::move(src);
  p_->password = std::move(password);
}

Archive::~Archive() = default;

Error Archive::start() {
  try {
    return p_->startVolume();
  } catch (const core::Fault& f) {
    return core::newError(std::string("rar: corrupt header: ") + f.what());
  }
}

core::Result<const Member*> Archive::next() {
  try {
    return p_->nextMember();
  } catch (const core::Fault& f) {
    return core::fail(core::newError(std::string("rar: corrupt header: ") + f.what()));
  }
}

bool Archive::endCut() const { return p_->endCut; }

core::Result<std::unique_ptr<core::Reader>> Archive::open() {
  try {
    return p_->openMember();
  } catch (const core::Fault& f) {
    return core::fail(core::newError(std::string("rar: corrupt header: ") + f.what()));
  }
}

}  // namespace morwend::formats::rar
