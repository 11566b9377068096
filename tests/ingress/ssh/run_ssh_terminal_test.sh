# SSH terminals through qor-apiserver as scripts/run starts it, with the SSH
# listener configured by this test and a real sshd of this test behind every
# environment's port 22.
#   - 200 terminal sessions, twenty at a time: each ends with its shell's exit
#     status, and the process's descriptor count comes back to where it was
#     before them;
#   - `ssh -tt ... < file` into a shell that exits 3: the client sees the
#     output, then EOF, exit status 3 and close, in that order;
#   - a paused environment: ssh into it opens the shell (within the connect
#     timeout) and the environment is running afterwards;
#   - a refused terminal is logged at INFO with its reason.
#   bash run_ssh_terminal_test.sh <source root> <build folder>
set -uo pipefail
root="$1"
build="$2"
here="$(cd "$(dirname "$0")" && pwd)"
source "$root/scripts/lib/common.sh"
dir="$(mktemp -d /tmp/qor-ssh-terminal.XXXXXX)"
run_pid=""
sshd_pid=""
out=""

cleanup() {
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  [ -n "$sshd_pid" ] && kill -TERM "$sshd_pid" 2>/dev/null
  [ -n "$sshd_pid" ] && wait "$sshd_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -n "$out" ] && { echo "--- scripts/run output (end):" >&2; tail -n 150 "$out" >&2; }
  echo "--- sshd log:" >&2
  tail -n 40 "$dir/sshd.log" >&2 2>/dev/null
  echo "FAIL: $*" >&2
  exit 1
}

keygen() { ssh-keygen -q -t "$1" ${3:-} -N '' -C "$2" -f "$dir/$2" </dev/null; }
keygen ed25519 host_key
keygen ed25519 backend_key
keygen ed25519 user_a
keygen ed25519 user_b
keygen ed25519 listener_host
cp "$dir/backend_key.pub" "$dir/authorized_keys"
mkdir -p /run/sshd
sshd_port="$(qor_free_port)"
# The shells start without the login user's start-up files: sshd runs the
# user's shell as the top-level one, and bash then reads ~/.bashrc, which on
# some machines runs tools that take seconds and contend for a lock when
# twenty sessions start at once. SHLVL=1 makes the \`bash -c\` of the forced
# command a nested shell, which skips that file.
cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:$sshd_port
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile $dir/sshd.pid
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
MaxStartups 100
LogLevel DEBUG1
ForceCommand /bin/sh
SetEnv SHLVL=1
EOF
/usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/sshd.log" </dev/null >/dev/null 2>&1 &
sshd_pid=$!

launch_run() {
  ssh_port="$(qor_free_port)"
  cat >"$dir/ssh.json" <<EOF
{
  "bind": "127.0.0.1:$ssh_port",
  "host_key": "$dir/listener_host",
  "backend_key": "$dir/backend_key",
  "backend_user": "$(id -un)",
  "backend_host_keys": ["$(cat "$dir/host_key.pub")"],
  "inline_authorized_keys": [{"public_key": "$(cat "$dir/user_a.pub")", "tenant_id": "dev-tenant"},
                             {"public_key": "$(cat "$dir/user_b.pub")", "tenant_id": "other-tenant"}],
  "connect_timeout_seconds": 30
}
EOF
  out="$dir/run.out"
  QOR_RUN_SESSION=0 QOR_RUN_NO_BUILD=1 QOR_RUN_BUILD_DIR="$build" QOR_RUN_START_DELAY_MS=1500 \
    QOR_RUN_SSH_CONFIG="$dir/ssh.json" QOR_RUN_SSH_UPSTREAM="127.0.0.1:$sshd_port" \
    "$root/scripts/run" >"$out" 2>&1 &
  run_pid=$!
  for _ in $(seq 1 600); do
    grep -q "^Ctrl-C stops" "$out" && return 0
    if ! kill -0 "$run_pid" 2>/dev/null; then
      wait "$run_pid" 2>/dev/null
      run_pid=""
      return 1
    fi
    sleep 0.1
  done
  return 1
}
for attempt in 1 2 3; do
  launch_run && break
  grep -q "Address already in use" "$out" && [ "$attempt" -lt 3 ] || fail "scripts/run did not come up"
