// Handing a file to the user's mail program as an attachment of a new message.
#pragma once

#include <string>

#include "core/error.h"

namespace morwend::platform {

// Opens a new message with the subject and the file attached (xdg-email); an error
// when no mail program is set up or it reports a failure.
core::Error mailAttachment(const std::string& subject, const std::string& path);

}  // namespace morwend::platform
