#!/usr/bin/env bash
# The unit and end-to-end tests of "$BUILD_DIR" (BUILD_DIR defaults to build) again under each
# hosts file a Debian machine may have, bound over /etc/hosts in a private mount namespace
# (unshare -m), so that no test depends on this machine's own file: the stock one of a fresh
# Debian 12 (tests/fixtures/debian-hosts: localhost on 127.0.0.1 and on ::1, which an IPv4
# lookup of localhost reads as 127.0.0.1 twice), and the same without its ::1 line, as some
# images have. Where no such namespace can be made (not root, or a container that refuses
# it), the step is noted as skipped, with the reason.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
where="${TARNWICK_SKIPS_WHERE:+$TARNWICK_SKIPS_WHERE }hosts-files step"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp tests/fixtures/debian-hosts "$scratch/stock"
grep -v '^::1[[:space:]]' tests/fixtures/debian-hosts >"$scratch/without-ipv6-localhost"
chmod 755 "$scratch"
chmod 644 "$scratch/stock" "$scratch/without-ipv6-localhost"

if ! unshare -m sh -c 'mount --bind "$1" /etc/hosts' sh "$scratch/stock" 2>"$scratch/why"; then
  why="cannot bind a hosts file over /etc/hosts in a private mount namespace (needs root and unshare -m): $(head -n 1 "$scratch/why")"
  bash scripts/test-skips note "$where" "the tests under Debian's hosts files" "$why"
  echo "   skipped: $why"
  exit 0
fi
# Both files, whatever the first gives; the step fails when either does.
status=0
for hosts in stock without-ipv6-localhost; do
  echo "-- the unit and end-to-end tests with the $hosts hosts file over /etc/hosts"
  TARNWICK_SKIPS_WHERE="${TARNWICK_SKIPS_WHERE:+$TARNWICK_SKIPS_WHERE }hosts=$hosts" \
    unshare -m sh -c 'mount --bind "$1" /etc/hosts && shift && exec bash scripts/test-skips "$@"' \
    sh "$scratch/$hosts" ctest "$build" --output-on-failure -j "$(nproc)" -E '^(load|scripts)\.' ||
    status=1
done
exit "$status"
