// The block format and the coding loops around the predictor.
#include <fmt/format.h>

#include <climits>
#include <exception>
#include <string_view>

#include "bitcode/coder.h"
#include "bitcode/x86.h"
#include "core/cursor.h"
#include "mwc/block.h"
#include "mwc/mwc.h"
#include "mwc/predictor.h"

namespace morwend::mwc {

namespace {

using blocks::checkArgs;
using blocks::faultError;
using blocks::maxBlock;
using blocks::maxRecord;
using blocks::stopped;

core::Error badHeader() { return core::newError("mwc: bad block header"); }

}  // namespace

core::Result<std::vector<uint8_t>> Encode(std::span<const uint8_t> data, int mode, const Params& p,
                                          std::stop_token cancel, const Kernels* kernels) {
  if (auto err = checkArgs(mode, p)) return core::fail(err);
  if (static_cast<int64_t>(data.size()) > maxBlock) return core::fail(core::newError("mwc: block too large"));
  try {
    bitcode::Encoder enc;
    enc.out().reserve(data.size() / 3 + 16);
    if (!data.empty()) {
      // The model reads its own history, never the caller's bytes, so that it sees
      // exactly what the decoder will have seen.
      std::vector<uint8_t> history(data.size());
      Predictor pred(mode, history.data(), static_cast<int64_t>(history.size()), p,
                     kernels ? *kernels : mwc::kernels());
      for (size_t i = 0; i < data.size(); ++i) {
        if ((i & 0xFFFF) == 0 && stopped(cancel)) return core::fail(errCancelled);
        int c = data[i];
        pred.setNext(c);
        for (int j = 7; j >= 1; --j) {
          int y = (c >> j) & 1;
          enc.bit(y, static_cast<uint32_t>(pred.p()));
          pred.update(y);
        }
        // The last bit's update predicts the first bit of the next byte.
        pred.setNext(i + 1 < data.size() ? data[i + 1] : -1);
        enc.bit(c & 1, static_cast<uint32_t>(pred.p()));
        pred.update(c & 1);
      }
    }
    enc.flush();
    return enc.take();
  } catch (const std::exception& e) {
    return core::fail(faultError(e));
  }
}

core::Result<std::vector<uint8_t>> Decode(std::span<const uint8_t> coded, int64_t size, int mode, const Params& p,
                                          std::stop_token cancel, const Kernels* kernels) {
  return blocks::decodeWith<Predictor>(coded, size, mode, p, std::move(cancel), kernels, errCancelled);
}

core::Result<std::vector<uint8_t>> EncodeBlock(std::span<const uint8_t> data, int mode, std::stop_token cancel) {
  std::vector<uint8_t> filtered;
  uint8_t flags = 0;
  if (bitcode::isX86(data)) {
    filtered.assign(data.begin(), data.end());
    bitcode::e8e9(filtered, bitcode::Direction::Encode);
    data = filtered;
    flags = 1;
  }
  Params p;
  RecordInfo r = recordLength(data);
  p.rlen = r.rlen;
  p.lane = r.lane;
  if (p.lane == 2) {
    SampleLayout l = sampleLayout(data);
    p.align = l.align;
    p.big = l.big;
  }
  std::vector<uint8_t> block{flags};
  core::putUvarint(block, static_cast<uint64_t>(p.rlen));
  block.push_back(static_cast<uint8_t>(p.lane + 16 * p.align + 32 * (p.big ? 1 : 0)));
  auto coded = Encode(data, mode, p, cancel);
  if (!coded) return core::fail(coded.error());
  block.insert(block.end(), coded->begin(), coded->end());
  return block;
}

core::Result<BlockHeader> readHeader(std::span<const uint8_t> block) {
  if (block.size() < 2) return core::fail(core::newError("mwc: block too short"));
  core::Cursor c(block);
  BlockHeader h;
  h.flags = c.u8();
  try {
    uint64_t rlen = c.uvarint();
    if (rlen > static_cast<uint64_t>(maxRecord)) return core::fail(badHeader());
    h.p.rlen = static_cast<int64_t>(rlen);
  } catch (const core::Fault&) {
    return core::fail(badHeader());
  }
  if (c.empty()) return core::fail(badHeader());
  uint8_t layout = c.u8();
  if ((layout & 15) >= 9 || layout >= 64) return core::fail(badHeader());
  h.p.lane = layout & 15;
  h.p.align = (layout >> 4) & 1;
  h.p.big = (layout >> 5) & 1;
  h.coded = c.rest();
  return h;
}

core::Result<std::vector<uint8_t>> DecodeBlock(std::span<const uint8_t> block, int64_t size, int mode,
                                               std::stop_token cancel) {
  auto h = readHeader(block);
  if (!h) return core::fail(h.error());
  auto out = Decode(h->coded, size, mode, h->p, cancel);
  if (!out) return out;
  if (h->flags & 1) bitcode::e8e9(*out, bitcode::Direction::Decode);
  return out;
}

}  // namespace morwend::mwc
