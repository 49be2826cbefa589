#!/bin/sh
# Builds the release programs: the desktop program, which builds the self-extractor stubs
# first (static and stripped, builds of their own for x86-64 and, cross-compiled, for 64-bit
# Arm; cmake/Stub.cmake) and embeds them, and copies those stubs into stubs/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORWEND_TESTS=OFF
cmake --build "$build" --target morwend-gui
mkdir -p "$root/stubs"
for stub in "$build"/stubs/sfx-windows-*.exe; do
  cp "$stub" "$root/stubs/"
done
echo "built $build/cmd/morwend-gui/morwend-gui with the self-extractor stubs embedded"
