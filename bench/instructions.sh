#!/usr/bin/env bash
# Counts the instructions the relay spends on one 100-byte frame, under callgrind (which counts
# instructions, not seconds: the figure is the same whatever else the machine does), for each
# filter named, each way: N client frames through an rsh: server that reads them to the end of
# its input, and N server frames to a client that sent one request. The count of a run with
# no frame at all is taken off, so that start-up and the end do not count. Build the filters
# without the sandbox (-DTARNWICK_SANDBOX=OFF): valgrind cannot run under it.
#
#   bench/instructions.sh [-n N] FILTER [FILTER...]
set -euo pipefail
frames=20000
if [ "${1:-}" = "-n" ]; then
  frames=$2
  shift 2
fi
[ $# -ge 1 ] || { echo "usage: bench/instructions.sh [-n N] FILTER [FILTER...]" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-instructions.XXXXXX")
trap 'rm -rf "$dir"' EXIT

# COUNT frames of 100 bytes each: a request of user alice (its data entry fills it) or a
# server message, back to back.
frames_of() {
  perl -e '
    my ($count, $kind) = @ARGV;
    sub entry { my ($k, $v) = @_; return $k . "\0" . pack("V", length $v) . $v . "\0"; }
    my $payload = $kind eq "request"
      ? entry("user", "alice") . entry("data", "d" x 70)
      : entry("func", "client-Message") . entry("data", "s" x 61);
    my $len = length $payload;
    die "payload of $len bytes\n" unless $len == 95;
    my $word = pack("V", $len);
    my $check = 0;
    $check ^= ord($_) for split //, $word;
    print chr($check) . $word . $payload for 1 .. $count;
  ' "$1" "$2"
}
frames_of "$frames" request > "$dir/requests"
frames_of 1 request > "$dir/one-request"
: > "$dir/nothing"
frames_of "$frames" message > "$dir/messages"

# The instructions of one run of the filter (not of the command it starts). The client's
# input stays open for a few seconds after its bytes, so that a filter that ends at the end
# of the client's input has relayed the server's messages by then.
instructions() {
  local filter=$1 input=$2 server=$3
  { cat "$input"; sleep 3; } |
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$filter" "$server" alice \
      > /dev/null 2> "$dir/log"
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$dir/log"
}

printf '| filter | client to server | server to client |\n|---|---|---|\n'
for filter in "$@"; do
  up=$(instructions "$filter" "$dir/requests" "rsh:exec cat 3>&1 > /dev/null")
  up_base=$(instructions "$filter" "$dir/nothing" "rsh:exec cat 3>&1 > /dev/null")
  down=$(instructions "$filter" "$dir/one-request" "rsh:cat $dir/messages; exec cat 3>&1 > /dev/null")
  down_base=$(instructions "$filter" "$dir/one-request" "rsh:exec cat 3>&1 > /dev/null")
  printf '| %s | %d | %d |\n' "$filter" $(((up - up_base) / frames)) $(((down - down_base) / frames))
done
echo "instructions per 100-byte frame ($frames frames each way, callgrind)"
