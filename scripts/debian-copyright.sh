#!/bin/sh
# Writes the package's machine-readable copyright file (DEP-5) from LICENSE, so that the
# licence's terms are written down once:
#   scripts/debian-copyright.sh LICENSE 'NAME <ADDRESS>' OUTPUT
# LICENSE is the BSD 2-Clause text: the title line "BSD 2-Clause License", a line
# "Copyright (c) YEARS, HOLDER", and the terms from "Redistribution and use" to the end.
set -eu
if [ "$#" -ne 3 ]; then
  echo "usage: $0 LICENSE 'NAME <ADDRESS>' OUTPUT" >&2
  exit 2
fi
license=$1 contact=$2 output=$3

if [ "$(head -n 1 "$license")" != "BSD 2-Clause License" ]; then
  echo "$license: the first line is not \"BSD 2-Clause License\"" >&2
  exit 1
fi
holders=$(sed -n 's/^Copyright (c) \([0-9][0-9, -]*\), \(.*\)$/\1 \2/p' "$license")
terms=$(sed -n '/^Redistribution and use /,$ { s/^$/./; s/^/ /; p; }' "$license")
if [ -z "$holders" ] || [ -z "$terms" ]; then
  echo "$license: no \"Copyright (c) YEARS, HOLDER\" line, or no terms" >&2
  exit 1
fi

temporary="$output.tmp"
trap 'rm -f "$temporary"' EXIT
cat >"$temporary" <<COPYRIGHT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tarnwick
Upstream-Contact: $contact

Files: *
Copyright: $holders
License: BSD-2-Clause
$terms
COPYRIGHT
mv "$temporary" "$output"
trap - EXIT
