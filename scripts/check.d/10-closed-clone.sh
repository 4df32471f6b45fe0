#!/usr/bin/env bash
# The quick tests and the SSH test from a clone that only its owner can enter (mode 0700, as
# root's home is on Debian), the way a newcomer runs them from a clone in /root. A test that
# runs something as another user (nobody) must give that user a copy it can reach. The clone
# is of the committed HEAD; it is removed when the step ends.
set -euo pipefail
cd "$(dirname "$0")/../.."
closed=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-closed.XXXXXX")
trap 'rm -rf "$closed"' EXIT
chmod 700 "$closed"
echo "-- cloning HEAD ($(git rev-parse --short HEAD)) into $closed (mode 0700)"
git clone --quiet --no-hardlinks "$PWD" "$closed/tarnwick"
cd "$closed/tarnwick"
# Its skipped cases go into the summary of the check that runs this step.
export TARNWICK_SKIPS_WHERE="the closed clone's"
BUILD_DIR=build bash scripts/check --quick
timeout -k 10 300 bash tests/ssh/run.sh build/src/tarnwick build/tools/tarnwick-peer \
  build/src/tarnwick-keys
