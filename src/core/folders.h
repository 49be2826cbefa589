// The folders of an extraction's destination, held open and reached from it by descriptor.
//
// An extraction makes, places, times and removes its items relative to the folder that
// holds them, held open, never by a path walked again: another program that can write in
// the destination and puts a link at a folder's name meanwhile can't send a member's bytes
// (or the rename that places them) through that link. Each folder is reached from the
// destination with no link followed on the way, and one found a link is refused as a
// member's linked parent is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/time.h"
#include "platform/fsops.h"

namespace morwend::core {

// A folder held open, and its path (for messages, the lock file of temporary names, and
// the calls that take a path: see heldPath).
struct HeldFolder {
  int fd = -1;
  std::string path;
  HeldFolder(int f, std::string p) : fd(f), path(std::move(p)) {}
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  // An item's path, for messages.
  std::string shown(std::string_view name) const {
    return (path == "/" ? path : path + "/") + std::string(name);
  }
};
using Folder = std::shared_ptr<const HeldFolder>;

// A path that reaches the folder held as fd (and, with name, the item named so in it)
// without walking its path again: through the process's own table of descriptors, where
// the system has one mounted, else the path itself.
std::string heldPath(int fd, const std::string& path, std::string_view name = {});

// The destination folder, held open, and the folders below it that the extraction reaches:
// each reach opens the folder afresh (one call where the system has openat2), so that what
// a folder's name holds now is what is met.
class DestFolders {
 public:
  // Makes the destination (and its parents) where missing and holds it open.
  Error open(const std::string& dest);
  const Folder& root() const { return root_; }

  // The folder at rel ("a/b"; empty: the destination), reached from the destination with
  // no link followed. With make, missing folders are made with mode (and *made tells
  // whether the last one was); without, a missing one is an error with ENOENT. A link on
  // the way gives "refusing to extract <shown>: parent <path> is a symlink"; another
  // item in a folder's place gives the error of making a folder there.
  Result<Folder> reach(const std::string& rel, const std::string& shown, bool make, uint32_t mode = 0755,
                       bool* made = nullptr);
 private:
  Folder root_;
};

// The calls an extraction makes on items in a held folder, each by name in it. Errors name
// the item's path.
Result<platform::FileStatus> statAt(const HeldFolder& f, const std::string& name);
Error renameAt(const HeldFolder& f, const std::string& from, const std::string& to);
// As platform::renameNoReplace: EEXIST when something stands at `to`.
Error renameNoReplaceAt(const HeldFolder& f, const std::string& from, const std::string& to);
void unlinkAt(const HeldFolder& f, const std::string& name);
Error rmdirAt(const HeldFolder& f, const std::string& name);
// A hard link named `name` in f to the item `srcName` in src (a link there not followed).
Error hardLinkAt(const HeldFolder& src, const std::string& srcName, const HeldFolder& f, const std::string& name);
// A symbolic link named `name` in f to linkTarget ("\" read as "/").
Error symlinkAt(const std::string& linkTarget, const HeldFolder& f, const std::string& name);
Error setTimesAt(const HeldFolder& f, const std::string& name, const Time& t);
// Opens a file in f for reading; a link there is not followed.
Result<std::unique_ptr<File>> openAt(const HeldFolder& f, const std::string& name);
// The folder at path, held open.
Result<Folder> openFolder(const std::string& path);
// The folder `name` in f, held open; a link there is refused, not followed.
Result<Folder> openChild(const HeldFolder& f, const std::string& name);
// The names in a folder (not "." and ".."), in the order the system lists them.
Result<std::vector<std::string>> listFolder(const HeldFolder& f);
// Whether the folder `name` in f (not a link) holds nothing.
bool emptyFolderAt(const HeldFolder& f, const std::string& name);
// The last part of a path (all of it when it has no "/").
inline std::string leafName(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

}  // namespace morwend::core
