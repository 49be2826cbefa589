// morwend-gui: the desktop program's entry.
#include <cstdio>
#include <cstring>

#include "core/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("morwend %s\n", morwend::core::kVersion);
      return 0;
    }
  }
  std::printf("morwend %s\n", morwend::core::kVersion);
  return 0;
}
