// The program's version.
#pragma once

namespace morwend::core {
inline constexpr const char* kVersion = "0.1.0";
}
