// morwend-sfx: the self-extractor's entry.
#include <cstdio>

#include "core/version.h"

int main() {
  std::printf("morwend self-extractor %s\n", morwend::core::kVersion);
  return 0;
}
