// Reading journaling and streaming ZPAQ archives: opening (with the salt of an
// encrypted archive), the scan of c, h and i blocks, and the walk in data order.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/errors.h"
#include "core/registry.h"
#include "core/text.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/zpaq.h"
#include "formats/zpaqarchive.h"
#include "zpaq/crypt.h"
#include "zpaq/decompresser.h"
#include "zpaq/error.h"
#include "zpaq/hash.h"

namespace morwend::formats {

namespace {

bool zpaqPlain(std::span<const uint8_t> d) {
  if (d.size() < 4) return false;
  if (std::memcmp(d.data(), "7kSt", 4) == 0) return true;
  return std::memcmp(d.data(), "zPQ", 3) == 0 && d[3] != 0;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

uint64_t le(std::span<const uint8_t> d, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | d[at + static_cast<size_t>(i)];
  return v;
}

int64_t leadingNumber(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > (int64_t{1} << 50)) break;
  }
  return v;
}

struct streamInfo {
  int64_t date = 1;
  std::string attr;
};

// The date and attribute fields of a streaming segment's comment; later fields win.
streamInfo streamMeta(std::string_view c) {
  streamInfo r;
  size_t i = 0;
  while (i < c.size()) {
    while (i < c.size() && c[i] == ' ') i++;
    size_t j = i;
    while (j < c.size() && c[j] != ' ') j++;
    std::string_view f = c.substr(i, j - i);
    i = j;
    if (f.empty()) continue;
    if (f.size() == 14) {
      if (auto v = parseDecimal(f); v && *v >= 19000000000000) r.date = *v;
    }
    if (f.size() > 1 && (f[0] == 'u' || f[0] == 'w')) {
      auto rest = f.substr(1);
      uint32_t v = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      if (ec == std::errc() && p == rest.data() + rest.size()) {
        r.attr = std::string{f[0], static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
      }
    }
  }
  return r;
}

struct opened {
  std::shared_ptr<core::ReaderAt> ra;
  int64_t start = 0;
};

core::Result<opened> openZpaq(const core::Input& in) {
  uint8_t head[32];
  auto got = core::readFullAt(*in.ReaderAt, head, 0);
  const auto n = static_cast<size_t>(got.n);
  if (n >= 4 && zpaqPlain(std::span(head, n))) return opened{in.ReaderAt, 0};
  if (n < 32) return std::unexpected(core::newError("zpaq: not a ZPAQ archive"));
  if (in.Opts.Password.empty()) return std::unexpected(core::ErrEncrypted);
  auto key = zpaq::Key(in.Opts.Password, std::span(head, 32));
  if (!key) return std::unexpected(key.error());
  auto c = zpaq::NewCipher(*key, std::span(head, 32));
  if (!c) return std::unexpected(c.error());
  auto dr = std::make_shared<zpaq::DecryptReaderAt>(in.ReaderAt, std::move(*c));
  uint8_t magic[4];
  if (auto r = core::readFullAt(*dr, magic, 32); r.err || !zpaqPlain(magic)) {
    return std::unexpected(errWrongPassword);
  }
  return opened{dr, 32};
}

// What the scan knows of the transaction it is in (c, then d, h and i records), so that
// a version whose header, fragment table or file list went missing is told.
struct txnState {
  bool open = false;
  int64_t date = 0;
  int64_t size = -1;    // the c value, the bytes of its d blocks; -1 when the header is lost
  int64_t num = -1;     // the header's number: the first fragment number due for the version
  bool first = false;   // the archive's first version
  int64_t tables = 0;   // the packed d block sizes its fragment tables declare
  bool data = false;    // a d block met, or a fragment table read
  bool passed = false;  // d blocks met in passing: the header didn't count them
  bool lists = false;   // a file list met (read or not)
  bool lostTable = false, lostHead = false;
  bool dropped = false;  // out of order: its file lists are not applied
};

struct scanState {
  std::vector<std::string>& notes;
  txnState txn;
  // The number the next fragment table must start at: fragments are numbered on from one
  // table to the next through the archive. 0 before the first table.
  uint64_t next = 0;
  // A fragment table went missing: the gap it leaves before the next one is no news.
  bool excused = false;
  int64_t latest = 0;  // the latest version date met
  bool any = false;    // a version met
};

std::string versionDate(int64_t date);

// Ends the transaction the scan was in, telling what it lacks.
void closeTxn(zpaqArchive& z, scanState& s) {
  txnState& t = s.txn;
  if (!t.open) return;
  t.open = false;
  const auto v = versionDate(t.date);
  if (t.lostHead) s.notes.push_back(fmt::format("zpaq: the header of the version of {} is missing", v));
  if (!t.lostTable && t.size >= 0 && t.tables < t.size) {
    s.notes.push_back(fmt::format(
        "zpaq: a fragment table of the version of {} is missing: the files whose data it holds can't be read", v));
    z.lostFrom = std::min(z.lostFrom, std::max<uint64_t>(s.next, 1));
    s.excused = true;
  }
  // Every writer ends a version with its file list, even one that adds no data (it deletes
  // or redates files). The one exception: our writer, given nothing at all, writes a lone
  // header of 0 numbered 1.
  const bool dataless = t.size == 0 && !t.data && !t.lostTable;
  if (!t.lists && !(dataless && t.first && t.num == 1)) {
    s.notes.push_back(fmt::format(
        "zpaq: the file list of the version of {} is missing: the files it added, changed or deleted are lost", v));
  }
  // A header is numbered with the fragment number due next, so that of a version without
  // a fragment table of its own is all that tells a version with data lost before it.
  if (dataless && t.num >= 1) {
    const auto n = static_cast<uint64_t>(t.num);
    if (s.next != 0 && !s.excused && n != s.next) {
      if (n > s.next) {
        s.notes.push_back(
            fmt::format("zpaq: fragments {} to {} are missing before the version of {}: a version before it is lost",
                        s.next, n - 1, v));
        z.lostFrom = std::min(z.lostFrom, s.next);
      } else {
        s.notes.push_back(fmt::format(
            "zpaq: the header of the version of {} numbers its fragments from {} where {} was due: a version before "
            "it is lost or out of order",
            v, n, s.next));
      }
    }
    if (s.next == 0 || n > s.next) {
      s.next = n;
      s.excused = false;
    }
  }
}

// Ends the transaction the scan was in and starts t. Each writer dates a version after the
// one before it (zpaq moves its clock's date on past the archive's latest), so a date that
// goes back means versions moved or mixed.
void openTxn(zpaqArchive& z, scanState& s, txnState t) {
  closeTxn(z, s);
  if (s.any && t.date < s.latest) {
    s.notes.push_back(fmt::format("zpaq: the version of {} follows one of {}: the versions are out of order",
                                  versionDate(t.date), versionDate(s.latest)));
  }
  t.open = true;
  t.first = !s.any;
  s.any = true;
  s.latest = std::max(s.latest, t.date);
  s.txn = t;
}

// A d, h or i record met where no c record opened its transaction (the one before has
// its file lists): its header was lost.
void enterTxn(zpaqArchive& z, scanState& s, const jdcFields& j, int64_t at) {
  if (s.txn.open && (j.type == 'i' || !s.txn.lists)) return;
  openTxn(z, s, txnState{.date = j.date, .lostHead = true});
  // Its d blocks lie back to back from the first one met.
  if (j.type == 'd') z.dataOff = at;
}

// The journaling record whose block begins right at `from`; with `end`, also where that
// block ends (found by reading through its data). Not ok when no such block is there.
jdcFields recordAt(const zpaqArchive& z, int64_t from, int64_t* end = nullptr) {
  uint8_t tag[4];
  if (auto r = core::readFullAt(*z.ra, tag, from); r.err || std::memcmp(tag, "7kSt", 4) != 0) return {};
  core::SectionReader sec(z.ra, from, -1);
  auto d = zpaq::NewDecompresser(sec, from, z.cancel);
  if (auto blk = d->FindBlock(); blk.err || !blk.found) return {};
  auto seg = d->FindFilename();
  if (seg.err || !seg.found) return {};
  const auto jn = parseJDC(seg.name);
  if (!jn.ok || end == nullptr) return jn;
  if (!d->ReadComment()) return {};
  d->SetOutput(nullptr, nullptr);
  if (!d->ReadSegmentEnd()) return {};
  // The block's end marker, after its only segment.
  if (auto e = d->FindFilename(); e.err || e.found) return {};
  *end = d->Pos();
  return jn;
}

// Whether the d block at the transaction's next data offset is named with the first
// number the fragment table gives, its second witness. The d blocks of tables that went
// missing (numbered from lo on, below num) are stepped over on the way.
bool dataBlockAgrees(zpaqArchive& z, uint64_t lo, uint64_t num) {
  int64_t off = z.dataOff;
  for (int steps = 0; steps < 1024; steps++) {
    int64_t end = -1;
    const auto jn = recordAt(z, off, &end);
    if (!jn.ok || jn.type != 'd' || end < 0) return false;
    const auto n = static_cast<uint64_t>(jn.num);
    if (n == num) {
      z.dataOff = off;
      return true;
    }
    if (n < lo || n > num) return false;
    off = end;
  }
  return false;
}

// Interprets one decoded c, h or i record; sets jump to the next pass's start after a c
// block that skips its d blocks, and done when the transaction is unfinished.
core::Error journal(zpaqArchive& z, scanState& s, const jdcFields& j, std::span<const uint8_t> d, int64_t pos,
                    int64_t& jump, bool& done) {
  switch (j.type) {
    case 'c': {
      // A header is its 8-byte value, no more: a file list renamed as one (i and c are two
      // bits apart) often begins with a 0 date, the value of a version without data.
      if (d.size() < 8) return core::newError("zpaq: c block too small");
      if (d.size() > 8) return core::newError("zpaq: c block too large");
      const auto g = static_cast<int64_t>(le(d, 0, 8));
      if (g < 0) {
        closeTxn(z, s);
        done = true;
        return {};
      }
      openTxn(z, s, txnState{.date = j.date, .size = g, .num = j.num});
      z.dataOff = pos + 1;
      // A target past the largest offset lies past the input too: it ends the passes.
      if (g > 0)
        jump = g < std::numeric_limits<int64_t>::max() - pos ? pos + 1 + g : std::numeric_limits<int64_t>::max();
      return {};
    }
    case 'h': {
      if (d.size() % 24 != 4) return core::newError("zpaq: bad h block size");
      const size_t count = (d.size() - 4) / 24;
      const auto packed = static_cast<int64_t>(le(d, 0, 4));
      txnState& t = s.txn;
      t.data = true;
      const int64_t declared = t.tables;
      t.tables += packed;
      if (count == 0) {
        z.dataOff += packed;
        return {};
      }
      const auto v = versionDate(j.date);
      const auto num = static_cast<uint64_t>(j.num);
      const uint64_t due = std::max<uint64_t>(s.next, 1);
      // counted: the table is real, only its number is not (its fragments take theirs).
      auto lose = [&](std::string why, bool counted) {
        s.notes.push_back(
            fmt::format("zpaq: the fragment table of the version of {} {}: the files whose data it "
                        "holds can't be read",
                        v, why));
        t.lostTable = true;
        z.lostFrom = std::min(z.lostFrom, due);
        if (counted) s.next = due + count;
        z.dataOff += packed;
        return core::Error{};
      };
      // The d blocks of a version take the bytes its header counts, no more (unless the
      // scan met them in passing: then they lie where the header said none would).
      if (t.size >= 0 && !t.passed && declared + packed > t.size)
        return lose("declares more data than the version holds", false);
      if (num != due) {
        // Which was damaged, the number or the order of the versions? The d block the
        // table describes bears its first number in its own name.
        if (num < 1 || !dataBlockAgrees(z, due, num)) {
          return lose(fmt::format("has a damaged number ({} where {} was due)", num, due), true);
        }
        if (num < due) {
          // Its fragments were due before those already read: the version is out of place.
          s.notes.push_back(fmt::format(
              "zpaq: the version of {} is out of order (its fragments from {} were due before {}): it is passed "
              "over",
              v, num, due));
          t.dropped = true;
          z.lostFrom = std::min(z.lostFrom, num);
          z.dataOff += packed;
          return {};
        }
        // An archive may continue another (a part written apart), so its first table may
        // start anywhere; a later gap is a version lost from between.
        if (s.next != 0 && !s.excused) {
          s.notes.push_back(
              fmt::format("zpaq: fragments {} to {} are missing before the version of {}: a version before it is lost",
                          due, num - 1, v));
          z.lostFrom = std::min(z.lostFrom, due);
        }
      }
      s.next = num + count;
      s.excused = false;
      zpaqRange r;
      r.first = static_cast<uint64_t>(j.num);
      r.frags.resize(count);
      const auto b = static_cast<int64_t>(z.blocks.size());
      int64_t off = 0;
      for (size_t l = 0; l < count; l++) {
        zpaqFrag& f = r.frags[l];
        std::memcpy(f.sum.data(), d.data() + 4 + l * 24, 20);
        f.size = static_cast<int64_t>(le(d, 4 + l * 24 + 20, 4));
        f.block = b;
        f.off = off;
        off += f.size;
      }
      z.fragEnd = std::max(z.fragEnd, r.first + count);
      if (count > 0) z.ranges[r.first] = std::move(r);
      z.blocks.push_back({z.dataOff, off, static_cast<uint64_t>(j.num), static_cast<int64_t>(count), 0});
      z.dataOff += packed;
      return {};
    }
    case 'i': {
      // Parsed whole before anything is applied, so a list that fails part-way changes
      // nothing.
      std::vector<zpaqFile> entries;  // a date of 0 deletes the name
      size_t p = 0;
      while (d.size() - p > 8) {
        const auto date = static_cast<int64_t>(le(d, p, 8));
        p += 8;
        auto nul = std::find(d.begin() + static_cast<std::ptrdiff_t>(p), d.end(), 0);
        if (nul == d.end()) return core::newError("zpaq: bad index entry");
        std::string name(d.begin() + static_cast<std::ptrdiff_t>(p), nul);
        p = static_cast<size_t>(nul - d.begin()) + 1;
        if (date == 0) {
          entries.push_back({std::move(name), 0, {}, {}, true});
          continue;
        }
        if (d.size() - p < 4) return core::newError("zpaq: missing attributes");
        const auto na = le(d, p, 4);
        p += 4;
        if (na > d.size() - p) return core::newError("zpaq: attributes too long");
        std::string attr(d.begin() + static_cast<std::ptrdiff_t>(p), d.begin() + static_cast<std::ptrdiff_t>(p + na));
        p += na;
        if (d.size() - p < 4) return core::newError("zpaq: missing fragment list");
        const auto nf = le(d, p, 4);
        p += 4;
        if (nf > (d.size() - p) / 4) return core::newError("zpaq: fragment list too long");
        zpaqFile f{std::move(name), date, std::move(attr), {}, true};
        f.ptr.resize(nf);
        for (size_t k = 0; k < nf; k++, p += 4) f.ptr[k] = static_cast<uint32_t>(le(d, p, 4));
        entries.push_back(std::move(f));
      }
      s.txn.lists = true;
      if (s.txn.dropped) return {};
      for (auto& f : entries) {
        if (f.date == 0) {
          z.files.erase(f.name);
        } else {
          auto key = f.name;
          z.files[key] = std::move(f);
        }
      }
      return {};
    }
  }
  return {};
}

const core::Error errIndexSize = core::sentinel("zpaq: bad index block size");

// The most an index block may decode to per byte of the archive from its block on: far
// above what names and fragment tables compress to, yet a damaged block whose stated size
// is damaged too stops within a few MiB of a small archive.
constexpr int64_t kIndexRatio = 1 << 12;

// Decodes the c, h or i segment the decompresser is at, of the size its comment states,
// and checks its SHA-1; hashed tells whether the segment stores one. The decoding stops as
// soon as the data outgrows that size, or what the archive's bytes from the block's start
// at `from` could hold: a damaged block would otherwise decode garbage until the input ends.
core::Error decodeIndex(const zpaqArchive& z, zpaq::Decompresser& d, int64_t from, int64_t declared,
                        std::vector<uint8_t>& data, bool& hashed) {
  const int64_t room = std::max<int64_t>(z.size - from, 1);
  const int64_t bound = std::min(declared, room > kMaxBlock / kIndexRatio ? kMaxBlock : room * kIndexRatio);
  boundedWriter out(data, bound, errIndexSize);
  zpaq::Sha1 sha;
  d.SetOutput(&out, &sha);
  // Bytes fed to the post-processor: a block's coded tokens run no longer than its data.
  constexpr int64_t step = 65536;
  for (int64_t fed = 0;; fed += step) {
    if (fed > 2 * bound + step) return errIndexSize;
    auto p = d.Decompress(step);
    if (p.err) return engineErr(p.err);
    if (!p.more) break;
  }
  auto sum = d.ReadSegmentEnd();
  if (!sum) return engineErr(sum.error());
  hashed = sum->has_value();
  if (static_cast<int64_t>(data.size()) != declared) return errIndexSize;
  if (*sum && **sum != sha.sum()) return core::newError("zpaq: index block checksum error");
  return {};
}

// What a journaling record holds, as the user reads it in a note.
std::string_view recordRole(char type) {
  switch (type) {
    case 'c': return "header";
    case 'h': return "fragment table";
    default: return "file list";
  }
}

// A version by its transaction date (YYYYMMDDhhmmss, UTC).
std::string versionDate(int64_t date) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} UTC", date / 10000000000, date / 100000000 % 100,
                     date / 1000000 % 100, date / 10000 % 100, date / 100 % 100, date % 100);
}

