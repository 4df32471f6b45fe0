#!/usr/bin/env bash
# The gateway bench (bench/README.md, "A gateway for hundreds"): N SSH sessions at once through
# a private sshd on 127.0.0.1 into a throwaway unprivileged account, each forced to run the
# filter, most of them interactive and a few moving bulk, against the bench's server, every
# byte checked. Builds tarnwick and gateway-bench (in build-bench unless BUILD_DIR says
# otherwise, as bench/run.sh does) and runs it as root:
#
#   bench/gateway.sh [--soft-limit PAGES] [gateway-bench options: --sessions N --bulk K ...]
#
# The account (tarnwick-gw) is made as docs/deployment.md makes the gateway account (useradd,
# the shell /bin/sh, the password '*') and removed afterwards; fs.pipe-user-pages-soft is set
# for the run (to the kernel's default of 16,384 pages unless --soft-limit says otherwise) and
# given back its value after. The bench raises its own open-files limit (sshd inherits it) and
# sshd's MaxStartups. Not in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
soft=16384
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --soft-limit) soft=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
account=tarnwick-gw
[ "$(id -u)" -eq 0 ] || { echo "gateway: run as root" >&2; exit 2; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 6 --target tarnwick gateway-bench >/dev/null

soft_file=/proc/sys/fs/pipe-user-pages-soft
old_soft=$(cat "$soft_file")
made_account=""
cleanup() {
  echo "$old_soft" >"$soft_file"
  [ -z "$made_account" ] || userdel "$account" 2>/dev/null || true
}
trap cleanup EXIT
if ! id "$account" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /bin/sh "$account"
  usermod -p '*' "$account"
  made_account=yes
fi
echo "$soft" >"$soft_file"
"$build/bench/gateway-bench" --account "$account" "${args[@]}"
