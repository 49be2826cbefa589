#!/usr/bin/env bash
# Builds the optimised mwf road benchmark and runs it on the corpus of bench/corpus.sh (made
# first when missing), pinned to the processors given in MWF_CPUS (default: all). Extra
# arguments go to the benchmark (--reps N, --level3).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORWEND_TESTS=OFF -DMORWEND_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)" --target mwfroad_bench >/dev/null
corpus=$(bash bench/corpus.sh)
exec taskset -c "${MWF_CPUS:-0-$(($(nproc) - 1))}" build/bench/bench/mwfroad_bench --corpus "$corpus" "$@"
