// The ISO 9660 writer: an ISO 9660 tree and a Joliet tree over one copy of the data.
// Every sector is placed before the first byte goes out, so the image is written
// front to back without seeking.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "core/utf8.h"
#include "formats/helpers.h"
#include "formats/iso.h"

namespace morwend::formats {

using core::Error;

namespace {

constexpr int64_t kSector = 2048;
constexpr int64_t kMaxExtent = 0xFFFFF800;  // the largest multiple of the sector below 4 GiB

// One file or folder, shared by both trees: pname and jname are its names in each (jname as UTF-16
// big-endian bytes), num its 1-based path-table number, pLBA/jLBA and pSize/jSize a folder's
// extent per tree in whole sectors, and dataLBA where a file's data starts.
struct isoNode {
  std::string name;
  bool isDir = false;
  const core::SrcEntry* src = nullptr;
  isoNode* parent = nullptr;
  std::vector<isoNode*> children;
  std::string pname, jname;
  int num = 0;
  int64_t pLBA = 0, jLBA = 0, pSize = 0, jSize = 0, dataLBA = 0;
  core::Time mtime;
};

// Folders and empty files need one directory record, larger files one per kMaxExtent piece:
// 5368709120 bytes needs 2.
int64_t extentsOf(const isoNode& n) {
  if (n.isDir || !n.src || n.src->Size <= 0) return 1;
  return (n.src->Size + kMaxExtent - 1) / kMaxExtent;
}

int64_t fileSize(const isoNode& n) { return n.src ? n.src->Size : 0; }

// One "_" per character outside the d-characters, a multi-byte one included.
std::string isoDChars(std::string_view s, bool keepDots) {
  std::string out;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;  // the tail of a character already replaced
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || (keepDots && c == '.');
    out += ok ? static_cast<char>(c) : '_';
  }
  return out;
}

// Builds the primary identifier, unique within the folder's used set. Folders keep up to 31
// d-characters; files split at the last dot, keep up to 8 extension characters and cut the stem to
// 29 minus that, so at most 30 characters precede ";1".
std::string isoPrimaryName(const isoNode& n, std::set<std::string>& used) {
  std::string base, ext;
  size_t limit = 31;
  if (n.isDir) {
    base = isoDChars(n.name, false);
  } else {
    std::string_view name = n.name;
    size_t dot = name.rfind('.');
    std::string_view stem = name, extPart;
    if (dot != std::string_view::npos) {
      stem = name.substr(0, dot);
      extPart = name.substr(dot + 1);
    }
    ext = isoDChars(extPart, false).substr(0, 8);
    base = isoDChars(stem, false);
    limit = 29 - ext.size();
  }
  // ".profile" has an empty stem and becomes "_.PROFILE;1".
  if (base.empty()) base = "_";
  if (base.size() > limit) base.resize(limit);
  auto make = [&](const std::string& b) { return n.isDir ? b : b + "." + ext + ";1"; };
  std::string out = make(base);
  // Clashes cut the stem to make room for "~k" and count k up: a second "readme.md" becomes
  // "README~1.MD;1".
  for (int k = 1; used.count(out); ++k) {
    std::string suffix = fmt::format("~{}", k);
    out = make(base.substr(0, limit > suffix.size() ? limit - suffix.size() : 0) + suffix);
  }
  used.insert(out);
  return out;
}

// Code points above U+FFFF become surrogate pairs: U+1F600 gives 0xD83D, 0xDE00.
std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    char32_t c = core::nextRune(s, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::u16string lower16(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

// A folder's path below the root, "/" separated.
std::string pathOf(const isoNode& n) {
  std::string p = n.name;
  for (const isoNode* f = n.parent; f && f->parent; f = f->parent) p = f->name + "/" + p;
  return p;
}

// The name as UTF-8, for telling the user what a name was stored as.
std::string fromUtf16(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    // A high surrogate followed by a low one is rejoined; any other unit passes through alone.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    core::appendRune(out, c);
  }
  return out;
}

// The Joliet name bytes; `why` says why they differ from the node's own name, or stays
// empty when they don't.
std::string isoJolietName(const isoNode& n, std::set<std::u16string>& used, std::string& why) {
  const std::u16string own = toUtf16(n.name);
  std::u16string name = own;
  for (auto& c : name)
    if (c < 0x20 || c == u'*' || c == u'/' || c == u':' || c == u';' || c == u'?' || c == u'\\') c = u'_';
  if (name != own) why = "Joliet names can't hold control characters or * / : ; ? \\";
  auto splitExt = [](const std::u16string& s) -> std::pair<std::u16string, std::u16string> {
    size_t dot = s.rfind(u'.');
    // An extension, dot included, counts only up to 10 units; if it is longer, the whole name is
    // the stem.
    if (dot == std::u16string::npos || s.size() - dot > 10) return {s, u""};
    return {s.substr(0, dot), s.substr(dot)};
  };
  // A 120-unit name ending in ".txt" keeps its first 99 units plus ".txt". why holds only the
  // latest reason set.
  if (name.size() > 103) {
    auto [b, e] = splitExt(name);
    name = name.substr(0, 103 - e.size()) + e;
    why = "Joliet names hold at most 103 characters";
  }
  auto [base, ext] = splitExt(name);
  // Clashes compare ASCII-case-folded names, and each try rebuilds from the same base, giving
  // "Name~1.txt", then "Name~2.txt".
  for (int k = 1; used.count(lower16(name)); ++k) {
    std::string suffix = fmt::format("~{}", k);
    name = base + std::u16string(suffix.begin(), suffix.end()) + ext;
    why = "another name in its folder differs only in letter case";
  }
  used.insert(lower16(name));
  if (!why.empty()) why = "stored as " + fromUtf16(name) + ": " + why;
  std::string out;
  // Written as big-endian byte pairs.
  for (char16_t c : name) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

// 33 fixed bytes plus the name, plus a pad byte when the name length is even: a 1-byte name gives
// 34, a 12-byte name 46.
size_t isoRecLen(size_t nameLen) { return 33 + nameLen + (nameLen % 2 == 0 ? 1 : 0); }

// Predicts a folder's extent size before anything is written, mirroring dirExtent's placement
// exactly, since later LBAs come from it: 68 bytes for "." and "..", one record per child extent,
// records that would cross a sector moved to the next one, then rounded up to whole sectors.
int64_t isoDirSize(const isoNode& f, bool joliet) {
  int64_t pos = 68;
  for (const isoNode* c : f.children) {
    int64_t len = static_cast<int64_t>(isoRecLen((joliet ? c->jname : c->pname).size()));
    for (int64_t k = 0; k < extentsOf(*c); ++k) {
      if (pos % kSector + len > kSector) pos = (pos / kSector + 1) * kSector;
      pos += len;
    }
  }
  return (pos + kSector - 1) / kSector * kSector;
}

void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
void bothU32(uint8_t* p, uint32_t v) {
  putLE32(p, v);
  putBE32(p + 4, v);
}
// Both-byte-order 16-bit field: little-endian, then big-endian.
void bothU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// 7-byte record date in UTC with a zero GMT offset; the year is clamped to 1900–2155.
void isoRecDate(uint8_t* d, const core::Time& t) {
  core::CivilTime c = t.utc().civil();
  d[0] = static_cast<uint8_t>(std::clamp<int64_t>(c.year - 1900, 0, 255));
  d[1] = static_cast<uint8_t>(c.month);
  d[2] = static_cast<uint8_t>(c.day);
  d[3] = static_cast<uint8_t>(c.hour);
  d[4] = static_cast<uint8_t>(c.minute);
  d[5] = static_cast<uint8_t>(c.second);
  d[6] = 0;
}

// 17-byte descriptor date: 16 digits with hundredths "00", then a zero offset byte.
std::string isoLongDate(const core::Time& t) {
  core::CivilTime c = t.utc().civil();
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}00", c.year, c.month, c.day, c.hour, c.minute, c.second) +
         std::string(1, '\0');
}

// Directory record: LBA at 2 and length at 10 both-endian, date at 18, flags at 25, volume
// sequence number 1 at 28, name at 33. A zero time falls back to now; LBA and size are cut to 32
// bits.
std::vector<uint8_t> isoMakeRec(std::string_view name, int64_t lba, int64_t size, uint8_t flags, core::Time t,
                                const core::Time& now) {
  std::vector<uint8_t> r(isoRecLen(name.size()));
  r[0] = static_cast<uint8_t>(r.size());
  bothU32(&r[2], static_cast<uint32_t>(lba));
  bothU32(&r[10], static_cast<uint32_t>(size));
  isoRecDate(&r[18], t.isZero() ? now : t);
  r[25] = flags;
  bothU16(&r[28], 1);
  r[32] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), r.begin() + 33);
  return r;
}

