#include "formats/ar.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "core/registry.h"
#include "formats/charset.h"
#include "formats/deb.h"
#include "formats/helpers.h"
#include "formats/lookahead.h"
#include "formats/member.h"

namespace morwend::formats {

using core::Error;

namespace {

constexpr std::string_view kArMagic = "!<arch>\n";

const Error errBadMagic = core::sentinel("ar: bad magic");
const Error errCorruptHeader = core::sentinel("ar: corrupt member header");
const Error errBadSize = core::sentinel("ar: bad size");

// The whole text as a number in the given base, or nothing.
template <class T>
std::optional<T> parseNum(std::string_view s, int base = 10) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view field(const uint8_t* h, size_t off, size_t len) {
  return {reinterpret_cast<const char*>(h) + off, len};
}

// The name that a "/<offset>" member takes from the long-name table.
std::string tableName(const std::string& table, size_t k) {
  std::string_view rest = std::string_view(table).substr(k);
  if (size_t e = rest.find("/\n"); e != std::string_view::npos) return std::string(rest.substr(0, e));
  if (size_t e = rest.find('\n'); e != std::string_view::npos) return std::string(rest.substr(0, e));
  return std::string(rest);
}

// Reads up to n bytes without trusting n for the allocation.
core::Result<std::vector<uint8_t>> readExactly(core::Reader& r, int64_t n) {
  core::LimitReader lim(r, n);
  auto got = core::readAll(lim);
  if (!got) return got;
  if (static_cast<int64_t>(got->size()) < n) return core::fail(core::ErrUnexpectedEOF);
  return got;
}

}  // namespace

Error arWalk(core::Reader& stream, const std::function<Error(const ArMember&)>& fn) {
  core::BufferedReader br(stream, 64 * 1024);
  uint8_t magic[8];
  auto m = core::readFull(br, magic);
  if (m.err) return same(m.err, core::ErrEOF) || same(m.err, core::ErrUnexpectedEOF) ? errBadMagic : m.err;
  if (field(magic, 0, 8) != kArMagic) return errBadMagic;

  std::string table;
  for (;;) {
    uint8_t h[60];
    auto got = core::readFull(br, h);
    if (same(got.err, core::ErrEOF)) return {};
    if (got.err) return got.err;
    if (h[58] != 0x60 || h[59] != 0x0A) return errCorruptHeader;

    std::string_view rawName = field(h, 0, 16);
    while (!rawName.empty() && rawName.back() == ' ') rawName.remove_suffix(1);
    std::string name(rawName);
    int64_t mtime = parseNum<int64_t>(trimSpace(field(h, 16, 12))).value_or(0);
    uint32_t mode = parseNum<uint32_t>(trimSpace(field(h, 40, 8)), 8).value_or(0);
    if (mode == 0) mode = 0644;
    auto sz = parseNum<int64_t>(trimSpace(field(h, 48, 10)));
    if (!sz || *sz < 0) return errBadSize;
    const int64_t stored = *sz;
    int64_t size = stored;

    core::LimitReader body(br, stored);
    bool real = true;
    if (name == "/" || name == "/SYM64/" || name == "__.SYMDEF" || name == "__.SYMDEF SORTED") {
      real = false;
    } else if (name == "//") {
      auto t = readExactly(body, stored);
      if (!t) return t.error();
      table.assign(t->begin(), t->end());
      real = false;
    } else if (name.starts_with("#1/")) {
      int64_t n = parseNum<int64_t>(std::string_view(name).substr(3)).value_or(0);
      if (n < 0) return errCorruptHeader;
      auto nm = readExactly(body, n);
      if (!nm) return nm.error();
      name = cstr(*nm);
      size = stored - n;
    } else if (name.size() > 1 && name[0] == '/') {
      auto k = parseNum<int64_t>(std::string_view(name).substr(1));
      if (k && *k >= 0 && *k < static_cast<int64_t>(table.size())) name = tableName(table, static_cast<size_t>(*k));
    } else if (name.ends_with('/')) {
      name.pop_back();
    }

    if (real) {
      StreamMember member(body, size);
      Error err = fn(ArMember{name, mtime, mode, size, member.opener()});
      if (err) return err;
      if (Error e = member.finish()) return e;
    }
    // Whatever the callback or a table left unread.
    if (auto d = body.remaining(); d > 0) {
      if (auto r = br.discard(d); r.err) return same(r.err, core::ErrEOF) ? core::ErrUnexpectedEOF : r.err;
    }
    if (stored % 2 == 1) {
      // Some writers leave out the pad after the last member; the end of data there is fine.
      auto r = br.discard(1);
      if (r.err && !same(r.err, core::ErrEOF)) return r.err;
    }
  }
}

Error readAr(const core::Input& in, const core::WalkFunc& fn) {
  auto src = in.Stream();
  if (!src) return core::newError("ar: no data");
  // The names' charset is guessed once for the archive, from the names the look-ahead holds.
  LookAhead ahead(*src, kNameLookAhead);
  std::vector<std::string> raws;
  (void)arWalk(ahead, [&](const ArMember& m) {
    raws.push_back(m.Name);
    return Error();
  });
  ahead.rewind();
  NameDecoder names;
  names.prepare(raws);
  return arWalk(ahead, [&](const ArMember& m) {
    core::Entry e;
    e.Name = names.name(m.Name);
    e.Type = core::EntryType::File;
    e.Size = m.Size;
    e.Packed = -1;
    e.Mode = unixMode(m.Mode).Mode;
    e.ModTime = core::Time::unix(m.ModTime);
    e.Open = m.Open;
    return fn(e);
  });
}

namespace {

// A header field: the text left-aligned and padded with spaces to exactly `width` bytes
// (fmt's widths count display columns, which are not bytes beyond ASCII).
std::string field(std::string_view text, size_t width) {
  std::string f(text.substr(0, width));
  f.resize(width, ' ');
  return f;
}

}  // namespace

Error writeAr(core::Writer& dst, std::span<const core::SrcEntry> items, bool gnu, const core::Options& opts) {
  if (Error e = core::writeAll(dst, kArMagic)) return e;
  warnLeftOut(opts, "ar", "ar archives", items, false);

  struct Member {
    const core::SrcEntry* item;
    std::string stored;
    int64_t tableOff = -1;
  };
  std::vector<Member> members;
  std::string table;
  for (const auto& it : items) {
    if (it.Type != core::EntryType::File) continue;
    std::string_view n = it.Name;
    while (n.ends_with('/')) n.remove_suffix(1);
    if (size_t slash = n.rfind('/'); slash != std::string_view::npos) n.remove_prefix(slash + 1);
    Member m{&it, n.empty() ? std::string(".") : std::string(n)};
    if (m.stored != it.Name)
      warnItem(opts, "ar", it.Name, "stored as " + m.stored + ": ar archives hold names without folders");
    // The field holds 16 bytes, the GNU form's closing "/" among them.
    if (m.stored.size() > 15 || m.stored.find(' ') != std::string::npos) {
      m.tableOff = static_cast<int64_t>(table.size());
      table += m.stored + "/\n";
    }
    members.push_back(std::move(m));
  }

  if (!table.empty()) {
    std::string h = field("//", 48) + field(std::to_string(table.size()), 10) + "`\n" + table;
    if (table.size() % 2 == 1) h += '\n';
    if (Error e = core::writeAll(dst, h)) return e;
  }
  for (const auto& m : members) {
    const core::SrcEntry& it = *m.item;
    std::string name = m.tableOff >= 0 ? fmt::format("/{}", m.tableOff) : gnu ? m.stored + "/" : m.stored;
    // The fixed-width fields cannot hold everything an item may carry: a time too wide
    // for its field is written as 0, a size too wide is refused rather than cut.
    int64_t mtime = it.ModTime.isZero() ? 0 : it.ModTime.sec;
    if (mtime > 999999999999 || mtime < -99999999999) mtime = 0;
    if (it.Size > 9999999999 || it.Size < 0)
      return core::newError(fmt::format("{}: too large for an ar archive", it.Name));
    uint32_t perm = it.Mode & 0777;
    std::string h = field(name, 16) + field(std::to_string(mtime), 12) + field("0", 6) + field("0", 6) +
                    field(fmt::format("{:o}", 0100000 | (perm ? perm : 0644)), 8) + field(std::to_string(it.Size), 10) +
                    "`\n";
    if (Error e = core::writeAll(dst, h)) return e;
    if (Error e = writeSized(dst, it)) return e;
    if (it.Size % 2 == 1) {
      if (Error e = core::writeAll(dst, "\n")) return e;
    }
  }
  return {};
}

void registerAr() {
  static const core::Format ar = [] {
    core::Format f;
    f.ID = "ar";
    f.Name = "ar";
    f.Category = "Archive";
    f.Types = {ft(".a", "Unix static library (ar)"), ft(".ar", "Unix ar archive"),
               ft(".lib", "Static library (ar format)")};
    f.Magic = prefix(std::string(kArMagic));
    f.Priority = 40;
    f.Read = readAr;
    f.Streamable = true;
    f.Write = [](core::Writer& w, std::span<const core::SrcEntry> items, const core::Options& o) {
      return writeAr(w, items, true, o);
    };
    return f;
  }();
  core::RegisterFormat(&ar);
  core::RegisterFormat(&debFormat());
}

}  // namespace morwend::formats
