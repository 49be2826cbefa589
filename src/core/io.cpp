/*
 * Implements the byte-stream helpers and adapters. The exact-fill loops turn an early ErrEOF into
 * ErrUnexpectedEOF. readAll grows its buffer in doubling chunks, and copy moves data through one
 * stack buffer, checking for cancellation before each read. SectionReader, LimitReader,
 * BufferedReader and ProgressReader each wrap another stream and keep their own position, count or
 * buffer. BytesReader, VectorWriter and CountingWriter work wholly in memory.
 */
#include "core/io.h"

#include <algorithm>
#include <cstring>

#include "core/errors.h"

namespace morwend::core {

Error writeAll(Writer& w, std::span<const uint8_t> data) {
  // Empty data succeeds without calling write, so writers never see a zero-length write from here.
  if (data.empty()) return {};
  return w.write(data).err;
}

Error writeAll(Writer& w, std::string_view data) { return writeAll(w, bytesOf(data)); }

IoResult readFull(Reader& r, std::span<uint8_t> buf) {
  int64_t got = 0;
  const int64_t want = static_cast<int64_t>(buf.size());
  while (got < want) {
    IoResult res = r.read(buf.subspan(static_cast<size_t>(got)));
    got += res.n;
    if (res.err) {
      // An error that arrives once the buffer is full is dropped: a reader that gives the last 4
      // of 4 wanted bytes together with ErrEOF counts as a full read.
      if (got >= want) return {got, {}};
      // The data ended: with no bytes at all this is a clean end, but part of a buffer means the
      // data was cut short.
      if (same(res.err, ErrEOF)) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {got, res.err};
    }
  }
  return {got, {}};
}

IoResult readFullAt(ReaderAt& r, std::span<uint8_t> buf, int64_t off) {
  int64_t got = 0;
  const int64_t want = static_cast<int64_t>(buf.size());
  while (got < want) {
    IoResult res = r.readAt(buf.subspan(static_cast<size_t>(got)), off + got);
    got += res.n;
    // Checked before the error so that a full buffer with ErrEOF is success.
    if (got >= want) break;
    if (res.err) {
      if (same(res.err, ErrEOF)) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {got, res.err};
    }
    // A zero count with no error would loop forever, so it is treated as the data ending early.
    if (res.n == 0) return {got, ErrUnexpectedEOF};
  }
  return {got, {}};
}

Result<std::vector<uint8_t>> readAll(Reader& r, int64_t limit) {
  std::vector<uint8_t> out;
  size_t chunk = 64 * 1024;
  for (;;) {
    size_t old = out.size();
    out.resize(old + chunk);
    IoResult res = r.read(std::span(out).subspan(old));
    // Shrinks back to what was actually read.
    out.resize(old + static_cast<size_t>(res.n));
    // The limit is checked before the error, so data past the limit fails even when its last read
    // also gave ErrEOF: with limit 5, "abcdef" gives 6 > 5.
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) {
      return fail(newError("data is larger than the limit of " + std::to_string(limit) + " bytes"));
    }
    if (res.err) {
      if (same(res.err, ErrEOF)) return out;
      return fail(res.err);
    }
    // Chunks run 64 KiB, 128 KiB, ... up to 4 MiB and stay there.
    if (chunk < 4 * 1024 * 1024) chunk *= 2;
  }
}

IoResult copy(Writer& dst, Reader& src, std::stop_token cancel) {
  // On the stack: copies of many small members must not pay for an allocation each.
  uint8_t buf[64 * 1024];
  int64_t total = 0;
  for (;;) {
    if (cancel.stop_requested()) return {total, ErrCancelled};
    IoResult r = src.read(buf);
    // Bytes are written before the read error is looked at, so bytes that come with ErrEOF are
    // kept.
    if (r.n > 0) {
      IoResult w = dst.write(std::span<const uint8_t>(buf, static_cast<size_t>(r.n)));
      // The total counts bytes written, not bytes read.
      total += w.n;
      if (w.err) return {total, w.err};
    }
    if (r.err) {
      if (same(r.err, ErrEOF)) return {total, {}};
      return {total, r.err};
    }
  }
}

Error drain(Reader& r, std::stop_token cancel) {
  CountingWriter sink;
  // A CountingWriter with no target drops what it is given.
  return copy(sink, r, std::move(cancel)).err;
}

IoResult copyN(Writer& dst, Reader& src, int64_t n) {
  LimitReader lr(src, n);
  IoResult res = copy(dst, lr);
  // copy takes the LimitReader's ErrEOF as success, so a total under n means the source ran out.
  if (!res.err && res.n < n) res.err = ErrUnexpectedEOF;
  return res;
}

// SectionReader

SectionReader::SectionReader(std::shared_ptr<ReaderAt> src, int64_t off, int64_t size)
    : src_(std::move(src)), base_(off), size_(size) {}

IoResult SectionReader::read(std::span<uint8_t> buf) {
  // Reads at the current position, which only advances by what was read; readAt leaves it alone.
  IoResult r = readAt(buf, pos_);
  pos_ += r.n;
  return r;
}

