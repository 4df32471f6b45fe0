#!/usr/bin/env bash
# tarnwick as an OpenSSH forced command, end to end through a real sshd and ssh client on
# 127.0.0.1 (tests/ssh/run.sh), with the build of scripts/check.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${TARNWICK_BUILD_DIR:-build}
cmake --build "$build" --target tarnwick tarnwick-peer -j "$(nproc)" >/dev/null
timeout -k 10 300 bash tests/ssh/run.sh "$build/src/tarnwick" "$build/tools/tarnwick-peer"
