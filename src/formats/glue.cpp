#include "formats/glue.h"

namespace morwend::formats {
void registerGlue() {}
}  // namespace morwend::formats
