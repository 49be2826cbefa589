#!/bin/sh
# Builds the release programs: the self-extractor first, copied into stubs/ as the
# x86-64 stub, then the desktop program, which embeds it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORWEND_TESTS=OFF
cmake --build "$build" --target morwend-sfx
mkdir -p "$root/stubs"
cp "$build/cmd/morwend-sfx/morwend-sfx" "$root/stubs/sfx-windows-amd64.exe"
cmake --build "$build" --target morwend-gui
echo "built $build/cmd/morwend-gui/morwend-gui with the self-extractor stub embedded"
