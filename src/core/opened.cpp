#include "core/opened.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "core/errors.h"
#include "core/sanitize.h"
#include "core/text.h"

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

// True when the name cleans to nothing. Most names hold a byte that survives and no
// ".." that could climb back over it, and need no full cleaning to tell.
bool unusableName(const std::string& n) {
  std::string_view rest(n);
  if (rest.size() >= 2 && rest[1] == ':') rest.remove_prefix(2);
  bool kept = rest.find_first_not_of("/\\.") != std::string_view::npos;
  if (kept && rest.find("..") == std::string_view::npos) return false;
  return SanitizeName(n).empty();
}

// The name of the archive without its last extension; a name without one gets a "~",
// so the member never takes the archive's own name beside it.
std::string stemOf(const std::string& archive) {
  size_t dot = archive.rfind('.');
  if (archive.empty()) return "unnamed";
  if (dot == std::string::npos || dot == 0) return archive + "~";
  return archive.substr(0, dot);
}

}  // namespace

void warnReader(const Options& o, const Error& note) {
  if (o.Warn)
    o.Warn(note);
  else
    std::fprintf(stderr, "warning: %s\n", note.message().c_str());
}

std::string memberNameFor(const std::string& archive, int n) {
  std::string stem = stemOf(archive);
  if (n <= 1) return stem;
  size_t dot = stem.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", stem, n);
  return fmt::format("{} ({}){}", stem.substr(0, dot), n, stem.substr(dot));
}

Error Opened::walk(const WalkFunc& fn) {
  if (!input) return newError("the archive is not open");
  if (Chain.Format) {
    if (!Chain.Format->Read) return newError(fmt::format("{}: format cannot be read", name));
    // A member without a usable name (none at all, as a stream packed from standard
    // input has, or one that cleans to nothing) is named after the archive, numbered
    // from the second on, and the walk says so; a folder that cleans to nothing is the
    // root and stays as it is.
    int unnamed = 0;
    const Input& in = *input;
    WalkFunc named = [&](const Entry& e) -> Error {
      if (e.Type == EntryType::Dir || !unusableName(e.Name)) return fn(e);
      Entry renamed = e;
      renamed.Name = memberNameFor(in.Name, ++unnamed);
      renamed.NamedAfterArchive = true;
      std::string note = e.Name.empty()
                             ? fmt::format("a member without a name is named {} after the archive", quote(renamed.Name))
                             : fmt::format("member {} has no usable name; it is named {} after the archive",
                                           quote(e.Name), quote(renamed.Name));
      warnReader(in.Opts, wrapMsg(ErrMemberNamed, note));
      return fn(renamed);
    };
    if (Error err = Chain.Format->Read(in, named)) return err;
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