done
api_port="$(sed -n 's#^API: *http://127.0.0.1:\([0-9]*\).*#\1#p' "$out" | head -n 1)"
api_key="$(sed -n 's/^API key: *\([0-9a-f]*\).*/\1/p' "$out" | head -n 1)"
created="$(curl -sS --max-time 90 -H "Authorization: Bearer $api_key" \
  -H "content-type: application/json" -d '{"name":"web","image":"registry.example/app:1"}' \
  "http://127.0.0.1:$api_port/api/environment/v1/environments")"
grep -q '"code":200' <<<"$created" || fail "create: $created"
apiserver_pid="$(ps -o pid=,comm= --ppid "$run_pid" | awk '$2 == "qor-apiserver" {print $1}')"
[ -n "$apiserver_pid" ] || fail "no qor-apiserver under scripts/run"

ssh_opts=(-F /dev/null -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes
  -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR -p "$ssh_port")
# A terminal whose input is the file $2, as key $1; its output on stdout.
terminal() {
  timeout 120 ssh "${ssh_opts[@]}" -i "$dir/$1" -tt vq:instance:default-web@127.0.0.1 <"$2"
}
fds() { ls "/proc/$apiserver_pid/fd" | wc -l; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$apiserver_pid/status"; }

printf 'echo ok-$((40+2)); exit 0\n' >"$dir/exit0"
# The shell closes its terminal first, so sshd sends its EOF before the exit
# status (with both at once sshd may send either first).
printf 'echo out-$((40+2)); exec 0<&- 1>&- 2>&-; sleep 1; exit 3\n' >"$dir/exit3"

# ---- Descriptors: 200 sessions give back every descriptor they took.
r="$(terminal user_a "$dir/exit0" 2>&1)" || fail "warm-up session: $r"
grep -q 'ok-42' <<<"$r" || fail "warm-up session printed no output: $r"
sleep 2
fds_before="$(fds)"
rss_before="$(rss_kib)"
one_session() {
  if ! terminal user_a "$dir/exit0" >"$dir/s$1.out" 2>&1 || ! grep -q 'ok-42' "$dir/s$1.out"; then
    echo "session $1: $(cat "$dir/s$1.out")" >>"$dir/failed"
  fi
  rm -f "$dir/s$1.out"
}
: >"$dir/failed"
for batch in $(seq 0 9); do
  # Twenty sessions at once take a working set (thread stacks, allocator
  # arenas) that the process keeps for the next ones: measured over 600
  # sessions it stops growing after the first batches. Memory is compared
  # from there on.
  [ "$batch" = 3 ] && rss_warm="$(rss_kib)"
  pids=()
  for i in $(seq 1 20); do
    one_session "$((batch * 20 + i))" &
    pids+=($!)
  done
  wait "${pids[@]}"
done
[ -s "$dir/failed" ] && fail "$(wc -l <"$dir/failed") of 200 sessions failed: $(head -n 5 "$dir/failed")"
fds_after="$(fds)"
for _ in $(seq 1 100); do
  [ "$fds_after" -le "$fds_before" ] && break
  sleep 0.2
  fds_after="$(fds)"
done
rss_after="$(rss_kib)"
echo "descriptors: $fds_before before 200 sessions, $fds_after after"
echo "RSS: $rss_before KiB before 200 sessions, $rss_after KiB after"
[ "$fds_after" -le "$fds_before" ] ||
  fail "descriptors not given back: $fds_before before, $fds_after after: $(ls -l /proc/$apiserver_pid/fd | tail -n 20)"
# 140 sessions after the working set was taken: a leak of 20 KiB or more per
# session shows.
echo "RSS: $rss_warm KiB after 60 sessions, $rss_after KiB after 200"
[ "$rss_after" -le "$((rss_warm + 3 * 1024))" ] ||
  fail "memory grows with the sessions: $rss_warm KiB after 60 sessions, $rss_after KiB after 200"

# ---- Order at the end of a terminal: output, EOF, exit status, close.
# (ssh keeps the first value of an option: the log level goes first)
timeout 120 ssh -o LogLevel=DEBUG2 "${ssh_opts[@]}" -i "$dir/user_a" -tt \
  vq:instance:default-web@127.0.0.1 <"$dir/exit3" >"$dir/order.out" 2>"$dir/order.err"
status=$?
cat "$dir/order.out"
[ "$status" = 3 ] || fail "exit status $status, 3 expected: $(cat "$dir/order.err")"
grep -q 'out-42' "$dir/order.out" || fail "no output before the end"
line_of() { grep -n -m1 -e "$1" "$dir/order.err" | cut -d: -f1; }
eof_line="$(line_of 'channel 0: rcvd eof')"
status_line="$(line_of 'rtype exit-status')"
close_line="$(line_of 'channel 0: rcvd close')"
echo "rcvd eof at $eof_line, exit-status at $status_line, rcvd close at $close_line"
[ -n "$eof_line" ] && [ -n "$status_line" ] && [ -n "$close_line" ] ||
  fail "missing end events: $(cat "$dir/order.err")"
[ "$eof_line" -lt "$status_line" ] && [ "$status_line" -lt "$close_line" ] ||
  fail "end events out of order: $(grep -e 'rcvd eof' -e exit-status -e 'rcvd close' "$dir/order.err")"

# ---- A paused environment is woken by the terminal.
curl -sS --max-time 60 -o "$dir/pause.out" -w '%{http_code}' -X POST \
  -H "Authorization: Bearer $api_key" -H 'x-qor-request-id: pause-before-ssh' \
  "http://127.0.0.1:$api_port/api/environment/v1/environments/default-web/pause" >"$dir/pause.code"
[ "$(cat "$dir/pause.code")" = 200 ] || fail "pause: $(cat "$dir/pause.code") $(cat "$dir/pause.out")"
instances() {
  curl -sS --max-time 30 -H "Authorization: Bearer $api_key" "http://127.0.0.1:$api_port/api/instances"
}
paused=""
for _ in $(seq 1 100); do
  grep -q -i 'paused' <<<"$(instances)" && { paused=1; break; }
  sleep 0.2
done
[ -n "$paused" ] || fail "the environment did not pause: $(instances)"
started=$SECONDS
r="$("$QOR_PYTHON" "$here/pty_ssh.py" 24 80 xterm \
  'expect:$ |# ;;send:echo woke-$((6*7)); exit 0\n' \
  -- ssh "${ssh_opts[@]}" -i "$dir/user_a" vq:instance:default-web@127.0.0.1 2>&1)"
echo "$r"
echo "shell after $((SECONDS - started)) s"
grep -q 'QOR:' <<<"$r" && fail "the terminal into the paused environment failed"
grep -q 'woke-42' <<<"$r" || fail "no shell in the paused environment"
grep -q '^EXIT=0$' <<<"$r" || fail "exit status 0 expected"
state="$(instances)"
grep -q -i 'paused' <<<"$state" && fail "the environment is still paused: $state"
grep -q -i 'running' <<<"$state" || fail "the environment is not running: $state"

# ---- A refused terminal: the user's line, and one INFO line for the operator.
r="$(terminal user_b "$dir/exit0" 2>&1)"
echo "$r"
grep -q 'QOR: SSH access denied' <<<"$r" || fail "tenant mismatch line: $r"
for _ in $(seq 1 50); do
  grep -q 'SSH terminal closed' "$out" && break
  sleep 0.1
done
grep 'SSH terminal closed' "$out" | grep 'SSH access denied' | grep -q -i 'info' ||
  fail "no INFO line for the refused terminal: $(grep 'SSH terminal closed' "$out")"
echo "PASS"
