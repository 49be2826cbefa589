// Encodes the raw starter dictionary (argument 1, exactly 262,144 bytes) with a fresh LZ state
// and no dictionary, checks that the stream decodes back, and writes the stream (argument 2)
// and the CRC-32 of the raw bytes as 8 hex digits (argument 3).
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "mwm/internal.h"

int main(int argc, char** argv) {
  using namespace morwend::mwm;
  if (argc != 4) {
    std::fprintf(stderr, "usage: mwm_mkstarter RAW STREAM CRC\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (raw.size() != kDictSize) {
    std::fprintf(stderr, "mwm_mkstarter: %s holds %zu bytes, not %zu\n", argv[1], raw.size(), kDictSize);
    return 1;
  }
  lzState s;
  resetLZState(s);
  auto stream = encodeLZ(raw, 0, s, {}, 64, 273, 20);
  lzState d;
  resetLZState(d);
  if (!stream || decodeLZ(*stream, raw.size(), {}, d) != raw) {
    std::fprintf(stderr, "mwm_mkstarter: the stream does not decode back\n");
    return 1;
  }
  std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(stream->data()), stream->size());
  uint32_t crc = static_cast<uint32_t>(crc32(0, raw.data(), static_cast<uInt>(raw.size())));
  std::FILE* f = std::fopen(argv[3], "w");
  std::fprintf(f, "%08x\n", crc);
  std::fclose(f);
  std::printf("starter: %zu bytes stored, CRC-32 %08x\n", stream->size(), crc);
  return 0;
}