void padStr(uint8_t* field, size_t n, std::string_view text) {
  std::fill(field, field + n, ' ');
  std::copy_n(text.begin(), std::min(n, text.size()), field);
}

// Fills with UTF-16 big-endian spaces, then writes units only while a whole unit fits, so 32 bytes
// hold 16.
void padUCS2(uint8_t* field, size_t n, std::string_view text) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    field[i] = 0;
    field[i + 1] = ' ';
  }
  std::u16string u = toUtf16(text);
  for (size_t i = 0; i < u.size() && 2 * i + 1 < n; ++i) {
    field[2 * i] = static_cast<uint8_t>(u[i] >> 8);
    field[2 * i + 1] = static_cast<uint8_t>(u[i] & 0xFF);
  }
}

// Output through one 1 MiB buffer.

struct Layout {
  // A deque, so emplace_back never moves earlier nodes; raw pointers to them are kept in children,
  // parent, dirs and folders.
  std::deque<isoNode> nodes;
  // Breadth-first, root first; index + 1 is num, and this order fixes path-table and extent order.
  std::vector<isoNode*> folders;
  std::vector<isoNode*> files;  // in allocation order
  int64_t pPathLBA = 0, jPathLBA = 0, pPathSize = 0, jPathSize = 0, pPathSectors = 0, jPathSectors = 0;
  int64_t volumeSize = 0;
};

