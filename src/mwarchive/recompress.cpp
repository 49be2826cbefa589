#include "mwarchive/recompress.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/errors.h"
#include "mwarchive/reader.h"
#include "mwf/mwf.h"
#include "recomp/recomp.h"

namespace morwend::mwarchive {

namespace {

constexpr size_t headLen = 512;

// Bytes held in memory, then the rest of a reader that the caller owns.
class joinedReader final : public core::Reader {
 public:
  joinedReader(std::vector<uint8_t> head, core::Reader* rest) : head_(std::move(head)), rest_(rest) {}
  core::IoResult read(std::span<uint8_t> buf) override {
    if (pos_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - pos_);
      std::copy_n(head_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
      pos_ += n;
      return {static_cast<int64_t>(n), {}};
    }
    if (!rest_) return {0, core::ErrEOF};
    return rest_->read(buf);
  }

 private:
  std::vector<uint8_t> head_;
  size_t pos_ = 0;
  core::Reader* rest_;
};

// Reads until buf is full or the data ends; only errors other than the end come back.
core::IoResult readUpTo(core::Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto res = r.read(buf.subspan(got));
    got += static_cast<size_t>(res.n);
    if (res.err) {
      if (core::same(res.err, core::ErrEOF)) break;
      return {static_cast<int64_t>(got), res.err};
    }
  }
  return {static_cast<int64_t>(got), {}};
}

bool startsWith(std::span<const uint8_t> d, std::string_view p) {
  return d.size() >= p.size() && std::memcmp(d.data(), p.data(), p.size()) == 0;
}

constexpr std::array<std::string_view, 37> extensions = {
    ".jpg",  ".jpeg", ".jpe",   ".jfif", ".png",  ".apng", ".pdf", ".gz",  ".tgz", ".svgz", ".zip",   ".docx", ".xlsx",
    ".pptx", ".docm", ".xlsm",  ".pptm", ".dotx", ".odt",  ".ods", ".odp", ".odg", ".epub", ".jar",   ".apk",  ".aab",
    ".xpi",  ".vsix", ".nupkg", ".whl",  ".ipa",  ".cbz",  ".kmz", ".3mf", ".tar", ".ai",   ".sketch"};

}  // namespace

bool recompressible(std::span<const uint8_t> head) {
  return startsWith(head, "\xFF\xD8\xFF") || startsWith(head, "\x89PNG") || startsWith(head, "PK\x03\x04") ||
         startsWith(head, "%PDF") || startsWith(head, "\x1F\x8B\x08") ||
         (head.size() >= 262 && std::memcmp(head.data() + 257, "ustar", 5) == 0);
}

bool mayRecompress(const core::SrcEntry& src) {
  std::string lower = src.Name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto ext : extensions)
    if (lower.ends_with(ext)) return true;
  if (!src.Open) return false;
  auto r = src.Open();
  if (!r) return false;
  std::vector<uint8_t> head(headLen);
  auto res = readUpTo(**r, head);
  head.resize(static_cast<size_t>(res.n));
  (void)(*r)->close();
  return recompressible(head);
}

bool recordsPay(const mwLevel& lv, std::span<const uint8_t> records, std::span<const uint8_t> original,
                const std::stop_token& cancel) {
  if (lv.codec == codecStored) return records.size() < original.size();
  auto r = mwf::EncodeCancel(records, 1, cancel);
  if (!r) return records.size() < original.size();
  if (lv.codec == codecMwf) {
    // The fast engine is the level's own: both as it would store them.
    auto o = mwf::EncodeCancel(original, 1, cancel);
    return !o || r->size() < o->size();
  }
  // The stronger engines: records that already win under the fast engine win there too.
  // Else they win where the inflated data still holds redundancy that the original's own
  // compression left (the fast engine finds some of it); records of data with none, such
  // as a compressed stream of noise, only add to the original.
  if (r->size() < original.size()) return true;
  return r->size() + r->size() / 16 < records.size();
}

core::Result<transformedFile> transformFile(std::string_view, core::Reader& src, int64_t size, const mwLevel* lv,
                                            const mwm::Spare* spare, const std::stop_token& cancel) {
  std::vector<uint8_t> head(headLen);
  auto res = readUpTo(src, head);
  if (res.err) return core::fail(res.err);
  head.resize(static_cast<size_t>(res.n));
  if (head.size() < 16 || size > maxTransformFile || !recompressible(head))
    return transformedFile{xformNone, std::make_unique<joinedReader>(std::move(head), &src)};
  // Held whole, but never more than one byte past the limit: a file that grew beyond its
  // announced size is stored plain, the rest streamed from the source.
  std::vector<uint8_t> all = std::move(head);
  all.reserve(static_cast<size_t>(std::clamp<int64_t>(size, 0, maxTransformFile)) + 1);
  const size_t cap = static_cast<size_t>(maxTransformFile) + 1;
  while (all.size() < cap) {
    if (cancel.stop_requested()) return core::fail(core::ErrCancelled);
    size_t have = all.size();
    // In steps, with a look at the cancel signal between them; the vector grows by doubling.
    size_t want = std::min(cap, have + (size_t(4) << 20)) - have;
    all.resize(have + want);
    auto more = readUpTo(src, std::span(all).subspan(have));
    if (more.err) return core::fail(more.err);
    all.resize(have + static_cast<size_t>(more.n));
    if (static_cast<size_t>(more.n) < want) break;  // the end of the data
  }
  if (static_cast<int64_t>(all.size()) > maxTransformFile)
    return transformedFile{xformNone, std::make_unique<joinedReader>(std::move(all), &src)};
  all.shrink_to_fit();
  auto t = recomp::Transform(all, spare, cancel);
  if (t.err) return core::fail(t.err);
  const bool pays = t.ok && (!lv || recordsPay(*lv, t.stream, all, cancel));
  if (cancel.stop_requested()) return core::fail(core::ErrCancelled);
  if (pays) return transformedFile{xformRecords, std::make_unique<core::BytesReader>(std::move(t.stream))};
  return transformedFile{xformNone, std::make_unique<core::BytesReader>(std::move(all))};
}

}  // namespace morwend::mwarchive
