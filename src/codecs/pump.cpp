/*
 * Refills InputBuffer from its source: fill reads only once the buffer is drained, and want
 * compacts and reads until enough bytes are buffered or the source ends.
 */
#include "codecs/pump.h"

#include <cstring>

namespace morwend::codecs {

core::Error InputBuffer::fill() {
  if (pos_ < len_ || eof_) return {};
  pos_ = len_ = 0;
  // Reads giving no bytes and no error are retried; bytes that arrive along with end of data are
  // kept.
  for (;;) {
    core::IoResult r = src_.read(buf_);
    len_ = static_cast<size_t>(r.n);
    if (r.err) {
      if (core::same(r.err, core::ErrEOF)) {
        eof_ = true;
        return {};
      }
      return r.err;
    }
    if (len_ > 0) return {};
  }
}

core::Error InputBuffer::want(size_t n) {
  if (n > buf_.size()) buf_.resize(n);
  if (len_ - pos_ >= n || eof_) return {};
  // Moves unread bytes to the front so the rest of buf_ can be filled.
  std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
  len_ -= pos_;
  pos_ = 0;
  while (len_ < n && !eof_) {
    core::IoResult r = src_.read(std::span(buf_).subspan(len_));
    len_ += static_cast<size_t>(r.n);
    if (r.err) {
      if (core::same(r.err, core::ErrEOF)) {
        eof_ = true;
        break;
      }
      return r.err;
    }
  }
  return {};
}

}  // namespace morwend::codecs
