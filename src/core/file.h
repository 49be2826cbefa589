// Local files through POSIX descriptors, with errors that name the operation and path.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/io.h"

namespace morwend::core {

// Also a Seeker: writers of formats that need a seekable output (NeedsSeekWrite)
// find it with dynamic_cast<Seeker*>.
class File final : public ReadCloser, public WriteCloser, public ReaderAtCloser, public Seeker {
 public:
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // flags as for open(2); mode applies when creating.
  static Result<std::unique_ptr<File>> open(const std::string& path, int flags = O_RDONLY, unsigned mode = 0666);
  static Result<std::unique_ptr<File>> create(const std::string& path) {
    return open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  }
  // Takes over a descriptor.
  static std::unique_ptr<File> adopt(int fd, std::string path);

  IoResult read(std::span<uint8_t> buf) override;
  IoResult readAt(std::span<uint8_t> buf, int64_t off) override;
  IoResult write(std::span<const uint8_t> buf) override;
  IoResult writeAt(std::span<const uint8_t> buf, int64_t off);
  Error close() override;

  Result<int64_t> size() const;
  Result<int64_t> seek(int64_t off, int whence) override;
  Error truncate(int64_t size);
  Error sync();
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Whole-file helpers.
Result<std::vector<uint8_t>> readFile(const std::string& path);
Error writeFile(const std::string& path, std::span<const uint8_t> data, unsigned mode = 0666);
Result<int64_t> fileSize(const std::string& path);
bool pathExists(const std::string& path);

}  // namespace morwend::core
