// Test codecs backed by the system libraries, standing in for the real stream codecs
// in tests of the core and of formats: gzip (zlib's gzip-format inflate and deflate)
// and decode-only xz, Zstandard and Brotli. Each record follows the registered
// codec's identifier, name, extensions, magic and priority.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/model.h"

namespace morwend::testsupport {

const core::Codec& gzipCodec();    // "gzip": magic 1f 8b, ".gz", tarballs ".tgz"
const core::Codec& xzCodec();      // "xz": magic fd 37 7a 58 5a 00, ".xz", tarballs ".txz"
const core::Codec& zstdCodec();    // "zstd": magic 28 b5 2f fd, ".zst", tarballs ".tzst"
const core::Codec& brotliCodec();  // "brotli": no magic, ".br"

// Registers the four in that order.
void registerCodecs();

// One gzip member holding data (level 6).
std::vector<uint8_t> gzip(std::span<const uint8_t> data);
inline std::vector<uint8_t> gzip(std::string_view s) {
  return gzip(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Raw Deflate of data (level 9, no header), with dict as its preset dictionary.
std::vector<uint8_t> rawDeflate(std::string_view data, std::string_view dict = {});

}  // namespace morwend::testsupport
