/*
 * Turns input into an MWR1 record stream. transform picks a scanner by the leading bytes; scanners
 * call deflate, jpeg and sub, which emit records and move lit_, and the bytes in between become
 * literal records. A plan allows two passes: a collecting pass gathers costly questions for
 * answerAll to work out on spare processors, then a writing pass takes the answers through find.
 * transformWithin keeps the stream only if restoresTo rebuilds the input from it.
 */
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>
#include <tuple>

#include "core/cursor.h"
#include "core/errors.h"
#include "keys/crypto.h"
#include "recomp/diff.h"
#include "recomp/enc.h"
#include "recomp/jpeg.h"

namespace morwend::recomp {

namespace {

constexpr uint8_t pngSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool startsWith(std::span<const uint8_t> d, std::span<const uint8_t> p) {
  return d.size() >= p.size() && std::equal(p.begin(), p.end(), d.begin());
}
bool startsWith(std::span<const uint8_t> d, const char* s) {
  return startsWith(d, std::span(reinterpret_cast<const uint8_t*>(s), std::strlen(s)));
}

}  // namespace

// base_ is where this encoder's output starts within the outermost stream, so limit_ bounds the
// total size. With base 100, 50 bytes written, n = 20 and limit 160, the 170 needed exceeds the
// limit and over_ is set. Once set, over_ stays set.
bool enc::room(size_t n) {
  if (!over_ && base_ + static_cast<int64_t>(out_.size()) + static_cast<int64_t>(n) > limit_) over_ = true;
  return !over_;
}

void enc::uvar(uint64_t v) { core::putUvarint(out_, v); }

void enc::flushLit(size_t p) {
  // 11 is the type byte plus the longest uvarint.
  if (lit_ < p && room(p - lit_ + 11)) {
    out_.push_back(recLiteral);
    uvar(p - lit_);
    put(in_.subspan(lit_, p - lit_));
  }
  lit_ = p;
}

bool enc::jpeg(size_t start, size_t end) {
  if (over_ || stopped()) return false;
  auto img = in_.subspan(start, end - start);
  if (collecting()) {
    plan_->ask(true, img, {}, 0);
    changed_ = true;
    return true;
  }
  std::optional<std::vector<uint8_t>> body;
  // A precomputed answer is used when the plan has one; otherwise the image is encoded now.
  if (question* q = plan_->find(true, img, {}, 0))
    body = std::move(q->image);
  else
    body = encodeJPEG(img, plan_->cancel());
  if (!body) return false;
  flushLit(start);
  if (!room(body->size() + 11)) return false;
  out_.push_back(recJPEG);
  uvar(body->size());
  put(*body);
  lit_ = end;
  changed_ = true;
  return true;
}

// Inflates from pos and ignores streams shorter than 16 bytes. The inflated data is itself
// transformed, and when that finds something the nested stream replaces the data under flagNested.
// Returns the bytes consumed, or 0 when no record was made.
int64_t enc::deflate(size_t pos, std::span<const int> preferred, int wbits) {
  if (over_ || stopped()) return 0;
  auto rest = in_.subspan(pos);
  auto inf = inflateLen(rest, plan_->cancel());
  if (!inf.ok || inf.consumed < 16) return 0;
  if (wbits == 0) wbits = 15;
  auto raw = rest.first(static_cast<size_t>(inf.consumed));
  if (collecting()) {
    plan_->ask(false, raw, preferred, wbits);
    // Recursing here collects the nested questions; the output is not kept, so base 0 is passed.
    if (depth_ < maxTransformDepth) transform(inf.data, depth_ + 1, 0, limit_, plan_);
    changed_ = true;
    return inf.consumed;
  }
  question a = settle(inf.data, raw, preferred, wbits);
  const bool found = a.found;
  if ((!found && !a.diffOk) || stopped()) return 0;
  // inInput tells provenStreams whether raw lives in the input and needs no copy.
  if (found) plan_->proven().add(a.p, inf.data, raw, plan_->inInput(raw));
  std::vector<uint8_t> data = std::move(inf.data);
  uint8_t flags = 0;
  if (depth_ < maxTransformDepth) {
    // The nested encoder starts at this stream's current end, so the shared limit counts both.
    auto nested = transform(data, depth_ + 1, base_ + static_cast<int64_t>(out_.size()), limit_, plan_);
    if (nested.over) {
      over_ = true;
      return 0;
    }
    if (nested.changed) {
      data = std::move(nested.stream);
      flags = flagNested;
    }
  }
  flushLit(pos);
  if (!room(data.size() + a.body.size() + 32)) return 0;
  if (found) {
    out_.push_back(recDeflate);
    auto pb = paramBytes(a.p, flags);
    put(pb);
  } else {
    out_.push_back(recDiff);
    out_.push_back(flags);
    uvar(a.body.size());
    put(a.body);
  }
  uvar(data.size());
  put(data);
  lit_ = pos + static_cast<size_t>(inf.consumed);
  changed_ = true;
  return inf.consumed;
}

// Handles ranges of at least 16 bytes: JPEGs directly, PNG and zip through a nested transform.
void enc::sub(size_t start, size_t end) {
  if (over_ || stopped() || depth_ >= maxTransformDepth || end - start < 16) return;
  auto r = in_.subspan(start, end - start);
  static constexpr uint8_t jpegSig[3] = {0xFF, 0xD8, 0xFF};
  if (startsWith(r, jpegSig)) {
    jpeg(start, end);
    return;
  }
  if (!startsWith(r, pngSig) && !startsWith(r, "PK\x03\x04")) return;
  auto nested = transform(r, depth_ + 1, base_ + static_cast<int64_t>(out_.size()), limit_, plan_);
  if (nested.over) {
    over_ = true;
    return;
  }
  if (!nested.changed) return;
  if (collecting()) {
    changed_ = true;
    return;
  }
  flushLit(start);
  if (!room(nested.stream.size())) return;
  // The nested stream is spliced in without its 4-byte magic or final recEnd, so its records sit
  // inline.
  out_.insert(out_.end(), nested.stream.begin() + 4, nested.stream.end() - 1);
  lit_ = end;
  changed_ = true;
}

// Output starts with the magic. A collecting pass returns only whether anything was found. A
// stream that went over returns empty with over set.
enc::result enc::transform(std::span<const uint8_t> data, int depth, int64_t base, int64_t limit, plan* pl) {
  enc e(data, depth, base, limit, pl);
  e.out_ = {'M', 'W', 'R', '1'};
  static constexpr uint8_t jpegSig[3] = {0xFF, 0xD8, 0xFF};
  if (startsWith(data, jpegSig)) {
    e.jpeg(0, data.size());
  } else if (startsWith(data, pngSig)) {
    e.png();
  } else if (startsWith(data, "PK\x03\x04")) {
    e.zip(0, data.size());
  } else if (startsWith(data, "%PDF")) {
    e.pdf();
  } else if (startsWith(data, "\x1F\x8B\x08")) {
    e.gzip();
  } else if (data.size() >= 513 && std::memcmp(data.data() + 257, "ustar", 5) == 0) {
    e.tar();
  }
  if (e.collecting()) return {{}, e.changed_, false};
  e.flushLit(data.size());
  if (e.room(1)) e.out_.push_back(recEnd);
  if (e.over_) return {{}, false, true};
  return {std::move(e.out_), e.changed_, false};
}

// A deflate question counts only when raw inflates to its very end.
void question::answer(const mwm::Spare* spare, const std::stop_token& cancel) {
  if (jpeg) {
    image = encodeJPEG(raw, cancel);
    return;
  }
  auto inf = inflateLen(raw, cancel);
  if (inf.ok && inf.consumed == static_cast<int64_t>(raw.size())) answer(inf.data, spare, cancel);
}

// A settings search comes first; failing that, a diff form is kept only when it covers every byte
// of raw.
void question::answer(std::span<const uint8_t> data, const mwm::Spare* spare, const std::stop_token& cancel) {
  found = findParams(data, raw, preferred, wbits, p, spare, cancel);
  if (found || cancel.stop_requested()) return;
  diffResult dr;
  diffOk = diffDeflate(raw, dr, cancel) && dr.n == static_cast<int64_t>(raw.size());
  if (diffOk) body = std::move(dr.body);
}

namespace {

// Hashes the bytes, mixed with wbits and the JPEG flag. Collisions are settled in find by a full
// compare.
uint64_t keyOf(bool jpeg, std::span<const uint8_t> raw, int wbits) {
  std::string_view v(reinterpret_cast<const char*>(raw.data()), raw.size());
  return std::hash<std::string_view>{}(v) ^ (uint64_t(wbits) << 1) ^ uint64_t(jpeg);
}

}  // namespace

void plan::ask(bool jpeg, std::span<const uint8_t> raw, std::span<const int> preferred, int wbits) {
  question q;
  q.jpeg = jpeg;
  q.preferred.assign(preferred.begin(), preferred.end());
  q.wbits = wbits;
  // Bytes inside the input stay valid until the writing pass, so they are only referenced.
  if (inInput(raw)) {
    q.raw = raw;
  } else {
    // Bytes of a buffer the collecting pass frees (an inflated stream, a PNG's joined data)
    // are copied, within a bound; past it the writing pass works them out itself.
    if (own_ + static_cast<int64_t>(raw.size()) > maxOwn) return;
    own_ += static_cast<int64_t>(raw.size());
    q.own.assign(raw.begin(), raw.end());
    q.raw = q.own;
  }
  asked_.push_back(std::move(q));
}

// Clears collecting_ before answering, so the next transform pass writes records. The index is
// built after all answers exist.
void plan::answerAll(const mwm::Spare* spare) {
  collecting_ = false;
  shareOut(asked_.size(), spare, [&](size_t i) {
    if (!cancel_.stop_requested()) asked_[i].answer(spare, cancel_);
  });
  for (size_t i = 0; i < asked_.size(); i++) index_.emplace(keyOf(asked_[i].jpeg, asked_[i].raw, asked_[i].wbits), i);
}

// A match needs the same kind, wbits, preferred list and bytes.
question* plan::find(bool jpeg, std::span<const uint8_t> raw, std::span<const int> preferred, int wbits) {
  auto [lo, hi] = index_.equal_range(keyOf(jpeg, raw, wbits));
  for (auto it = lo; it != hi; ++it) {
    question& q = asked_[it->second];
    if (q.jpeg == jpeg && q.wbits == wbits && q.raw.size() == raw.size() &&
        std::equal(q.preferred.begin(), q.preferred.end(), preferred.begin(), preferred.end()) &&
        std::equal(raw.begin(), raw.end(), q.raw.begin())) {
      // Each answer is taken once: the same bytes met again are worked out again.
      index_.erase(it);
      return &q;
    }
  }
  return nullptr;
}

// Works the answer out here, without spare processors, when the plan has none.
question enc::settle(std::span<const uint8_t> data, std::span<const uint8_t> raw, std::span<const int> preferred,
                     int wbits) {
  if (question* q = plan_->find(false, raw, preferred, wbits)) return std::move(*q);
  question a;
  a.raw = raw;
  a.preferred.assign(preferred.begin(), preferred.end());
  a.wbits = wbits;
  a.answer(data, nullptr, plan_->cancel());
  return a;
}

namespace {

// Takes the first 8 bytes of the SHA-256 and mixes in the settings.
uint64_t digestKey(const zparams& p, const std::array<uint8_t, 32>& d) {
  uint64_t k;
  std::memcpy(&k, d.data(), sizeof k);
  return k ^ (uint64_t(p.level) << 8) ^ (uint64_t(p.memLevel) << 16) ^ (uint64_t(p.wbits) << 24) ^ uint64_t(p.filtered);
}

}  // namespace

void provenStreams::add(const zparams& p, std::span<const uint8_t> data, std::span<const uint8_t> raw,
                        bool rawLivesOn) {
  // Raw that will not outlive this call is copied, up to maxCopied in total. Past that nothing is
  // stored, and restore deflates anew.
  if (!rawLivesOn) {
    if (copied_ + static_cast<int64_t>(raw.size()) > maxCopied) return;
    copied_ += static_cast<int64_t>(raw.size());
    raw = copies_.emplace_back(raw.begin(), raw.end());
  }
  entry e{p, keys::sha256(data), raw};
  byDigest_.emplace(digestKey(p, e.digest), e);
}

std::optional<std::span<const uint8_t>> provenStreams::find(const zparams& p, std::span<const uint8_t> data) const {
  if (byDigest_.empty()) return std::nullopt;
  auto d = keys::sha256(data);
  auto [lo, hi] = byDigest_.equal_range(digestKey(p, d));
  for (auto it = lo; it != hi; ++it)
    if (it->second.p == p && it->second.digest == d) return it->second.raw;
  return std::nullopt;
}

transformed transformWithin(std::span<const uint8_t> data, int64_t maxStream, const mwm::Spare* spare,
                            const std::stop_token& cancel) {
  // Inputs under 16 bytes or over maxTransformInput are returned unchanged.
  if (data.size() < 16 || static_cast<int64_t>(data.size()) > maxTransformInput) return {};
  // Work cut short by the cancel signal is thrown away: what was made so far is partial.
  const transformed stopped{{}, false, core::ErrCancelled};
  if (cancel.stop_requested()) return stopped;
  if (data.size() < sharedFrom) spare = nullptr;
  const bool shared = spare && spare->take;
  // With processors to borrow, the costly questions are found first and answered on them.
  plan pl(data, shared, cancel);
  if (shared) {
    auto probe = enc::transform(data, 0, 0, maxStream, &pl);
    if (pl.cancelled()) return stopped;
    // A probe that found nothing means the writing pass would find nothing too.
    if (!probe.changed) return {};
    pl.answerAll(spare);
    if (pl.cancelled()) return stopped;
  }
  auto r = enc::transform(data, 0, 0, maxStream, &pl);
  if (pl.cancelled()) return stopped;
  if (r.over || !r.changed) return {};
  // The stream is kept only if restoring it gives back exactly the input.
  const bool same = restoresTo(r.stream, data, spare, &pl.proven(), cancel);
  if (pl.cancelled()) return stopped;
  if (!same) return {};
  return {std::move(r.stream), true, {}};
}

transformed Transform(std::span<const uint8_t> data, const mwm::Spare* spare, const std::stop_token& cancel) {
  return transformWithin(data, maxRecordStream, spare, cancel);
}

// Inflates raw deflate (window bits −15). Output is capped at maxInflated, and reaching the cap
// counts as failure. consumed is the bytes handed in minus those left unread.
inflated inflateLen(std::span<const uint8_t> raw, const std::stop_token& cancel) {
  inflated r;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return r;
  z.next_in = const_cast<Bytef*>(raw.data());
  // Output is taken in slices of at most sliceOut bytes, with a look at the cancel signal
  // between them; the vector's own growth keeps the copies few.
  constexpr size_t sliceOut = size_t(8) << 20;
  // With 10000 input bytes, 40000 is raised to 65536. With 4 MiB, 16 MiB is cut to 8 MiB.
  size_t chunk = std::min<size_t>(std::max<size_t>(raw.size() * 4, 1 << 16), sliceOut);
  int rc = Z_OK;
  // Input is handed over in slices of at most 1 GiB so avail_in never overflows.
  size_t given = 0;
  for (;;) {
    if (cancel.stop_requested()) {
      rc = Z_DATA_ERROR;
      break;
    }
    if (z.avail_in == 0 && given < raw.size()) {
      size_t n = std::min<size_t>(raw.size() - given, size_t(1) << 30);
      z.next_in = const_cast<Bytef*>(raw.data() + given);
      z.avail_in = static_cast<uInt>(n);
      given += n;
    }
    size_t have = r.data.size();
    if (static_cast<int64_t>(have) >= maxInflated) break;
    size_t grow = std::min(chunk, static_cast<size_t>(maxInflated) - have);
    r.data.resize(have + grow);
    z.next_out = r.data.data() + have;
    z.avail_out = static_cast<uInt>(grow);
    rc = inflate(&z, Z_NO_FLUSH);
    r.data.resize(have + grow - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    // A buffer error with no input left to give means the stream is truncated.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && given >= raw.size()) break;
    chunk = std::min(chunk * 2, sliceOut);
  }
  r.consumed = static_cast<int64_t>(given - z.avail_in);
  inflateEnd(&z);
  r.ok = rc == Z_STREAM_END && static_cast<int64_t>(r.data.size()) < maxInflated;
  if (!r.ok) r.data.clear();
  return r;
}

// Searches zlib settings that rebuild raw from data. When there are at least two blocks and the
// first is not stored, memLevel m is kept only if that block held 2^(m+6) − 1 tokens (16383 for m
// = 8). Levels try preferred first, then a fixed order; the tried set drops duplicates.
bool findParams(std::span<const uint8_t> data, std::span<const uint8_t> raw, std::span<const int> preferred, int wbits,
                zparams& out, const mwm::Spare* spare, const std::stop_token& cancel) {
  if (data.empty() || cancel.stop_requested()) return false;
  dstream s;
  if (!parseDeflate(raw, s, cancel)) return false;
  std::vector<int> mems;
  if (s.blocks.size() >= 2 && s.blocks[0].typ != 0) {
    for (int m = 1; m <= 9; m++)
      if (s.blocks[0].tokens.size() == (size_t(1) << (m + 6)) - 1) mems.push_back(m);
    if (mems.empty()) return false;
  } else {
    mems = {8, 9, 7, 6, 5, 4, 3, 2, 1};
  }
  std::vector<int> levels(preferred.begin(), preferred.end());
  for (int l : {6, 9, 1, 5, 2, 3, 4, 7, 8}) levels.push_back(l);
  auto want = flattenTokens(s.blocks);
  std::set<std::tuple<int, int, int, bool>> tried;
  std::vector<zparams> tries;
  for (int m : mems)
    for (bool filtered : {false, true})
      for (int level : levels)
        if (level >= 1 && level <= 9 && tried.insert({level, m, wbits, filtered}).second)
          tries.push_back({level, m, wbits, filtered});
  // A try that the cancel signal stopped does not fit: the search then ends with none.
  auto fits = [&](const zparams& p) {
    if (cancel.stop_requested()) return false;
    if (onSettingsTry) onSettingsTry();
    return rebuilds(p, data, want, raw, cancel);
  };
  // A large stream's tries run on borrowed processors too. The first that fits in the list's
  // order is taken all the same: a try is passed over only once an earlier one has fitted.
  if (spare && spare->take && data.size() >= sharedFrom) {
    // first holds the lowest fitting index found so far. Tries above it are skipped, and a fit
    // lowers it by compare-and-swap.
    std::atomic<size_t> first{tries.size()};
    shareOut(tries.size(), spare, [&](size_t i) {
      if (i > first.load() || !fits(tries[i])) return;
      // On failure compare_exchange_weak reloads f; the loop ends once i is no longer below f.
      for (size_t f = first.load(); i < f && !first.compare_exchange_weak(f, i);) {
      }
    });
    // Tries the signal cut short count as not fitting, so a later fit may not be the first.
    if (cancel.stop_requested() || first.load() == tries.size()) return false;
    out = tries[first.load()];
    return true;
  }
  for (const auto& p : tries) {
    if (cancel.stop_requested()) return false;
    if (fits(p)) {
      out = p;
      return true;
    }
  }
  return false;
}

}  // namespace morwend::recomp
