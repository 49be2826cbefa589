#include "core/opened.h"

#include <fmt/format.h>

#include <exception>

#include "core/errors.h"

namespace morwend::core {
namespace {

// Hands out a shared stream; closing it leaves the stream to its owner.
class BorrowedStream final : public ReadCloser {
 public:
  explicit BorrowedStream(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  IoResult read(std::span<uint8_t> buf) override { return r_->read(buf); }
  Error close() override { return {}; }

 private:
  std::shared_ptr<Reader> r_;
};

}  // namespace

Error Opened::walk(const WalkFunc& fn) {
  if (!input) return newError("the archive is not open");
  if (Chain.Format) {
    if (!Chain.Format->Read) return newError(fmt::format("{}: format cannot be read", name));
    if (Error err = Chain.Format->Read(*input, fn)) return err;
    return drainLayers();
  }
  Entry e;
  e.Name = single;
  e.Type = EntryType::File;
  e.Size = -1;
  e.Packed = -1;
  e.Mode = 0644;
  e.Method = Chain.String();
  // The decoded stream can be read only once; the flag lives in the Opened so that a
  // second walk cannot hand out a stream that is already used up.
  e.Open = [this]() -> Result<std::unique_ptr<ReadCloser>> {
    if (consumed) return fail(newError("stream already consumed"));
    consumed = true;
    return std::make_unique<BorrowedStream>(input->Stream());
  };
  if (Error err = fn(e)) return err;
  return consumed ? drainLayers() : Error();
}

Error Opened::drainLayers() {
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    if (Error err = drain(**it, input->Opts.Cancel)) return err;
  }
  return {};
}

Error Opened::Walk(const WalkFunc& fn) {
  Error err;
  try {
    err = walk(fn);
  } catch (const std::exception& ex) {
    return newError(fmt::format("corrupt or unsupported {} data ({})", Chain.String(), ex.what()));
  } catch (...) {
    return newError(fmt::format("corrupt or unsupported {} data ({})", Chain.String(), "unknown fault"));
  }
  if (same(err, ErrStopWalk)) return {};
  return err;
}

Error Opened::Close() {
  layers.clear();
  Error first;
  while (!closers.empty()) {
    auto f = std::move(closers.back());
    closers.pop_back();
    if (!f) continue;
    Error e = f();
    if (e && !first) first = e;
  }
  return first;
}

std::optional<EncryptionSummary> Opened::Recipients() const {
  if (!Chain.Format || !Chain.Format->KeyInfo || !Chain.Codecs.empty() || !input || !input->ReaderAt) {
    return std::nullopt;
  }
  Format::KeyInfoResult k = Chain.Format->KeyInfo(*input);
  if (!k.Password && k.Keys == 0) return std::nullopt;
  return EncryptionSummary{k.Password, k.Keys};
}

}  // namespace morwend::core
