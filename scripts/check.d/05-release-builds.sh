#!/usr/bin/env bash
# The Release builds as a user or a packager makes them, with g++ ("$BUILD_DIR-release") and
# with clang++ ("$BUILD_DIR-clang"), each of everything (tests, tools, benchmarks) and its
# warnings as errors: the optimiser of a Release build warns of things the normal build never
# shows (GCC 12's false overlap of a literal and a string), and so does the other compiler.
# The unit and end-to-end tests then run in the g++ one.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
jobs=$(nproc)

for compiler in g++ clang++; do
  dir=$build-release
  [ "$compiler" = g++ ] || dir=$build-clang
  echo "-- Release with $compiler ($dir)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler" \
    -DTARNWICK_WERROR=ON >/dev/null
  start=$(date +%s)
  cmake --build "$dir" -j "$jobs" >/dev/null
  echo "   built in $(($(date +%s) - start)) s"
done

echo "-- the unit and end-to-end tests in $build-release"
bash scripts/test-skips ctest "$build-release" --output-on-failure -j "$jobs" -E '^load\.'
