#!/usr/bin/env bash
# tarnwick behind a real OpenSSH server, the way docs/deployment.md sets it up.
#
#   tests/ssh/run.sh TARNWICK TARNWICK_PEER TARNWICK_KEYS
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
# Then the keys directory of tarnwick-keys (TARNWICK_KEYS), when run as root: sshd asks
# `tarnwick-keys lookup` for each key (AuthorizedKeysCommand, run as the unprivileged
# AuthorizedKeysCommandUser nobody), and once more reads the file `tarnwick-keys write` made
# (AuthorizedKeysFile):
#   keys-alice, keys-bob    each key gets its owner's filter and a working relay
#   keys-inetd              an rsh: server with spaces and single quotes, quoted for the shell
#   keys-stranger           a key in no file is refused by sshd
#   keys-shared             a key in the files of two users is refused by sshd
#   keys-group-writable     a keys directory, then a subdirectory, its group may write: their
#                           keys are refused (and write leaves them out) until chmod g-w
# Every step is bounded by a timeout; the sshd started here is always stopped (by its PID).
set -euo pipefail

fail() {
  echo "ssh test: $*" >&2
  exit 1
}

if [ $# -ne 3 ]; then
  echo "usage: $0 TARNWICK TARNWICK_PEER TARNWICK_KEYS" >&2
  exit 2
fi
tarnwick=$(realpath "$1")
peer=$(realpath "$2")
tarnwick_keys=$(realpath "$3")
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
keys_root=""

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
  [ -z "$keys_root" ] || rm -rf "$keys_root"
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
# root login (CI runs as root) only with a forced command. The keys sessions name another
# AuthorizedKeysFile and add lines of their own (authorized_keys_file, sshd_keys_config).
write_sshd_config() {
  cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1:$1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile ${authorized_keys_file:-$work/authorized_keys}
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
${sshd_keys_config:-}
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
authorize alice "exec $tarnwick 127.0.0.1:$server_port alice"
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
authorize alice "exec $tarnwick 127.0.0.1:$server_port alice"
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
authorize verbose "exec $tarnwick --verbose 127.0.0.1:$server_port alice"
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
authorize inetd "exec $tarnwick 'rsh:$peer server --stdio $work/accepted.server' alice"
run_client inetd "$(ssh_command inetd '-a -x' /bin/true) 2>$work/inetd.ssh.err" "$work/accepted.client"
[ ! -s "$work/inetd.ssh.err" ] || fail "inetd: the client saw: $(cat "$work/inetd.ssh.err")"
echo "ok inetd: the rsh: server relayed the same traffic"

# --- keys: sshd asks tarnwick-keys, then reads the file it wrote ---------------------------
if [ "$(id -u)" -ne 0 ]; then
  why="sshd runs AuthorizedKeysCommand as another user only when it runs as root"
  echo "skip keys sessions: $why"
  # Into the summary of scripts/check, when it runs this.
  bash "$(dirname "$0")/../../scripts/test-skips" note "${TARNWICK_SKIPS_WHERE:+$TARNWICK_SKIPS_WHERE }ssh test" \
    "the tarnwick-keys sessions" "$why"
  echo "ssh test: all sessions passed"
  exit 0
fi
keys_user=nobody
id "$keys_user" >/dev/null 2>&1 || fail "no account $keys_user for AuthorizedKeysCommandUser"
# sshd runs the command only from a root-owned path that no group or other can write, and
# nobody must reach the program and the keys: a directory of this test's own under /run (the
# clone may be in a 0700 home, /tmp is world-writable).
keys_root=$(mktemp -d /run/tarnwick-ssh-keys.XXXXXX)
chmod 755 "$keys_root"
install -m 755 "$tarnwick_keys" "$keys_root/tarnwick-keys"
keys_dir=$keys_root/keys
mkdir -m 755 "$keys_dir" "$keys_dir/team"
for key in bob stranger shared; do
  ssh-keygen -q -t ed25519 -N '' -C "tarnwick-test-$key" -f "$work/$key"
done
install -m 644 "$work/alice.pub" "$keys_dir/alice@laptop.pub"
{ echo "# bob's keys"; cat "$work/bob.pub"; } >"$keys_dir/team/bob.pub"
install -m 644 "$work/shared.pub" "$keys_dir/carol.pub"
install -m 644 "$work/shared.pub" "$keys_dir/team/dave.pub"
chmod 644 "$keys_dir/team/bob.pub"
# The same keys in no key file of the directory: the keys sessions must not fall back on it.
: >"$work/authorized_keys"

restart_sshd() {
  if [ -n "$sshd_pid" ]; then
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=""
  fi
  start_sshd
  echo "[127.0.0.1]:$sshd_port $(cut -d' ' -f1,2 "$work/host_key.pub")" >"$work/known_hosts"
}

# sshd asks `tarnwick-keys lookup SERVER %t %k` for each key it is offered.
use_lookup() {
  authorized_keys_file=none
  sshd_keys_config="AuthorizedKeysCommand $keys_root/tarnwick-keys --keys $keys_dir --tarnwick $tarnwick lookup \"$1\" %t %k
AuthorizedKeysCommandUser $keys_user"
  restart_sshd
}

# bob's request, which only bob's filter lets through as it is.
bob_request='prog=p4 client=vm cwd=/home/bob/ws host=vm user=bob'
cat >"$work/bob.server" <<EOF
expect client=97 func=protocol
expect $bob_request func=user-info
send func=release
expect-eof
EOF
cat >"$work/bob.client" <<EOF
send client=97 func=protocol
send $bob_request func=user-info
expect func=release
close
expect-eof
expect-exit 0
EOF

# Runs session NAME for KEY against a scripted server with SCRIPT and CLIENT, the server
# reached as SERVER_FORM (a TCP server: "tcp"), through the way set by WAY (lookup or file).
keys_session() {
  local name=$1 key=$2 script=$3 client=$4 way=$5
  start_server "$name" "$script"
  if [ "$way" = lookup ]; then
    use_lookup "127.0.0.1:$server_port"
  else
    write_keys_file "127.0.0.1:$server_port"
  fi
  run_client "$name" "$(ssh_command "$key") 2>$work/$name.ssh.err" "$client" "$server_pid"
  [ ! -s "$work/$name.ssh.err" ] || fail "$name: ssh printed: $(cat "$work/$name.ssh.err")"
}

# The key KEY is refused by sshd: ssh fails to log in, and sshd logs the failed key.
expect_refused() {
  local name=$1 key=$2 status=0 fingerprint
  fingerprint=$(ssh-keygen -l -f "$work/$key.pub" | cut -d' ' -f2)
  timeout -k 5 "$step_timeout" sh -c "$(ssh_command "$key" '' true) </dev/null >$work/$name.out 2>$work/$name.ssh.err" ||
    status=$?
  [ "$status" -eq 255 ] || fail "$name: ssh exited with $status, not refused (255)"
  ! grep -q "Accepted publickey .*$fingerprint" "$work/sshd.log" || fail "$name: sshd accepted the key"
  grep -q "Failed publickey .*$fingerprint" "$work/sshd.log" ||
    fail "$name: sshd did not log the key as failed"
}

# A tree its group may write is nobody's: the keys directory, then bob's subdirectory. The
# sessions after this one run with the tree mended (served).
chmod g+w "$keys_dir"
use_lookup 127.0.0.1:1
expect_refused keys-group-writable alice
grep -q "tarnwick-keys: $keys_dir: writable by others than its owner (mode 0775; chmod go-w); its keys are used for nobody" \
  "$work/sshd.log" || fail "keys-group-writable: sshd's log lacks tarnwick-keys' report of the keys directory"
chmod g-w "$keys_dir"
chmod g+w "$keys_dir/team"
restart_sshd
expect_refused keys-group-writable-team bob
grep -q "tarnwick-keys: $keys_dir/team: writable by others than its owner (mode 0775; chmod go-w)" \
  "$work/sshd.log" || fail "keys-group-writable: sshd's log lacks tarnwick-keys' report of the subdirectory"
status=0
"$keys_root/tarnwick-keys" --keys "$keys_dir" --tarnwick "$tarnwick" write 127.0.0.1:1 "$work/unsafe.keys" \
  2>"$work/unsafe.err" || status=$?
[ "$status" -eq 1 ] || fail "keys-group-writable: write exited with $status, not 1"
# alice's line and carol's: the key carol shared with dave is hers alone once dave's is out.
[ "$(grep -c '^restrict,command=' "$work/unsafe.keys")" -eq 2 ] && ! grep -q ' bob"' "$work/unsafe.keys" ||
  fail "keys-group-writable: write gave other than alice's and carol's lines: $(cat "$work/unsafe.keys")"
chmod g-w "$keys_dir/team"
echo "ok keys-group-writable: keys in a tree its group may write were refused, and sshd logged why"
keys_session keys-alice alice "$work/accepted.server" "$work/accepted.client" lookup
echo "ok keys-alice: lookup gave alice's key alice's filter; the relay carried p4 info"
keys_session keys-bob bob "$work/bob.server" "$work/bob.client" lookup
echo "ok keys-bob: lookup gave bob's key bob's filter; bob's request reached the server as sent"
expect_refused keys-stranger stranger
echo "ok keys-stranger: a key in no file was refused"
expect_refused keys-shared shared
grep -q "one key for different users, used for none of them: $keys_dir/carol.pub:1 (user carol) and $keys_dir/team/dave.pub:1 (user dave)" \
  "$work/sshd.log" || fail "keys-shared: sshd's log lacks tarnwick-keys' report of the shared key"
echo "ok keys-shared: a key of two users was refused, and sshd logged why"
# An rsh: server with spaces and single quotes: the forced command must hand it over intact.
inetd_server="rsh:$peer server --stdio '$work/accepted.server'"
use_lookup "$inetd_server"
run_client keys-inetd "$(ssh_command alice) 2>$work/keys-inetd.ssh.err" "$work/accepted.client"
[ ! -s "$work/keys-inetd.ssh.err" ] || fail "keys-inetd: ssh printed: $(cat "$work/keys-inetd.ssh.err")"
echo "ok keys-inetd: an rsh: server with spaces and quotes reached tarnwick as one word"

# --- keys, the file way: AuthorizedKeysFile is what `tarnwick-keys write` produced -------------
written_keys=$work/tarnwick.keys
# Writes the file for SERVER; the shared key is left out, so the status is 1.
write_keys_file() {
  local status=0
  "$keys_root/tarnwick-keys" --keys "$keys_dir" --tarnwick "$tarnwick" write "$1" "$written_keys" \
    2>"$work/write.err" || status=$?
  [ "$status" -eq 1 ] || fail "write: exited with $status, not 1 for the shared key left out"
  grep -q "one key for different users" "$work/write.err" || fail "write: $(cat "$work/write.err")"
  [ "$(grep -c '^restrict,command=' "$written_keys")" -eq 2 ] ||
    fail "write: the file holds other than alice's and bob's lines: $(cat "$written_keys")"
}
write_keys_file 127.0.0.1:1
authorized_keys_file=$written_keys
sshd_keys_config=""
restart_sshd
keys_session keys-file-alice alice "$work/accepted.server" "$work/accepted.client" file
echo "ok keys-file-alice: the written file gave alice's key alice's filter"
keys_session keys-file-bob bob "$work/bob.server" "$work/bob.client" file
echo "ok keys-file-bob: the written file gave bob's key bob's filter"
expect_refused keys-file-stranger stranger
echo "ok keys-file-stranger: a key in no file was refused"
expect_refused keys-file-shared shared
echo "ok keys-file-shared: a key of two users was refused"
write_keys_file "$inetd_server"
run_client keys-file-inetd "$(ssh_command alice) 2>$work/keys-file-inetd.ssh.err" "$work/accepted.client"
[ ! -s "$work/keys-file-inetd.ssh.err" ] ||
  fail "keys-file-inetd: ssh printed: $(cat "$work/keys-file-inetd.ssh.err")"
echo "ok keys-file-inetd: the rsh: server with spaces and quotes, from the written file"

echo "ssh test: all sessions passed"
