/*
 * Reads cpio archives in the newc and crc (ASCII hex), odc (ASCII octal) and old binary (either
 * byte order) header forms and writes newc. cpioReader turns each header into a cpioHdr and counts
 * the bytes consumed in `total`, which alignment depends on; walkCpio passes each member to the
 * callback and holds hard links stored without data until the member with the same device and
 * inode brings the data. Names go through a NameDecoder whose charset guess is put off until a
 * name that is not UTF-8 comes, reading names either at fixed offsets (namesAt) or from the kept
 * start of the stream (namesAhead).
 */
#include "formats/cpio.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "core/registry.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/lookahead.h"
#include "formats/member.h"

namespace morwend::formats {

using core::Error;

namespace {

const Error errBadHeader = core::sentinel("cpio: bad header");
const Error errBadOdcHeader = core::sentinel("cpio: bad odc header");

// The file-type bits of a Unix mode, and their value for a regular file.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kRegular = 0100000;

// The fields the walk uses, whichever header form they came from.
struct cpioHdr {
  uint64_t ino = 0, mode = 0, nlink = 0, dev = 0;
  int64_t mtime = 0, size = 0;
  std::string name;
};

// Identifies one inode across members, so hard links can be matched; ordered for use as a std::map
// key.
struct key {
  uint64_t dev, ino;
  auto operator<=>(const key&) const = default;
};

// No bounds check: callers pass an offset and length that lie inside b.
std::string_view text(std::span<const uint8_t> b, size_t off, size_t len) {
  return {reinterpret_cast<const char*>(b.data()) + off, len};
}

// Exactly eight hexadecimal digits.
std::optional<uint64_t> hexField(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // The whole slice must parse: a non-hex character, an empty slice or a value beyond uint64_t
  // gives nullopt; callers pass 8-character slices.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Octal digits, with spaces allowed around them (some writers pad that way).
std::optional<uint64_t> octField(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  // A field of spaces alone is rejected as well, e.g. "  0755 " gives 493 but "      " gives
  // nullopt.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A plain EOF inside a header or name means the data was cut short.
Error eofIsUnexpected(const Error& e) { return same(e, core::ErrEOF) ? core::ErrUnexpectedEOF : e; }

// Callers that consume member data directly from input() must add its length to `total`
// themselves, or the next align() pads by the wrong amount.
class cpioReader {
 public:
  explicit cpioReader(core::BufferedReader& br) : br_(br) {}

  struct Next {
    cpioHdr h;
    // The multiple the data after the name is padded to: 4 for newc, 2 for binary, 1 for odc.
    int64_t align = 1;
    Error err;
    bool end = false;  // no further header: the data ended before 6 more bytes
  };
  Next next();
  // Skips to the next multiple of n of the bytes consumed.
  Error align(int64_t n);
  core::BufferedReader& input() { return br_; }
  int64_t total = 0;

 private:
  Error readExact(std::span<uint8_t> b);
  Error readName(int64_t n, std::string& name);
  core::BufferedReader& br_;
};

Error cpioReader::readExact(std::span<uint8_t> b) {
  auto r = core::readFull(br_, b);
  if (r.err) return eofIsUnexpected(r.err);
  // `total` grows only when the whole span was read.
  total += static_cast<int64_t>(b.size());
  return {};
}

// Reads the name field without trusting its stated length for the allocation.
Error cpioReader::readName(int64_t n, std::string& name) {
  // The limit caps the allocation at what the data really holds, so a huge stated namesize cannot
  // allocate more; a shorter read means truncation.
  core::LimitReader lim(br_, n);
  auto got = core::readAll(lim);
  if (!got) return got.error();
  if (static_cast<int64_t>(got->size()) < n) return core::ErrUnexpectedEOF;
  total += n;
  name = cstr(*got);
  return {};
}

Error cpioReader::align(int64_t n) {
  // For example, total 111 with n 4 pads (4 - 3) % 4 = 1 byte; total 112 pads none.
  int64_t pad = (n - total % n) % n;
  if (pad == 0) return {};
  auto r = br_.discard(pad);
  // `total` grows by what was actually discarded, even when the discard fails.
  total += r.n;
  return r.err;
}

cpioReader::Next cpioReader::next() {
  Next out;
  // Peeked, not consumed: each header read below starts with these same six magic bytes.
  auto pk = br_.peek(6);
  if (pk.data.size() < 6) {
    // Fewer than six bytes with no error, or with a plain EOF, is an end rather than a failure.
    if (!pk.err || same(pk.err, core::ErrEOF))
      out.end = true;
    else
      out.err = pk.err;
    return out;
  }
  std::string_view magic = text(pk.data, 0, 6);
  uint8_t b0 = pk.data[0], b1 = pk.data[1];
  cpioHdr& h = out.h;
  int64_t namesize = 0;
  int64_t nameAlign = 1;
  if (magic == "070701" || magic == "070702") {
    uint8_t raw[110];
    if (Error e = readExact(raw)) return out.err = e, out;
    // By index: ino, mode, two unused, nlink, mtime, size, device major and minor, three unused,
    // namesize at 11, one unused.
    uint64_t f[13];
    for (int i = 0; i < 13; ++i) {
      auto v = hexField(text(raw, 6 + 8 * static_cast<size_t>(i), 8));
      if (!v) return out.err = errBadHeader, out;
      f[i] = *v;
    }
    h.ino = f[0];
    h.mode = f[1];
    h.nlink = f[4];
    h.mtime = static_cast<int64_t>(f[5]);
    h.size = static_cast<int64_t>(f[6]);
    // Each field is at most eight hex digits, so major and minor never overlap when packed this
    // way.
    h.dev = f[7] << 32 | f[8];
    namesize = static_cast<int64_t>(f[11]);
    nameAlign = out.align = 4;
  } else if (magic == "070707") {
    uint8_t raw[76];
    if (Error e = readExact(raw)) return out.err = e, out;
    // The widths add up to 70, which with the magic makes the 76-byte header; odc pads nothing, so
    // align stays 1.
    static constexpr size_t widths[] = {6, 6, 6, 6, 6, 6, 6, 11, 6, 11};
    uint64_t f[10];
    size_t off = 6;
    for (int i = 0; i < 10; ++i) {
      auto v = octField(text(raw, off, widths[i]));
      if (!v) return out.err = errBadOdcHeader, out;
      f[i] = *v;
      off += widths[i];
    }
    h.dev = f[0];
    h.ino = f[1];
    h.mode = f[2];
    h.nlink = f[5];
    h.mtime = static_cast<int64_t>(f[7]);
    namesize = static_cast<int64_t>(f[8]);
    h.size = static_cast<int64_t>(f[9]);
  } else if ((b0 == 0xC7 && b1 == 0x71) || (b0 == 0x71 && b1 == 0xC7)) {
    bool little = b0 == 0xC7;
    uint8_t raw[26];
    if (Error e = readExact(raw)) return out.err = e, out;
    auto w = [&](int i) -> uint64_t {
      uint8_t a = raw[2 * i], b = raw[2 * i + 1];
      // Thirteen 16-bit words in the byte order the magic shows; word 0 is the magic itself.
      return little ? (a | b << 8) : (a << 8 | b);
    };
    h.dev = w(1);
    h.ino = w(2);
    h.mode = w(3);
    h.nlink = w(6);
    // mtime and size span two words, the high word first.
    h.mtime = static_cast<int64_t>(w(8) << 16 | w(9));
    namesize = static_cast<int64_t>(w(10));
    h.size = static_cast<int64_t>(w(11) << 16 | w(12));
    nameAlign = out.align = 2;
  } else {
    out.err = core::newError(fmt::format("cpio: unrecognised header at offset {}", total));
    return out;
  }
  if (Error e = readName(namesize, h.name)) return out.err = e, out;
  // The trailer ends the walk, so a missing pad after it does not matter.
  if (h.name != "TRAILER!!!") {
    if (Error e = align(nameAlign)) return out.err = eofIsUnexpected(e), out;
  }
  return out;
}

// Directories always list Size 0, whatever the header says.
core::Entry regularEntry(const cpioHdr& h, NameDecoder& names) {
  core::Entry e;
  e.Name = names.name(h.name);
  auto m = unixMode(static_cast<uint32_t>(h.mode));
  e.Type = m.Type;
  e.Mode = m.Mode;
  e.Size = e.Type == core::EntryType::Dir ? 0 : h.size;
  e.Packed = -1;
  e.ModTime = core::Time::unix(h.mtime);
  return e;
}

core::Entry hardlinkEntry(const cpioHdr& h, const std::string& target, NameDecoder& names) {
  core::Entry e;
  e.Name = names.name(h.name);
  e.Type = core::EntryType::Hardlink;
  // link() gives the text the target member was already named with, so the link finds it.
  e.Link = names.link(target);
  e.ModTime = core::Time::unix(h.mtime);
  e.Size = 0;
  e.Packed = 0;
  e.Mode = 0;
  return e;
}

// The stored names of the members whose headers the look-ahead reaches (it keeps what
// it reads for the walk).
std::vector<std::string> namesAhead(core::Reader& src) {
  std::vector<std::string> names;
  // A separate reader over the look-ahead source; the walk's own reader is left untouched.
  core::BufferedReader br(src, 64 * 1024);
  cpioReader cr(br);
  for (;;) {
    auto n = cr.next();
    if (n.end || n.err || n.h.name == "TRAILER!!!") break;
    names.push_back(std::move(n.h.name));
    auto r = br.discard(n.h.size);
    cr.total += r.n;
    // A failed skip or alignment ends the list with the names read so far.
    if (r.err || cr.align(n.align)) break;
  }
  return names;
}

// The stored names of every member of cpio data that can be read at any offset: each
// header is read where the one before it says, and no member's data is read.
std::vector<std::string> namesAt(const std::shared_ptr<core::ReaderAt>& at, int64_t size, std::stop_token cancel) {
  std::vector<std::string> names;
  int64_t off = 0;
  while (off < size && !cancel.stop_requested()) {
    core::SectionReader sec(at, off, size - off);
    core::BufferedReader br(sec, 4096);
    cpioReader cr(br);
    // Alignment is measured from the archive's start, so the count starts at this header's offset.
    cr.total = off;
    auto n = cr.next();
    // A size that is negative or larger than the whole input cannot be followed to a next header.
    if (n.end || n.err || n.h.name == "TRAILER!!!" || n.h.size < 0 || n.h.size > size) break;
    names.push_back(std::move(n.h.name));
    off = cr.total + n.h.size;
    // For example, a newc header at 0 with a 10-byte name ends at 120; 5 bytes of data bring it to
    // 125, and the next header is at 128.
    off += (n.align - off % n.align) % n.align;
  }
  return names;
}

Error walkCpio(core::Reader& src, NameDecoder& names, const core::WalkFunc& fn) {
  core::BufferedSource br(src, 64 * 1024);
  cpioReader cr(*br);
  // Links stored without data wait for the member that carries it; seq keeps the
  // order they came in for those whose data never comes.
  struct Deferred {
    int64_t seq;
    cpioHdr h;
  };
  // withData keeps the stored name of the first member of an inode that carried data.
  std::map<key, std::vector<Deferred>> deferred;
  std::map<key, std::string> withData;
  int64_t seq = 0;

  for (;;) {
    auto n = cr.next();
    // Data that ends without a trailer returns here, before the deferred links below are reached.
    if (n.end) return {};
    if (n.err) return n.err;
    cpioHdr& h = n.h;
    if (h.name == "TRAILER!!!") break;
    key k{h.dev, h.ino};
    bool regular = (h.mode & kTypeMask) == kRegular;
    bool linked = regular && h.nlink > 1;
    // A data-less link either points at the member already seen with the data or waits for it.
    if (linked && h.size == 0) {
      if (auto it = withData.find(k); it != withData.end()) {
        if (Error e = fn(hardlinkEntry(h, it->second, names))) return e;
      } else {
        deferred[k].push_back({seq++, std::move(h)});
      }
      continue;
    }
    if (linked) withData.try_emplace(k, h.name);

    core::Entry e = regularEntry(h, names);
    // The callback runs before finish() so it can read the data through Open while the stream is
    // at it; a short symlink target is read first and the entry listed after.
    StreamMember member(cr.input(), h.size);
    if (e.Type == core::EntryType::Symlink) {
      // The target is read whole, so its length is bounded: a longer one lists without
      // it (Size its length, for extraction to refuse by name) and is passed over.
      if (h.size > kMaxLinkTarget) {
        e.Size = h.size;
        if (Error err = fn(e)) return err;
        if (Error err = member.finish()) return err;
      } else {
        e.Link = names.link(linkFromContent(member.opener()));
        e.Size = 0;
        if (Error err = member.finish()) return err;
        if (Error err = fn(e)) return err;
      }
    } else {
      e.Open = member.opener();
      if (Error err = fn(e)) return err;
      if (Error err = member.finish()) return err;
    }
    // The member's bytes were read past cpioReader, so its count is added here.
    cr.total += h.size;
    // An EOF while padding after the last data is tolerated.
    if (Error err = cr.align(n.align); err && !same(err, core::ErrEOF)) return err;

    // Once the data member has been passed on, the links that waited for it are listed as hard
    // links to it.
    if (regular && h.nlink >= 2) {
      if (auto it = deferred.find(k); it != deferred.end()) {
        auto links = std::move(it->second);
        deferred.erase(it);
        for (const auto& d : links) {
          if (Error err = fn(hardlinkEntry(d.h, h.name, names))) return err;
        }
      }
    }
  }

  // After the trailer, links whose data never came are listed as empty regular members, in the
  // order they were met.
  std::vector<Deferred> left;
  for (auto& [k, v] : deferred)
    for (auto& d : v) left.push_back(std::move(d));
  std::sort(left.begin(), left.end(), [](const Deferred& a, const Deferred& b) { return a.seq < b.seq; });
  for (const auto& d : left) {
    core::Entry e = regularEntry(d.h, names);
    e.Open = bytesOpener({});
    if (Error err = fn(e)) return err;
  }
  return {};
}

}  // namespace

// The names' charset is guessed once for the whole archive, when the first name that is
// not UTF-8 comes, from as many of its names as the first kNameLookAhead bytes hold.
Error readCpio(core::Reader& src, const core::WalkFunc& fn) {
  // The first kNameLookAhead bytes are kept so namesAhead can reread them from the start while the
  // walk still sees them.
  KeptStart kept(src, kNameLookAhead);
  NameDecoder names;
  names.prepareWhenNeeded([&kept] {
    auto raws = namesAhead(kept.fromStart());
    kept.scanned();
    return raws;
  });
  return walkCpio(kept, names, fn);
}

namespace {

std::string newcHeader(uint64_t ino, uint32_t mode, uint32_t nlink, uint32_t mtime, uint64_t size, size_t namesize) {
  return fmt::format("070701{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}", ino, mode,
                     0, 0, nlink, mtime, size, 0, 0, 0, 0, namesize, 0);
}

}  // namespace

Error writeCpio(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options&) {
  AlignedWriter w(dst, 64 * 1024);
  // Each item gets its own inode number, starting at 1, so no two written members read back as
  // hard links.
  uint64_t ino = 0;
  for (const auto& it : items) {
    ++ino;
    int64_t size = 0;
    if (it.Type == core::EntryType::File)
      size = it.Size;
    else if (it.Type == core::EntryType::Symlink)
      size = static_cast<int64_t>(it.Link.size());
    // newc sizes are eight hex digits, so larger values cannot be written.
    if (size > 0xFFFFFFFFLL) return core::newError(fmt::format("{}: cpio newc cannot store files over 4 GiB", it.Name));
    uint32_t nlink = it.Type == core::EntryType::Dir ? 2 : 1;
    uint32_t mtime = static_cast<uint32_t>(static_cast<uint64_t>(it.ModTime.sec));
    // namesize counts the terminating NUL.
    std::string h = newcHeader(ino, toUnixMode(it), nlink, mtime, static_cast<uint64_t>(size), it.Name.size() + 1);
    h += it.Name;
    h += '\0';
    if (Error e = w.put(h)) return e;
    // The 110-byte header plus the name are padded to 4 before the data, and the data is padded
    // again after it.
    if (Error e = w.padTo(4)) return e;
    if (it.Type == core::EntryType::File) {
      if (Error e = writeSized(w, it)) return e;
    } else if (it.Type == core::EntryType::Symlink) {
      if (Error e = w.put(it.Link)) return e;
    }
    if (Error e = w.padTo(4)) return e;
  }
  // The trailer's name length of 11 includes its NUL, which the string written here carries.
  std::string t = newcHeader(0, 0, 1, 0, 0, 11) + std::string("TRAILER!!!", 11);
  if (Error e = w.put(t)) return e;
  if (Error e = w.padTo(4)) return e;
  // The archive then ends on a 512-byte boundary.
  if (Error e = w.padTo(512)) return e;
  return w.flush();
}

namespace {

bool cpioMagic(std::span<const uint8_t> d) {
  if (d.size() >= 6) {
    std::string_view m = text(d, 0, 6);
    if (m == "070701" || m == "070702" || m == "070707") return true;
  }
  // The binary form needs only its two magic bytes, in either byte order.
  return d.size() >= 2 && ((d[0] == 0xC7 && d[1] == 0x71) || (d[0] == 0x71 && d[1] == 0xC7));
}

}  // namespace

void registerCpio() {
  static const core::Format cpio = [] {
    core::Format f;
    f.ID = "cpio";
    f.Name = "cpio";
    f.Category = "Archive";
    f.Types = {ft(".cpio", "cpio archive (newc/crc/odc/binary)")};
    f.Magic = cpioMagic;
    f.Priority = 40;
    f.Read = [](const core::Input& in, const core::WalkFunc& fn) -> Error {
      auto src = in.Stream();
      if (!src) return core::newError("cpio: no data");
      // A file read directly gives every name, its headers read where they lie, once a
      // name that is not UTF-8 comes.
      if (in.ReaderAt && !in.stream && in.Size >= 0) {
        NameDecoder names;
        names.prepareWhenNeeded(
            [at = in.ReaderAt, size = in.Size, cancel = in.Opts.Cancel] { return namesAt(at, size, cancel); });
        return walkCpio(*src, names, fn);
      }
      return readCpio(*src, fn);
    };
    f.Streamable = true;
    f.Write = writeCpio;
    return f;
  }();
  core::RegisterFormat(&cpio);
}

}  // namespace morwend::formats
