#!/bin/sh
# Builds the release programs: the desktop program, which builds the self-extractor stub
# first (static and stripped, as a build of its own; cmake/Stub.cmake) and embeds it, and
# copies that stub into stubs/ as the x86-64 stub.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORWEND_TESTS=OFF
cmake --build "$build" --target morwend-gui
mkdir -p "$root/stubs"
cp "$build/stubs/sfx-windows-amd64.exe" "$root/stubs/sfx-windows-amd64.exe"
echo "built $build/cmd/morwend-gui/morwend-gui with the self-extractor stub embedded"
