// What the codec and format benchmarks share: the byte sample (the file named by
// MORWEND_BENCH_CORPUS, else numbered text lines followed by incompressible noise), an
// archive file as an input, and reading a member to its end.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/model.h"
#include "core/testutil.h"

namespace morwend::bench {

inline std::vector<uint8_t> sampleBytes(int lines, size_t noiseBytes) {
  if (const char* p = std::getenv("MORWEND_BENCH_CORPUS")) {
    if (auto d = core::readFile(p)) return *d;
  }
  std::string s;
  for (int i = 0; i < lines; i++) s += "entry " + std::to_string(i * 2654435761u % 1000003) + " some text here\n";
  std::vector<uint8_t> d(s.begin(), s.end());
  auto n = core::testing::noise(noiseBytes, 3);
  d.insert(d.end(), n.begin(), n.end());
  return d;
}

// The file at path as a reader's input (the benchmark made it, so it opens).
inline core::Input fileInput(const std::string& path) {
  core::Input in;
  in.ReaderAt = std::shared_ptr<core::ReaderAt>(std::move(*core::File::open(path)));
  in.Size = static_cast<int64_t>(std::filesystem::file_size(path));
  return in;
}

// Reads a member to its end through buf; the walk callback of the read benchmarks.
inline core::Error drainMember(const core::Entry& e, std::vector<uint8_t>& buf) {
  if (!e.Open) return {};
  auto r = e.Open();
  if (!r) return r.error();
  for (;;) {
    auto got = (*r)->read(buf);
    if (got.err) {
      (void)(*r)->close();
      return same(got.err, core::ErrEOF) ? core::Error() : got.err;
    }
  }
}

}  // namespace morwend::bench
