/*
 * Rebuilds original bytes from an "MWR1" record stream, and checks whether a stream rebuilds given
 * data. restoreWithin checks the magic and depth. records then reads one type byte at a time and
 * hands each record to record, until recEnd. Deflate and diff records may hold a nested stream,
 * which payload restores one level deeper. restoresTo splits the stream with skipRecord and
 * restores each non-literal record into its own buffer through shareOut, reusing proven deflate
 * bytes when known is given. It then compares the pieces against data in order.
 */
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/cursor.h"
#include "core/errors.h"
#include "recomp/diff.h"
#include "recomp/jpeg.h"
#include "recomp/recomp.h"

namespace morwend::recomp {

namespace {

// Appends v as four bytes through core::putBE; used for PNG chunk lengths, CRCs and the zlib
// Adler-32 trailer, which those formats store big-endian.
void putBE32(std::vector<uint8_t>& out, uint32_t v) { core::putBE(out, v, 4); }

// Declared ahead so that payload can recurse into nested streams.
core::Error restoreWithin(std::span<const uint8_t> stream, std::vector<uint8_t>& out, int depth,
                          const std::stop_token& cancel);

// Reads a uvarint length and that many bytes. When nested, those bytes are themselves an MWR1
// stream, restored at depth + 1, so the depth check in restoreWithin bounds the recursion.
core::Result<std::vector<uint8_t>> payload(core::Cursor& c, bool nested, int depth, const std::stop_token& cancel) {
  uint64_t n = c.uvarint();
  auto b = c.bytes(n);
  if (!nested) return std::vector<uint8_t>(b.begin(), b.end());
  std::vector<uint8_t> inner;
  if (auto err = restoreWithin(b, inner, depth + 1, cancel)) return core::fail(err);
  return inner;
}

// A proven stream's bytes, else the settings' own deflate of data.
core::Result<std::vector<uint8_t>> deflated(const zparams& p, std::span<const uint8_t> data, const knownStreams* known,
                                            const std::stop_token& cancel) {
  // known is null on the plain restore path; only restoresTo passes proven streams, whose raw
  // bytes are returned when settings and data digest both match.
  if (known)
    if (auto raw = known->find(p, data)) return std::vector<uint8_t>(raw->begin(), raw->end());
  return zdeflate(p, data, cancel);
}

// The record holds four settings bytes (or a zero first byte plus a diff body), the two zlib
// header bytes, a chunk count, each IDAT length, and then the inflated data. The zlib stream is
// rebuilt as header, deflate and Adler-32 of data, then cut back into IDAT chunks of the recorded
// lengths.
core::Error restorePNG(core::Cursor& c, std::vector<uint8_t>& out, size_t streamLen, const knownStreams* known,
                       const std::stop_token& cancel) {
  auto sb = c.bytes(4);
  // readParams rejects a level below 1, so a zero first byte can never be valid settings and marks
  // the diff form.
  bool diff = sb[0] == 0;
  zparams p;
  std::span<const uint8_t> body;
  if (diff) {
    body = c.bytes(c.uvarint());
  } else if (!readParams(sb, p)) {
    return errBadSettings;
  }
  auto hdr = c.bytes(2);
  uint64_t k = c.uvarint();
  // Each length takes at least one byte, so a count above the stream length cannot be genuine; the
  // check keeps lens from a huge allocation.
  if (k > streamLen) return errCorrupt;
  std::vector<uint64_t> lens(static_cast<size_t>(k));
  for (auto& l : lens) l = c.uvarint();
  auto data = c.bytes(c.uvarint());
  auto def = diff ? diffDecode(body, data) : deflated(p, data, known, cancel);
  if (!def) return def.error();
  std::vector<uint8_t> z(hdr.begin(), hdr.end());
  z.insert(z.end(), def->begin(), def->end());
  // The trailer is the Adler-32 of the uncompressed data; adler32(0, nullptr, 0) gives its
  // starting value.
  putBE32(z, static_cast<uint32_t>(adler32_z(adler32(0, nullptr, 0), data.data(), data.size())));
  size_t at = 0;
  for (uint64_t l : lens) {
    // Written as a subtraction so at + l cannot overflow; at never passes z.size().
    if (l > z.size() - at) return errCorrupt;
    putBE32(out, static_cast<uint32_t>(l));
    static constexpr uint8_t idat[4] = {'I', 'D', 'A', 'T'};
    out.insert(out.end(), idat, idat + 4);
    out.insert(out.end(), z.begin() + static_cast<ptrdiff_t>(at), z.begin() + static_cast<ptrdiff_t>(at + l));
    // The CRC covers the type and data but not the length, so a chunk with l = 3 emits 4 + 4 + 3 +
    // 4 = 15 bytes.
    uLong crc = crc32(0, idat, 4);
    crc = crc32_z(crc, z.data() + at, static_cast<size_t>(l));
    putBE32(out, static_cast<uint32_t>(crc));
    at += static_cast<size_t>(l);
  }
  // The lengths must use up the rebuilt zlib stream exactly; bytes left over mean the record does
  // not match.
  if (at != z.size()) return errCorrupt;
  return {};
}

// Restores the record of type t whose bytes follow in c; recEnd is not one.
core::Error record(uint8_t t, core::Cursor& c, std::vector<uint8_t>& out, int depth, size_t streamLen,
                   const knownStreams* known = nullptr, const std::stop_token& cancel = {}) {
  {
    // Each case reads its own layout from c and appends the restored bytes to out. An unknown type
    // returns errCorrupt.
    switch (t) {
      case recLiteral: {
        auto b = c.bytes(c.uvarint());
        out.insert(out.end(), b.begin(), b.end());
        break;
      }
      case recDeflate: {
        zparams p;
        auto sb = c.bytes(4);
        if (!readParams(sb, p)) return errBadSettings;
        // The nested flag shares the fourth settings byte with flagFiltered.
        auto data = payload(c, sb[3] & flagNested, depth, cancel);
        if (!data) return data.error();
        auto def = deflated(p, *data, known, cancel);
        if (!def) return def.error();
        out.insert(out.end(), def->begin(), def->end());
        break;
      }
      case recPNG:
        if (auto err = restorePNG(c, out, streamLen, known, cancel)) return err;
        break;
      // Layout: a flags byte, the diff body, then the payload. diffDecode rebuilds the deflate
      // bytes from the body and the restored data.
      case recDiff: {
        uint8_t flags = c.u8();
        auto body = c.bytes(c.uvarint());
        auto data = payload(c, flags & flagNested, depth, cancel);
        if (!data) return data.error();
        auto def = diffDecode(body, *data);
        if (!def) return def.error();
        out.insert(out.end(), def->begin(), def->end());
        break;
      }
      case recJPEG: {
        auto img = decodeJPEG(c.bytes(c.uvarint()), cancel);
        if (!img) return img.error();
        out.insert(out.end(), img->begin(), img->end());
        break;
      }
      default: return errCorrupt;
    }
  }
  return {};
}

core::Error records(core::Cursor& c, std::vector<uint8_t>& out, int depth, size_t streamLen,
                    const std::stop_token& cancel) {
  // The cancel signal is checked before each record, so a long stream can be abandoned between
  // records.
  for (uint8_t t; (t = c.u8()) != recEnd;) {
    if (cancel.stop_requested()) return core::ErrCancelled;
    if (auto err = record(t, c, out, depth, streamLen, nullptr, cancel)) return err;
  }
  return {};
}

core::Error restoreWithin(std::span<const uint8_t> stream, std::vector<uint8_t>& out, int depth,
                          const std::stop_token& cancel) {
  // The magic and the depth bound are checked at every level, nested streams included.
  if (stream.size() < 4 || std::memcmp(stream.data(), "MWR1", 4) != 0 || depth > maxRestoreDepth) return errCorrupt;
  // Any core::Fault raised while reading the stream is reported as errCorrupt.
  try {
    core::Cursor c(stream);
    c.skip(4);
    return records(c, out, depth, stream.size(), cancel);
  } catch (const core::Fault&) {
    return errCorrupt;
  }
}

// Steps over the record of type t whose bytes follow in c, without restoring it.
void skipRecord(uint8_t t, core::Cursor& c, size_t streamLen) {
  // Reading a span only moves the cursor. Each case mirrors the layout that record reads for that
  // type, so positions line up.
  auto skip = [&] { c.bytes(c.uvarint()); };
  switch (t) {
    case recLiteral:
    case recJPEG: skip(); return;
    case recDeflate:
      c.bytes(4);
      skip();
      return;
    case recDiff:
      c.u8();
      skip();
      skip();
      return;
    case recPNG: {
      if (c.bytes(4)[0] == 0) skip();
      c.bytes(2);
      uint64_t k = c.uvarint();
      // The same bound as in restorePNG, keeping the loop over chunk lengths within the stream's
      // size.
      if (k > streamLen) throw core::Fault("too many chunks");
      for (uint64_t i = 0; i < k; i++) c.uvarint();
      skip();
      return;
    }
    // Throws rather than returns, so the catch in restoresTo turns an unknown type into false.
    default: throw core::Fault("unknown record");
  }
}

}  // namespace

// Level, memLevel and wbits take one byte each. The fourth byte carries flagFiltered plus the
// caller's flags, for example flagNested.
std::array<uint8_t, 4> paramBytes(const zparams& p, uint8_t flags) {
  return {static_cast<uint8_t>(p.level), static_cast<uint8_t>(p.memLevel), static_cast<uint8_t>(p.wbits),
          static_cast<uint8_t>((p.filtered ? flagFiltered : 0) | flags)};
}

bool readParams(std::span<const uint8_t> b, zparams& p) {
  // Accepts level 1–9, memLevel 1–9 and wbits 8–15. For example {6, 8, 15, 0} passes, while a zero
  // first byte fails; that failure is what marks the PNG diff form.
  if (b.size() < 4 || b[0] < 1 || b[0] > 9 || b[1] < 1 || b[1] > 9 || b[2] < 8 || b[2] > 15) return false;
  p = {b[0], b[1], b[2], (b[3] & flagFiltered) != 0};
  return true;
}

core::Error restore(std::span<const uint8_t> stream, std::vector<uint8_t>& out, int depth) {
  return restoreWithin(stream, out, depth, {});
}

bool restoresTo(std::span<const uint8_t> stream, std::span<const uint8_t> data, const mwm::Spare* spare,
                const knownStreams* known, const std::stop_token& cancel) {
  // The records are found first, then restored (on the borrowed processors too) each into its
  // own buffer, and compared in turn; a literal is compared where it lies.
  if (stream.size() < 4 || std::memcmp(stream.data(), "MWR1", 4) != 0) return false;
  struct piece {
    uint8_t type = 0;
    std::span<const uint8_t> bytes;  // the record after its type
    std::vector<uint8_t> out;
    core::Error err;
  };
  std::vector<piece> pieces;
  try {
    core::Cursor c(stream);
    c.skip(4);
    for (uint8_t t; (t = c.u8()) != recEnd;) {
      size_t from = c.pos();
      skipRecord(t, c, stream.size());
      // The span starts just after the type byte, so record can replay the record from a fresh
      // cursor over it.
      pieces.push_back({t, stream.subspan(from, c.pos() - from), {}, {}});
    }
    // Bytes left after recEnd mean the stream is not exactly the records, so it is refused.
    if (c.pos() != stream.size()) return false;
  } catch (const core::Fault&) {
    return false;
  }
  shareOut(pieces.size(), spare, [&](size_t i) {
    piece& p = pieces[i];
    // Literals need no work; they are compared later, where they lie in the stream.
    if (p.type == recLiteral) return;
    if (cancel.stop_requested()) {
      p.err = core::ErrCancelled;
      return;
    }
    try {
      core::Cursor c(p.bytes);
      // Each record restores from depth 0, and known reaches record only on this path.
      p.err = record(p.type, c, p.out, 0, stream.size(), known, cancel);
    } catch (const core::Fault&) {
      p.err = errCorrupt;
    }
  });
  size_t at = 0;
  for (auto& p : pieces) {
    if (p.err) return false;
    std::span<const uint8_t> got = p.out;
    if (p.type == recLiteral) {
      core::Cursor c(p.bytes);
      got = c.bytes(c.uvarint());
    }
    // The size test runs first so data.begin() + at stays in range. Each buffer is freed once
    // compared, keeping at most the unchecked outputs alive.
    if (got.size() > data.size() - at || !std::equal(got.begin(), got.end(), data.begin() + static_cast<ptrdiff_t>(at)))
      return false;
    at += got.size();
    p.out = {};
  }
  // The records must cover all of data, not just a prefix of it.
  return at == data.size();
}

// Restores the whole stream at depth 0 with no cancel signal.
core::Result<std::vector<uint8_t>> Restore(std::span<const uint8_t> stream) {
  std::vector<uint8_t> out;
  if (auto err = restore(stream, out, 0)) return core::fail(err);
  return out;
}

}  // namespace morwend::recomp
