# SSH terminals through qor-apiserver as scripts/run starts it, with the SSH
# listener configured by this test and a real sshd of this test behind every
# environment's port 22.
#   - 200 terminal sessions, twenty at a time: each ends with its shell's exit
#     status, and the process's descriptor count comes back to where it was
#     before them;
#   - `ssh -tt ... < file` into a shell that exits 3: the client sees the
#     output, then EOF, exit status 3 and close, in that order;
#   - 16 MiB of random bytes out of a shell and 2 MiB into one arrive
#     exactly;
#   - a paused environment: ssh into it opens the shell (within the connect
#     timeout) and the environment is running afterwards;
#   - a refused terminal is logged at DEBUG with its reason, and not at INFO.
#   bash run_ssh_terminal_test.sh <source root> <build folder>
set -uo pipefail
root="$1"
build="$2"
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d /tmp/qor-ssh-terminal.XXXXXX)"
source "$here/ssh_run_lib.sh"

keygen ed25519 host_key
keygen ed25519 backend_key
keygen ed25519 user_a
keygen ed25519 user_b
keygen ed25519 listener_host
start_backend_sshd "MaxStartups 100"
# The SSH ingress's debug events are shown: the refused terminal's line is one.
export QOR_LOG="info,qor_ingress_ssh=debug"
# The memory bound below looks for what each session leaves behind. The C
# library makes a heap arena for each thread that meets a busy one, up to
# eight per core, so twenty session threads at once keep adding arenas (and
# their touched pages) long after the first batches, more on a loaded
# machine: about a mebibyte over the measured sessions, nothing a session
# leaves. Two arenas hold that still; what a session leaves shows as before.
export MALLOC_ARENA_MAX=2
start_run "$dir/host_key.pub" "$(qor_scaled 30)" 1500
apiserver_pid="$(ps -o pid=,comm= --ppid "$run_pid" | awk '$2 == "qor-apiserver" {print $1}')"
[ -n "$apiserver_pid" ] || fail "no qor-apiserver under scripts/run"

ssh_opts=(-F /dev/null -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes
  -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR -p "$ssh_port")
# A terminal whose input is the file $2, as key $1; its output on stdout.
terminal() {
  timeout "$(qor_scaled 120)" ssh "${ssh_opts[@]}" -i "$dir/$1" -tt vq:instance:default-web@127.0.0.1 <"$2"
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
for _ in $(seq 1 "$(qor_scaled 100)"); do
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
if [ "${QOR_SANITIZER_KEEPS_MEMORY:-0}" = 1 ]; then
  # The sanitizers keep freed memory resident (AddressSanitizer's quarantine,
  # ThreadSanitizer's shadow and history): the bound means nothing in those
  # builds; the dev build keeps it.
  echo "memory bound skipped: built with a sanitizer that keeps memory"
else
  [ "$rss_after" -le "$((rss_warm + 3 * 1024))" ] ||
    fail "memory grows with the sessions: $rss_warm KiB after 60 sessions, $rss_after KiB after 200"
fi

# ---- Order at the end of a terminal: output, EOF, exit status, close.
# (ssh keeps the first value of an option: the log level goes first)
timeout "$(qor_scaled 120)" ssh -o LogLevel=DEBUG2 "${ssh_opts[@]}" -i "$dir/user_a" -tt \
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

# ---- Bytes both ways, exactly: 16 MiB of random bytes out of the shell
# (cat, in raw mode) and 2 MiB typed into it (its SHA-256 printed back).
# Pieces that pile up while a write waits leave joined; not one byte may be
# lost, repeated or reordered by that.
head -c $((16 * 1024 * 1024)) /dev/urandom >"$dir/out.bin"
head -c $((2 * 1024 * 1024)) /dev/urandom >"$dir/in.bin"
for way in out in; do
  r="$(timeout "$(qor_scaled 600)" "$QOR_PYTHON" "$root/scripts/lib/ssh_throughput.py" "$way" "$dir/$way.bin" -- \
    "${ssh_opts[@]}" -i "$dir/user_a" vq:instance:default-web@127.0.0.1 2>&1)" ||
    fail "terminal bytes $way: $r"
  echo "terminal bytes $way: $r"
done

# ---- A paused environment is woken by the terminal.
curl -sS --max-time $(qor_scaled 60) -o "$dir/pause.out" -w '%{http_code}' -X POST \
  -H "Authorization: Bearer $api_key" -H 'x-qor-request-id: pause-before-ssh' \
  "http://127.0.0.1:$api_port/api/environment/v1/environments/default-web/pause" >"$dir/pause.code"
[ "$(cat "$dir/pause.code")" = 200 ] || fail "pause: $(cat "$dir/pause.code") $(cat "$dir/pause.out")"
instances() {
  curl -sS --max-time $(qor_scaled 30) -H "Authorization: Bearer $api_key" "http://127.0.0.1:$api_port/api/instances"
}
paused=""
for _ in $(seq 1 "$(qor_scaled 100)"); do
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

# ---- A refused terminal: the user's line, and one DEBUG line in the log.
r="$(terminal user_b "$dir/exit0" 2>&1)"
echo "$r"
grep -q 'QOR: SSH access denied' <<<"$r" || fail "tenant mismatch line: $r"
for _ in $(seq 1 "$(qor_scaled 50)"); do
  grep -q 'SSH terminal closed' "$out" && break
  sleep 0.1
done
grep 'SSH terminal closed' "$out" | grep 'SSH access denied' | grep -q 'DEBUG' ||
  fail "no DEBUG line for the refused terminal: $(grep 'SSH terminal closed' "$out")"
grep 'SSH terminal closed' "$out" | grep -q 'INFO' &&
  fail "the refused terminal is logged at INFO: $(grep 'SSH terminal closed' "$out")"
echo "PASS"
