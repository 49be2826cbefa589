// Self-extracting programs: a copy of the self-extractor, an own-format archive behind
// it, then the 16-byte trailer (the archive's offset and "ZURORUZA"), optionally
// followed by a recovery record. The core's Open finds the archive again by the trailer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/model.h"

namespace morwend::sfx {

// A stub shorter than this is a placeholder, not a program.
inline constexpr size_t kMinStub = 1024;

// The targets whose stub is present: "windows/amd64", then "windows/arm64".
std::vector<std::string> Targets();

// The stub program for a target.
core::Result<std::vector<uint8_t>> stub(const std::string& target);

// Writes the self-extractor for an existing own-format archive; an empty target is
// "windows/amd64".
[[nodiscard]] core::Error Make(const std::string& archive, const std::string& output, const std::string& target);

// Writes an own-format archive of the entries and turns it into a self-extractor at
// output, with a recovery record of the fraction when it is above 0.
[[nodiscard]] core::Error Create(const std::string& output, std::span<core::SrcEntry> entries,
                                 const std::string& target, double fraction, const core::Options& opts);

// Where the stubs come from: the embedded file of that name ("stubs/sfx-windows-amd64.exe")
// or an error. Replaceable for tests; the default reads what the program embeds.
using StubSource = std::function<core::Result<std::vector<uint8_t>>(const std::string& file)>;
void setStubSource(StubSource source);

}  // namespace morwend::sfx
