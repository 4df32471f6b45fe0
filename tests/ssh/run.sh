#!/usr/bin/env bash
# tarnwick behind a real OpenSSH server, the way docs/deployment.md sets it up.
#
#   tests/ssh/run.sh TARNWICK TARNWICK_PEER
#
# Starts /usr/sbin/sshd in the foreground on a high port of 127.0.0.1 with its own
# configuration, host key and authorized_keys, as the current user. Every key there forces
# `TARNWICK 127.0.0.1:PORT alice` (or a variant of it), PORT being a scripted Perforce server
# (`tarnwick-peer server --listen`); the scripted client (`tarnwick-peer client --exec`)
# reaches it through the real ssh client. Sessions:
#   accepted   alice's real `p4 info` traffic reaches the server byte for byte; the client
#              gets the server's answer
#   refused    a client naming mallory gets the refusal, the server the user-help request
#              and a release2 for its release
#   verbose    --verbose in the forced command: the trace reaches the client's stderr
#   logged     --verbose with stderr sent to a log file by the login shell: the trace is in
#              the file, the client sees none of it
#   inetd      the server as an rsh: command in the forced command (quoted as in the guide)
# Every step is bounded by a timeout; the sshd started here is always stopped (by its PID).
set -euo pipefail

fail() {
  echo "ssh test: $*" >&2
  exit 1
}

