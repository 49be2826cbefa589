// The RAR container reader: volumes read one after another, the headers of RAR 1.5 to 4
// and of RAR 5, and each member's data decrypted, joined across volumes, unpacked and
// checked. Everything is read sequentially, so one archive works from a pipe as well.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io.h"
#include "core/time.h"

namespace morwend::formats::rar {

// The reader's own failures that the format maps to password errors.
inline const core::Error errHeadersEncrypted = core::sentinel("rar: archive encrypted, password required");
inline const core::Error errFilesEncrypted = core::sentinel("rar: archived files encrypted, password required");
inline const core::Error errBadPassword = core::sentinel("rar: incorrect password");
inline const core::Error errNextVolume = core::sentinel("rar: next volume needed");
inline const core::Error errUnsupportedMethod = core::sentinel("rar: unsupported method");

// The most key-derivation rounds a RAR 5 archive may ask for, as a power of two.
inline constexpr int kMaxKdfLog = 24;

// What a member's data is encrypted with.
enum class Cipher { None, Rar13, Rar15, Rar20, Aes128, Aes256 };

struct Member {
  std::string Name;  // UTF-8 as stored (RAR 1.5-4 may use "\\")
  bool Dir = false;
  int64_t Size = -1;  // unpacked; -1 unknown
  int64_t Packed = 0;
  uint32_t Mode = 0;  // the entry mode word
  core::Time ModTime;
  int Redir = 0;  // RAR 5 redirection type: 1-3 links, 4 hard link, 5 file copy
  std::string RedirTarget;

  // How the data is stored.
  int Version = 0;  // unpack version: 15, 20, 26, 29, 36; 50 and 70 for RAR 5
  int Method = 0;   // 0 stored, else compressed
  uint64_t Dict = 0;
  bool Solid = false;  // continues the previous member's unpack state
  Cipher Enc = Cipher::None;
  std::vector<uint8_t> Salt;
  std::array<uint8_t, 16> IV{};
  int KdfLog = 0;
  bool HasCheck = false;
  std::array<uint8_t, 8> Check{};
  bool Tweaked = false;  // RAR 5: checksums pass through the hash key
  bool HasCRC = false;
  uint32_t CRC = 0;
  bool HasBlake = false;
  std::array<uint8_t, 32> Blake{};
  bool SplitBefore = false, SplitAfter = false;
  bool IsRar5 = false;

  bool encrypted() const { return Enc != Cipher::None; }
};

// The bytes of one volume after another.
class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  virtual core::IoResult read(std::span<uint8_t> buf) = 0;
  // Moves to the next volume, named as name.partN.rar when `partNaming`, else in the old
  // way: errNextVolume when the source has no way to find one, an error naming the
  // file when it is missing.
  [[nodiscard]] virtual core::Error next(bool partNaming) = 0;
  // Whether the first volume's name has the name.partN.rar form.
  virtual bool partNamed() const { return false; }
};

// Volumes by path: the set `path` belongs to, from its first volume when that exists.
core::Result<std::unique_ptr<VolumeSource>> openVolumePath(const std::string& path);
// One stream; a later volume cannot be reached.
std::unique_ptr<VolumeSource> streamSource(std::shared_ptr<core::Reader> r);

// The volume after `path` in the set's naming: name.partN.rar keeps N's width when
// `partNaming`, else name.rar, name.r00 ... name.r99, name.s00 ...
std::string nextVolumeName(const std::string& path, bool partNaming);
// The first volume of the set a name belongs to, or the name itself.
std::string firstVolumeName(const std::string& path);

class Archive {
 public:
  Archive(std::unique_ptr<VolumeSource> src, std::string password);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Finds the marker and reads the archive's opening headers.
  [[nodiscard]] core::Error start();
  // The next member, leaving the previous one's data behind; ErrEOF at the end.
  core::Result<const Member*> next();
  // The current member's data: unpacked, checked at its end. Only once per member.
  core::Result<std::unique_ptr<core::Reader>> open();
  // After the last member: the RAR 5 end block was missing or cut short, which the
  // walk passes over once every member before it was whole.
  bool endCut() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> p_;
};

}  // namespace morwend::formats::rar
