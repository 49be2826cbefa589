// Shared pieces of the recompressor's tests: zlib as the reference deflater and inflater,
// inputs of the kinds that stress a deflater, and running peer tools.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testutil.h"
#include "recomp/zdeflate.h"
#include "recomp/zlibref.h"

namespace morwend::recomp::testing {

// zlib's raw inflate: the bytes and how many input bytes the stream took.
inline bool zlibInflate(std::span<const uint8_t> raw, std::vector<uint8_t>& out, int64_t& consumed) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out.assign(std::max<size_t>(raw.size() * 8, 1024), 0);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  int rc;
  size_t have = 0;
  do {
    if (have == out.size()) out.resize(out.size() * 2);
    z.next_out = out.data() + have;
    z.avail_out = static_cast<uInt>(out.size() - have);
    rc = inflate(&z, Z_NO_FLUSH);
    have = out.size() - z.avail_out;
  } while (rc == Z_OK);
  out.resize(have);
  consumed = static_cast<int64_t>(z.total_in);
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// English-like text with repeats at many distances.
inline std::vector<uint8_t> text(size_t n, uint64_t seed = 1) {
  static const char* words[] = {"the ",   "archive ", "of ",    "deflate ",  "stream ", "and ",  "window ",
                                "match ", "length ",  "block ", "tree ",     "code ",   "bits ", "restore ",
                                "zlib ",  "record ",  "which ", "settings ", "a ",      "is ",   "\n"};
  auto r = core::testing::noise(n, seed);
  std::vector<uint8_t> out;
  for (size_t i = 0; out.size() < n; i++) {
    const char* w = words[r[i % r.size()] % 21];
    out.insert(out.end(), w, w + std::strlen(w));
    if (r[(i * 7) % r.size()] < 8) out.push_back(r[(i * 13) % r.size()]);
  }
  out.resize(n);
  return out;
}

// Machine code of an installed program, or text when none is readable.
inline std::vector<uint8_t> code(size_t n) {
  for (const char* p : {"/usr/bin/cmake", "/usr/bin/ls", "/bin/ls"}) {
    auto d = readFile(p);
    if (d.size() > n + 4096) return std::vector<uint8_t>(d.begin() + 4096, d.begin() + 4096 + static_cast<long>(n));
  }
  return text(n, 9);
}

// Runs a shell command; true when it exits 0.
inline bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace morwend::recomp::testing