// A journaling record that can't be read and what its loss costs.
std::string unreadableNote(const jdcFields& j) {
  std::string_view cost;
  if (j.type == 'h') cost = ": the files whose data it holds can't be read";
  if (j.type == 'i') cost = ": the files it added or changed are lost";
  return fmt::format("zpaq: the {} of the version of {} is damaged and can't be read{}", recordRole(j.type),
                     versionDate(j.date), cost);
}

// Where the d block of an h record that couldn't be read ends, when it begins right at
// `from` (as the blocks of a transaction lie back to back) and is named as that record's
// d block numbered num: the next h record's block lies there. Else `from` itself.
int64_t pastDataBlock(const zpaqArchive& z, int64_t from, int64_t num) {
  int64_t end = -1;
  const auto jn = recordAt(z, from, &end);
  return jn.ok && jn.type == 'd' && jn.num == num && end >= 0 ? end : from;
}

// Damage, as opposed to a failing source or a cancel: what the engine or the record
// checks report, all "zpaq: "-prefixed.
bool isDamage(const core::Error& e) { return e.message().starts_with("zpaq: "); }

// Fills the tables from the blocks at a on. The transactions count up to the last whole
// one: unread is set to the bytes from the c block of one that is unfinished (its value
// -1, as a write leaves it until it ends) or cut short (its d blocks run past the end).
//
// Once the archive is known to be journaling (a record with its mark has been met, or its
// first segment is named as a c record), a segment named as a record whose comment lost
// the mark is that record all the same: it is read when it decodes to the size its comment
// states and its stored SHA-1 agrees, else passed over as damage, and never becomes a
// member. Each such record is told in notes.
core::Error scan(zpaqArchive& z, int64_t a, int64_t& unread, std::vector<std::string>& notes) {
  scanState s{.notes = notes, .txn = {}};
  bool unnamed = true, found = false, journaling = false;
  int64_t blocks = 0;
  std::string last;
  int64_t lastC = -1;  // where the latest c block begins
  for (;;) {
    core::SectionReader sec(z.ra, a, -1);
    auto d = zpaq::NewDecompresser(sec, a, z.cancel);
    int64_t jump = -1;
    int64_t resume = -1;  // after a damaged record: where a fresh pass searches on
    bool done = false;
    while (jump < 0 && resume < 0) {
      const int64_t at = d->Pos();
      auto blk = d->FindBlock();
      if (blk.err) return engineErr(blk.err);
      if (!blk.found) break;
      found = true;
      blocks++;
      int64_t streamBlock = -1;
      for (int j = 0; jump < 0 && resume < 0; j++) {
        auto seg = d->FindFilename();
        if (seg.err) return engineErr(seg.err);
        if (!seg.found) break;
        auto comment = d->ReadComment();
        if (!comment) return engineErr(comment.error());
        const std::string& c = *comment;
        const bool marked = c.size() >= 4 && c.compare(c.size() - 4, 4, "jDC\x01") == 0;
        const auto jn = parseJDC(seg.name);
        const bool unmarked = !marked && jn.ok && (journaling || (blocks == 1 && j == 0 && jn.type == 'c'));
        if (marked || unmarked) {
          if (!jn.ok) return core::newError("zpaq: bad journaling block name \"" + seg.name + "\"");
          journaling = true;
          const bool known = jn.type == 'c' || jn.type == 'h' || jn.type == 'i';
          if (!known) {
            // A d block met in passing (its transaction's jump missed it), or a record whose
            // type letter is damaged: what it was, the transaction's checks tell.
            if (jn.type == 'd') {
              enterTxn(z, s, jn, at);
              s.txn.data = s.txn.passed = true;
            } else {
              notes.push_back(
                  fmt::format("zpaq: a record of the version of {} has a damaged type ({}) and is passed over",
                              versionDate(jn.date), core::quote(std::string_view(&jn.type, 1))));
            }
            d->SetOutput(nullptr, nullptr);
            if (auto e = d->ReadSegmentEnd(); !e) return engineErr(e.error());
            continue;
          }
          if (jn.type != 'c') enterTxn(z, s, jn, at);
          const int64_t body = d->Pos();
          std::vector<uint8_t> data;
          bool hashed = false;
          auto err = decodeIndex(z, *d, at, leadingNumber(c), data, hashed);
          // Without its mark, only a stored hash vouches for the record.
          if (!err && unmarked && !hashed) err = core::newError("zpaq: damaged record without a checksum");
          const bool decoded = !err;
          if (!err) err = journal(z, s, jn, data, d->Pos(), jump, done);
          if (err && decoded && !unmarked && isDamage(err)) {
            // Whole, yet not what its type letter says: most likely the letter was damaged
            // (h and i are one bit apart, i and c two). What went missing, the transaction's
            // checks tell.
            notes.push_back(fmt::format("zpaq: a record of the version of {} named as its {} can't be read as one ({})",
                                        versionDate(jn.date), recordRole(jn.type), err.message()));
            continue;
          }
          if (err) {
            if (!unmarked || !isDamage(err)) return err;
            // The decompresser is spent: a fresh pass searches on from the record's data.
            notes.push_back(unreadableNote(jn));
            if (jn.type == 'c') {
              lastC = at;
              z.dataOff = body;  // the d blocks follow the c block
              openTxn(z, s, txnState{.date = jn.date});
            }
            if (jn.type == 'h') {
              s.txn.lostTable = true;
              s.excused = true;
              if (jn.num >= 1) {
                z.lostFrom = std::min(z.lostFrom, static_cast<uint64_t>(jn.num));
                z.dataOff = pastDataBlock(z, z.dataOff, jn.num);
              }
            }
            if (jn.type == 'i') s.txn.lists = true;
            resume = body;
            break;
          }
          if (unmarked) {
            notes.push_back(
                fmt::format("zpaq: the {} of the version of {} has a damaged comment; its contents check "
                            "out and are read",
                            recordRole(jn.type), versionDate(jn.date)));
          }
          if (jn.type == 'c') lastC = at;
          if (done) {
            unread = z.size - at;
            return {};
          }
          continue;
        }
        if (j == 0) {
          streamBlock = static_cast<int64_t>(z.blocks.size());
          z.blocks.push_back({at, -1, 0, 0, 0});
        }
        d->SetOutput(nullptr, nullptr);
        if (auto e = d->ReadSegmentEnd(); !e) return engineErr(e.error());
        if (streamBlock < 0) continue;  // a streaming segment after journaling ones in one block
        std::string name = seg.name;
        std::replace(name.begin(), name.end(), '\\', '/');
        if (name.empty()) name = unnamed ? "data" : last;
        zpaqBlock& sb = z.blocks[static_cast<size_t>(streamBlock)];
        zpaqRange r;
        r.first = z.fragEnd;
        r.frags.push_back({-1, {}, streamBlock, sb.segs});
        sb.segs++;
        const uint64_t num = r.first;
        z.ranges[num] = std::move(r);
        z.fragEnd = num + 1;
        if (!seg.name.empty() || !z.files.contains(name)) {
          auto meta = streamMeta(c);
          z.files[name] = zpaqFile{name, meta.date, meta.attr, {}};
        }
        z.files[name].ptr.push_back(static_cast<uint32_t>(num));
        last = name;
        unnamed = false;
      }
    }
    if (resume >= 0) {
      a = resume;
      continue;
    }
    if (jump < 0) break;
    // The d blocks of a whole transaction are followed by its h and i blocks.
    if (jump >= z.size) {
      unread = z.size - lastC;
      return {};
    }
    a = jump;
  }
  if (!found) return core::newError("zpaq: archive contains no data");
  closeTxn(z, s);
  return {};
}

