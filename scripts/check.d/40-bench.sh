#!/usr/bin/env bash
# Runs the relay benchmark once in its quick mode against the normal build. The figures are
# printed, not judged: only a wrong byte, a failed relay or a hang fails this step.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
cmake --build "$build" -j "$(nproc)" --target tarnwick relay-bench >/dev/null
"$build/bench/relay-bench" --quick
