# Clients that never log in beside those that do, through qor-apiserver as
# scripts/run starts it, with the SSH listener's default max_connections
# (256) and a real sshd of this test behind the environment's port 22:
#   - 300 connections from one source address, each sending its
#     identification line one byte every 2 s and reconnecting whenever it is
#     closed: a real ssh client of another address still gets a shell, and
#     ssh-keyscan gets the listener's key, three times out of three;
#   - the same 300 spread over 30 source addresses, while a logged-in shell
#     stays open: a new ssh client still gets a shell, ssh-keyscan a key, and
#     the open shell goes on working;
#   - the log has the listener's warning with its counts (refusals at the
#     source's bound, then displaced connections), and the process's
#     descriptors come back to where they were before the storms.
#   bash run_ssh_unauthenticated_test.sh <source root> <build folder>
set -uo pipefail
root="$1"
build="$2"
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d /tmp/qor-ssh-unauthenticated.XXXXXX)"
source "$here/ssh_run_lib.sh"
trickle_pid=""
stop_trickle() {
  [ -n "$trickle_pid" ] || return 0
  touch "$dir/trickle.stop"
  wait "$trickle_pid" 2>/dev/null
  trickle_pid=""
  rm -f "$dir/trickle.stop"
}
finish() {
  stop_trickle
  [ -n "${shell_pid:-}" ] && kill -TERM "$shell_pid" 2>/dev/null
  cleanup
}
trap finish EXIT

keygen ed25519 host_key
keygen ed25519 backend_key
keygen ed25519 user_a
keygen ed25519 user_b
keygen ed25519 listener_host
start_backend_sshd
start_run "$dir/host_key.pub" "$(qor_scaled 30)" 0
apiserver_pid="$(ps -o pid=,comm= --ppid "$run_pid" | awk '$2 == "qor-apiserver" {print $1}')"
[ -n "$apiserver_pid" ] || fail "no qor-apiserver under scripts/run"

ssh_opts=(-F /dev/null -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes
  -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR
  -o ConnectTimeout="$(qor_scaled 30)" -p "$ssh_port")
fds() { ls "/proc/$apiserver_pid/fd" | wc -l; }
printf 'echo ok-$((40+2)); exit 0\n' >"$dir/exit0"
# A shell through the listener, from source address $1.
shell_from() {
  timeout "$(qor_scaled 120)" ssh "${ssh_opts[@]}" -b "$1" -i "$dir/user_a" -tt \
    vq:instance:default-web@127.0.0.1 <"$dir/exit0" 2>&1
}
# The listener's host key, as ssh-keyscan reads it, three times.
keyscan_three() {
  local i got
  for i in 1 2 3; do
    got="$(timeout "$(qor_scaled 60)" ssh-keyscan -T "$(qor_scaled 20)" -p "$ssh_port" 127.0.0.1 2>/dev/null)"
    grep -q 'ssh-ed25519 ' <<<"$got" || fail "$1: ssh-keyscan got no key (try $i): $got ($(status))"
  done
  echo "$1: ssh-keyscan got the key three times out of three"
}
# Starts the tricklers: 300 connections from the addresses given.
start_trickle() {
  rm -f "$dir/trickle.status"
  "$QOR_PYTHON" "$here/trickle_ssh.py" "$ssh_port" 300 2 "$dir/trickle.status" "$dir/trickle.stop" "$@" \
    >"$dir/trickle.log" 2>&1 &
  trickle_pid=$!
}
status() { cat "$dir/trickle.status" 2>/dev/null; }
field() { sed -n "s/.*\\b$1=\\([0-9]*\\).*/\\1/p" "$dir/trickle.status" 2>/dev/null; }
# Waits until the tricklers' field $1 reaches $2.
wait_field() {
  local _
  for _ in $(seq 1 "$(qor_scaled 600)"); do
    [ "$(field "$1")" -ge "$2" ] 2>/dev/null && return 0
    kill -0 "$trickle_pid" 2>/dev/null || fail "the tricklers ended: $(cat "$dir/trickle.log")"
    sleep 0.1
  done
  fail "tricklers: $1 did not reach $2: $(status)"
}
# The listener's warnings, without the log's colours.
warnings() { grep 'SSH connection limit reached' "$out" | sed 's/\x1b\[[0-9;]*m//g'; }

