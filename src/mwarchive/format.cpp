#include "mwarchive/format.h"

#include <algorithm>

#include "core/registry.h"
#include "mwarchive/block.h"
#include "mwarchive/header.h"
#include "mwarchive/index.h"
#include "mwarchive/reader.h"
#include "mwarchive/write.h"

namespace morwend::mwarchive {

bool isMorwend(std::span<const uint8_t> leading) {
  return leading.size() >= magic.size() && std::equal(magic.begin(), magic.end(), leading.begin());
}

const core::Format& morwendFormat() {
  static const core::Format f{
      .ID = "morwend",
      .Name = "Morwend",
      .Category = "Archive",
      .Types = {{".morwend", "Morwend archive (Morwend's own LZ and context-mixing compression)", false}},
      .Magic = isMorwend,
      .Priority = 70,
      .Read = readMorwend,
      .Streamable = false,
      .Write = writeMorwend,
      .Single = false,
      .NeedsSeekWrite = false,
      .LevelOf = morwendLevelOf,
      .Recovery = true,
      .Extras = true,
      .Append = appendMorwend,
      .Versions = versionsMorwend,
      .Prune = pruneMorwend,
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

void registerAll() { core::RegisterFormat(&morwendFormat()); }

}  // namespace morwend::mwarchive
