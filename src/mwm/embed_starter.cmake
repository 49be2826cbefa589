# Turns the stored starter stream (IN) and its CRC-32 (CRC, a file holding 8 hex digits)
# into one C++ source (OUT), so the dictionary travels inside the library. Run with cmake -P.
file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _n "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" _bytes "${_bytes}")
file(STRINGS ${CRC} _crc LIMIT_COUNT 1 REGEX "^[0-9a-fA-F]+$")
file(WRITE ${OUT}.tmp "// Generated from src/mwm/dict by embed_starter.cmake; do not edit.
#include \"mwm/internal.h\"

namespace morwend::mwm {
namespace {
const uint8_t stream[${_n}] = {
${_bytes}};
}  // namespace

std::span<const uint8_t> starterStream() { return stream; }
uint32_t starterCRC() { return 0x${_crc}u; }

}  // namespace morwend::mwm
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
