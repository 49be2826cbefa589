// The block compressor: writes one ZPAQ block (locator tag, header, segments, end)
// and, when asked, replays its own post-processor on what it codes so the writer can
// check that the block restores its input.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "zpaq/hash.h"
#include "zpaq/native.h"
#include "zpaq/predictor.h"
#include "zpaq/zpaql.h"

namespace morwend::zpaq {

class compressor {
 public:
  // newCompressor: the cancel signal is tested every 65,536 input bytes.
  explicit compressor(std::stop_token cancel = {});
  compressor(const compressor&) = delete;
  compressor& operator=(const compressor&) = delete;

  void writeTag();
  void startBlock(std::string_view config, const std::array<int, 9>& args);
  void setVerify();
  void startSegment(std::string_view name, std::string_view comment);
  void compress(std::span<const uint8_t> data);
  // digest is null for a segment stored without a checksum.
  void endSegment(const std::array<uint8_t, 20>* digest);
  void endBlock();

  // The model's memory estimate, as the reader computes it (after startBlock).
  double memory() const { return z.memory(); }

  // The SHA-1 of the replayed post-processor output (after setVerify).
  std::array<uint8_t, 20> verifyDigest() const { return vsha ? vsha->sum() : std::array<uint8_t, 20>{}; }

  std::vector<uint8_t> out;  // the block bytes produced so far

 private:
  void postProcess();

  zpaql z, pz;
  encoder enc;
  bool verify = false;
  std::unique_ptr<Sha1> vsha;
  std::optional<nativeProg> native;  // the replayed post-processor's native twin
  int state = 0;                     // 0 idle, 1 block begun, 2 first segment begun, 3 segment ended, 4 coding data
  std::stop_token cancel;
};

}  // namespace morwend::zpaq
