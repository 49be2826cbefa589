#include "core/readcount.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/errors.h"

namespace morwend::core {

namespace {

// What one source file has added to its count, over every time a writer opens it: some
// open a file to look at its first bytes, or read it again, and its bytes and the file
// itself are counted once.
struct counted {
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> whole{false};
};

// Reads a source file: the bytes past what earlier reads of the file counted, never more
// than the file's announced size, and the file once it has been read through.
class countingReader final : public ReadCloser {
 public:
  countingReader(std::unique_ptr<ReadCloser> inner, std::shared_ptr<const ReadCounter> rc,
                 std::shared_ptr<counted> c, int64_t size)
      : inner_(std::move(inner)), rc_(std::move(rc)), c_(std::move(c)), size_(size) {}
  IoResult read(std::span<uint8_t> buf) override {
    if (rc_->cancel.stop_requested()) return {0, ErrCancelled};
    IoResult r = inner_->read(buf);
    at_ += r.n;
    const int64_t upTo = std::min(at_, size_);
    int64_t had = c_->bytes.load();
    while (upTo > had && !c_->bytes.compare_exchange_weak(had, upTo)) {
    }
    if (upTo > had && rc_->onBytes) rc_->onBytes(upTo - had);
    if ((at_ >= size_ || is(r.err, ErrEOF)) && !c_->whole.exchange(true) && rc_->onFile) rc_->onFile();
    return r;
  }
  Error close() override { return inner_->close(); }

 private:
  std::unique_ptr<ReadCloser> inner_;
  std::shared_ptr<const ReadCounter> rc_;
  std::shared_ptr<counted> c_;
  const int64_t size_;
  int64_t at_ = 0;
};

}  // namespace

int64_t countReads(std::vector<SrcEntry>& items, ReadCounter counter) {
  auto rc = std::make_shared<const ReadCounter>(std::move(counter));
  int64_t total = 0;
  for (auto& it : items) {
    if (it.Type != EntryType::File || !it.Open) continue;
    total += it.Size;
    auto c = std::make_shared<counted>();
    if (it.Size <= 0) {
      // Nothing to read: some writers never open an empty file.
      c->whole = true;
      if (rc->onFile) rc->onFile();
    }
    it.Open = [prev = std::move(it.Open), name = it.Name, size = it.Size, c,
               rc]() -> Result<std::unique_ptr<ReadCloser>> {
      if (!c->whole.load() && rc->onOpen) rc->onOpen(name);
      auto r = prev();
      if (!r) return r;
      return std::unique_ptr<ReadCloser>(std::make_unique<countingReader>(std::move(*r), rc, c, size));
    };
  }
  return total;
}

}  // namespace morwend::core
