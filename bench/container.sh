#!/usr/bin/env bash
# Builds the optimised container benchmark and runs it: on the corpus of bench/corpus.sh
# (made first when missing), or with --smoke on 64 MiB of this machine's files, levels 1 and 5
# only, as CI does.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORWEND_TESTS=OFF -DMORWEND_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)" --target container_bench >/dev/null
if [ "${1:-}" = --smoke ]; then
  exec build/bench/bench/container_bench --smoke
fi
corpus=$(bash bench/corpus.sh)
exec build/bench/bench/container_bench --corpus "$corpus"
