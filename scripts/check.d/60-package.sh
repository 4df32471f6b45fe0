#!/usr/bin/env bash
# Builds the Debian package with scripts/package (as a user builds it, with warnings as
# errors added), checks its metadata and contents, checks the packaged programs' hardening
# (hardening-check, from devscripts), has lintian check it (any error or warning fails, and so
# does a hardening tag), installs it with dpkg, runs the installed programs (tarnwick-keys list
# on the keys directory the package makes), checks the installed manual pages and changelog,
# and removes the package
# again so that the machine is left as it was found. The build is "$BUILD_DIR-package"
# (BUILD_DIR defaults to build).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build}-package"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

fail() {
  echo "60-package: $*" >&2
  exit 1
}

if dpkg-query -W -f='${Status}' tarnwick 2>/dev/null | grep -q "install ok installed"; then
  fail "a tarnwick package is already installed; remove it (dpkg -r tarnwick) and run again"
fi
for program in /usr/bin/tarnwick /usr/bin/tarnwick-keys; do
  [ ! -e "$program" ] || fail "$program exists outside any package; not overwriting it"
done

echo "-- building the package (scripts/package)"
log=$(mktemp)
deb=$(bash scripts/package -DTARNWICK_WERROR=ON 2>"$log") || {
  cat "$log" >&2
  rm -f "$log"
  fail "scripts/package failed"
}
rm -f "$log"
[ "$(dirname "$deb")" = "$(realpath "$build")" ] || fail "scripts/package made $deb, not in $build"
[ -f "$deb" ] || fail "no package was built in $build"
echo "   $deb"

