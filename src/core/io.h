// Byte streams: small reader/writer interfaces and the helpers every package shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"

namespace morwend::core {

// End of data, returned together with whatever bytes exist (identity).
inline const Error ErrEOF = sentinel("EOF");
// An exact read that ended early.
inline const Error ErrUnexpectedEOF = sentinel("unexpected EOF");

struct IoResult {
  int64_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. At the end of data gives ErrEOF (possibly with n > 0).
  virtual IoResult read(std::span<uint8_t> buf) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Fills buf from offset off; a short count always comes with an error (ErrEOF at the end).
  virtual IoResult readAt(std::span<uint8_t> buf, int64_t off) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf or gives an error.
  virtual IoResult write(std::span<const uint8_t> buf) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Finishes the stream and reports; destructors only release.
  virtual Error close() = 0;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  // whence as for lseek (SEEK_SET, SEEK_CUR, SEEK_END); gives the new position.
  virtual Result<int64_t> seek(int64_t off, int whence) = 0;
};

// Closer is a virtual base so one object can be several of these at once.
class ReadCloser : public Reader, public virtual Closer {};
class WriteCloser : public Writer, public virtual Closer {};
class ReaderAtCloser : public ReaderAt, public virtual Closer {};

// Helpers for writing strings and byte vectors.
Error writeAll(Writer& w, std::span<const uint8_t> data);
Error writeAll(Writer& w, std::string_view data);

// Fills buf completely: ErrUnexpectedEOF when the data ends part way, ErrEOF when it
// ends before the first byte.
IoResult readFull(Reader& r, std::span<uint8_t> buf);
// Same for a random-access source.
IoResult readFullAt(ReaderAt& r, std::span<uint8_t> buf, int64_t off);
// Reads until ErrEOF; at most `limit` bytes when limit >= 0 (more is an error).
Result<std::vector<uint8_t>> readAll(Reader& r, int64_t limit = -1);
// Copies until ErrEOF; gives the count and the first read or write error (not ErrEOF).
IoResult copy(Writer& dst, Reader& src, std::stop_token cancel = {});
// Copies exactly n bytes; ErrUnexpectedEOF when the source ends early.
IoResult copyN(Writer& dst, Reader& src, int64_t n);
// Reads r to its end, dropping the bytes; gives the first error (not ErrEOF). A decoder
// checks a whole stream's checksum only once it reaches the end, so whatever stops
// reading a decoded stream early drains it this way before it reports success.
Error drain(Reader& r, std::stop_token cancel = {});

// A Reader over a range of a ReaderAt; `size` < 0 means no end.
class SectionReader final : public Reader, public ReaderAt {
 public:
  SectionReader(std::shared_ptr<ReaderAt> src, int64_t off, int64_t size);
  IoResult read(std::span<uint8_t> buf) override;
  IoResult readAt(std::span<uint8_t> buf, int64_t off) override;
  int64_t size() const { return size_; }

 private:
  std::shared_ptr<ReaderAt> src_;
  int64_t base_, size_, pos_ = 0;
};

// Gives at most n bytes of the underlying reader, then ErrEOF. Does not own it.
class LimitReader final : public Reader {
 public:
  LimitReader(Reader& r, int64_t n) : r_(r), left_(n) {}
  IoResult read(std::span<uint8_t> buf) override;
  int64_t remaining() const { return left_; }

 private:
  Reader& r_;
  int64_t left_;
};

// Buffers a reader and lets callers look ahead without consuming. Does not own it.
class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(Reader& r, size_t bufSize = 64 * 1024);
  IoResult read(std::span<uint8_t> buf) override;
  // Up to n bytes ahead (fewer only at the end of data or on an error, which is returned).
  struct Peeked {
    std::span<const uint8_t> data;
    Error err;
  };
  Peeked peek(size_t n);
  // Drops n buffered-or-upcoming bytes.
  IoResult discard(int64_t n);

 private:
  Error fill(size_t want);
  Reader& r_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  Error err_;
};

// A buffered view of a reader: the reader itself when it already is a BufferedReader,
// else a new one over it, owned here.
class BufferedSource {
 public:
  explicit BufferedSource(Reader& r, size_t bufSize = 64 * 1024) {
    if (auto* b = dynamic_cast<BufferedReader*>(&r)) {
      r_ = b;
    } else {
      own_ = std::make_unique<BufferedReader>(r, bufSize);
      r_ = own_.get();
    }
  }
  BufferedReader& operator*() const { return *r_; }
  BufferedReader* operator->() const { return r_; }
  BufferedReader* get() const { return r_; }

 private:
  std::unique_ptr<BufferedReader> own_;
  BufferedReader* r_ = nullptr;
};

// Tests the cancel signal before each read and reports the bytes read.
class ProgressReader final : public Reader {
 public:
  ProgressReader(Reader& r, std::function<void(int64_t)> onBytes, std::stop_token cancel)
      : R(r), OnBytes(std::move(onBytes)), Cancel(std::move(cancel)) {}
  IoResult read(std::span<uint8_t> buf) override;

  Reader& R;
  std::function<void(int64_t)> OnBytes;
  std::stop_token Cancel;
};

// A ProgressReader that owns the stream it reads and closes through it.
class ProgressReadCloser final : public ReadCloser {
 public:
  ProgressReadCloser(std::unique_ptr<ReadCloser> inner, std::function<void(int64_t)> onBytes, std::stop_token cancel)
      : inner_(std::move(inner)), pr_(*inner_, std::move(onBytes), std::move(cancel)) {}
  IoResult read(std::span<uint8_t> buf) override { return pr_.read(buf); }
  Error close() override { return inner_->close(); }

 private:
  std::unique_ptr<ReadCloser> inner_;
  ProgressReader pr_;
};

// Reads from memory; also random access.
class BytesReader final : public ReadCloser, public ReaderAt {
 public:
  explicit BytesReader(std::vector<uint8_t> data) : data_(std::move(data)) {}
  explicit BytesReader(std::span<const uint8_t> data) : data_(data.begin(), data.end()) {}
  explicit BytesReader(std::string_view data) : data_(data.begin(), data.end()) {}
  IoResult read(std::span<uint8_t> buf) override;
  IoResult readAt(std::span<uint8_t> buf, int64_t off) override;
  Error close() override { return {}; }
  int64_t size() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// Appends to a byte vector.
class VectorWriter final : public WriteCloser {
 public:
  IoResult write(std::span<const uint8_t> buf) override;
  Error close() override { return {}; }
  std::vector<uint8_t> data;
};

// Counts what passes through to another writer (or nowhere when none).
class CountingWriter final : public Writer {
 public:
  explicit CountingWriter(Writer* w = nullptr) : w_(w) {}
  IoResult write(std::span<const uint8_t> buf) override;
  int64_t count = 0;

 private:
  Writer* w_;
};

// A closer that runs a function.
class FuncCloser final : public Closer {
 public:
  explicit FuncCloser(std::function<Error()> f) : f_(std::move(f)) {}
  Error close() override { return f_ ? std::exchange(f_, nullptr)() : Error(); }

 private:
  std::function<Error()> f_;
};

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace morwend::core
