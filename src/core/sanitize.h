// Turning a member name into a safe relative path before it touches the disk.
#pragma once

#include <string>
#include <string_view>

namespace morwend::core {

// A relative path with "/" separators that cannot climb out of the folder it is
// joined to and is valid on Windows; empty means the member is to be skipped.
std::string SanitizeName(std::string_view name);

// One name segment made valid on Windows: invalid UTF-8 becomes U+FFFD, control and
// reserved characters "_", trailing spaces and dots go, device names get a "_" prefix.
std::string windowsSafe(std::string_view seg);

}  // namespace morwend::core
