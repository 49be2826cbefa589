// Small helpers the transports share: environment variables, the user's home folder
// and trimming white space.
#pragma once

#include <string>
#include <string_view>

namespace morwend::remote {

// The variable's value; empty when unset.
std::string env(const char* name);
// $HOME, else the account's home folder; empty when neither is known.
std::string homeFolder();
// Without ASCII white space at either end.
std::string_view trimSpace(std::string_view s);

}  // namespace morwend::remote
