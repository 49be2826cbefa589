// The process-wide registries of archive formats and stream codecs, and the rules
// that turn file names into formats and codecs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/model.h"

namespace morwend::core {

// Append a record; call only during start-up. The record must outlive the program.
void RegisterFormat(const Format* f);
void RegisterCodec(const Codec* c);

// Every registered record, sorted by Priority (higher first), stable.
std::vector<const Format*> Formats();
std::vector<const Codec*> Codecs();

// The first format, in registration order, whose ID equals id.
const Format* FormatByID(std::string_view id);
// The first codec, in registration order, whose ID equals id.
const Codec* CodecByID(std::string_view id);

struct Resolved {
  const core::Format* Format = nullptr;
  std::vector<const Codec*> Codecs;  // outermost first
  bool OK = false;
};
// The format and codec chain that a file name's extensions give.
Resolved ResolveName(std::string_view name);

struct ReadOnlyType {
  std::string Desc;
  bool OK = false;
};
ReadOnlyType ReadOnlyExt(std::string_view name);

// The supported-types table, sorted by category and extension.
std::vector<TypeInfo> AllTypes();

// The name without its longest known archive or compression extension.
std::string TrimExt(std::string_view name);

// Empties both registries. Tests only.
void resetRegistriesForTest();

// Every registered format record in registration order. Tests only.
std::vector<const Format*> registeredFormatsForTest();

}  // namespace morwend::core
