#!/usr/bin/env bash
# scripts/install-deps against fake apt-get, dpkg-query and sudo on a PATH of their own: it
# installs only the missing packages, through sudo when not root and without it as root (a
# fresh Debian server has no sudo), and nothing when nothing is missing.
#
#   tests/install_deps_test.sh [SCRIPT]   (default: scripts/install-deps beside this file)
#
# The non-root rows run as nobody when this runs as root: nobody gets copies of the script and
# the fakes in a directory it can enter (the clone may be where it cannot), removed after.
set -euo pipefail

script=${1:-$(dirname "$0")/../scripts/install-deps}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-install-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$script" "$work/install-deps"
chmod 755 "$work/install-deps"

fail() {
  echo "install-deps test: $*" >&2
  exit 1
}

# The fakes write what they were asked into $work/log (one line a call).
make_fakes() { # DIR WITH_SUDO
  mkdir -p "$1"
  cat >"$1/dpkg-query" <<'FAKE'
#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE: installed when PACKAGE is in FAKE_INSTALLED.
for p in $FAKE_INSTALLED; do
  [ "$p" = "$3" ] && { printf 'install ok installed'; exit 0; }
done
exit 1
FAKE
  cat >"$1/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $* (uid $(id -u), DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-})" >>"$FAKE_LOG"
FAKE
  if [ "$2" = yes ]; then
    cat >"$1/sudo" <<'FAKE'
#!/bin/sh
echo "sudo $1" >>"$FAKE_LOG"
exec "$@"
FAKE
  fi
  chmod 755 "$1"/*
  # The only real programs on the PATH: no sudo among them.
  ln -s "$(command -v id)" "$1/id"
  ln -s "$(command -v env)" "$1/env"
}
make_fakes "$work/root-bin" no
make_fakes "$work/user-bin" yes

# As whom a row runs: root itself, or an unprivileged user (nobody, or ourselves when we are
# not root).
run_as() { # WHO COMMAND...
  local who=$1
  shift
  if [ "$who" = user ] && [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
  else
    "$@"
  fi
}

build="build-essential cmake libssl-dev libseccomp-dev libgtest-dev libbenchmark-dev clang-format"
# who | PATH | arguments | installed | the calls expected, separated by ";"
rows=(
  "root|root-bin||cmake libgtest-dev|apt-get update -qq (uid 0, DEBIAN_FRONTEND=);apt-get install -y -qq build-essential libssl-dev libseccomp-dev libbenchmark-dev clang-format (uid 0, DEBIAN_FRONTEND=noninteractive)"
  "user|user-bin|--all|$build clang openssl valgrind lintian|sudo apt-get;apt-get update -qq (uid UID, DEBIAN_FRONTEND=);sudo env;apt-get install -y -qq libclang-rt-14-dev clang-tidy-14 socat strace openssh-server openssh-client groff man-db dpkg-dev file devscripts (uid UID, DEBIAN_FRONTEND=noninteractive)"
  "user|user-bin||$build|"
)
for row in "${rows[@]}"; do
  IFS='|' read -r who bin args installed expected <<<"$row"
  expected=${expected//;/$'\n'}
  if [ "$who" = root ] && [ "$(id -u)" -ne 0 ]; then
    echo "skip: the root row needs root"
    bash "$(dirname "$0")/../scripts/test-skips" note "${TARNWICK_SKIPS_WHERE:+$TARNWICK_SKIPS_WHERE }install-deps test" \
      "the root row" "scripts/install-deps as root, without sudo, needs root"
    continue
  fi
  uid=0
  [ "$who" = root ] || uid=$(run_as user id -u)
  expected=${expected//UID/$uid}
  : >"$work/log"
  chmod 666 "$work/log"
  status=0
  run_as "$who" env -i PATH="$work/$bin" FAKE_LOG="$work/log" FAKE_INSTALLED="$installed" \
    /bin/bash "$work/install-deps" ${args:+"$args"} >"$work/out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "$who $args: exit $status: $(cat "$work/out")"
  [ "$(cat "$work/log")" = "$expected" ] || fail "$who $args (installed: $installed): the calls were
$(cat "$work/log")
expected
$expected"
  echo "ok $who ${args:-(no arguments)}, installed: ${installed:-none}"
done
echo "install-deps test: passed"