std::string unreadTailMessage(int64_t bytes) {
  return fmt::format(
      "zpaq: {} after the last whole version can't be read (an interrupted or damaged write): the newest version may "
      "be lost",
      core::humanBytes(bytes));
}

}  // namespace

bool zpaqMagic(std::span<const uint8_t> d) {
  if (d.size() < 4) return false;
  if (std::memcmp(d.data(), "7kSt", 4) == 0) return true;
  return std::memcmp(d.data(), "zPQ", 3) == 0 && (d[3] == 1 || d[3] == 2);
}

jdcFields parseJDC(std::string_view name) {
  jdcFields r;
  if (name.size() != 28 || name.substr(0, 3) != "jDC") return r;
  auto date = parseDecimal(name.substr(3, 14));
  auto num = parseDecimal(name.substr(18, 10));
  if (!date || !num) return r;
  if (*date < 19000000000000 || *date >= 30000000000000 || *num >= (int64_t{1} << 32)) return r;
  return {*date, name[17], *num, true};
}

core::Time zpaqTime(int64_t date) {
  if (date < 19000000000000) return {};
  int64_t y = date / 10000000000;
  int64_t mo = date / 100000000 % 100 - 1;
  const int64_t day = date / 1000000 % 100, h = date / 10000 % 100, mi = date / 100 % 100, s = date % 100;
  // Months carry into years, and days, hours, minutes and seconds into the total, as
  // a calendar function normalises them.
  y += mo >= 0 ? mo / 12 : (mo - 11) / 12;
  mo = ((mo % 12) + 12) % 12;
  const int64_t days = core::daysFromCivil(y, static_cast<unsigned>(mo + 1), 1) + day - 1;
  return core::Time::unix(days * 86400 + h * 3600 + mi * 60 + s);
}

