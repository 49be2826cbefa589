// The web client's files, compiled into the program from the folder web/.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace morwend::gui {

struct WebFile {
  std::string_view path;  // relative to web/, "/" separators
  std::span<const uint8_t> data;
};

// Every embedded file, sorted by path.
std::span<const WebFile> webFiles();
// The file at path, or null.
const WebFile* findWebFile(std::string_view path);

}  // namespace morwend::gui
