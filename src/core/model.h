// The archive model: members, sources, format and codec records, options and inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io.h"
#include "core/time.h"

namespace morwend::core {

// The mode word: Unix permission bits low, type and special bits high.
namespace mode {
inline constexpr uint32_t Perm = 0777;
inline constexpr uint32_t Irregular = 1u << 19;
inline constexpr uint32_t Sticky = 1u << 20;
inline constexpr uint32_t CharDevice = 1u << 21;  // together with Device
inline constexpr uint32_t Setgid = 1u << 22;
inline constexpr uint32_t Setuid = 1u << 23;
inline constexpr uint32_t Socket = 1u << 24;
inline constexpr uint32_t NamedPipe = 1u << 25;
inline constexpr uint32_t Device = 1u << 26;
inline constexpr uint32_t Symlink = 1u << 27;
inline constexpr uint32_t Temporary = 1u << 28;
inline constexpr uint32_t Exclusive = 1u << 29;
inline constexpr uint32_t Append = 1u << 30;
inline constexpr uint32_t Dir = 1u << 31;
inline constexpr uint32_t TypeMask = Dir | Symlink | NamedPipe | Socket | Device | CharDevice | Irregular;
}  // namespace mode

enum class EntryType : int { File = 0, Dir = 1, Symlink = 2, Hardlink = 3 };
// "file", "dir", "symlink", "hardlink"; any other value gives "file".
const char* String(EntryType t);

struct Stream {
  std::string Name;
  std::vector<uint8_t> Data;
};

// Windows member attributes.
struct Extra {
  std::vector<Stream> Streams;
  std::string Security;  // SDDL
  uint32_t Attrs = 0;
  bool Empty() const { return Streams.empty() && Security.empty() && Attrs == 0; }
};
inline bool Empty(const Extra* e) { return e == nullptr || e->Empty(); }

using OpenFunc = std::function<Result<std::unique_ptr<ReadCloser>>()>;

struct Entry {
  std::string Name;
  EntryType Type = EntryType::File;
  int64_t Size = -1;
  int64_t Packed = -1;
  uint32_t Mode = 0;
  core::Time ModTime;
  std::string Link;
  std::string Method;
  std::shared_ptr<const core::Extra> Extra;
  OpenFunc Open;  // valid only during the WalkFunc call that received the entry
  // Named by the walk after the archive, having no usable name of its own: another member
  // than one stored under that name.
  bool NamedAfterArchive = false;
};

using WalkFunc = std::function<Error(const Entry&)>;

struct SrcEntry {
  std::string Name;
  EntryType Type = EntryType::File;
  int64_t Size = 0;
  uint32_t Mode = 0;
  core::Time ModTime;
  std::string Link;
  OpenFunc Open;
  std::string Path;
  std::shared_ptr<const core::Extra> Extra;
  bool Keep = false;
};

struct FileType {
  std::string Ext;  // with its leading dot
  std::string Desc;
  bool ReadOnly = false;
};

struct Options {
  int64_t Level = -1;
  std::string Password;
  std::string Method;
  std::string Charset;
  std::stop_token Cancel;
  std::function<void(int64_t)> Progress;
  std::vector<std::string> Recipients;
  std::vector<std::string> Identities;
  int64_t Version = 0;
  bool Backup = false;
  std::string Note;
  bool Recompress = false;
  // Told of what a write dropped or worked around without failing.
  std::function<void(const Error&)> Warn;
  // Set while the items' extras are still being read beside the write: the writer calls it
  // before it reads any item's Extra, and it returns once they are all read.
  std::function<void()> ExtrasReady;
};

// A reader's note of what it passed over without failing: to the options' Warn when
// the caller gave one, else a "warning: " line on the standard error stream.
void warnReader(const Options& o, const Error& note);

struct Input {
  std::shared_ptr<core::ReaderAt> ReaderAt;
  int64_t Size = -1;
  std::string Name;
  std::string Path;
  Options Opts;
  std::shared_ptr<Reader> stream;  // private: the source of a decompressed stream

  // The private stream when there is one, else a fresh reader over ReaderAt from 0.
  std::shared_ptr<Reader> Stream() const;
};

Input StreamInput(std::shared_ptr<Reader> stream, std::string name, Options opts);

struct Version {
  int64_t Num = 0;
  core::Time Time;
  std::string Note;
  int64_t Files = 0;
  int64_t Size = 0;
  int64_t Added = 0;
  bool Backup = false;
};

struct Format {
  std::string ID;
  std::string Name;
  std::string Category;
  std::vector<FileType> Types;
  std::function<bool(std::span<const uint8_t>)> Magic;
  int64_t Priority = 0;
  std::function<Error(const Input&, const WalkFunc&)> Read;
  bool Streamable = false;
  std::function<Error(Writer&, std::span<const SrcEntry>, const Options&)> Write;
  bool Single = false;
  bool NeedsSeekWrite = false;
  std::function<int64_t(std::span<const std::string>)> LevelOf;
  bool Recovery = false;
  // Stores items' extras; its writer waits on Options::ExtrasReady before reading them.
  bool Extras = false;
  std::function<Error(const std::string&, std::span<const SrcEntry>, const Options&)> Append;
  std::function<Result<std::vector<core::Version>>(const Input&)> Versions;
  std::function<Error(const std::string&, const std::function<bool(const core::Version&)>&, const Options&)> Prune;
  bool Recipients = false;
  struct KeyInfoResult {
    bool Password = false;
    int64_t Keys = 0;
  };
  std::function<KeyInfoResult(const Input&)> KeyInfo;
};

struct Codec {
  std::string ID;
  std::string Name;
  std::vector<FileType> Types;
  std::vector<FileType> TarTypes;
  std::function<bool(std::span<const uint8_t>)> Magic;
  // A decoder over src; src must outlive it, and closing it does not close src.
  std::function<Result<std::unique_ptr<ReadCloser>>(Reader& src)> NewReader;
  // An encoder into sink; closing it finishes the stream but does not close sink.
  std::function<Result<std::unique_ptr<WriteCloser>>(Writer& sink, const Options&)> NewWriter;
  int64_t Priority = 0;
  bool TarCommon = false;
};

struct TypeInfo {
  std::string Ext, Desc, Engine, Category;
  bool CanRead = false, CanWrite = false;
};

struct Chain {
  const core::Format* Format = nullptr;
  std::vector<const Codec*> Codecs;  // outermost first
  // The format's name, then the codecs innermost first, joined by " + "; "unknown" when empty.
  std::string String() const;
};

// Orders source entries by Name in byte order, stably.
void SortEntries(std::vector<SrcEntry>& entries);

// A member as a source of a new write: its name, type, size, mode, time, link and extras;
// the caller decides how it is opened (Open) or whether its stored data is kept (Keep).
SrcEntry SourceOf(const Entry& e);

}  // namespace morwend::core
