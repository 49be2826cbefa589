// A test-only archive builder: headers, blocks and the index encoder of the package, chunked
// by a fixed size and deduplicated by hash, sessions sealed and footed by hand. It stands in
// for the session writer in reading tests. Tests only.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "mwarchive/block.h"
#include "mwarchive/bytereader.h"
#include "mwarchive/header.h"
#include "mwarchive/index.h"
#include "mwf/mwf.h"
#include "recovery/crc32c.h"

namespace morwend::mwarchive::testing {

struct File {
  File(std::string n, std::string d, core::EntryType t = core::EntryType::File)
      : name(std::move(n)), data(std::move(d)), typ(t) {}
  std::string name;
  std::string data;
  core::EntryType typ = core::EntryType::File;
  int64_t mtime = 0;
  std::shared_ptr<const core::Extra> extra;
  uint8_t xform = 0;
  // For a recompressed entry: the file's own bytes, which its size and CRC describe.
  std::string plain;
};

inline constexpr const char* buildPassword = "build-pw";

inline void putFooter(Bytes& out, int64_t indexOff, int64_t storedLen, uint64_t plainLen, uint32_t crc) {
  for (uint64_t v : {uint64_t(indexOff), uint64_t(storedLen), plainLen})
    for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  out.insert(out.end(), footerMagic.begin(), footerMagic.end());
}

class Builder {
 public:
  // flags: the header's (flagEncrypted, flagBackup).
  explicit Builder(uint8_t flags = 0, size_t chunkSize = 1000, int64_t blockSize = 4096, uint8_t codec = codecMwf)
      : flags_(flags), chunkSize_(chunkSize), blockSize_(blockSize), codec_(codec) {
    if (flags & flagEncrypted) {
      Bytes fk(32, 7);
      auto st = passwordStanza(buildPassword, fk, minCost);
      std::vector<keys::Stanza> v{*st};
      file = *sealHeader(flags, v, fk);
      auto dk = deriveKeys(fk);
      keys.crypt = *newMwCrypt(dk->dataKey);
    } else {
      file = {magic.begin(), magic.end()};
      file.push_back(formatVersion);
      file.push_back(flags);
    }
  }

  // Appends a session holding these files; sflags 1 starts a new history.
  v3Session& session(std::vector<File> files, uint8_t sflags = 0, std::string note = "", int64_t time = 0) {
    v3Session s;
    s.num = static_cast<int64_t>(sessions.size()) + 1;
    s.prevEnd = sessions.empty() ? 0 : sessions.back().end;
    s.time = time;
    s.note = std::move(note);
    s.flags = sflags;
    std::string stream;
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
    for (const auto& f : files) {
      mwEntry e;
      e.name = f.name;
      e.typ = f.typ;
      e.mode = f.typ == core::EntryType::Dir ? 0755 : 0644;
      e.mtime = f.mtime;
      const std::string& own = f.xform != 0 && !f.plain.empty() ? f.plain : f.data;
      e.size = static_cast<int64_t>(own.size());
      e.crc = recovery::crc32c(core::bytesOf(own));
      e.extra = f.extra;
      e.xform = f.xform;
      for (size_t at = 0; at < f.data.size(); at += chunkSize_) {
        std::string c = f.data.substr(at, chunkSize_);
        auto h = hashChunk(core::bytesOf(c));
        uint32_t num;
        if (auto it = known_.find(h); it != known_.end()) {
          num = it->second;
        } else {
          num = nchunk_++;
          known_[h] = num;
          s.chunks.push_back(static_cast<uint32_t>(c.size()));
          s.hashes.push_back(h);
          stream += c;
        }
        appendRun(e.runs, num);
      }
      s.entries.push_back(std::move(e));
    }
    for (size_t at = 0; at < stream.size(); at += static_cast<size_t>(blockSize_)) {
      std::string part = stream.substr(at, static_cast<size_t>(blockSize_));
      Bytes plain(part.begin(), part.end());
      auto c = mwCompress(plain, codec_, 1);
      auto rec = blockRecord(*c, plain, keys.crypt.get(), nblock_++);
      s.blocks.push_back({static_cast<int64_t>(file.size()), 0, static_cast<int64_t>(plain.size())});
      blockPos.push_back(static_cast<int64_t>(file.size()));
      file.insert(file.end(), rec->begin(), rec->end());
    }
    Bytes plain = encodeIndex3(s);
    Bytes stored = *mwf::Encode(plain, 2);
    if (keys.crypt) {
      Bytes sealed;
      putUvarint(sealed, static_cast<uint64_t>(s.num));
      auto body = keys.crypt->seal(blockNonce(~uint64_t(s.num)), stored);
      sealed.insert(sealed.end(), body->begin(), body->end());
      stored = std::move(sealed);
    }
    int64_t indexOff = static_cast<int64_t>(file.size());
    indexOffs.push_back(indexOff);
    file.insert(file.end(), stored.begin(), stored.end());
    putFooter(file, indexOff, static_cast<int64_t>(stored.size()), plain.size(), recovery::crc32c(plain));
    s.end = static_cast<int64_t>(file.size());
    sessions.push_back(std::move(s));
    return sessions.back();
  }

  Bytes file;
  mwKeys keys;
  std::vector<v3Session> sessions;
  std::vector<int64_t> indexOffs;  // where each session's stored index starts
  std::vector<int64_t> blockPos;

 private:
  uint8_t flags_;
  size_t chunkSize_;
  int64_t blockSize_;
  uint8_t codec_;
  std::map<chunkHash, uint32_t> known_;
  uint32_t nchunk_ = 0;
  uint64_t nblock_ = 0;
};

// Random-ish text that compresses a little and differs per seed.
inline std::string content(int seed, size_t n) {
  std::string s;
  s.reserve(n);
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += static_cast<char>('a' + (x >> 16) % 26);
    if ((x >> 8) % 7 == 0) s += ' ';
  }
  s.resize(n);
  return s;
}

}  // namespace morwend::mwarchive::testing
