/*
 * Computes CRC-16/ARC and prepares single files for writing. crc16Member stacks a section of a
 * ReaderAt, a caller's decoder and a size limit, sums every byte read, and hands verifyClose a
 * check against the expected CRC. stageFile reads a source once to learn its size and sum, keeps
 * it in memory when small and tries a packer into a spill. writeStaged then writes whichever copy
 * survived, or re-reads the source and proves it unchanged.
 */
#include "formats/legacy.h"

#include <array>

#include <fmt/format.h>

#include "core/cursor.h"
#include "formats/helpers.h"

namespace morwend::formats {

using core::Error;

namespace {

// kTable[0] is the byte-at-a-time table; kTable[k][v] is the CRC of byte v followed by
// k zero bytes, so eight bytes are taken at once (slicing by eight).
constexpr std::array<std::array<uint16_t, 256>, 8> kTable = [] {
  std::array<std::array<uint16_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    // Reflected polynomial 0xA001, one bit per step.
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    t[0][i] = static_cast<uint16_t>(c);
  }
  for (size_t k = 1; k < 8; k++)
    for (uint32_t i = 0; i < 256; i++) t[k][i] = static_cast<uint16_t>(t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8));
  return t;
}();

// The layers of one member, owned together: section, decoder, limit; summed as read.
struct checkedMember final : core::Reader {
  // The members' order makes destruction run limit, decoder, section, each going before the layer
  // it reads.
  std::unique_ptr<core::ReadCloser> section;
  std::unique_ptr<core::Reader> decoder;
  std::unique_ptr<core::LimitReader> limit;
  uint16_t sum = 0;
  core::IoResult read(std::span<uint8_t> b) override {
    auto r = limit->read(b);
    if (r.n > 0) sum = crc16ARC(b.first(static_cast<size_t>(r.n)), sum);
    return r;
  }
};

}  // namespace

uint16_t crc16ARC(std::span<const uint8_t> data, uint16_t crc) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 8; n -= 8, p += 8) {
    // The CRC is XORed into the first two bytes; each byte uses the row for how many bytes follow
    // it, the first kTable[7] and the last kTable[0].
    uint64_t x = core::load64le(p) ^ crc;
    crc = static_cast<uint16_t>(kTable[7][x & 0xFF] ^ kTable[6][x >> 8 & 0xFF] ^ kTable[5][x >> 16 & 0xFF] ^
                                kTable[4][x >> 24 & 0xFF] ^ kTable[3][x >> 32 & 0xFF] ^ kTable[2][x >> 40 & 0xFF] ^
                                kTable[1][x >> 48 & 0xFF] ^ kTable[0][x >> 56]);
  }
  for (; n > 0; n--, p++) crc = static_cast<uint16_t>(kTable[0][(crc ^ *p) & 0xFF] ^ (crc >> 8));
  return crc;
}

core::Result<std::unique_ptr<core::ReadCloser>> crc16Member(std::shared_ptr<core::ReaderAt> ra, int64_t off,
                                                            int64_t len, int64_t size, uint16_t crc,
                                                            const DecoderFunc& decoder) {
  auto m = std::make_unique<checkedMember>();
  m->section = sectionReader(std::move(ra), off, len);
  auto d = decoder(*m->section);
  if (!d) return core::fail(d.error());
  m->decoder = std::move(*d);
  // A null decoder means the section is read directly.
  m->limit = std::make_unique<core::LimitReader>(m->decoder ? *m->decoder : *m->section, size);
  // Moving the unique_ptr keeps the object in place, so p stays valid for the check.
  auto* p = m.get();
  return verifyClose(std::move(m),
                     [p, crc]() -> core::Error { return p->sum == crc ? core::Error{} : errCRCMismatch; });
}

namespace {

constexpr size_t kSmall = 1 << 20;

Error errChanged(std::string_view name) {
  return core::newError(fmt::format("{}: file changed while archiving", name));
}

}  // namespace

core::Result<StagedFile> stageFile(const core::SrcEntry& e, const SumFunc& sum, const PackerFunc& packer,
                                   const Error& tooLarge) {
  // Declared sizes over kMax32 fail before any read.
  if (e.Size > kMax32) return core::fail(tooLarge);
  StagedFile s;
  std::unique_ptr<SpillWriter> spill;
  std::unique_ptr<core::WriteCloser> pack;
  if (packer) {
    spill = std::make_unique<SpillWriter>();
    pack = packer(*spill);
  }
  s.Kept = true;
  // One byte past the limit shows that the data is too long.
  Error err = readPieces(e, kMax32 + 1, [&](std::span<const uint8_t> b) -> Error {
    s.Size += static_cast<int64_t>(b.size());
    if (s.Size > kMax32) return tooLarge;
    s.Sum = sum(s.Sum, b);
    // The data is kept only while the whole file fits in 1 MiB; once over, the copy is dropped for
    // good.
    if (s.Kept && s.Small.size() + b.size() <= kSmall) {
      s.Small.insert(s.Small.end(), b.begin(), b.end());
    } else {
      s.Kept = false;
      s.Small = {};
    }
    if (!pack) return Error();
    if (Error pe = core::writeAll(*pack, b)) return pe;
    // Packed data only grows: once it is as long as the declared data, packing is lost.
    if (e.Size >= 0 && spill->size() >= e.Size) {
      pack.reset();
      spill.reset();
    }
    return Error();
  });
  if (err) return core::fail(err);
  if (pack) {
    if (Error ce = pack->close()) return core::fail(ce);
    // Empty files are never packed.
    if (s.Size > 0 && spill->size() < s.Size) s.Packed = std::move(spill);
  }
  return s;
}

Error writeStaged(core::Writer& w, const core::SrcEntry& e, const StagedFile& s, const SumFunc& sum) {
  // Packed or kept copies are written without reading the source again.
  if (s.Packed) return s.Packed->copyTo(w);
  if (s.Kept) return core::writeAll(w, s.Small);
  int64_t size = 0;
  uint32_t check = 0;
  // Re-reads one byte past the staged size so growth shows; size and sum must both match staging.
  Error err = readPieces(e, s.Size + 1, [&](std::span<const uint8_t> b) -> Error {
    size += static_cast<int64_t>(b.size());
    if (size > s.Size) return errChanged(e.Name);
    check = sum(check, b);
    return core::writeAll(w, b);
  });
  if (err) return err;
  if (size != s.Size || check != s.Sum) return errChanged(e.Name);
  return {};
}

}  // namespace morwend::formats
