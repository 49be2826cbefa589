// The small Go tool over Debian's S2 library that reads and writes S2 and Snappy framed
// streams for the peer tests (tests/go/s2tool), built into a test's folder.
#pragma once

#include <cstdlib>
#include <string>

#include "core/file.h"
#include "core/testutil.h"

namespace morwend {

// The tool's path inside dir, or empty when go or the library is missing or the
// build fails.
inline std::string buildS2Tool(const core::testing::TempDir& dir) {
  if (!core::testing::haveTool("go") || !core::pathExists("/usr/share/gocode/src/github.com/klauspost/compress/s2"))
    return "";
  std::string bin = dir / "s2tool";
  std::string src = std::string(MORWEND_SOURCE_DIR) + "/tests/go/s2tool/main.go";
  std::string cmd = "GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=" + dir / "gocache" + " GOFLAGS= go build -o " +
                    bin + " " + src + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  return bin;
}

}  // namespace morwend
