/*
 * Lets a walk callback read one member straight from a sequential archive stream. StreamMember and
 * every MemberReader it hands out share one State, whose count of bytes left keeps reads inside
 * the member; finish() or the destructor marks it done so later reads fail, and finish() skips
 * whatever was left unread.
 */
#include "formats/member.h"

#include <algorithm>

namespace morwend::formats {

using core::Error;

struct StreamMember::State {
  core::Reader* src;
  int64_t left;
  bool consumed = false;
  bool done = false;
};

namespace {

const Error errStale = core::sentinel("member data read after its walk step");
const Error errReopen = core::sentinel("member data can be read only once in a streamed archive");

class MemberReader final : public core::ReadCloser {
 public:
  explicit MemberReader(std::shared_ptr<StreamMember::State> s) : s_(std::move(s)) {}
  core::IoResult read(std::span<uint8_t> buf) override;
  Error close() override { return {}; }

 private:
  std::shared_ptr<StreamMember::State> s_;
};

}  // namespace

core::IoResult MemberReader::read(std::span<uint8_t> buf) {
  auto& s = *s_;
  if (s.done) return {0, errStale};
  if (s.left <= 0) return {0, core::ErrEOF};
  // Trimming to left stops a read from running into the next member's header.
  if (static_cast<int64_t>(buf.size()) > s.left) buf = buf.first(static_cast<size_t>(s.left));
  auto r = s.src->read(buf);
  s.left -= r.n;
  if (r.n > 0) s.consumed = true;
  // The archive ending inside a member is damage, not the member's end.
  if (same(r.err, core::ErrEOF) && s.left > 0) r.err = core::ErrUnexpectedEOF;
  return r;
}

StreamMember::StreamMember(core::Reader& archive, int64_t size)
    : s_(std::make_shared<State>(State{&archive, size < 0 ? 0 : size})) {}

// The State outlives this object through its readers; done makes them fail before they touch src.
StreamMember::~StreamMember() { s_->done = true; }

core::OpenFunc StreamMember::opener() {
  return [s = s_]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
    if (s->done) return core::fail(errStale);
    if (s->consumed) return core::fail(errReopen);
    return std::make_unique<MemberReader>(s);
  };
}

Error StreamMember::finish() {
  auto& s = *s_;
  s.done = true;
  uint8_t buf[32 * 1024];
  while (s.left > 0) {
    auto r = s.src->read(std::span<uint8_t>(buf, static_cast<size_t>(std::min<int64_t>(s.left, sizeof buf))));
    s.left -= r.n;
    if (same(r.err, core::ErrEOF)) return s.left > 0 ? core::ErrUnexpectedEOF : Error();
    if (r.err) return r.err;
  }
  return {};
}

}  // namespace morwend::formats
