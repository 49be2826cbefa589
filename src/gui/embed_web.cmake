# Turns every file under WEB_DIR into one C++ source (OUT) holding their bytes, so the
# program serves its web client without any file beside it. Run with cmake -P.
file(GLOB_RECURSE _files RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(SORT _files)
set(_arrays "")
set(_table "")
set(_i 0)
foreach(_f IN LISTS _files)
  file(READ ${WEB_DIR}/${_f} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _n "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" _bytes "${_bytes}")
  string(APPEND _arrays "alignas(8) const uint8_t f${_i}[${_n} + 1] = {\n${_bytes}0};\n")
  string(APPEND _table "    {\"${_f}\", std::span<const uint8_t>(f${_i}, ${_n})},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from src/gui/web by embed_web.cmake; do not edit.
#include \"gui/webfiles.h\"

#include <algorithm>

namespace morwend::gui {
namespace {
${_arrays}
const WebFile files[] = {
${_table}};
}  // namespace

std::span<const WebFile> webFiles() { return files; }

const WebFile* findWebFile(std::string_view path) {
  auto it = std::lower_bound(std::begin(files), std::end(files), path,
                             [](const WebFile& f, std::string_view p) { return f.path < p; });
  return it != std::end(files) && it->path == path ? &*it : nullptr;
}

}  // namespace morwend::gui
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
