#include "formats/legacy.h"

#include <array>

#include "formats/helpers.h"

namespace morwend::formats {

namespace {

constexpr std::array<uint16_t, 256> kTable = [] {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    t[i] = static_cast<uint16_t>(c);
  }
  return t;
}();

// The layers of one member, owned together: section, decoder, limit; summed as read.
struct checkedMember final : core::Reader {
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
  for (uint8_t b : data) crc = static_cast<uint16_t>(kTable[(crc ^ b) & 0xFF] ^ (crc >> 8));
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
  m->limit = std::make_unique<core::LimitReader>(m->decoder ? *m->decoder : *m->section, size);
  auto* p = m.get();
  return verifyClose(std::move(m),
                     [p, crc]() -> core::Error { return p->sum == crc ? core::Error{} : errCRCMismatch; });
}

}  // namespace morwend::formats
