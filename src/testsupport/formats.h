// Fake archive formats for tests: a tiny member-list format of our own in a
// streamable and a random-access variant, a one-file format, and stand-ins for the
// real 7z, RAR, ZIP and tar records that recognise the real magics. The stand-ins
// list one member, "payload", holding the archive bytes exactly as the core handed
// them over; the tar stand-in walks the member names of a ustar archive.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/model.h"

namespace morwend::testsupport {

// "fake" (FAKE, ".fake", streamable): magic "MWFAKE01", then per member a 16-bit
// little-endian name length, the name, a 32-bit data length and the data. Data that
// ends part way throws core::Fault from inside the reader.
const core::Format& fakeFormat();
// "fakeseek" (FAKESEEK, ".fks", not streamable): magic "MWFAKES1", same layout; its
// reader insists on random access, so the core must spool a decoded stream for it.
// Its KeyInfo reports a password stanza and two people when a member is named "locked".
const core::Format& fakeSeekFormat();
// "fakeone" (ONE, ".one", single): magic "ONE:", the rest is the one member's data.
const core::Format& fakeOneFormat();

// Stand-ins with the real identifiers, names, extensions, magics and priorities.
const core::Format& sevenZipFormat();  // "7z"
const core::Format& rarFormat();       // "rar"
const core::Format& zipFormat();       // "zip"
const core::Format& tarFormat();       // "tar": walks ustar headers, streamable

// Registers all of the above.
void registerFormats();

using Members = std::vector<std::pair<std::string, std::string>>;
// The bytes of a "fake" (or, with seek, a "fakeseek") archive.
std::vector<uint8_t> fakeArchive(const Members& members, bool seek = false);

// What a walk saw: each member's name, size, method and data.
struct Seen {
  std::string Name;
  int64_t Size = 0;
  std::string Method;
  std::string Data;
};
// A WalkFunc that records every member (reading its data) into out.
core::WalkFunc collect(std::vector<Seen>& out);

}  // namespace morwend::testsupport
