// Test helpers of the LHA and ARJ tests: walking an archive through the core with
// every member's data, and little-endian field writers for hand-made headers.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "core/open.h"
#include "formats/peertool.h"

namespace morwend::formats::testing {

struct Walked {
  std::vector<core::Entry> entries;  // without their openers
  std::vector<std::string> data, errs;
  std::string walkErr, format;

  // All members' data in archive order.
  std::string all() const {
    std::string s;
    for (const auto& d : data) s += d;
    return s;
  }
  // The walk's error, else the first failing member's "NAME: error", else empty.
  std::string err() const {
    if (!walkErr.empty()) return walkErr;
    for (size_t i = 0; i < errs.size(); i++)
      if (!errs[i].empty()) return entries[i].Name + ": " + errs[i];
    return {};
  }
};

// Opens path through the core and reads every member that has data.
inline Walked walkArchive(const std::string& path) {
  Walked w;
  auto o = core::Open(path);
  if (!o) {
    w.walkErr = o.error().message();
    return w;
  }
  w.format = o->Chain.Format ? o->Chain.Format->ID : "";
  core::Error err = o->Walk([&](const core::Entry& e) -> core::Error {
    core::Entry copy = e;
    copy.Open = nullptr;
    w.entries.push_back(copy);
    std::string data, rerr;
    if (e.Open) readMemberData(e, data, rerr);
    w.data.push_back(data);
    w.errs.push_back(rerr);
    return {};
  });
  if (err) w.walkErr = err.message();
  (void)o->Close();
  return w;
}

// n bytes that do not compress.
inline std::string noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline void le16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void le32(std::string& s, uint32_t v) {
  le16(s, v & 0xFFFF);
  le16(s, v >> 16);
}

}  // namespace morwend::formats::testing
