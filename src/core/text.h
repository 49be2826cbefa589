// Small text helpers shared by messages: quoting, human sizes, ASCII case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morwend::core {

// Double-quoted with escapes: \" \\ \n \t \r \a \b \f \v, \xNN for other
// control bytes and for bytes that are not valid UTF-8.
std::string quote(std::string_view s);

// "%d B" below 1024, else one decimal and a binary unit ("1.5 KiB").
std::string humanBytes(int64_t n);

// Lower-cases ASCII letters only.
std::string lowerAscii(std::string_view s);

// s without the ASCII white space (space, tab, CR, LF, FF, VT) at both ends.
std::string_view trimSpace(std::string_view s);

// s ends with suffix, ASCII case ignored.
bool endsWithFold(std::string_view s, std::string_view suffix);

}  // namespace morwend::core
