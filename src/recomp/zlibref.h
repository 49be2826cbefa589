// zlib 1.2.13 itself as the reference deflater of the tests, the fuzz targets and the
// benchmark. Never linked into a program.
#pragma once

#include <zlib.h>

#include <span>
#include <vector>

#include "recomp/zdeflate.h"

namespace morwend::recomp::testing {

// zlib's raw deflate of data in one call, or nothing when zlib refuses; window bits 8, which
// zlib refuses raw, is taken from its zlib stream without the 2 header and 4 trailer bytes.
inline std::vector<uint8_t> zlibDeflate(const zparams& p, std::span<const uint8_t> data) {
  z_stream z{};
  bool wrapped = p.wbits == 8;
  if (deflateInit2(&z, p.level, Z_DEFLATED, wrapped ? 8 : -p.wbits, p.memLevel,
                   p.filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  if (wrapped) out = std::vector<uint8_t>(out.begin() + 2, out.end() - 4);
  return out;
}

}  // namespace morwend::recomp::testing
