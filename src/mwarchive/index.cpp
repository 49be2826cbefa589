#include "mwarchive/index.h"

#include <fmt/format.h>

#include <string.h>

#include <algorithm>
#include <limits>

#include "core/bigbuf.h"
#include "core/text.h"
#include "mwarchive/block.h"
#include "mwarchive/bytereader.h"
#include "mwf/mwf.h"
#include "recovery/crc32c.h"

namespace morwend::mwarchive {

using core::Error;
using core::fail;
using core::Result;

namespace {

constexpr uint64_t maxInt64 = uint64_t(std::numeric_limits<int64_t>::max());
constexpr uint64_t max32 = uint64_t(1) << 32;

void putText(std::vector<uint8_t>& out, std::string_view s) {
  putUvarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t getU32(std::span<const uint8_t> b) {
  if (b.size() < 4) return 0;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint64_t getU64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | b[static_cast<size_t>(i)];
  return v;
}

std::string text(byteReader& br) {
  auto b = br.lenBytes();
  return std::string(b.begin(), b.end());
}

// A uvarint that a signed 64-bit field must hold; a larger value fails the reader.
int64_t signedSize(byteReader& br) {
  uint64_t v = br.uvarint();
  if (v > maxInt64) {
    br.bytes(uint64_t(-1));  // sets the sticky error
    return 0;
  }
  return static_cast<int64_t>(v);
}

// A count of items that each take at least one byte, checked before anything is set aside.
uint64_t count(byteReader& br, size_t plainLen) {
  uint64_t n = br.uvarint();
  if (n > plainLen) {
    br.bytes(uint64_t(-1));
    return 0;
  }
  return n;
}

bool startsWith(std::span<const uint8_t> data, std::span<const uint8_t> prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

}  // namespace

core::Time localNanos(int64_t ns) {
  if (ns == 0) return {};
  int64_t sec = ns / 1000000000, rem = ns % 1000000000;
  if (rem < 0) {
    sec--;
    rem += 1000000000;
  }
  return core::Time::local(sec, rem);
}

void appendExtras(std::vector<uint8_t>& out, std::span<const mwEntry> entries) {
  uint64_t n = 0;
  for (const auto& e : entries)
    if (!core::Empty(e.extra.get())) n++;
  if (n == 0) return;
  out.insert(out.end(), extrasMagic.begin(), extrasMagic.end());
  putUvarint(out, n);
  for (size_t i = 0; i < entries.size(); i++) {
    const core::Extra* x = entries[i].extra.get();
    if (core::Empty(x)) continue;
    putUvarint(out, i);
    putUvarint(out, x->Attrs);
    putText(out, x->Security);
    putUvarint(out, x->Streams.size());
    for (const auto& s : x->Streams) {
      putText(out, s.Name);
      putUvarint(out, s.Data.size());
      out.insert(out.end(), s.Data.begin(), s.Data.end());
    }
  }
}

Error readExtras(std::span<const uint8_t> data, std::span<mwEntry> entries) {
  byteReader br(data);
  auto m = br.bytes(4);
  if (br.failed() || !startsWith(m, extrasMagic)) return errCorruptIndex;
  uint64_t n = count(br, data.size());
  for (uint64_t r = 0; r < n && !br.failed(); r++) {
    uint64_t idx = br.uvarint();
    auto x = std::make_shared<core::Extra>();
    x->Attrs = static_cast<uint32_t>(br.uvarint());
    x->Security = text(br);
    uint64_t ns = count(br, data.size());
    for (uint64_t k = 0; k < ns && !br.failed(); k++) {
      core::Stream s;
      s.Name = text(br);
      auto d = br.lenBytes();
      s.Data.assign(d.begin(), d.end());
      x->Streams.push_back(std::move(s));
    }
    if (br.failed()) break;
    if (idx < entries.size()) entries[idx].extra = std::move(x);
  }
  return br.err();
}

std::vector<uint8_t> encodeIndex3(const v3Session& s) {
  indexRest r = encodeIndex3Rest(s, s.blocks.size());
  std::span<const uint8_t> all = encodeIndex3(s, r);
  return {all.begin(), all.end()};
}

namespace {

// Most bytes the index takes up to the end of a table of blocks blocks: the magic, four numbers
// and the note, the flags, the count and two numbers a block.
size_t headRoom(const v3Session& s, size_t blocks) {
  return indexMagic.size() + 4 * 10 + (10 + s.note.size()) + 1 + 20 * blocks;
}

}  // namespace

std::span<const uint8_t> encodeIndex3(const v3Session& s, indexRest& rest) {
  std::vector<uint8_t> head(indexMagic.begin(), indexMagic.end());
  head.reserve(headRoom(s, s.blocks.size()));
  putUvarint(head, static_cast<uint64_t>(s.num));
  putUvarint(head, static_cast<uint64_t>(s.prevEnd));
  putVarint(head, s.time);
  putText(head, s.note);
  head.push_back(s.flags);
  putUvarint(head, s.blocks.size());
  for (const auto& b : s.blocks) {
    putUvarint(head, static_cast<uint64_t>(b.pos));
    putUvarint(head, static_cast<uint64_t>(b.usize));
  }
  if (head.size() > rest.at) {  // more blocks than the room was made for
    head.insert(head.end(), rest.buf.begin() + static_cast<ptrdiff_t>(rest.at), rest.buf.end());
    rest.buf = std::move(head);
    rest.at = 0;
    return rest.buf;
  }
  const size_t from = rest.at - head.size();
  std::copy(head.begin(), head.end(), rest.buf.begin() + static_cast<ptrdiff_t>(from));
  return std::span<const uint8_t>(rest.buf).subspan(from);
}

indexRest encodeIndex3Rest(const v3Session& s, size_t blocks) {
  // Sized ahead, in large pages: for a tree of many files the index is megabytes, and growing
  // it faults in and copies every page again.
  const size_t room = headRoom(s, blocks);
  size_t size = room + 16 + 25 * s.chunks.size();
  for (const auto& e : s.entries) size += 40 + e.name.size() + e.link.size() + 8 * e.runs.size();
  indexRest r;
  std::vector<uint8_t>& out = r.buf;
  core::reserveHuge(out, size);
  out.resize(room);
  r.at = room;
  putUvarint(out, s.chunks.size());
  for (size_t i = 0; i < s.chunks.size(); i++) {
    putUvarint(out, s.chunks[i]);
    if (i < s.hashes.size())
      out.insert(out.end(), s.hashes[i].begin(), s.hashes[i].end());
    else
      out.insert(out.end(), 20, 0);
  }
  putUvarint(out, s.entries.size());
  for (const auto& e : s.entries) {
    putText(out, e.name);
    out.push_back(static_cast<uint8_t>(e.typ));
    putUvarint(out, e.mode);
    putVarint(out, e.mtime);
    putText(out, e.link);
    putUvarint(out, static_cast<uint64_t>(e.size));
    putU32(out, e.crc);
    out.push_back(e.xform);
    putUvarint(out, e.runs.size());
    int64_t prev = 0;
    for (const auto& r : e.runs) {
      putVarint(out, int64_t(r.start) - prev);
      putUvarint(out, r.count);
      prev = int64_t(r.start) + int64_t(r.count);
    }
  }
  appendExtras(out, s.entries);
  return r;
}

Result<v3Session> decodeIndex3(std::span<const uint8_t> plain) {
  if (!startsWith(plain, indexMagic)) return fail(errCorruptIndex);
  byteReader br(plain.subspan(4));
  const size_t len = plain.size();
  v3Session s;
  s.num = signedSize(br);
  s.prevEnd = signedSize(br);
  s.time = br.varint();
  s.note = text(br);
  s.flags = br.byte();
  uint64_t nb = count(br, len);
  s.blocks.reserve(nb);
  for (uint64_t i = 0; i < nb && !br.failed(); i++) {
    mwBlockRef b;
    b.pos = signedSize(br);
    b.usize = signedSize(br);
    s.blocks.push_back(b);
  }
  uint64_t nc = count(br, len);
  s.chunks.reserve(nc);
  s.hashes.reserve(nc);
  for (uint64_t i = 0; i < nc && !br.failed(); i++) {
    uint64_t l = br.uvarint();
    if (l >= max32) return fail(errCorruptIndex);
    auto h = br.bytes(20);
    if (br.failed()) break;
    s.chunks.push_back(static_cast<uint32_t>(l));
    chunkHash ch;
    std::copy(h.begin(), h.end(), ch.begin());
    s.hashes.push_back(ch);
  }
  uint64_t ne = count(br, len);
  s.entries.reserve(ne);
  for (uint64_t i = 0; i < ne && !br.failed(); i++) {
    mwEntry e;
    e.name = text(br);
    e.typ = static_cast<core::EntryType>(br.byte());
    e.mode = static_cast<uint32_t>(br.uvarint());
    e.mtime = br.varint();
    e.link = text(br);
    e.size = signedSize(br);
    e.crc = getU32(br.bytes(4));
    e.xform = br.byte();
    uint64_t nr = count(br, len);
    e.runs.reserve(nr);
    int64_t prev = 0;
    for (uint64_t k = 0; k < nr && !br.failed(); k++) {
      int64_t delta = br.varint();
      uint64_t cnt = br.uvarint();
      if (br.failed()) break;
      // prev stays below 2^33, so the sum only overflows for a delta no index can hold.
      int64_t start;
      if (__builtin_add_overflow(prev, delta, &start) || start < 0 || uint64_t(start) >= max32 || cnt >= max32)
        return fail(errCorruptIndex);
      e.runs.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(cnt)});
      prev = start + static_cast<int64_t>(cnt);
    }
    s.entries.push_back(std::move(e));
  }
  if (br.failed()) return fail(br.err());
  auto rest = plain.subspan(4 + br.pos());
  if (startsWith(rest, extrasMagic))
    if (auto err = readExtras(rest, s.entries)) return fail(err);
  return s;
}

Footer parseFooter(std::span<const uint8_t, footerSize> b) {
  Footer f;
  f.indexOff = static_cast<int64_t>(getU64(b.subspan(0, 8)));
  f.storedLen = static_cast<int64_t>(getU64(b.subspan(8, 8)));
  f.plainLen = getU64(b.subspan(16, 8));
  f.crc = getU32(b.subspan(24, 4));
  return f;
}

Result<std::vector<uint8_t>> openIndex(std::span<const uint8_t> stored, uint64_t plainLen, uint32_t crc,
                                       const mwKeys& keys) {
  std::span<const uint8_t> body = stored;
  std::vector<uint8_t> opened;
  if (keys.crypt) {
    if (stored.size() < 4) return fail(errCorruptIndex);
    byteReader br(stored);
    uint64_t num = br.uvarint();
    if (br.failed()) return fail(errCorruptIndex);
    auto o = keys.crypt->open(blockNonce(~num), stored.subspan(br.pos()));
    if (!o) return fail(errIndexAuth);
    opened = std::move(*o);
    body = opened;
  }
  auto plain = mwf::Decode(body, plainLen);
  if (!plain) return fail(core::wrap(plain.error(), "morwend: index"));
  if (recovery::crc32c(*plain) != crc) return fail(errIndexChecksum);
  return plain;
}

Result<SessionRead> readSession(core::ReaderAt& ra, int64_t end, const mwKeys& keys) {
  if (end < 10 + footerSize) return fail(errTruncated);
  std::array<uint8_t, footerSize> fb{};
  if (auto r = core::readFullAt(ra, fb, end - footerSize); r.err) return fail(r.err);
  if (!std::equal(footerMagic.begin(), footerMagic.end(), fb.begin() + 28)) return fail(errNoIndex);
  Footer f = parseFooter(fb);
  if (f.indexOff < 10 || f.storedLen < 0 || f.storedLen > end - footerSize - f.indexOff || f.plainLen > maxPlainIndex)
    return fail(errCorruptFooter);
  std::vector<uint8_t> stored(static_cast<size_t>(f.storedLen));
  if (auto r = core::readFullAt(ra, stored, f.indexOff); r.err) return fail(r.err);
  auto plain = openIndex(stored, f.plainLen, f.crc, keys);
  if (!plain) return fail(plain.error());
  auto s = decodeIndex3(*plain);
  if (!s) return fail(s.error());
  s->end = end;
  return SessionRead{std::move(*s), f.indexOff};
}

Result<int64_t> lastFooter(core::ReaderAt& ra, int64_t size, const mwKeys& keys) {
  if (readSession(ra, size, keys)) return size;
  std::vector<uint8_t> buf;
  int64_t end = size;
  int64_t tried = size;  // magics at or after this offset were tried in the previous window
  while (end > 10 && size - end < scanLimit) {
    int64_t start = std::max<int64_t>(end - scanWindow, 10);
    buf.resize(static_cast<size_t>(end - start));
    if (auto r = core::readFullAt(ra, buf, start); r.err) return fail(r.err);
    // Magics from the last to the first; memrchr finds candidates quickly in long runs of data.
    for (size_t lim = buf.size(); lim >= footerMagic.size();) {
      auto* hit = static_cast<const uint8_t*>(::memrchr(buf.data(), footerMagic[0], lim - footerMagic.size() + 1));
      if (!hit) break;
      size_t at = static_cast<size_t>(hit - buf.data());
      lim = at + footerMagic.size() - 1;
      if (start + static_cast<int64_t>(at) >= tried) continue;
      if (!std::equal(footerMagic.begin(), footerMagic.end(), buf.begin() + static_cast<ptrdiff_t>(at))) continue;
      int64_t e = start + static_cast<int64_t>(at + footerMagic.size());
      if (readSession(ra, e, keys)) return e;
    }
    if (start == 10) break;
    tried = start;
    end = start + footerSize;
  }
  return fail(errNoIndex);
}

Result<v3Archive> loadArchive(core::ReaderAt& ra, int64_t size, const mwKeys& keys, uint8_t flags) {
  auto last = lastFooter(ra, size, keys);
  if (!last) return fail(last.error());
  v3Archive a;
  a.keys = keys;
  a.flags = flags;
  a.end = *last;

  int64_t cur = *last;
  for (;;) {
    auto rs = readSession(ra, cur, keys);
    if (!rs) return fail(rs.error());
    int64_t prev = rs->session.prevEnd;
    a.sessions.push_back(std::move(rs->session));
    if (prev == 0) break;
    if (prev >= cur || static_cast<int64_t>(a.sessions.size()) > maxSessions) return fail(errCorruptChain);
    cur = prev;
  }
  std::reverse(a.sessions.begin(), a.sessions.end());
  for (size_t i = 0; i < a.sessions.size(); i++)
    if (a.sessions[i].num != static_cast<int64_t>(i + 1)) return fail(errSessionNumbers);

  uint64_t nchunk = 0;
  int64_t blockTotal = 0, chunkTotal = 0;
  for (auto& s : a.sessions) {
    s.firstChnk = static_cast<uint32_t>(nchunk);
    for (auto b : s.blocks) {
      b.start = blockTotal;
      if (__builtin_add_overflow(blockTotal, b.usize, &blockTotal)) return fail(errCorruptIndex);
      a.blocks.push_back(b);
    }
    if (s.chunks.size() > max32 - nchunk) return fail(errCorruptIndex);
    nchunk += s.chunks.size();
    for (uint32_t c : s.chunks) {
      a.chunkOff.push_back(chunkTotal);
      if (__builtin_add_overflow(chunkTotal, int64_t(c), &chunkTotal)) return fail(errCorruptIndex);
    }
    s.added = s.end - s.prevEnd;
  }
  a.chunkOff.push_back(chunkTotal);
  if (chunkTotal != blockTotal) return fail(errTablesDisagree);

  for (auto& s : a.sessions) {
    const uint64_t limit = std::min<uint64_t>(nchunk, uint64_t(s.firstChnk) + s.chunks.size());
    for (auto& e : s.entries) {
      int64_t stored = 0;
      for (const auto& r : e.runs) {
        uint64_t rend = uint64_t(r.start) + r.count;
        if (rend > limit) return fail(errChunkRange);
        int64_t n = a.chunkOff[rend] - a.chunkOff[r.start];
        if (__builtin_add_overflow(stored, n, &stored)) return fail(errCorruptIndex);
      }
      e.stored = stored;
    }
  }
  return a;
}

size_t v3Archive::firstVisible() const {
  for (size_t i = sessions.size(); i-- > 0;)
    if (sessions[i].flags & sessionNewHistory) return i;
  return 0;
}

Result<const v3Session*> v3Archive::version(int64_t number) const {
  if (number == 0 && !sessions.empty()) return &sessions.back();
  for (size_t i = firstVisible(); i < sessions.size(); i++)
    if (number != 0 && sessions[i].num == number) return &sessions[i];
  return fail(core::newError(fmt::format("this archive has no version {}", number)));
}

std::string unreadTailMessage(int64_t bytes) {
  return fmt::format(
      "morwend: {} after the last whole version can't be read (an interrupted or damaged write): the newest version "
      "may be lost",
      core::humanBytes(bytes));
}

Result<v3Archive> openV3(const core::Input& in) {
  if (!in.ReaderAt) return fail(errNotV3);
  auto h = readHeader(*in.ReaderAt, in.Size, in.Opts);
  if (!h) return fail(h.error());
  return loadArchive(*in.ReaderAt, in.Size, h->keys, h->flags);
}

core::Version versionOf(const v3Session& s) {
  core::Version v;
  v.Num = s.num;
  v.Time = localNanos(s.time);
  v.Note = s.note;
  for (const auto& e : s.entries) {
    if (e.typ != core::EntryType::File) continue;
    v.Files++;
    if (__builtin_add_overflow(v.Size, e.size, &v.Size)) v.Size = std::numeric_limits<int64_t>::max();
  }
  v.Added = s.added;
  return v;
}

Result<std::vector<core::Version>> versionsMorwend(const core::Input& in) {
  std::array<uint8_t, 10> head{};
  int64_t n = 0;
  if (in.ReaderAt) n = in.ReaderAt->readAt(head, 0).n;
  if (n == 10 && head[8] == formatVersion) {
    auto a = openV3(in);
    if (!a) return fail(a.error());
    std::vector<core::Version> out;
    for (size_t i = a->firstVisible(); i < a->sessions.size(); i++) {
      out.push_back(versionOf(a->sessions[i]));
      out.back().Backup = (a->flags & flagBackup) != 0;
    }
    return out;
  }
  core::Version v;
  v.Num = 1;
  return std::vector<core::Version>{v};
}

}  // namespace morwend::mwarchive
