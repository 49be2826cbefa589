// The file-system calls extraction needs, kept in one place: status without
// following links, exclusive creation, links, times, folders and free space.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/file.h"
#include "core/time.h"

namespace morwend::platform {

// The mode word (core/model.h's layout) of a POSIX st_mode.
uint32_t modeWord(unsigned stMode);

struct FileStatus {
  uint32_t Mode = 0;  // mode word
  int64_t Size = 0;
  bool isDir() const;
  bool isSymlink() const;
};

// Status of the path itself (a symbolic link is not followed). A missing path
// gives an OsError with ENOENT.
core::Result<FileStatus> statNoFollow(const std::string& path);

// Creates a new file for writing only; fails when anything (a link included) is there.
core::Result<std::unique_ptr<core::File>> createExclusive(const std::string& path, uint32_t perm);

// Opens an existing file for reading without following a link in its last segment.
core::Result<std::unique_ptr<core::File>> openNoFollow(const std::string& path);

// Creates a folder and its missing parents with the given permission. An existing
// folder (or a link to one) is success.
core::Error makeDirs(const std::string& path, uint32_t perm);

// A hard link at target naming the same file as source (a link at source is not followed).
core::Error makeHardLink(const std::string& source, const std::string& target);

// Renames from to to unless something stands at to (then an OsError with EEXIST). On a
// file system that can't say so in one step, a hard link and the removal of from stand in,
// and only where neither serves a look before a plain rename.
core::Error renameNoReplace(const std::string& from, const std::string& to);
// The same for two names in the folder held open as dir (AT_FDCWD: paths), which messages
// show as in the folder `shown` (empty: as given).
core::Error renameNoReplaceAt(int dir, const std::string& from, const std::string& to, const std::string& shown);

// A symbolic link at path whose target is linkTarget, with "/" and "\" both read as
// separators and written as the system's.
core::Error makeSymlink(const std::string& linkTarget, const std::string& path);
// The same named `name` in the folder held open as dir, shown as for renameNoReplaceAt.
core::Error makeSymlinkAt(const std::string& linkTarget, int dir, const std::string& name, const std::string& shown);

// The stored target of a symbolic link.
core::Result<std::string> readLink(const std::string& path);

// Sets the access and modification times of the path itself (a link is not followed).
core::Error setTimes(const std::string& path, const core::Time& atime, const core::Time& mtime);

// Bytes free on the path's volume for the calling user; -1 when that cannot be learnt.
int64_t freeSpace(const std::string& path);

// freeSpace's answer from the counts a statvfs query reports for a volume: -1 when the
// volume reports no size, and at most INT64_MAX.
int64_t freeSpaceFromCounts(uint64_t totalBlocks, uint64_t availBlocks, uint64_t fragmentSize);

}  // namespace morwend::platform
