// Journaling ZPAQ archives: transactions of c, d, h and i blocks over deduplicated
// fragments, streaming archives, both optionally encrypted; read and written.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

bool zpaqMagic(std::span<const uint8_t> d);
core::Error readZpaq(const core::Input& in, const core::WalkFunc& fn);
core::Error writeZpaq(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts);

// What tests and benchmarks fix: the transaction's clock and the worker count when
// writing, and the read-ahead depth when reading (negative: the processors' and the
// models' memory decide).
struct zpaqHooks {
  std::function<core::Time()> now;
  int workers = 0;
  int readAhead = -1;
  int* earlyStarts = nullptr;  // when set, counts decodes started before any decode ended
};
core::Error writeZpaqWith(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts,
                          const zpaqHooks& hooks);
core::Error readZpaqWith(const core::Input& in, const core::WalkFunc& fn, const zpaqHooks& hooks);

// A decimal date YYYYMMDDhhmmss (UTC) to a time; out-of-range fields carry over as a
// calendar would. Dates below 19000000000000 give the zero time.
core::Time zpaqTime(int64_t date);

struct jdcFields {
  int64_t date = 0;
  char type = 0;
  int64_t num = 0;
  bool ok = false;
};
jdcFields parseJDC(std::string_view name);

// A time to its decimal UTC date; years before 1970 give 19800101000000.
int64_t zpaqDate(const core::Time& t);
// The method text the options ask for.
core::Result<std::string> zpaqMethod(const core::Options& o);

// Appends the "zpaq" record.
void registerZpaq();

}  // namespace morwend::formats