# A warm-up shell: the working set of a first session is not a leak.
r="$(shell_from 127.0.0.1)"
grep -q 'ok-42' <<<"$r" || fail "warm-up shell: $r"
sleep 1
fds_before="$(fds)"

# ---- One source, 300 connections trickling, reconnecting when closed.
start_trickle 127.0.0.2
# Every one of them has been answered once (served, or refused and back).
wait_field opened 400
echo "one source: $(status)"
keyscan_three "one source"
for i in 1 2; do
  r="$(shell_from 127.0.0.1)"
  grep -q 'ok-42' <<<"$r" || fail "one source: no shell for another address (try $i): $r ($(status))"
done
echo "one source: a shell from another address, twice"
echo "one source: $(status)"
held="$(($(field served) - $(field dropped)))"
[ "$held" -le 32 ] || fail "one source holds $held connections at once; its bound is 32"
warnings | head -n 1
first="$(warnings | head -n 1)"
for part in WARN refused=1 refused_at_source_limit=1 unauthenticated=32 unauthenticated_limit=128 \
  source_limit=32 max_connections=256 'busiest_source="127.0.0.2"' busiest_source_unauthenticated=32; do
  grep -q -F "$part" <<<"$first" || fail "the first warning lacks $part: $first"
done
stop_trickle

# ---- 30 sources, 10 connections each, beside a logged-in shell.
rm -f "$dir/storm.done" "$dir/shell.up"
"$QOR_PYTHON" "$here/pty_ssh.py" 24 80 xterm \
  "expect:\$ |# ;;send:echo before-\$((6*7))\\n;;expect:before-42;;run:touch '$dir/shell.up'; for i in \$(seq 1 $(qor_scaled 1200)); do [ -e '$dir/storm.done' ] && break; sleep 0.1; done;;send:echo after-\$((6*7)); exit 0\\n;;expect:after-42" \
  -- ssh "${ssh_opts[@]}" -i "$dir/user_a" vq:instance:default-web@127.0.0.1 >"$dir/shell.out" 2>&1 &
shell_pid=$!
# (pty_ssh.py prints the shell's output when it ends: the mark says the
# shell answered.)
for _ in $(seq 1 "$(qor_scaled 600)"); do
  [ -e "$dir/shell.up" ] && break
  kill -0 "$shell_pid" 2>/dev/null || break
  sleep 0.1
done
[ -e "$dir/shell.up" ] || fail "no logged-in shell before the storm: $(cat "$dir/shell.out")"
sources=()
for i in $(seq 2 31); do sources+=("127.0.0.$i"); done
start_trickle "${sources[@]}"
# Every one of them has been answered once.
wait_field opened 400
echo "30 sources: $(status)"
keyscan_three "30 sources"
for i in 1 2; do
  r="$(shell_from 127.0.0.1)"
  grep -q 'ok-42' <<<"$r" || fail "30 sources: no shell (try $i): $r ($(status))"
done
echo "30 sources: a shell, twice"
touch "$dir/storm.done"
wait "$shell_pid"
shell_pid=""
cat "$dir/shell.out"
grep -q 'after-42' "$dir/shell.out" || fail "the logged-in shell stopped working in the storm"
grep -q '^EXIT=0$' "$dir/shell.out" || fail "the logged-in shell did not end with status 0"
echo "30 sources: $(status)"
stop_trickle

# The displaced connections are counted in a warning (the next one after
# the interval).
for _ in $(seq 1 "$(qor_scaled 300)"); do
  warnings | grep -q 'displaced=[1-9]' && break
  sleep 0.1
done
warnings
warnings | grep -q 'displaced=[1-9]' || fail "no warning counts the displaced connections"

# ---- Every descriptor of the storms is back.
fds_after="$(fds)"
for _ in $(seq 1 "$(qor_scaled 300)"); do
  [ "$fds_after" -le "$fds_before" ] && break
  sleep 0.1
  fds_after="$(fds)"
done
echo "descriptors: $fds_before before the storms, $fds_after after"
[ "$fds_after" -le "$fds_before" ] ||
  fail "descriptors not given back: $fds_before before, $fds_after after: $(ls -l /proc/$apiserver_pid/fd | tail -n 20)"
echo "PASS"
