/*
 * Wraps one POSIX descriptor per File, owned by the object and closed by close() or the
 * destructor, and builds whole-file helpers on top. Reads, positional reads and both write forms
 * retry when a signal interrupts them. readAt and both writes loop until the span is done, and
 * writes go out in pieces of at most writeStep. Failures come back as errors that name the
 * operation and the File's path.
 */
#include "core/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace morwend::core {

File::~File() {
  // close() leaves -1 behind, so a descriptor is never closed twice here.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<File>> File::open(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    // O_CLOEXEC is always added, and the call repeats while a signal interrupts it.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(osError("open", path));
  return std::unique_ptr<File>(new File(fd, path));
}

std::unique_ptr<File> File::adopt(int fd, std::string path) {
  // The File closes fd from now on.
  return std::unique_ptr<File>(new File(fd, std::move(path)));
}

IoResult File::read(std::span<uint8_t> buf) {
  // An empty buffer returns 0 bytes and no error without a system call, so it never reports EOF.
  if (buf.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, osError("read", path_)};
    }
    // A zero-byte read into a nonempty buffer means end of file.
    if (n == 0) return {0, ErrEOF};
    // A short count is returned as it is, after one successful call, unlike readAt.
    return {n, {}};
  }
}

IoResult File::readAt(std::span<uint8_t> buf, int64_t off) {
  if (off < 0) return {0, newError("negative offset")};
  int64_t got = 0;
  // Keeps reading until buf is full: with 16 bytes in the file, off 10 and a 10-byte buf, it gets
  // 6 bytes and then 0, and returns 6 with ErrEOF.
  while (got < static_cast<int64_t>(buf.size())) {
    ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - static_cast<size_t>(got), off + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On failure, got tells the caller how many bytes arrived before it.
      return {got, osError("read", path_)};
    }
    if (n == 0) return {got, ErrEOF};
    got += n;
  }
  return {got, {}};
}

// Writes reach the system in steps of at most this: for one larger write the page cache takes
// large pages, and on a virtual machine that hands free memory back to its host each of those
// costs a fault in the host when it is first written. Measured there, writing an archive in
// steps of 16 MiB spent six times as long copying into the cache as in these steps.
constexpr size_t writeStep = size_t(256) << 10;

IoResult File::write(std::span<const uint8_t> buf) {
  int64_t done = 0;
  while (done < static_cast<int64_t>(buf.size())) {
    // With writeStep at 256 KiB, a 1 MiB buffer goes out in four calls; short writes just advance
    // done.
    ssize_t n = ::write(fd_, buf.data() + done, std::min(buf.size() - static_cast<size_t>(done), writeStep));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, osError("write", path_)};
    }
    done += n;
  }
  return {done, {}};
}

IoResult File::writeAt(std::span<const uint8_t> buf, int64_t off) {
  int64_t done = 0;
  while (done < static_cast<int64_t>(buf.size())) {
    ssize_t n =
        ::pwrite(fd_, buf.data() + done, std::min(buf.size() - static_cast<size_t>(done), writeStep), off + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, osError("write", path_)};
    }
    done += n;
  }
  return {done, {}};
}

Error File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // fd_ is cleared before the call, so a second close or the destructor does nothing; EINTR from
  // close is not reported.
  if (::close(fd) != 0 && errno != EINTR) return osError("close", path_);
  return {};
}

Result<int64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(osError("stat", path_));
  return static_cast<int64_t>(st.st_size);
}

Result<int64_t> File::seek(int64_t off, int whence) {
  // whence is passed through as for lseek(2), and the result is the new offset.
  off_t r = ::lseek(fd_, off, whence);
  if (r < 0) return fail(osError("seek", path_));
  return static_cast<int64_t>(r);
}

Error File::truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return osError("truncate", path_);
  return {};
}

Error File::sync() {
  if (::fsync(fd_) != 0) return osError("sync", path_);
  return {};
}

Result<std::vector<uint8_t>> readFile(const std::string& path) {
  auto f = File::open(path);
  if (!f) return fail(f.error());
  auto data = readAll(**f);
  (*f)->close();
  return data;
}

Error writeFile(const std::string& path, std::span<const uint8_t> data, unsigned mode) {
  auto f = File::open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!f) return f.error();
  Error err = writeAll(**f, data);
  Error cerr = (*f)->close();
  // A write error is reported ahead of a close error.
  return err ? err : cerr;
}

Result<int64_t> fileSize(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so this is the size of the target.
  if (::stat(path.c_str(), &st) != 0) return fail(osError("stat", path));
  return static_cast<int64_t>(st.st_size);
}

bool pathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace morwend::core