// Per folder: name length, zero extended-attribute length, LBA, parent number, name, and a pad
// byte after odd-length names; the root's name is one zero byte and its parent is 1. A root-only
// image gives 8 + 1 + 1 = 10 bytes.
std::vector<uint8_t> pathTable(const std::vector<isoNode*>& folders, bool joliet, bool bigEndian, bool locJoliet) {
  std::vector<uint8_t> t;
  for (const isoNode* f : folders) {
    std::string name = f->parent ? (joliet ? f->jname : f->pname) : std::string(1, '\0');
    uint8_t h[8] = {static_cast<uint8_t>(name.size()), 0};
    uint32_t lba = static_cast<uint32_t>(locJoliet ? f->jLBA : f->pLBA);
    uint16_t parent = static_cast<uint16_t>(f->parent ? f->parent->num : 1);
    if (bigEndian) {
      putBE32(h + 2, lba);
      h[6] = static_cast<uint8_t>(parent >> 8);
      h[7] = static_cast<uint8_t>(parent);
    } else {
      putLE32(h + 2, lba);
      h[6] = static_cast<uint8_t>(parent);
      h[7] = static_cast<uint8_t>(parent >> 8);
    }
    t.insert(t.end(), h, h + 8);
    t.insert(t.end(), name.begin(), name.end());
    if (name.size() % 2) t.push_back(0);
  }
  return t;
}

// Uses the same boundary rule as isoDirSize, so every record lands where the layout expects; the
// root's ".." is itself.
std::vector<uint8_t> dirExtent(const isoNode& f, bool joliet, const core::Time& now) {
  int64_t size = joliet ? f.jSize : f.pSize;
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(size));
  auto add = [&](const std::vector<uint8_t>& r) {
    if (out.size() % kSector + r.size() > kSector) out.resize((out.size() / kSector + 1) * kSector);
    out.insert(out.end(), r.begin(), r.end());
  };
  const isoNode& p = f.parent ? *f.parent : f;
  auto lba = [&](const isoNode& n) { return joliet ? n.jLBA : n.pLBA; };
  auto sz = [&](const isoNode& n) { return joliet ? n.jSize : n.pSize; };
  add(isoMakeRec(std::string_view("\0", 1), lba(f), sz(f), 2, f.mtime, now));
  add(isoMakeRec(std::string_view("\1", 1), lba(p), sz(p), 2, p.mtime, now));
  for (const isoNode* c : f.children) {
    const std::string& name = joliet ? c->jname : c->pname;
    if (c->isDir) {
      add(isoMakeRec(name, lba(*c), sz(*c), 2, c->mtime, now));
      continue;
    }
    int64_t n = extentsOf(*c), size = fileSize(*c);
    for (int64_t k = 0; k < n; ++k) {
      // Pieces of one file share its name and lie 2097151 sectors apart: 5368709120 bytes gives
      // 4294965248 at dataLBA and 1073743872 at dataLBA + 2097151, the first flagged 0x80. Empty
      // files point at LBA 0.
      int64_t loc = size > 0 ? c->dataLBA + k * (kMaxExtent / kSector) : 0;
      int64_t len = k + 1 < n ? kMaxExtent : size - k * kMaxExtent;
      add(isoMakeRec(name, loc, len, k + 1 < n ? 0x80 : 0, c->mtime, now));
    }
  }
  out.resize(static_cast<size_t>(size));
  return out;
}

