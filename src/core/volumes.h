// Split volumes: numbered files (path.001, path.002, ...) that together hold one archive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/file.h"

namespace morwend::core {

struct VolumeName {
  std::string Base;
  int64_t Num = 0;
  bool OK = false;
};
// The base and number of a volume name ("<base>.<3 or more digits>", number > 0).
VolumeName VolumeBase(std::string_view path);

// The existing volumes of the set the path belongs to, from volume 1 in number order;
// empty when the path is no volume name or volume 1 is missing.
std::vector<std::string> VolumePaths(std::string_view path);

// A volume numbered 1 whose base's file name resolves to a known type.
bool isVolumeName(std::string_view path);

// A volume set read as one random-access file.
class MultiFile final : public ReaderAtCloser {
 public:
  IoResult readAt(std::span<uint8_t> buf, int64_t off) override;
  Error close() override;  // closes every volume; never fails
  int64_t size() const { return size_; }

 private:
  friend Result<std::unique_ptr<MultiFile>> openVolumes(const std::vector<std::string>& paths);
  std::vector<std::unique_ptr<File>> files_;
  std::vector<int64_t> offs_;
  int64_t size_ = 0;
};

Result<std::unique_ptr<MultiFile>> openVolumes(const std::vector<std::string>& paths);

// Splits a finished file into volumes of volSize bytes (volSize > 0), working from the
// end so that at most one volume's worth of extra space is needed. Gives the volume
// paths, or just the path when the file fits in one volume.
Result<std::vector<std::string>> SplitFile(const std::string& path, int64_t volSize);

// Deletes every volume of the path (path.NNN...); errors are ignored.
void RemoveVolumes(const std::string& path);

}  // namespace morwend::core