if [ $# -ne 2 ]; then
  echo "usage: $0 TARNWICK TARNWICK_PEER" >&2
  exit 2
fi
tarnwick=$(realpath "$1")
peer=$(realpath "$2")
fixtures=$(cd "$(dirname "$0")/../fixtures" && pwd)
step_timeout=30
sshd=/usr/sbin/sshd

[ -x "$sshd" ] || fail "$sshd is not installed (Debian: openssh-server)"
command -v ssh >/dev/null || fail "ssh is not installed (Debian: openssh-client)"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-ssh.XXXXXX")
# Copies of the programs that sshd's sessions run, in a directory every account may enter: the
# build tree may lie where only its owner can (a clone in /root), and sshd may run a command as
# another account than the one running this test.
reach=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-ssh-bin.XXXXXX")
chmod 755 "$reach"
sshd_pid=""
made_privsep_dir=""

# The PIDs of the live children of process $1 (read from /proc; no procps needed).
children_of() {
  local f line ppid
  for f in /proc/[0-9]*/stat; do
    line=$(cat "$f" 2>/dev/null) || continue
    read -r _ ppid _ <<<"${line##*) }" # the fields after the command name: state, parent
    [ "$ppid" != "$1" ] || basename "$(dirname "$f")"
  done
}

# Stops what this script started, by PID: the sshd, any session it still runs, and any
# scripted server still running (the background jobs of this shell).
cleanup() {
  local status=$?
  if [ -n "$sshd_pid" ]; then
    local children
    children=$(children_of "$sshd_pid")
    kill "$sshd_pid" 2>/dev/null || true
    for pid in $children; do kill "$pid" 2>/dev/null || true; done
    wait "$sshd_pid" 2>/dev/null || true
  fi
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  [ -z "$made_privsep_dir" ] || rmdir "$made_privsep_dir" 2>/dev/null || true
  if [ "$status" -ne 0 ] && [ -s "$work/sshd.log" ]; then
    echo "--- sshd log" >&2
    tail -n 40 "$work/sshd.log" >&2
  fi
  rm -rf "$work" "$reach"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Copies PROGRAM into the reachable directory and prints the copy's path.
reachable_copy() {
  install -m 755 "$1" "$reach/$(basename "$1")"
  printf '%s\n' "$reach/$(basename "$1")"
}
tarnwick=$(reachable_copy "$tarnwick")
peer=$(reachable_copy "$peer")

# Hex of the bytes of a text (for expect-raw).
hex_of() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
# A length word: four bytes, least significant first.
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
# One entry of a payload: key, zero byte, length word, value, zero byte.
entry_hex() { printf '%s00%s%s00' "$(hex_of "$1")" "$(le32 ${#2})" "$(hex_of "$2")"; }
# A whole frame of the given payload hex: check byte, length word, payload.
frame_hex() {
  local len=$((${#1} / 2))
  local check=$(((len ^ (len >> 8) ^ (len >> 16) ^ (len >> 24)) & 255))
  printf '%02x%s%s' "$check" "$(le32 "$len")" "$1"
}

refusal_text=$'You are not authorized to access Perforce as this user.\n'
output_error_hex=$(frame_hex "$(entry_hex data "$refusal_text")$(entry_hex func client-OutputError)")
release_hex=$(frame_hex "$(entry_hex func release)")
release2_hex=$(frame_hex "$(entry_hex func release2)")
# The frames of the refusal are fixed to the byte: a 94-byte error message (header
# 5e 5e 00 00 00), the 22-byte release, and the 23-byte release2 answer.
[ "${output_error_hex:0:10}" = 5e5e000000 ] || fail "error frame header built wrongly: $output_error_hex"
[ "${#output_error_hex}" -eq 198 ] ||
  fail "error frame built wrongly: $output_error_hex"
[ "$release_hex" = 111100000066756e63000700000072656c6561736500 ] ||
  fail "release frame built wrongly: $release_hex"
[ "$release2_hex" = 121200000066756e63000800000072656c656173653200 ] ||
  fail "release2 frame built wrongly: $release2_hex"

# --- keys and sshd --------------------------------------------------------------------------
ssh-keygen -q -t ed25519 -N '' -C tarnwick-test-host -f "$work/host_key"
for key in alice verbose logged inetd; do
  ssh-keygen -q -t ed25519 -N '' -C "tarnwick-test-$key" -f "$work/$key"
done
login=$(id -un)
: >"$work/authorized_keys"

if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  mkdir -m 755 /run/sshd # privilege separation directory, needed when sshd runs as root
  made_privsep_dir=/run/sshd
fi

# Writes the configuration for PORT: loopback only, keys only, nothing forwarded, and every
# root login (CI runs as root) only with a forced command.
write_sshd_config() {
  cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1:$1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin forced-commands-only
StrictModes no
UsePAM no
UseDNS no
PrintMotd no
PrintLastLog no
DisableForwarding yes
PermitTTY no
LogLevel VERBOSE
EOF
}

# Starts sshd on a free high port (a few tries), waiting until it listens.
start_sshd() {
  local port deadline
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    write_sshd_config "$port"
    "$sshd" -t -f "$work/sshd_config" || fail "sshd rejects its configuration"
    : >"$work/sshd.log"
    "$sshd" -D -e -f "$work/sshd_config" 2>>"$work/sshd.log" &
    sshd_pid=$!
    deadline=$((SECONDS + 10))
    while [ "$SECONDS" -lt "$deadline" ]; do
      if grep -q "Server listening on 127.0.0.1 port $port" "$work/sshd.log"; then
        sshd_port=$port
        return 0
      fi
      kill -0 "$sshd_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=""
  done
  fail "sshd did not start (last try: port $port)"
}
start_sshd
echo "[127.0.0.1]:$sshd_port $(cut -d' ' -f1,2 "$work/host_key.pub")" >"$work/known_hosts"

# The client's rsh: command: the guide's `ssh -q -T -l p4 perforce-gw`, with this test's
# key KEY, port and host key, and no configuration files or agent of the machine's; then
# OPTIONS, then the host, then COMMAND (both optional).
ssh_command() {
  printf 'ssh -F none -o IdentityAgent=none -o IdentitiesOnly=yes -o BatchMode=yes'
  printf ' -o UserKnownHostsFile=%s -o StrictHostKeyChecking=yes' "$work/known_hosts"
  printf ' -i %s -p %s -q -T -l %s %s127.0.0.1%s' "$work/$1" "$sshd_port" "$login" \
    "${2:+$2 }" "${3:+ $3}"
}

# authorized_keys line for KEY with the forced command COMMAND.
authorize() {
  printf 'command="%s",restrict %s\n' "$2" "$(cut -d' ' -f1,2 "$work/$1.pub")" >>"$work/authorized_keys"
}

# Starts a scripted Perforce server for session NAME with SCRIPT; sets server_port.
start_server() {
  local name=$1 script=$2 deadline
  rm -f "$work/$name.port"
  timeout -k 5 "$step_timeout" "$peer" server --listen "$work/$name.port" "$script" \
    >"$work/$name.server.out" 2>"$work/$name.server.err" &
  server_pid=$!
  deadline=$((SECONDS + 10))
  while [ ! -s "$work/$name.port" ]; do
    kill -0 "$server_pid" 2>/dev/null || fail "$name: server exited early: $(cat "$work/$name.server.err")"
    [ "$SECONDS" -lt "$deadline" ] || fail "$name: server wrote no port"
    sleep 0.05
  done
  server_port=$(cat "$work/$name.port")
}

# Runs the scripted client for session NAME through COMMAND and checks that it and the
# server (when SERVER_PID is given) both met their scripts.
run_client() {
  local name=$1 command=$2 script=$3 server=${4:-} status=0
  timeout -k 5 "$step_timeout" "$peer" client --exec "$command" "$script" \
    >"$work/$name.client.out" 2>"$work/$name.client.err" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$work/$name.client.err" >&2
    fail "$name: client exited with $status"
  fi
  if [ -n "$server" ]; then
    status=0
    wait "$server" || status=$?
    if [ "$status" -ne 0 ]; then
      cat "$work/$name.server.err" >&2
      fail "$name: server exited with $status"
    fi
  fi
}

# --- accepted: alice's real p4 info traffic, byte for byte ---------------------------------
capture=$fixtures/info.bin
cat >"$work/accepted.server" <<EOF
expect-raw $(od -An -v -tx1 "$capture" | tr -d ' \n')
send xfiles=7 server=3 server2=58 revver=9 tzoffset=0 func=protocol
send func=release
expect-eof
EOF
cat >"$work/accepted.client" <<EOF
send-file $capture
expect xfiles=7 server=3 server2=58 revver=9 tzoffset=0 func=protocol
expect func=release
close
expect-eof
expect-exit 0
EOF
start_server accepted "$work/accepted.server"
authorize alice "$tarnwick 127.0.0.1:$server_port alice"
run_client accepted "$(ssh_command alice) 2>$work/accepted.ssh.err" "$work/accepted.client" "$server_pid"
[ ! -s "$work/accepted.ssh.err" ] || fail "accepted: ssh printed: $(cat "$work/accepted.ssh.err")"
echo "ok accepted: the server saw $(stat -c %s "$capture") bytes of p4 info as sent; the client got the answer"

# --- refused: the client names mallory ------------------------------------------------------
# The request, as a real client sends it; the server must get it with func=user-help.
request='prog=p4 client=vm cwd=/home/mallory/ws host=vm user=mallory'
cat >"$work/refused.server" <<EOF
expect client=97 func=protocol
expect $request func=user-help
send func=release
expect-raw $release2_hex
expect-eof
EOF
# The client waits before closing, so that the server's release is answered first.
cat >"$work/refused.client" <<EOF
send client=97 func=protocol
send $request func=user-info
expect-raw $output_error_hex
expect-raw $release_hex
sleep 1000
close
expect-eof
expect-exit 0
EOF
: >"$work/authorized_keys"
start_server refused "$work/refused.server"
authorize alice "$tarnwick 127.0.0.1:$server_port alice"
run_client refused "$(ssh_command alice) 2>$work/refused.ssh.err" "$work/refused.client" "$server_pid"
[ ! -s "$work/refused.ssh.err" ] || fail "refused: ssh printed: $(cat "$work/refused.ssh.err")"
echo "ok refused: the client got the refusal and release; the server got user-help and release2"

# What --verbose prints for that refusal (the trace shown in docs/deployment.md).
expected_trace="$work/expected.trace"
cat >"$expected_trace" <<'EOF'
User authorization failed.  Ignoring original request.
Client prog: p4
Client client: vm
Client cwd: /home/mallory/ws
Client host: vm
Client user: mallory
Client func: user-help
Server data: You are not authorized to access Perforce as this user.\x0a
Server func: client-OutputError
Server func: release
Server func: release
Client func: release2
EOF

# --- verbose: the trace goes back to the client over ssh -----------------------------------
: >"$work/authorized_keys"
start_server verbose "$work/refused.server"
authorize verbose "$tarnwick --verbose 127.0.0.1:$server_port alice"
run_client verbose "$(ssh_command verbose) 2>$work/verbose.ssh.err" "$work/refused.client" "$server_pid"
cmp -s "$expected_trace" "$work/verbose.ssh.err" ||
  fail "verbose: the client's stderr is not the trace:
$(diff "$expected_trace" "$work/verbose.ssh.err" || true)"
echo "ok verbose: the refusal's trace reached the client's stderr through ssh"

# --- logged: the login shell sends the trace to a file --------------------------------------
: >"$work/authorized_keys"
start_server logged "$work/refused.server"
authorize logged "exec $tarnwick --verbose 127.0.0.1:$server_port alice 2>>$work/alice.log"
run_client logged "$(ssh_command logged) 2>$work/logged.ssh.err" "$work/refused.client" "$server_pid"
[ ! -s "$work/logged.ssh.err" ] || fail "logged: the client saw: $(cat "$work/logged.ssh.err")"
cmp -s "$expected_trace" "$work/alice.log" ||
  fail "logged: the log is not the trace:
$(diff "$expected_trace" "$work/alice.log" || true)"
echo "ok logged: the trace went to the log file, none of it to the client"

# --- inetd: the server as an rsh: command, single-quoted in the forced command -------------
# Reached with the classic client form, a placeholder command that the forced command replaces.
: >"$work/authorized_keys"
authorize inetd "$tarnwick 'rsh:$peer server --stdio $work/accepted.server' alice"
run_client inetd "$(ssh_command inetd '-a -x' /bin/true) 2>$work/inetd.ssh.err" "$work/accepted.client"
[ ! -s "$work/inetd.ssh.err" ] || fail "inetd: the client saw: $(cat "$work/inetd.ssh.err")"
echo "ok inetd: the rsh: server relayed the same traffic"

echo "ssh test: all sessions passed"