echo "-- metadata and contents"
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^project(tarnwick VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(field Package)" = tarnwick ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', project() says '$version'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
for f in Maintainer Description Section Depends; do
  [ -n "$(field "$f")" ] || fail "field $f is empty"
done
field Depends | grep -q 'libc6' || fail "Depends does not name libc6: $(field Depends)"
field Depends | grep -q 'libssl3' || fail "Depends does not name libssl3: $(field Depends)"
listing=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
expected=$(printf '%s\n' ./usr/bin/tarnwick ./usr/bin/tarnwick-keys \
  ./usr/share/doc/tarnwick/changelog.gz ./usr/share/doc/tarnwick/copyright \
  ./usr/share/doc/tarnwick/deployment.md ./usr/share/man/man1/tarnwick.1.gz \
  ./usr/share/man/man1/tarnwick-keys.1.gz | sort)
[ "$listing" = "$expected" ] || fail "package contents differ:
$listing"
field Maintainer | grep -q '^The tarnwick authors <' || fail "Maintainer is '$(field Maintainer)'"
# The keys directory tarnwick-keys reads by default, which the deployment guide fills.
dpkg-deb -c "$deb" | awk '$6 == "./etc/tarnwick/keys/" { print $1, $2 }' | grep -qx 'drwxr-xr-x root/root' ||
  fail "the package does not make /etc/tarnwick/keys (root, 0755): $(dpkg-deb -c "$deb" | grep etc/ || true)"

echo "-- hardening"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
# Control-flow protection is left to the objects: Debian 12's start files (crt1.o, crti.o) carry
# no CET note, so the linker drops it from every program built there (/usr/bin/ssh included).
for program in tarnwick tarnwick-keys; do
  hardening-check --nocfprotection "$unpacked/usr/bin/$program" ||
    fail "the packaged program $program lacks hardening (see above)"
done
# hardening-check finds stack clash protection only in a probe loop, which a program without
# large or variable stack frames has none of: the compile commands show the flags instead.
commands=$(grep '"command"' "$build/compile_commands.json")
for flag in -fstack-protector-strong -fstack-clash-protection -fcf-protection -D_FORTIFY_SOURCE=2; do
  ! grep -v -F -e "$flag" <<<"$commands" >/dev/null || fail "a source is compiled without $flag"
done
objects=$(find "$build/src" -name '*.o')
[ -n "$objects" ] || fail "no object files of the programs in $build/src"
while read -r object; do
  readelf -n "$object" | grep -q 'x86 feature: IBT, SHSTK' ||
    fail "$object was not built with -fcf-protection"
done <<<"$objects"
rm -rf "$unpacked"
trap - EXIT

echo "-- lintian"
# --display-info: the hardening tags are of the info level, which lintian hides by default.
lintian_out=$(lintian --fail-on error,warning --display-info --info "$deb") || {
  echo "$lintian_out"
  fail "lintian finds errors or warnings"
}
[ -z "$lintian_out" ] || echo "$lintian_out"
! grep -E 'hardening-no-(bindnow|fortify-functions|relro|pie)' <<<"$lintian_out" >/dev/null ||
  fail "lintian finds the program unhardened"

echo "-- install, run it, check the keys directory, the manual page and the changelog, remove"
keys_dir_before=false
[ ! -e /etc/tarnwick/keys ] || keys_dir_before=true
remove() { $sudo dpkg -r tarnwick >/dev/null || true; }
trap remove EXIT
echo "   this step changes the machine: it installs the package with dpkg (and removes it again)"
$sudo dpkg -i "$deb" >/dev/null

scratch=$(mktemp -d)
trap 'remove; rm -rf "$scratch"' EXIT
out=$scratch/out
err=$scratch/err
status=0
/usr/bin/tarnwick --help >"$out" 2>"$err" || status=$?
[ "$status" -eq 0 ] || fail "/usr/bin/tarnwick --help exited with $status"
[ ! -s "$out" ] || fail "/usr/bin/tarnwick --help wrote to standard output"
# The usage text the tests hold (tests/fixtures/usage.txt), byte for byte.
cmp -s "$err" tests/fixtures/usage.txt ||
  fail "the installed program's usage text differs from tests/fixtures/usage.txt: $(head -n 1 "$err")"

installed=$(dpkg-query -W -f='${Version}' tarnwick)
status=0
/usr/bin/tarnwick --version >"$out" 2>"$err" || status=$?
[ "$status" -eq 0 ] || fail "/usr/bin/tarnwick --version exited with $status"
[ ! -s "$err" ] || fail "/usr/bin/tarnwick --version wrote to standard error: $(cat "$err")"
printf 'tarnwick %s\n' "$installed" | cmp -s - "$out" ||
  fail "/usr/bin/tarnwick --version printed '$(cat "$out")', the package is $installed"

status=0
/usr/bin/tarnwick-keys --version >"$out" 2>"$err" || status=$?
[ "$status" -eq 0 ] || fail "/usr/bin/tarnwick-keys --version exited with $status"
printf 'tarnwick-keys %s\n' "$installed" | cmp -s - "$out" ||
  fail "/usr/bin/tarnwick-keys --version printed '$(cat "$out")', the package is $installed"
# The package made the keys directory, and tarnwick-keys list reads it as installed: empty,
# so nothing to print and nothing wrong.
[ "$(stat -c '%U:%G %a' /etc/tarnwick/keys 2>&1)" = "root:root 755" ] ||
  fail "/etc/tarnwick/keys after install: $(stat -c '%U:%G %a' /etc/tarnwick/keys 2>&1)"
if ! $keys_dir_before; then
  status=0
  /usr/bin/tarnwick-keys list >"$out" 2>"$err" || status=$?
  [ "$status" -eq 0 ] || fail "/usr/bin/tarnwick-keys list exited with $status: $(cat "$err")"
  [ ! -s "$out" ] && [ ! -s "$err" ] ||
    fail "/usr/bin/tarnwick-keys list of the new keys directory printed: $(cat "$out" "$err")"
fi
# The lines run the installed filter.
mkdir "$scratch/keys"
key=$(printf '\0\0\0\x0bssh-ed25519\0\0\0\x20%032d' 0 | base64 -w0)
echo "ssh-ed25519 $key alice@laptop" >"$scratch/keys/alice@laptop.pub"
status=0
/usr/bin/tarnwick-keys --keys "$scratch/keys" lookup perforce:1666 ssh-ed25519 "$key" >"$out" 2>"$err" ||
  status=$?
[ "$status" -eq 0 ] || fail "/usr/bin/tarnwick-keys lookup exited with $status: $(cat "$err")"
echo "restrict,command=\"exec /usr/bin/tarnwick perforce:1666 alice\" ssh-ed25519 $key alice@laptop" |
  cmp -s - "$out" || fail "/usr/bin/tarnwick-keys lookup printed '$(cat "$out")'"

# dpkg may be told to leave documentation out (path-exclude); check the packaged copy then.
installed_or_packaged() {
  if [ -e "$1" ]; then
    cat "$1"
  else
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$1"
  fi
}
changelog=$scratch/changelog
installed_or_packaged /usr/share/doc/tarnwick/changelog.gz | gzip -dc >"$changelog" ||
  fail "changelog.gz is no gzip file"
[ "$(dpkg-parsechangelog -l "$changelog" -S Version)" = "$installed" ] ||
  fail "the changelog's newest entry is $(dpkg-parsechangelog -l "$changelog" -S Version)"
[ "$(dpkg-parsechangelog -l "$changelog" -S Maintainer)" = "$(field Maintainer)" ] ||
  fail "the changelog's entry is signed by $(dpkg-parsechangelog -l "$changelog" -S Maintainer)"

# Each manual page: its .TH line names the version, groff and man read it without a warning.
check_manual() {
  local name=$1 title=$2 phrase=$3 manual=/usr/share/man/man1/$1.1.gz
  if [ -e "$manual" ]; then
    [ "$(man -w "$name")" = "$manual" ] || fail "man -w $name gives '$(man -w "$name")'"
  else
    # dpkg may be told to leave manual pages out (path-exclude); check the packaged copy then.
    manual=$scratch/$name.1.gz
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/man/man1/$name.1.gz" >"$manual"
  fi
  gzip -dc "$manual" >"$scratch/$name.1"
  th=$(sed -n 1p "$scratch/$name.1")
  [[ "$th" == ".TH $title 1 "*" \"tarnwick $installed\" \"User Commands\"" ]] ||
    fail "the manual page $name.1's .TH line does not name version $installed: $th"
  gzip -dc "$manual" | groff -ww -man -z 2>"$err" || fail "groff failed on the manual page $name.1"
  [ ! -s "$err" ] || fail "groff warns on $name.1: $(cat "$err")"
  MANROFFOPT=-ww MANWIDTH=80 man -l "$manual" >"$out" 2>"$err" || fail "man -l $name.1 failed: $(cat "$err")"
  [ ! -s "$err" ] || fail "man -l $name.1 warns: $(cat "$err")"
  grep -q "^$title(1)" "$out" || fail "man -l output has no $title(1) heading"
  grep -q "$phrase" "$out" || fail "man -l $name.1 lacks '$phrase'"
}
check_manual tarnwick TARNWICK 'You are not authorized to access Perforce as this user.'
check_manual tarnwick-keys TARNWICK-KEYS 'AuthorizedKeysCommand'

remove
echo "   the package is removed again"
trap 'rm -rf "$scratch"' EXIT
! dpkg-query -W -f='${Status}' tarnwick 2>/dev/null | grep -q "install ok installed" ||
  fail "tarnwick is still installed"
for program in /usr/bin/tarnwick /usr/bin/tarnwick-keys; do
  [ ! -e "$program" ] || fail "$program is left behind"
done
$keys_dir_before || [ ! -e /etc/tarnwick ] || fail "/etc/tarnwick is left behind"
echo "-- package ok"
