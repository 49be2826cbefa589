// The entry points: the engine throws on corrupt data inside; callers get error values.
#include "mwf/mwf.h"

#include <new>
#include <stdexcept>
#include <string>

#include "core/cursor.h"
#include "mwf/internal.h"

namespace morwend::mwf {

namespace {

core::Error noMemory(uint64_t size) {
  return core::newError("mwf: not enough memory to decode " + std::to_string(size) + " bytes");
}

}  // namespace

core::Error DecodeInto(std::span<const uint8_t> stream, uint64_t size, std::vector<uint8_t>& out) {
  try {
    decodeAll(stream, size, out);
    return {};
  } catch (const core::Fault&) {
    return errCorrupt;
  } catch (const std::bad_alloc&) {
    return noMemory(size);
  } catch (const std::length_error&) {
    // A buffer larger than any vector can be: the stream describes more than memory holds.
    return noMemory(size);
  }
}

core::Result<std::vector<uint8_t>> Decode(std::span<const uint8_t> stream, uint64_t size) {
  std::vector<uint8_t> out;
  if (auto err = DecodeInto(stream, size, out)) return core::fail(err);
  return out;
}

core::Result<std::vector<uint8_t>> EncodeCancel(std::span<const uint8_t> buffer, int level, std::stop_token cancel,
                                                std::vector<uint8_t> into) {
  if (buffer.size() >= (uint64_t(1) << 31)) return core::fail(errTooLarge);
  auto s = encodeAll(buffer, level, std::move(cancel), std::move(into));
  if (!s) return core::fail(errCancelled);
  return std::move(*s);
}

core::Result<std::vector<uint8_t>> Encode(std::span<const uint8_t> buffer, int level) {
  return EncodeCancel(buffer, level);
}

}  // namespace morwend::mwf
