#!/usr/bin/env bash
# tarnwick as an OpenSSH forced command, end to end through a real sshd and ssh client on
# 127.0.0.1 (tests/ssh/run.sh), its keys from tarnwick-keys both ways, with the build of
# scripts/check (BUILD_DIR, default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
cmake --build "$build" --target tarnwick tarnwick-peer tarnwick-keys -j "$(nproc)" >/dev/null
echo "-- this step starts an sshd of its own on a high port of 127.0.0.1 (stopped when it ends)"
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  echo "-- and creates /run/sshd, sshd's privilege separation directory (removed when it ends)"
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "-- and a directory /run/tarnwick-ssh-keys.* for tarnwick-keys and its keys, which sshd runs"
  echo "   as the account nobody (removed when it ends)"
fi
timeout -k 10 300 bash tests/ssh/run.sh "$build/src/tarnwick" "$build/tools/tarnwick-peer" \
  "$build/src/tarnwick-keys"