IoResult SectionReader::readAt(std::span<uint8_t> buf, int64_t off) {
  if (off < 0) return {0, newError("negative offset")};
  if (size_ >= 0) {
    // At or past the end, an empty buffer gets no error, matching a read of zero bytes.
    if (off >= size_) return {0, buf.empty() ? Error() : ErrEOF};
    int64_t left = size_ - off;
    if (static_cast<int64_t>(buf.size()) > left) {
      IoResult r = src_->readAt(buf.first(static_cast<size_t>(left)), base_ + off);
      // Clipped to the section: with off 7 and size 5, readAt of 8 bytes at 3 reads 2 bytes at 10,
      // then ErrEOF because the section ends there.
      if (!r.err) r.err = ErrEOF;
      return r;
    }
  }
  return src_->readAt(buf, base_ + off);
}

// LimitReader

IoResult LimitReader::read(std::span<uint8_t> buf) {
  if (left_ <= 0) return {0, ErrEOF};
  if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
  IoResult r = r_.read(buf);
  // The remaining count drops by what the reader actually gave.
  left_ -= r.n;
  return r;
}

// BufferedReader

BufferedReader::BufferedReader(Reader& r, size_t bufSize) : r_(r), buf_(std::max<size_t>(bufSize, 16)) {}

Error BufferedReader::fill(size_t want) {
  if (end_ - start_ >= want) return {};
  // A peek larger than the buffer grows it.
  if (want > buf_.size()) buf_.resize(want);
  // Moves unread bytes to the front so the rest of the buffer can be filled.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < want && !err_) {
    IoResult r = r_.read(std::span(buf_).subspan(end_));
    end_ += static_cast<size_t>(r.n);
    // The error is kept in err_ and given to later calls too; reading stops for good.
    if (r.err)
      err_ = r.err;
    else if (r.n == 0 && buf_.size() == end_)
      break;
  }
  return err_;
}

IoResult BufferedReader::read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  if (start_ == end_) {
    if (err_) return {0, err_};
    // Large reads go straight through.
    if (buf.size() >= buf_.size()) {
      IoResult r = r_.read(buf);
      if (r.err) err_ = r.err;
      return r;
    }
    start_ = end_ = 0;
    IoResult r = r_.read(buf_);
    end_ = static_cast<size_t>(r.n);
    if (r.err) err_ = r.err;
    if (end_ == 0) return {0, err_};
  }
  // Buffered bytes go out without the stored error, which comes on the first call after they run
  // out.
  size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return {static_cast<int64_t>(n), {}};
}

BufferedReader::Peeked BufferedReader::peek(size_t n) {
  Error err = fill(n);
  size_t have = std::min(n, end_ - start_);
  // The data points into the buffer, so a later read, peek or discard may move or overwrite it.
  return {std::span<const uint8_t>(buf_.data() + start_, have), have < n ? err : Error()};
}

IoResult BufferedReader::discard(int64_t n) {
  int64_t done = 0;
  while (done < n) {
    if (start_ == end_) {
      // Ends short with the stored error when the source runs out first.
      if (err_) return {done, err_};
      start_ = end_ = 0;
      IoResult r = r_.read(buf_);
      end_ = static_cast<size_t>(r.n);
      if (r.err) err_ = r.err;
      continue;
    }
    size_t k = static_cast<size_t>(std::min<int64_t>(n - done, static_cast<int64_t>(end_ - start_)));
    start_ += k;
    done += static_cast<int64_t>(k);
  }
  return {done, {}};
}

// ProgressReader

IoResult ProgressReader::read(std::span<uint8_t> buf) {
  // Checked before reading, so no bytes are taken from R once a stop is requested.
  if (Cancel.stop_requested()) return {0, ErrCancelled};
  IoResult r = R.read(buf);
  if (r.n > 0 && OnBytes) OnBytes(r.n);
  return r;
}

// BytesReader

IoResult BytesReader::read(std::span<uint8_t> buf) {
  // Unlike readAt, bytes never come with ErrEOF here; it comes only on the next call.
  if (pos_ >= data_.size()) return {0, buf.empty() ? Error() : ErrEOF};
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {static_cast<int64_t>(n), {}};
}

IoResult BytesReader::readAt(std::span<uint8_t> buf, int64_t off) {
  if (off < 0) return {0, newError("negative offset")};
  if (static_cast<uint64_t>(off) >= data_.size()) return {0, buf.empty() ? Error() : ErrEOF};
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off));
  std::memcpy(buf.data(), data_.data() + off, n);
  // A short count always carries ErrEOF, as the ReaderAt interface requires.
  return {static_cast<int64_t>(n), n < buf.size() ? ErrEOF : Error()};
}

// VectorWriter and CountingWriter

IoResult VectorWriter::write(std::span<const uint8_t> buf) {
  data.insert(data.end(), buf.begin(), buf.end());
  return {static_cast<int64_t>(buf.size()), {}};
}

IoResult CountingWriter::write(std::span<const uint8_t> buf) {
  if (w_) {
    IoResult r = w_->write(buf);
    // Counts what the target reports as written, even when it fails.
    count += r.n;
    return r;
  }
  count += static_cast<int64_t>(buf.size());
  return {static_cast<int64_t>(buf.size()), {}};
}

}  // namespace morwend::core
