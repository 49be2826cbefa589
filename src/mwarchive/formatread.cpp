// The container's record for reading alone: a program that only extracts (the
// self-extractor) registers it and so links none of the writing side.
#include <algorithm>

#include "core/registry.h"
#include "mwarchive/block.h"
#include "mwarchive/format.h"
#include "mwarchive/header.h"
#include "mwarchive/index.h"
#include "mwarchive/reader.h"

namespace morwend::mwarchive {

bool isMorwend(std::span<const uint8_t> leading) {
  return leading.size() >= magic.size() && std::equal(magic.begin(), magic.end(), leading.begin());
}

const core::Format& morwendReadFormat() {
  static const core::Format f{
      .ID = "morwend",
      .Name = "Morwend",
      .Category = "Archive",
      .Types = {{".morwend", "Morwend archive (Morwend's own LZ and context-mixing compression)", false}},
      .Magic = isMorwend,
      .Priority = 70,
      .Read = readMorwend,
      .Streamable = false,
      .Single = false,
      .NeedsSeekWrite = false,
      .LevelOf = morwendLevelOf,
      .Recovery = true,
      .Extras = true,
      .Versions = versionsMorwend,
      .Recipients = true,
      .KeyInfo =
          [](const core::Input& in) {
            core::Format::KeyInfoResult r;
            if (!in.ReaderAt) return r;
            auto k = stanzaKinds(*in.ReaderAt, in.Size);
            r.Password = k.password;
            r.Keys = k.others;
            return r;
          },
  };
  return f;
}

void registerReader() { core::RegisterFormat(&morwendReadFormat()); }

}  // namespace morwend::mwarchive
