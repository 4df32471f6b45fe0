#!/usr/bin/env bash
# The load test at full size against the normal build: 500 filter processes at once, each with
# its own client, against one server on 127.0.0.1, each relaying about 1 MiB each way in frames
# of mixed sizes, one in ten refused. Every byte is checked; every filter must exit 0, with no
# child and no descriptor left. The driver gives up after LOAD_TIMEOUT seconds (default 300).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
cmake --build "$build" -j "$(nproc)" --target tarnwick tarnwick_load >/dev/null
"$build/tests/load/tarnwick_load" --filter "$build/src/tarnwick" \
  --sessions "${LOAD_SESSIONS:-500}" --bytes "${LOAD_BYTES:-1048576}" --refuse-every 10 \
  --timeout "${LOAD_TIMEOUT:-300}"
