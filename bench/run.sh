#!/usr/bin/env bash
# Builds tarnwick and the relay benchmark (in build-bench unless BUILD_DIR says otherwise) and
# runs it: direct, socat and tarnwick side by side. Arguments go to the benchmark, e.g. --quick.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarnwick relay-bench >/dev/null
exec "$build/bench/relay-bench" "$@"
