// Sessions of a version-3 archive: the index each session stores (with its extras record), the
// footer that ends it, the backward chain from the last valid session, the archive-wide block
// and chunk tables loaded from that chain, and the versions the sessions make visible.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io.h"
#include "core/model.h"
#include "mwarchive/chunk.h"
#include "mwarchive/header.h"

namespace morwend::mwarchive {

inline constexpr std::array<uint8_t, 4> indexMagic = {'M', 'W', '3', 'I'};
inline constexpr std::array<uint8_t, 4> extrasMagic = {'M', 'W', 'X', '1'};
inline constexpr std::array<uint8_t, 8> footerMagic = {'M', 'W', 'S', 'T', 'E', 'N', 'D', 0};
inline constexpr int64_t footerSize = 36;
inline constexpr uint64_t maxPlainIndex = uint64_t(1) << 32;
inline constexpr int64_t scanWindow = 1 << 20;
inline constexpr int64_t scanLimit = int64_t(256) << 20;
inline constexpr int64_t maxSessions = 1 << 20;
inline constexpr uint8_t sessionNewHistory = 1;

inline const core::Error errTruncated = core::sentinel("morwend: archive is truncated");
inline const core::Error errNoIndex = core::sentinel("morwend: archive is truncated or damaged (no index)");
inline const core::Error errCorruptFooter = core::sentinel("morwend: corrupt footer");
inline const core::Error errIndexAuth = core::sentinel("morwend: index failed authentication");
inline const core::Error errIndexChecksum = core::sentinel("morwend: index checksum error");
inline const core::Error errCorruptChain = core::sentinel("morwend: corrupt session chain");
inline const core::Error errSessionNumbers = core::sentinel("morwend: corrupt session numbers");
inline const core::Error errTablesDisagree = core::sentinel("morwend: chunk and block tables disagree");
inline const core::Error errChunkRange = core::sentinel("morwend: corrupt index (chunk out of range)");

struct mwBlockRef {
  int64_t pos = 0;
  int64_t start = 0;
  int64_t usize = 0;
  bool operator==(const mwBlockRef&) const = default;
};

struct mwEntry {
  std::string name;
  core::EntryType typ = core::EntryType::File;
  uint32_t mode = 0;
  int64_t mtime = 0;
  std::string link;
  int64_t off = 0;
  int64_t size = 0;
  uint32_t crc = 0;
  std::shared_ptr<const core::Extra> extra;
  std::vector<run> runs;
  uint8_t xform = 0;
  int64_t stored = 0;
};

struct v3Session {
  int64_t num = 0;
  int64_t time = 0;
  std::string note;
  uint8_t flags = 0;
  int64_t prevEnd = 0;
  int64_t end = 0;
  std::vector<mwBlockRef> blocks;
  std::vector<uint32_t> chunks;
  std::vector<chunkHash> hashes;
  std::vector<mwEntry> entries;
  uint32_t firstChnk = 0;
  int64_t added = 0;
};

struct v3Archive {
  mwKeys keys;
  uint8_t flags = 0;
  std::vector<v3Session> sessions;
  std::vector<mwBlockRef> blocks;
  std::vector<int64_t> chunkOff;
  int64_t end = 0;

  // 0 = the newest session; otherwise the visible session with that number.
  core::Result<const v3Session*> version(int64_t number) const;
  // Index of the oldest visible session.
  size_t firstVisible() const;
};

// What opening an archive tells its reader about the bytes after the last whole session: the
// remains of a write cut short or damaged, whose version is lost while the earlier ones read.
std::string unreadTailMessage(int64_t bytes);

// The plain index of a session; the writer sorts the entries by name before.
std::vector<uint8_t> encodeIndex3(const v3Session& s);
// What follows the block table (the chunks, the entries and their extras), which the session
// writer encodes while its last blocks are still being packed. It is put in buf from at on,
// after room for what comes up to it with a table of up to blocks blocks.
struct indexRest {
  std::vector<uint8_t> buf;
  size_t at = 0;
};
indexRest encodeIndex3Rest(const v3Session& s, size_t blocks);
// The whole index from that, put together in rest.buf, where the returned bytes are.
std::span<const uint8_t> encodeIndex3(const v3Session& s, indexRest& rest);
core::Result<v3Session> decodeIndex3(std::span<const uint8_t> plain);

// The extras record of the entries that carry a non-empty Extra; nothing when none does.
void appendExtras(std::vector<uint8_t>& out, std::span<const mwEntry> entries);
// Reads an extras record (magic included) into the entries; records naming no entry are
// dropped. A malformed record is errCorruptIndex.
core::Error readExtras(std::span<const uint8_t> data, std::span<mwEntry> entries);

// The footer's fields.
struct Footer {
  int64_t indexOff = 0;
  int64_t storedLen = 0;
  uint64_t plainLen = 0;
  uint32_t crc = 0;
};
Footer parseFooter(std::span<const uint8_t, footerSize> b);

// The plain index from its stored bytes (unsealed when the keys hold a crypt).
core::Result<std::vector<uint8_t>> openIndex(std::span<const uint8_t> stored, uint64_t plainLen, uint32_t crc,
                                             const mwKeys& keys);

struct SessionRead {
  v3Session session;
  int64_t indexOff = 0;
};
core::Result<SessionRead> readSession(core::ReaderAt& ra, int64_t end, const mwKeys& keys);
// The end offset of the last session that reads whole.
core::Result<int64_t> lastFooter(core::ReaderAt& ra, int64_t size, const mwKeys& keys);
core::Result<v3Archive> loadArchive(core::ReaderAt& ra, int64_t size, const mwKeys& keys, uint8_t flags);
core::Result<v3Archive> openV3(const core::Input& in);

core::Version versionOf(const v3Session& s);
core::Result<std::vector<core::Version>> versionsMorwend(const core::Input& in);

// Unix nanoseconds as a local time; 0 is the zero time.
core::Time localNanos(int64_t ns);

}  // namespace morwend::mwarchive
