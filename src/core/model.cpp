/*
 * Implements the archive model's small behaviours: entry type names, how an Input yields a
 * sequential stream, a chain's display string, copying a walked member into a source entry, and
 * ordering source entries.
 */
#include "core/model.h"

#include <algorithm>

namespace morwend::core {

const char* String(EntryType t) {
  switch (t) {
    case EntryType::Dir: return "dir";
    case EntryType::Symlink: return "symlink";
    case EntryType::Hardlink: return "hardlink";
    default: return "file";
  }
}

// With neither a private stream nor ReaderAt the result is null, so callers must check it.
std::shared_ptr<Reader> Input::Stream() const {
  if (stream) return stream;
  if (!ReaderAt) return nullptr;
  return std::make_shared<SectionReader>(ReaderAt, 0, Size);
}

Input StreamInput(std::shared_ptr<Reader> stream, std::string name, Options opts) {
  Input in;
  // Size -1 marks the length as unknown; ReaderAt stays null, so Stream() hands out this stream.
  in.Size = -1;
  in.Name = std::move(name);
  in.Opts = std::move(opts);
  in.stream = std::move(stream);
  return in;
}

std::string Chain::String() const {
  std::string out;
  auto add = [&](const std::string& s) {
    if (!out.empty()) out += " + ";
    out += s;
  };
  if (Format) add(Format->Name);
  // For format FAKE with Codecs {gzip} this gives "FAKE + gzip"; a chain holding only that codec
  // gives "gzip".
  for (auto it = Codecs.rbegin(); it != Codecs.rend(); ++it) add((*it)->Name);
  return out.empty() ? "unknown" : out;
}

// Open, Path and Keep keep their defaults; Packed, Method and NamedAfterArchive are not carried
// over.
SrcEntry SourceOf(const Entry& e) {
  SrcEntry s;
  s.Name = e.Name;
  s.Type = e.Type;
  s.Size = e.Size;
  s.Mode = e.Mode;
  s.ModTime = e.ModTime;
  s.Link = e.Link;
  s.Extra = e.Extra;
  return s;
}

// 'B' (0x42) sorts before 'a' (0x61), and entries with equal names keep their input order.
void SortEntries(std::vector<SrcEntry>& entries) {
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SrcEntry& a, const SrcEntry& b) { return a.Name < b.Name; });
}

}  // namespace morwend::core
