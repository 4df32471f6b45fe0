#!/bin/sh
# Writes the Debian changelog of the package, made from CHANGELOG.md:
#   scripts/debian-changelog.sh CHANGELOG.md PACKAGE VERSION 'NAME <ADDRESS>' OUTPUT
# Below its first heading, CHANGELOG.md holds one entry per released version, newest first:
#   ## VERSION (YYYY-MM-DD)
#   - a change, in lines of at most 76 characters,
#     its further lines indented by two spaces
# and blank lines. Each entry becomes
#   PACKAGE (VERSION) unstable; urgency=medium
#     * a change, ...
#       its further lines ...
#    -- NAME <ADDRESS>  DAY, DD MON YYYY HH:00:00 +0000
# with the backquotes of Markdown dropped. HH is 00 for the first release of a day, 01 for the
# second and so on, so that every entry is later than the one before it. Fails, writing nothing, when the newest entry is
# not VERSION, when the versions do not strictly decrease, on a date that does not exist, or
# on any other line below the first entry.
set -eu
if [ "$#" -ne 5 ]; then
  echo "usage: $0 CHANGELOG.md PACKAGE VERSION 'NAME <ADDRESS>' OUTPUT" >&2
  exit 2
fi
source=$1 package=$2 version=$3 maintainer=$4 output=$5

versions=$(sed -n 's/^## \([^ ]*\) .*/\1/p' "$source")
newest=$(printf '%s\n' "$versions" | head -n 1)
if [ "$newest" != "$version" ]; then
  echo "$source: the newest entry is '$newest', the project's version is $version" >&2
  exit 1
fi
if ! printf '%s\n' "$versions" | sort -C -u -r -V; then
  echo "$source: the versions do not strictly decrease from the top: $(echo "$versions" | tr '\n' ' ')" >&2
  exit 1
fi

temporary="$output.tmp"
trap 'rm -f "$temporary"' EXIT
LC_ALL=C awk -v source="$source" -v package="$package" -v maintainer="$maintainer" '
function fail(why) {
    printf "%s:%d: %s\n", source, FNR, why > "/dev/stderr"
    failed = 1
    exit 1
}
function close_entry() {
    if (!open) return
    if (items == 0) fail("the entry for " entry " lists no change")
    printf "\n -- %s  %s\n", maintainer, stamp
    open = 0
}
# The first pass counts the releases of each day.
NR == FNR {
    if ($0 ~ /^## /) releases[substr($3, 2, 10)]++
    next
}
/^## / {
    if ($0 !~ /^## [0-9][0-9A-Za-z.+~]* \([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\)$/)
        fail("a heading is \"## VERSION (YYYY-MM-DD)\"")
    close_entry()
    if (entries++ > 0) printf "\n"
    entry = $2
    day = substr($3, 2, 10)
    command = "date -u -R -d " day " 2>/dev/null"
    stamp = ""
    if ((command | getline stamp) <= 0 || stamp == "") fail("no such date: " day)
    close(command)
    sub(/ [0-9][0-9]:[0-9][0-9]:[0-9][0-9] /, sprintf(" %02d:00:00 ", --releases[day]), stamp)
    printf "%s (%s) unstable; urgency=medium\n\n", package, entry
    open = 1
    items = 0
    next
}
entries == 0 { next }
/^[ \t]*$/ { next }
length($0) > 76 { fail("a line of an entry is longer than 76 characters") }
{ line = $0; gsub(/`/, "", line) }
/^- [^ ]/ { printf "  * %s\n", substr(line, 3); items++; next }
/^  [^ ]/ {
    if (items == 0) fail("a continued line comes before any change")
    printf "    %s\n", substr(line, 3)
    next
}
{ fail("a line of an entry is a \"- \" change or its continuation, indented by two spaces") }
END {
    if (failed) exit 1
    if (entries == 0) { FNR = 0; fail("no entry") }
    close_entry()
}
' "$source" "$source" >"$temporary"
mv "$temporary" "$output"
trap - EXIT
