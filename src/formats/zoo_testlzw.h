// Tests only: a Zoo method-1 (LZW) encoder written from the decoder's rules, and a
// builder of small Zoo archives around given member data, so the reader's LZW path is
// tested against data that lsar also accepts.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "formats/legacy.h"

namespace morwend::formats::testing {

// Codes are packed low bit first. The decoder adds a table entry on every code but the
// first after a reset, so the encoder counts those to know the decoder's width. With
// clearWhenFull, a full table is cleared with code 256 as Zoo's own encoder does.
inline std::vector<uint8_t> zooLZWEncode(const std::vector<uint8_t>& in, bool clearWhenFull = true) {
  std::vector<uint8_t> out;
  uint64_t acc = 0;
  unsigned nacc = 0;
  unsigned nbits = 9;
  uint32_t maxCode = 512, decFree = 258, encFree = 258;
  bool first = true;
  std::map<uint32_t, uint32_t> dict;  // (prefix code << 8 | byte) -> code
  auto emit = [&](uint32_t c) {
    acc |= uint64_t{c} << nacc;
    nacc += nbits;
    while (nacc >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      nacc -= 8;
    }
    if (c == 256) {
      nbits = 9;
      maxCode = 512;
      decFree = encFree = 258;
      first = true;
      dict.clear();
      return;
    }
    if (first) {
      first = false;
      return;
    }
    if (decFree < 8192) decFree++;
    if (decFree >= maxCode && nbits < 13) {
      nbits++;
      maxCode *= 2;
    }
  };
  size_t i = 0;
  while (i < in.size()) {
    uint32_t w = in[i++];
    while (i < in.size()) {
      auto it = dict.find(w << 8 | in[i]);
      if (it == dict.end()) break;
      w = it->second;
      i++;
    }
    emit(w);
    if (i < in.size()) {
      if (encFree < 8192) {
        dict[w << 8 | in[i]] = encFree++;
      } else if (clearWhenFull) {
        emit(256);
      }
    }
  }
  emit(257);
  if (nacc > 0) out.push_back(static_cast<uint8_t>(acc));
  return out;
}

struct ZooMember {
  std::string name;  // with "/" separators
  std::vector<uint8_t> plain;
  uint8_t method = 0;
  std::vector<uint8_t> packed;  // the member's data as stored
  bool deleted = false;
};

// An archive of type-2 entries; next, when given, overrides each entry's next offset
// (by index) so a chain can be bent.
inline std::vector<uint8_t> zooArchive(const std::vector<ZooMember>& ms, std::map<size_t, uint32_t> next = {}) {
  std::vector<uint8_t> a(42, 0);
  std::memcpy(a.data(), "ZOO 2.10 Archive.\x1A\0\0", 20);
  auto put = [](std::vector<uint8_t>& v, size_t o, uint32_t x, int n) {
    for (int i = 0; i < n; i++) v[o + i] = static_cast<uint8_t>(x >> (8 * i));
  };
  put(a, 20, 0xFDC4A7DC, 4);
  put(a, 24, 42, 4);
  a[32] = 2;
  auto entry = [&](const ZooMember* m, uint32_t nextOff, uint32_t dataOff) {
    std::string file = m ? m->name : "", dir;
    if (size_t k = file.rfind('/'); k != std::string::npos) {
      dir = file.substr(0, k);
      file.erase(0, k + 1);
    }
    std::vector<uint8_t> var = {static_cast<uint8_t>(file.empty() ? 0 : file.size() + 1),
                                static_cast<uint8_t>(dir.empty() ? 0 : dir.size() + 1)};
    if (!file.empty()) var.insert(var.end(), file.c_str(), file.c_str() + file.size() + 1);
    if (!dir.empty()) var.insert(var.end(), dir.c_str(), dir.c_str() + dir.size() + 1);
    var.insert(var.end(), {0, 0, 0xA4, 0x01, 0x40, 0, 0, 0});  // mode 0644, bit 22
    std::vector<uint8_t> e(56, 0);
    put(e, 0, 0xFDC4A7DC, 4);
    e[4] = 2;
    e[5] = m ? m->method : 0;
    put(e, 6, nextOff, 4);
    put(e, 10, dataOff, 4);
    put(e, 14, 0x5A21, 2);
    put(e, 16, 0x6000, 2);
    if (m) {
      put(e, 18, crc16ARC(m->plain), 2);
      put(e, 20, static_cast<uint32_t>(m->plain.size()), 4);
      put(e, 24, static_cast<uint32_t>(m->packed.size()), 4);
      e[30] = m->deleted;
    }
    e[28] = 2;
    e[29] = 1;
    std::string shortName = file.substr(0, 12);
    std::memcpy(&e[38], shortName.data(), shortName.size());
    put(e, 51, static_cast<uint32_t>(var.size()), 2);
    e[53] = 127;
    e.insert(e.end(), var.begin(), var.end());
    put(e, 54, crc16ARC(e), 2);
    return e;
  };
  for (size_t i = 0; i < ms.size(); i++) {
    uint32_t p = static_cast<uint32_t>(a.size());
    uint32_t elen = static_cast<uint32_t>(entry(&ms[i], 0, 0).size());
    uint32_t nx = p + elen + static_cast<uint32_t>(ms[i].packed.size());
    if (auto it = next.find(i); it != next.end()) nx = it->second;
    auto e = entry(&ms[i], nx, p + elen);
    a.insert(a.end(), e.begin(), e.end());
    a.insert(a.end(), ms[i].packed.begin(), ms[i].packed.end());
  }
  auto end = entry(nullptr, 0, 0);
  a.insert(a.end(), end.begin(), end.end());
  return a;
}

}  // namespace morwend::formats::testing
