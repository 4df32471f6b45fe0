#!/usr/bin/env bash
# The pipe budget of one account (bench/README.md, "The pipe budget"): 2,000 filters of a
# throwaway unprivileged account at once, each on three pipes the account made, 4 of them
# moving bulk (beginning 100 ms apart, then all at once), under the system's default soft limit
# of 16,384 pages; then 500 and 20 filters, 4 busy. Run as root from a build tree:
#
#   bench/pipe-budget.sh [BUILD_DIR [TARNWICK]]
#
# TARNWICK, when given, is the filter run (another build's, for a comparison); by default the
# build tree's.
# The account is made with useradd and removed afterwards; fs.pipe-user-pages-soft is set to
# its default for the run and given back its value after. Neither is run in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${BUILD_DIR:-build}}
filter=${2:-$build/src/tarnwick}
account=tarnwick-pipes
[ "$(id -u)" -eq 0 ] || { echo "pipe-budget: run as root" >&2; exit 2; }
cmake --build "$build" -j 4 --target tarnwick pipe-budget >/dev/null

soft=/proc/sys/fs/pipe-user-pages-soft
old_soft=$(cat "$soft")
made_account=""
cleanup() {
  echo "$old_soft" >"$soft"
  [ -z "$made_account" ] || userdel "$account" 2>/dev/null || true
}
trap cleanup EXIT
if ! id "$account" >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin "$account"
  made_account=yes
fi
echo 16384 >"$soft"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in "2000 4 100" "2000 4 0" "500 4 100" "20 4 100"; do
  set -- $run
  echo
  timeout 300 "$build/bench/pipe-budget" --user "$account" --filters "$1" --busy "$2" --seconds 5 \
    --stagger "$3" --tarnwick "$filter" ||
    echo "pipe-budget: a new pipe of the account came out smaller (status $?)"
done