core::Error readZpaq(const core::Input& in, const core::WalkFunc& fn) { return readZpaqWith(in, fn, {}); }

core::Error readZpaqWith(const core::Input& in, const core::WalkFunc& fn, const zpaqHooks& hooks) {
  auto op = openZpaq(in);
  if (!op) return op.error();
  auto z = std::make_shared<zpaqArchive>();
  z->readAhead = hooks.readAhead;
  z->earlyStarts = hooks.earlyStarts;
  z->ra = op->ra;
  z->size = in.Size;
  z->cancel = in.Opts.Cancel;
  if (in.Opts.Cancel.stop_possible()) {
    z->relay.emplace(in.Opts.Cancel, std::function<void()>([zp = z.get()] { zp->stop.request_stop(); }));
  }
  // Read-ahead tasks read the input: they are stopped and joined before the caller
  // may close it, whichever way the walk ends.
  struct joiner {
    zpaqArchive& z;
    ~joiner() { z.shutdown(); }
  } join{*z};
  int64_t unread = 0;
  std::vector<std::string> notes;
  if (auto err = scan(*z, op->start, unread, notes)) return err;
  // One note per damaged record, up to a handful; the rest are counted.
  constexpr size_t kNotes = 16;
  for (size_t i = 0; i < notes.size() && i < kNotes; i++) core::warnReader(in.Opts, core::newError(notes[i]));
  if (notes.size() > kNotes) {
    core::warnReader(in.Opts,
                     core::newError(fmt::format("zpaq: {} more damaged journaling records", notes.size() - kNotes)));
  }
  if (unread > 0 && in.Opts.Warn) in.Opts.Warn(core::newError(unreadTailMessage(unread)));

  std::vector<const zpaqFile*> members;
  members.reserve(z->files.size());
  for (const auto& [name, f] : z->files) members.push_back(&f);
  auto key = [](const zpaqFile* f) -> uint64_t {
    if (!f->name.empty() && f->name.back() == '/') return 0;
    return f->ptr.empty() ? 1 : uint64_t{f->ptr[0]} + 1;
  };
  std::stable_sort(members.begin(), members.end(), [&](const zpaqFile* a, const zpaqFile* b) {
    const auto ka = key(a), kb = key(b);
    return ka != kb ? ka < kb : a->name < b->name;
  });
  for (const zpaqFile* f : members) {
    for (uint32_t p : f->ptr) {
      if (p == 0 || p >= z->fragEnd) continue;
      const zpaqFrag* fr = z->frag(p);
      if (fr == nullptr || fr->block < 0 || fr->block >= static_cast<int64_t>(z->blocks.size())) continue;
      if (z->posOf.emplace(fr->block, static_cast<int64_t>(z->order.size())).second) z->order.push_back(fr->block);
    }
  }

  NameDecoder names;
  for (const zpaqFile* f : members) {
    std::string name = f->name;
    std::replace(name.begin(), name.end(), '\\', '/');
    name.erase(0, name.find_first_not_of('/'));
    if (name.empty() || name.find_first_not_of('/') == std::string::npos) continue;
    core::Entry e;
    e.Name = names.name(name);
    const bool dir = name.back() == '/';
    e.Type = dir ? core::EntryType::Dir : core::EntryType::File;
    int64_t size = 0;
    for (uint32_t p : f->ptr) {
      const zpaqFrag* fr = p == 0 || p >= z->fragEnd ? nullptr : z->frag(p);
      if (fr == nullptr || fr->size < 0) {
        size = -1;
        break;
      }
      size += fr->size;
    }
    e.Size = size;
    e.Packed = -1;
    e.Method = "ZPAQ";
    e.ModTime = zpaqTime(f->date);
    const uint32_t flag = dir ? core::mode::Dir : 0;
    e.Mode = flag | (dir ? 0755u : 0644u);
    if (f->attr.size() >= 3 && f->attr[0] == 'u') {
      e.Mode = flag | (static_cast<uint32_t>(static_cast<uint8_t>(f->attr[1]) | static_cast<uint8_t>(f->attr[2]) << 8) &
                       0777u);
    } else if (f->attr.size() >= 2 && f->attr[0] == 'w' && (f->attr[1] & 1) != 0) {
      e.Mode &= flag | 0555u;
    }
    if (!dir) {
      e.Open = [z, ptr = f->ptr, journaling = f->journaling]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
        return std::make_unique<zpaqReader>(z, ptr, journaling);
      };
    }
    if (auto err = fn(e)) return err;
  }
  return {};
}

void registerZpaq() {
  static const core::Format zpaqFormat = [] {
    core::Format f;
    f.ID = "zpaq";
    f.Name = "ZPAQ";
    f.Category = "Archive";
    f.Types = {ft(".zpaq", "ZPAQ journaling archive")};
    f.Magic = zpaqMagic;
    f.Priority = 55;
    f.Read = readZpaq;
    f.Write = writeZpaq;
    f.NeedsSeekWrite = true;
    return f;
  }();
  core::RegisterFormat(&zpaqFormat);
}

}  // namespace morwend::formats
