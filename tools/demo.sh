#!/usr/bin/env bash
# A short demonstration of tarnwick between a scripted Perforce client and a scripted
# Perforce server (both tarnwick-peer): the user named on the filter's command line is
# accepted, another user is refused, and the server can also be a command (rsh:).
# Usage: tools/demo.sh BUILD_DIR      (BUILD_DIR as made by cmake -B BUILD_DIR)
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1/src/tarnwick" ] || [ ! -x "$1/tools/tarnwick-peer" ]; then
  echo "usage: $0 BUILD_DIR   (a build directory holding src/tarnwick and tools/tarnwick-peer)" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
tarnwick=$build/src/tarnwick
peer=$build/tools/tarnwick-peer
fixtures=$(cd "$(dirname "$0")/../tests/fixtures" && pwd)
work=$(mktemp -d)
server_pid=

# Ends the server if it is still running and removes the scratch directory.
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Prints lines indented, the middle of long ones left out.
show() {
  sed -E 's/^(.{36}).{9,}(.{64})$/\1 ... \2/; s/^/    /' "$@"
}

# Prints the lines the server has printed since the last call.
server_lines_seen=0
show_server() {
  local total
  total=$(wc -l <"$work/server.out")
  tail -n +"$((server_lines_seen + 1))" "$work/server.out" | head -n "$((total - server_lines_seen))" | show
  server_lines_seen=$total
}

# The server answers like a Perforce server: the client's protocol message, then its first
# request (user-discover from a real client), then the next one (user-info); a few lines
# of output, release, and release2 for any further release.
cat >"$work/server.peer" <<'EOF'
print
print
send xfiles=7 server=3 server2=58 revver=9 tzoffset=0 func=protocol
send func=release
print
send "data=User name: alice" level=0 func=client-OutputInfo
send "data=Server address: 127.0.0.1" level=0 func=client-OutputInfo
send "data=Server version: P4D/DEMO/2024.2" level=0 func=client-OutputInfo
send func=release
answer-releases
EOF

# Alice's client: the bytes a real `p4 info` sent (user alice), then what comes back.
cat >"$work/alice.peer" <<EOF
send-file $fixtures/info.bin
print
print
print
print
print
print
close
expect-eof
expect-exit 0
EOF

# Mallory's client names user mallory; the filter was started for alice.
cat >"$work/mallory.peer" <<'EOF'
send client=97 api=99999 host=vm func=protocol
send prog=p4 client=vm cwd=/home/mallory host=vm os=UNIX user=mallory func=user-discover
print
print
send func=release2
# give the server time to finish its answers (the filter drops them) before ending
sleep 300
close
expect-eof
expect-exit 0
EOF

"$peer" --timeout 20 server --listen "$work/port" --count 2 "$work/server.peer" >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.05
done
port=$(cat "$work/port")

echo "== A scripted Perforce server listens on 127.0.0.1:$port"
echo
echo "== 1. A real client's 'p4 info' (user alice) through: tarnwick 127.0.0.1:$port alice"
echo "  the client receives:"
"$peer" --timeout 10 client --exec "'$tarnwick' 127.0.0.1:$port alice" "$work/alice.peer" | show
echo "  the server received:"
show_server
echo
echo "== 2. A client naming user mallory through: tarnwick 127.0.0.1:$port alice"
echo "  the client receives:"
"$peer" --timeout 10 client --exec "'$tarnwick' 127.0.0.1:$port alice" "$work/mallory.peer" | show
server_status=0
wait "$server_pid" || server_status=$?
server_pid=
echo "  the server received (its request renamed user-help, its releases answered):"
show_server
echo "  the server's script ran to its end: exit status $server_status"
echo
echo "== 3. The server as a command: tarnwick 'rsh:tarnwick-peer server --stdio SCRIPT' alice"
echo "  the client receives:"
"$peer" --timeout 10 client --exec \
  "'$tarnwick' 'rsh:$peer --timeout 10 server --stdio $work/server.peer 2>$work/rsh.err' alice" \
  "$work/alice.peer" | show
echo "  the server received:"
show "$work/rsh.err"
