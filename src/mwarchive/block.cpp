/*
 * Chooses and applies the coding of each block in the container. A level number or method word
 * becomes an mwLevel through morwendLevel and levelOf. mwCompress then picks, for each block,
 * between storing it, the fast mwf output and a strong engine's output, judging by output sizes
 * and a sampled entropy. blockRecord puts a head holding the codec, plain size, stored size and
 * the plain bytes' CRC-32C in front of the body, which may be sealed under the block's number. On
 * reading, parseBlockHead takes that head apart, and mwDecompress dispatches on the codec byte,
 * refusing out-of-range sizes before any engine runs.
 */
#include "mwarchive/block.h"

#include <fmt/format.h>

#include <cmath>

#include "core/errors.h"
#include "mwarchive/bytereader.h"
#include "mwc/mwc.h"
#include "mwc1/mwc1.h"
#include "mwf/mwf.h"
#include "mwm/mwm.h"
#include "recovery/crc32c.h"

namespace morwend::mwarchive {

using core::Error;
using core::fail;
using core::Result;

namespace {

constexpr int64_t MiB = 1 << 20;

const Error errStoredSize = core::sentinel("morwend: stored block has the wrong size");
const Error errBlockSize = core::sentinel("morwend: corrupt block size");

// Only A to Z are changed, with no locale, so method words match in any case while other bytes,
// spaces included, stay as they are.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

mwLevel morwendLevel(int64_t level) {
  // Any negative level means the default, level 5. Levels above 8 all get the level 9 row, so 12
  // gives MWC Ultra with 64 MiB blocks. Codecs 2 and 3 appear in no row: they are only decoded,
  // never chosen.
  if (level < 0) level = 5;
  switch (level) {
    case 0: return {codecStored, 0, 32 * MiB};
    case 1: return {codecMwf, 1, 16 * MiB};
    case 2: return {codecMwf, 2, 16 * MiB};
    case 3: return {codecMwf, 3, 32 * MiB};
    case 4: return {codecMwm, 1, 16 * MiB};
    case 5: return {codecMwm, 2, 32 * MiB};
    case 6: return {codecMwm, 3, 64 * MiB};
    case 7: return {codecMwcNormal, 0, 32 * MiB};
    case 8: return {codecMwcUltra, 0, 32 * MiB};
    default: return {codecMwcUltra, 0, 64 * MiB};
  }
}

mwLevel levelOf(const core::Options& opts) {
  // A known method word replaces the level; "ultra" means 9 and so 64 MiB blocks. Any other word,
  // empty or not (e.g. "mwc"), leaves opts.Level in force.
  std::string m = lowerASCII(opts.Method);
  int64_t level = opts.Level;
  if (m == "store")
    level = 0;
  else if (m == "fast" || m == "mwf")
    level = 2;
  else if (m == "normal" || m == "mwm")
    level = 5;
  else if (m == "ultra")
    level = 9;
  return morwendLevel(level);
}

int64_t morwendLevelOf(std::span<const std::string> labels) {
  constexpr std::string_view recompressed = " + recompressed";
  int64_t best = -1;
  // Each label may lose one trailing " + recompressed" and must then match exactly, case included.
  // The highest level found wins, so {"MWF", "MWC Ultra + recompressed"} gives max(2, 9) = 9.
  // Labels such as "Stored", "mwf" or "MWM + recompressed + recompressed" count as -1.
  for (std::string_view l : labels) {
    if (l.size() > 14 && l.ends_with(recompressed)) l.remove_suffix(recompressed.size());
    int64_t v = -1;
    if (l == "MWF")
      v = 2;
    else if (l == "MWM")
      v = 5;
    else if (l == "MWC Normal")
      v = 7;
    else if (l == "MWC Ultra")
      v = 9;
    best = std::max(best, v);
  }
  return best;
}

// The two context-mixing generations share their labels, so morwendLevelOf maps blocks of codec 2
// or 4 alike to level 7, which writes codec 4. Unknown bytes get "Morwend", which morwendLevelOf
// counts as -1.
const char* methodLabel(uint8_t codec) {
  switch (codec) {
    case codecStored: return "Stored";
    case codecMwf: return "MWF";
    case codecMwc1Normal:
    case codecMwcNormal: return "MWC Normal";
    case codecMwc1Ultra:
    case codecMwcUltra: return "MWC Ultra";
    case codecMwm: return "MWM";
    default: return "Morwend";
  }
}

double order0Bits(std::span<const uint8_t> block) {
  size_t n = block.size();
  if (n == 0) return 0;
  // Blocks under 2 MiB count every byte. Larger ones count every s-th byte, s being the whole MiB
  // count with its low bit set: 2 MiB gives 3, 3 MiB gives 3, and 32 MiB gives 33. m ends as the
  // number of sampled bytes.
  size_t s = n < 2 * MiB ? 1 : ((n >> 20) | 1);
  uint64_t counts[256] = {};
  uint64_t m = 0;
  for (size_t i = 0; i < n; i += s, m++) counts[block[i]]++;
  // This is the Shannon entropy of the sampled histogram, ranging from 0 (a single value) to 8
  // (all 256 values equally often).
  double bits = 0;
  for (int c = 0; c < 256; c++) {
    if (!counts[c]) continue;
    double p = static_cast<double>(counts[c]) / static_cast<double>(m);
    bits -= p * std::log2(p);
  }
  return bits;
}

const Engines& realEngines() {
  // The table is built once on first use. Only mwf receives the caller's buffer; the mwm and mwc
  // wrappers drop it.
  static const Engines e{
      .mwf = [](std::span<const uint8_t> b, int level, std::stop_token c,
                std::vector<uint8_t> into) { return mwf::EncodeCancel(b, level, std::move(c), std::move(into)); },
      .mwm = [](std::span<const uint8_t> b, int level, std::stop_token c,
                std::vector<uint8_t>) { return mwm::Encode(b, level, std::move(c)); },
      .mwc = [](std::span<const uint8_t> b, int mode, std::stop_token c,
                std::vector<uint8_t>) { return mwc::EncodeBlock(b, mode, std::move(c)); },
      .mwfCancelled = mwf::errCancelled,
      .mwmCancelled = mwm::errCancelled,
      .mwcCancelled = mwc::errCancelled,
  };
  return e;
}

Result<Compressed> mwCompress(std::vector<uint8_t> block, uint8_t codec, int64_t fast, std::stop_token cancel,
                              const Engines& engines, std::vector<uint8_t>* spent, std::vector<uint8_t> into) {
  // Both lambdas move block out, and each return path calls at most one of them. packed also hands
  // the no longer needed block back through spent.
  auto asIs = [&](uint8_t c) { return Compressed{c, std::move(block)}; };
  auto packed = [&](uint8_t c, std::vector<uint8_t>&& out) {
    if (spent) *spent = std::move(block);
    return Compressed{c, std::move(out)};
  };
  const uint64_t n = block.size();
  // An empty block is stored without calling any engine, whatever the codec.
  if (codec == codecStored || n == 0) return asIs(codecStored);
  if (codec == codecMwf) {
    // mwf reports nothing but its cancellation.
    auto out = engines.mwf(block, static_cast<int>(fast), cancel, std::move(into));
    if (!out) return fail(core::ErrCancelled);
    // Only a strictly smaller output is kept; if the output is equal or larger, the block is
    // stored as it came.
    if (out->size() < n) return packed(codecMwf, std::move(*out));
    return asIs(codecStored);
  }
  // Codecs 2 and 3 and unknown bytes are refused here: they can be decoded but not written.
  if (codec != codecMwm && codec != codecMwcNormal && codec != codecMwcUltra)
    return fail(core::newError(fmt::format("morwend: codec {} can't be written", codec)));

  // The strong codecs first run a level-1 mwf probe. Its output becomes the fallback if the strong
  // engine does no better, and the probe gets the into buffer.
  auto probe = engines.mwf(block, 1, cancel, std::move(into));
  // A failed probe counts as cancelled only when a stop was requested; otherwise its own error is
  // returned.
  if (!probe) return fail(cancel.stop_requested() ? core::ErrCancelled : probe.error());
  const uint64_t p = probe->size();
  // t is 98% of n in integer arithmetic; n = 65536 gives 6422528 / 100 = 64225.
  const uint64_t t = n * 98 / 100;
  // The strong engine is tried when the probe gets under t or the sampled entropy is at most 7.9
  // bits. order0Bits runs only when the probe is at or above t, and only then can a block be
  // stored with no strong attempt.
  if (!(p < t || order0Bits(block) <= 7.9)) return asIs(codecStored);

  Result<std::vector<uint8_t>> strong;
  Error cancelled;
  if (codec == codecMwm) {
    strong = engines.mwm(block, static_cast<int>(fast), cancel, {});
    cancelled = engines.mwmCancelled;
  } else {
    // Ultra runs mwc in mode 2 and Normal in mode 1.
    strong = engines.mwc(block, codec == codecMwcUltra ? 2 : 1, cancel, {});
    cancelled = engines.mwcCancelled;
  }
  if (!strong) {
    // Cancellation is recognised against this engine's own value, even when wrapped. Another
    // engine's cancellation value passes through as an ordinary error.
    if (core::is(strong.error(), cancelled)) return fail(core::ErrCancelled);
    return fail(strong.error());
  }
  // Ties go to the simpler form: the strong output must beat the probe strictly, and the probe
  // must beat the block strictly. With n = 1000, a probe of 999 and a strong output of 999 give
  // mwf.
  if (strong->size() < p) return packed(codec, std::move(*strong));
  if (p < n) return packed(codecMwf, std::move(*probe));
  return asIs(codecStored);
}

Result<std::vector<uint8_t>> mwDecompress(uint8_t codec, std::span<const uint8_t> stored, int64_t size,
                                          std::stop_token cancel, std::vector<uint8_t> reuse) {
  constexpr int64_t limit31 = int64_t(1) << 31, limit32 = int64_t(1) << 32;
  // Cancellation from either generation becomes ErrCancelled, while any other error or a success
  // passes through unchanged.
  auto mwcResult = [](Result<std::vector<uint8_t>> r) -> Result<std::vector<uint8_t>> {
    if (!r && (core::is(r.error(), mwc::errCancelled) || core::is(r.error(), mwc1::errCancelled)))
      return fail(core::ErrCancelled);
    return r;
  };
  switch (codec) {
    case codecStored:
      // A stored block must be exactly size bytes long, and assign copies those bytes into reuse's
      // storage.
      if (size < 0 || stored.size() != static_cast<uint64_t>(size)) return fail(errStoredSize);
      reuse.assign(stored.begin(), stored.end());
      return reuse;
    case codecMwf:
      // mwf accepts sizes up to 2^32 inclusive, while the other codecs stop at 2^31. A negative
      // size fails before any cast to uint64_t.
      if (size < 0 || size > limit32) return fail(errBlockSize);
      if (auto err = mwf::DecodeInto(stored, static_cast<uint64_t>(size), reuse)) return fail(err);
      return reuse;
    case codecMwc1Normal:
    case codecMwc1Ultra:
      // The size is untrusted, and the model's tables are sized by it.
      if (size < 0 || size > limit31) return fail(errBlockSize);
      return mwcResult(mwc1::DecodeBlock(stored, size, codec == codecMwc1Ultra ? 2 : 1, cancel));
    case codecMwcNormal:
    case codecMwcUltra:
      // mwc sets aside size bytes before it decodes anything.
      if (size < 0 || size > limit31) return fail(errBlockSize);
      return mwcResult(mwc::DecodeBlock(stored, size, codec == codecMwcUltra ? 2 : 1, cancel));
    case codecMwm:
      if (size < 0 || size > limit31) return fail(errBlockSize);
      // mwm is given neither the stop token nor the reuse buffer.
      return mwm::Decode(stored, static_cast<uint64_t>(size));
    // Codec 7, like any other unlisted byte, lands here.
    default: return fail(core::newError(fmt::format("morwend: unknown codec {} (made by a newer Morwend?)", codec)));
  }
}

// The layout is the codec byte, the plain size and stored size as uvarints, then the CRC
// little-endian. With sizes under 128 a head is 7 bytes; UINT64_MAX takes 10 bytes per size, which
// gives maxBlockHead = 25.
void putBlockHead(std::vector<uint8_t>& out, const BlockHead& h) {
  out.push_back(h.codec);
  putUvarint(out, h.plainSize);
  putUvarint(out, h.storedSize);
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(h.crc >> (8 * i)));
}

Result<ParsedHead> parseBlockHead(std::span<const uint8_t> data) {
  // The reader sees at most maxBlockHead bytes, so a varint with no end cannot run into the body.
  // The head's length is whatever the reader consumed.
  byteReader br(data.first(std::min(data.size(), maxBlockHead)));
  ParsedHead p;
  p.head.codec = br.byte();
  p.head.plainSize = br.uvarint();
  p.head.storedSize = br.uvarint();
  auto crc = br.bytes(4);
  // The failure check comes before crc is indexed.
  if (br.failed()) return fail(br.err());
  p.head.crc = uint32_t(crc[0]) | uint32_t(crc[1]) << 8 | uint32_t(crc[2]) << 16 | uint32_t(crc[3]) << 24;
  p.length = br.pos();
  return p;
}

std::array<uint8_t, 12> blockNonce(uint64_t number) {
  std::array<uint8_t, 12> n{};
  // Bytes 4 to 11 hold the number big-endian, so 0x0102030405060708 gives 0,0,0,0,1,2,3,4,5,6,7,8.
  // Distinct block numbers give distinct nonces.
  for (int i = 0; i < 8; i++) n[4 + i] = static_cast<uint8_t>(number >> (56 - 8 * i));
  return n;
}

// The CRC and plain size in the head describe the plain block, while the codec and stored size
// describe the body as written, after any sealing.
Result<std::vector<uint8_t>> blockRecord(const Compressed& c, std::span<const uint8_t> plain, const mwCrypt* crypt,
                                         uint64_t number) {
  std::vector<uint8_t> sealed;
  std::span<const uint8_t> body = c.data;
  if (crypt) {
    // The nonce comes from the block number, so the body opens only under that same number.
    auto s = crypt->seal(blockNonce(number), c.data);
    if (!s) return fail(s.error());
    sealed = std::move(*s);
    body = sealed;
  }
  std::vector<uint8_t> out;
  out.reserve(maxBlockHead + body.size());
  putBlockHead(out, {c.codec, plain.size(), body.size(), recovery::crc32c(plain)});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace morwend::mwarchive
