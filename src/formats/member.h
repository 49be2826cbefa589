// Members of a sequentially read archive: the opener a streaming reader hands to its
// walk callback, valid only during that callback.
#pragma once

#include <cstdint>
#include <memory>

#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

// One member's data inside the archive stream. The reader makes one per member, puts
// opener() into the Entry, calls the walk callback and then finish(), which skips what
// the callback left unread so the stream stands at the next header.
class StreamMember {
 public:
  StreamMember(core::Reader& archive, int64_t size);
  ~StreamMember();
  StreamMember(const StreamMember&) = delete;
  StreamMember& operator=(const StreamMember&) = delete;

  // Readers of the member's data at the stream's position. Reading through one after
  // finish() fails, and so does opening the member again once data was consumed (the
  // stream cannot go back to its start).
  core::OpenFunc opener();
  // Skips the unread rest of the member; an early end of the stream is ErrUnexpectedEOF.
  core::Error finish();

  struct State;  // shared with the readers handed out

 private:
  std::shared_ptr<State> s_;
};

}  // namespace morwend::formats
