/*
 * Raises an engine failure that catchErr returns with the "zpaq: " prefix.
 */
#include "zpaq/error.h"

namespace morwend::zpaq {

void fail(std::string text) { throw Error{std::move(text)}; }

}  // namespace morwend::zpaq