// text() takes inclusive byte ranges; the Joliet volume ID keeps its own characters, cut to 16
// UTF-16 units.
std::vector<uint8_t> volumeDescriptor(const Layout& L, bool joliet, const std::string& volID, const core::Time& now) {
  std::vector<uint8_t> d(kSector);
  d[0] = joliet ? 2 : 1;
  std::copy_n("CD001", 5, d.begin() + 1);
  d[6] = 1;
  auto text = [&](size_t from, size_t to, std::string_view s) {
    if (joliet)
      padUCS2(&d[from], to - from + 1, s);
    else
      padStr(&d[from], to - from + 1, s);
  };
  text(8, 39, "");
  text(40, 71, joliet ? volID : isoDChars(volID, false));
  bothU32(&d[80], static_cast<uint32_t>(L.volumeSize));
  if (joliet) std::copy_n("%/E", 3, d.begin() + 88);
  bothU16(&d[120], 1);
  bothU16(&d[124], 1);
  bothU16(&d[128], kSector);
  int64_t ptSize = joliet ? L.jPathSize : L.pPathSize;
  int64_t ptLBA = joliet ? L.jPathLBA : L.pPathLBA;
  int64_t ptSectors = joliet ? L.jPathSectors : L.pPathSectors;
  bothU32(&d[132], static_cast<uint32_t>(ptSize));
  // The big-endian table sits right after the little-endian one.
  putLE32(&d[140], static_cast<uint32_t>(ptLBA));
  putBE32(&d[148], static_cast<uint32_t>(ptLBA + ptSectors));
  const isoNode& root = *L.folders.front();
  auto rec = isoMakeRec(std::string_view("\0", 1), joliet ? root.jLBA : root.pLBA, joliet ? root.jSize : root.pSize, 2,
                        root.mtime, now);
  std::copy(rec.begin(), rec.end(), d.begin() + 156);
  text(190, 317, "");
  text(318, 445, "");
  text(446, 573, "");
  text(574, 701, "MORWEND");
  text(702, 738, "");
  text(739, 775, "");
  text(776, 812, "");
  std::string date = isoLongDate(now);
  std::copy(date.begin(), date.end(), d.begin() + 813);
  std::copy(date.begin(), date.end(), d.begin() + 830);
  // Expiration and effective dates are unset: 16 "0" digits and a zero offset.
  std::string never = std::string(16, '0') + std::string(1, '\0');
  std::copy(never.begin(), never.end(), d.begin() + 847);
  std::copy(never.begin(), never.end(), d.begin() + 864);
  d[881] = 1;
  return d;
}

}  // namespace

