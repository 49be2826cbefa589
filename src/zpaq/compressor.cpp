/*
 * Builds one ZPAQ block in out through a fixed order of calls. The order is an optional writeTag,
 * then startBlock, then startSegment, compress and endSegment for each segment, and finally
 * endBlock. state follows that order. The post-processor program is coded into the first segment's
 * stream by postProcess, on that segment's first compress or endSegment call. With setVerify, pz
 * re-runs the post-processor over the same bytes and feeds its output into vsha. setVerify has to
 * come before the first segment's data, because postProcess decides then whether to prepare a
 * native replay.
 */
#include "zpaq/compressor.h"

#include "core/errors.h"
#include "zpaq/error.h"

namespace morwend::zpaq {

compressor::compressor(std::stop_token c) : enc(out, z), cancel(std::move(c)) {
  z.cancel = cancel;
  pz.cancel = cancel;
}

void compressor::writeTag() {
  static constexpr uint8_t tag[13] = {0x37, 0x6B, 0x53, 0x74, 0xA0, 0x31, 0x83, 0xD3, 0x8C, 0xB2, 0x28, 0xB0, 0xD3};
  out.insert(out.end(), std::begin(tag), std::end(tag));
}

void compressor::startBlock(std::string_view config, const std::array<int, 9>& args) {
  compile(config, args, z, pz);
  // Until setVerify, the replaying machine's output goes to no hash.
  pz.sha1 = nullptr;
  out.push_back('z');
  out.push_back('P');
  out.push_back('Q');
  // The level byte is 1 when there is at least one component and 2 otherwise, matching the
  // reader's rule that level 1 needs a component. The next byte is the ZPAQL type.
  out.push_back(z.header[6] ? 1 : 2);
  out.push_back(1);
  z.write(out);
  state = 1;
}

void compressor::setVerify() {
  verify = true;
  vsha = std::make_unique<Sha1>();
  pz.sha1 = vsha.get();
}

void compressor::startSegment(std::string_view name, std::string_view comment) {
  out.push_back(1);
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  out.insert(out.end(), comment.begin(), comment.end());
  out.push_back(0);
  out.push_back(0);
  // Only a block's first segment enters state 2, so the post-processor header is coded once per
  // block.
  state = state == 1 ? 2 : 4;
}

void compressor::postProcess() {
  if (state != 2) return;
  enc.init();
  const int len = pz.hend - pz.hbegin;
  if (len > 0) {
    // The first coded byte 1 means a program follows, as its 16-bit length and then its bytes. A 0
    // byte means none. postProcessor::write reads this back in its states 0 to 4.
    enc.compress(1);
    enc.compress(len & 255);
    enc.compress(len >> 8);
    for (int i = pz.hbegin; i < pz.hend; i++) enc.compress(pz.header[static_cast<size_t>(i)]);
    if (verify) {
      pz.initp();
      native = findNative(std::span(pz.header).subspan(size_t(pz.hbegin), size_t(len)));
      if (native) adviseNative(pz, *native);
    }
  } else {
    enc.compress(0);
  }
  state = 4;
}

void compressor::compress(std::span<const uint8_t> data) {
  if (state == 2) postProcess();
  const bool replay = verify && pz.hasProgram();
  for (size_t k = 0; k < data.size(); k += 65536) {
    if (cancel.stop_requested()) raiseIo(errCancelled);
    const auto piece = data.subspan(k, std::min<size_t>(65536, data.size() - k));
    for (const uint8_t c : piece) enc.compress(c);
    if (!verify) continue;
    if (!replay) {
      // Without a post-processor the replay is the input itself.
      vsha->write(piece);
    } else if (native) {
      pz.runNative(*native, piece);
    } else {
      for (const uint8_t c : piece) pz.run(c);
    }
  }
}

void compressor::endSegment(const std::array<uint8_t, 20>* digest) {
  if (state == 2) postProcess();
  // -1 ends the segment's coded data. The replay receives 0xFFFFFFFF as its end-of-input value and
  // then flushes.
  enc.compress(-1);
  if (verify && pz.hasProgram()) {
    if (native) {
      pz.runNative(*native, 0xFFFFFFFFu);
    } else {
      pz.run(0xFFFFFFFFu);
    }
    pz.flush();
  }
  // Four zero bytes follow the coded data, then 253 and a 20-byte digest, or 254 for none.
  out.insert(out.end(), 4, 0);
  if (digest) {
    out.push_back(253);
    out.insert(out.end(), digest->begin(), digest->end());
  } else {
    out.push_back(254);
  }
  state = 3;
}

void compressor::endBlock() {
  out.push_back(255);
  state = 0;
}

}  // namespace morwend::zpaq
