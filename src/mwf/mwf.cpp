// The entry points: the engine throws on corrupt data inside; callers get error values.
#include "mwf/mwf.h"

#include "core/cursor.h"
#include "mwf/internal.h"

namespace morwend::mwf {

core::Result<std::vector<uint8_t>> Decode(std::span<const uint8_t> stream, uint64_t size) {
  try {
    return decodeAll(stream, size);
  } catch (const core::Fault&) {
    return core::fail(errCorrupt);
  }
}

core::Result<std::vector<uint8_t>> EncodeCancel(std::span<const uint8_t> buffer, int level, std::stop_token cancel) {
  if (buffer.size() >= (uint64_t(1) << 31)) return core::fail(errTooLarge);
  auto s = encodeAll(buffer, level, std::move(cancel));
  if (!s) return core::fail(errCancelled);
  return std::move(*s);
}

core::Result<std::vector<uint8_t>> Encode(std::span<const uint8_t> buffer, int level) {
  return EncodeCancel(buffer, level);
}

}  // namespace morwend::mwf