// Builds the tree, names and numbers the folders, assigns every sector, then streams the image in
// that same order: system area, two descriptors and a terminator, four path tables, primary then
// Joliet extents, then file data. Returns the first write error.
Error writeISO(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts) {
  const core::Time now = core::Time::now();
  Layout L;
  isoNode& root = L.nodes.emplace_back();
  root.isDir = true;
  root.mtime = now;
  // dirPart gives "." for a bare name and "" for a name like "/x"; both mean the root.
  std::map<std::string, isoNode*> dirs = {{"", &root}, {".", &root}};

  auto dirPart = [](std::string_view p) -> std::string {
    size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? std::string(".") : std::string(p.substr(0, slash));
  };
  auto lastPart = [](std::string_view p) -> std::string {
    size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  };
  // Creates missing ancestors first: "a/b" creates "a", then "a/b".
  std::function<isoNode*(std::string)> folderFor = [&](std::string path) -> isoNode* {
    while (path.ends_with('/')) path.pop_back();
    if (auto it = dirs.find(path); it != dirs.end()) return it->second;
    isoNode* parent = folderFor(dirPart(path));
    isoNode& n = L.nodes.emplace_back();
    n.isDir = true;
    n.name = lastPart(path);
    n.mtime = now;
    n.parent = parent;
    parent->children.push_back(&n);
    dirs[path] = &n;
    return &n;
  };

  // Only File and Dir entries become nodes; a Dir entry sets its folder's time.
  for (const auto& it : items) {
    if (it.Type == core::EntryType::File) {
      std::string name = it.Name;
      isoNode* parent = folderFor(dirPart(name));
      isoNode& n = L.nodes.emplace_back();
      n.name = lastPart(name);
      n.src = &it;
      n.mtime = it.ModTime;
      n.parent = parent;
      parent->children.push_back(&n);
    } else if (it.Type == core::EntryType::Dir) {
      folderFor(it.Name)->mtime = it.ModTime;
    }
  }
  warnLeftOut(opts, "iso", "ISO 9660 images", items, true);

  // Names and numbers, breadth first; one sorted order serves both trees.
  std::deque<isoNode*> queue = {&root};
  while (!queue.empty()) {
    isoNode* f = queue.front();
    queue.pop_front();
    L.folders.push_back(f);
    // Parent numbers are 16 bits, so at most 65535 folders fit.
    if (L.folders.size() >= 65536) return core::newError("iso: too many directories");
    f->num = static_cast<int>(L.folders.size());
    std::set<std::string> usedP;
    std::set<std::u16string> usedJ;
    // Names are given in input order before sorting, so a later clashing entry gets "~k"; folders
    // have no src, so their path is rebuilt for the warning.
    for (isoNode* c : f->children) {
      c->pname = isoPrimaryName(*c, usedP);
      std::string why;
      c->jname = isoJolietName(*c, usedJ, why);
      if (!why.empty()) warnItem(opts, "iso", c->src ? c->src->Name : pathOf(*c), why);
    }
    // Folders are queued in sorted order, so folder numbers follow it too.
    std::stable_sort(f->children.begin(), f->children.end(),
                     [](const isoNode* a, const isoNode* b) { return a->pname < b->pname; });
    for (isoNode* c : f->children)
      if (c->isDir) queue.push_back(c);
  }

  // Byte order doesn't change the size, so one form measures both copies.
  L.pPathSize = static_cast<int64_t>(pathTable(L.folders, false, false, false).size());
  L.jPathSize = static_cast<int64_t>(pathTable(L.folders, true, false, true).size());
  L.pPathSectors = (L.pPathSize + kSector - 1) / kSector;
  L.jPathSectors = (L.jPathSize + kSector - 1) / kSector;
  // Sectors 0–15 are zero and 16–18 hold the descriptors and terminator; the tables follow as
  // primary L, primary M, then Joliet L, Joliet M.
  L.pPathLBA = 19;
  L.jPathLBA = 19 + 2 * L.pPathSectors;
  int64_t next = 19 + 2 * L.pPathSectors + 2 * L.jPathSectors;
  for (isoNode* f : L.folders) {
    f->pLBA = next;
    f->pSize = isoDirSize(*f, false);
    next += f->pSize / kSector;
  }
  for (isoNode* f : L.folders) {
    f->jLBA = next;
    f->jSize = isoDirSize(*f, true);
    next += f->jSize / kSector;
  }
  // Empty files take no sectors and are not written.
  for (isoNode* f : L.folders) {
    for (isoNode* c : f->children) {
      if (c->isDir || fileSize(*c) < 1) continue;
      c->dataLBA = next;
      next += (fileSize(*c) + kSector - 1) / kSector;
      L.files.push_back(c);
    }
  }
  L.volumeSize = next;

  std::string volID = "MORWEND";
  if (root.children.size() == 1 && root.children[0]->isDir) volID = root.children[0]->name;

  AlignedWriter out(dst, 1 << 20);
  if (Error e = out.zeros(16 * kSector)) return e;
  if (Error e = out.put(volumeDescriptor(L, false, volID, now))) return e;
  if (Error e = out.put(volumeDescriptor(L, true, volID, now))) return e;
  std::vector<uint8_t> term(kSector);
  term[0] = 255;
  std::copy_n("CD001", 5, term.begin() + 1);
  term[6] = 1;
  if (Error e = out.put(term)) return e;
  // Each table is padded so the next one starts on the sector the layout gave it.
  for (auto [joliet, big] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
    if (Error e = out.put(pathTable(L.folders, joliet, big, joliet))) return e;
    if (Error e = out.padTo(kSector)) return e;
  }
  for (bool joliet : {false, true})
    for (const isoNode* f : L.folders)
      if (Error e = out.put(dirExtent(*f, joliet, now))) return e;
  // Files go in allocation order, each padded out to fill the sectors counted for it.
  for (const isoNode* c : L.files) {
    if (Error e = writeSized(out, *c->src)) return e;
    if (Error e = out.padTo(kSector)) return e;
  }
  return out.flush();
}

}  // namespace morwend::formats
