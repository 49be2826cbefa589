// Journaling ZPAQ archives: transactions of c, d, h and i blocks over deduplicated
// fragments, streaming archives, both optionally encrypted; read and written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

bool zpaqMagic(std::span<const uint8_t> d);
core::Error readZpaq(const core::Input& in, const core::WalkFunc& fn);

// A decimal date YYYYMMDDhhmmss (UTC) to a time; out-of-range fields carry over as a
// calendar would. Dates below 19000000000000 give the zero time.
core::Time zpaqTime(int64_t date);

struct jdcName {
  int64_t date = 0;
  char type = 0;
  int64_t num = 0;
  bool ok = false;
};
jdcName parseJDC(std::string_view name);

// Appends the "zpaq" record.
void registerZpaq();

}  // namespace morwend::formats
