// The block entry point: the shared decoding loop around this generation's predictor.
#include "mwc/block.h"
#include "bitcode/x86.h"
#include "mwc1/mwc1.h"
#include "mwc1/predictor.h"

namespace morwend::mwc1 {

core::Result<std::vector<uint8_t>> Decode(std::span<const uint8_t> coded, int64_t size, int mode, const mwc::Params& p,
                                          std::stop_token cancel, const mwc::Kernels* kernels) {
  return mwc::blocks::decodeWith<Predictor>(coded, size, mode, p, std::move(cancel), kernels, errCancelled);
}

core::Result<std::vector<uint8_t>> DecodeBlock(std::span<const uint8_t> block, int64_t size, int mode,
                                               std::stop_token cancel) {
  auto h = mwc::readHeader(block);
  if (!h) return core::fail(h.error());
  auto out = mwc1::Decode(h->coded, size, mode, h->p, std::move(cancel));
  if (!out) return out;
  if (h->flags & 1) bitcode::e8e9(*out, bitcode::Direction::Decode);
  return out;
}

}  // namespace morwend::mwc1
