#!/usr/bin/env bash
# Nothing of scripts/run outlives it, however it ends (with its agent-session
# service, so with PostgreSQL beside Redis):
#   - the stop it begins itself when its API server ends, with SIGTERMs
#     arriving all through that stop (a test's clean-up sends one just then);
#   - a test killed as ctest kills one on its timeout: every process of its
#     tree stopped and killed with SIGKILL, no trap run. Redis and
#     PostgreSQL, daemons outside that tree, are stopped by their guard.
# Each time no process whose folder or command line lies in scripts/run's
# folder is left (testing/command/leftovers.sh).
#   run_leftovers_test.sh <source root> <build folder>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
source "$root/scripts/lib/common.sh"
source "$root/testing/command/leftovers.sh"

failed=0
check() {  # what, then whether it holds (0) or not
  if [ "$2" = 0 ]; then echo "ok: $1"; else echo "FAIL: $1" >&2; failed=1; fi
}

# The servers of a running scripts/run, by name, found in its folder.
servers_in() {
  qor_processes_in "$1" | awk '{print $2}' | sed 's#.*/##' | sort -u | tr '\n' ' '
}

# --- 1. Its own stop, SIGTERM after SIGTERM meanwhile ------------------------
(
  source "$here/run_script_lib.sh" "$root" "$build" leftovers-stop
  running="$(servers_in "$run_dir")"
  echo "running: $running"
  for name in postgres redis-server qor-apiserver qor-devplane qor-idp sshd; do
    grep -qw -- "$name" <<<"$running" || fail "no $name in scripts/run's folder"
  done
  api="$(ps -o pid=,comm= --ppid "$run_pid" | awk '$2 == "qor-apiserver" {print $1}')"
  [ -n "$api" ] || fail "no qor-apiserver under scripts/run"
  kill -KILL "$api"
  for _ in $(seq 1 "$(qor_scaled 300)"); do
    grep -q "stopping the others" "$out" && break
    sleep 0.02
  done
  grep -q "stopping the others" "$out" || fail "scripts/run did not begin its stop"
  terms=0
  while kill -TERM "$run_pid" 2>/dev/null; do
    terms=$((terms + 1))
    sleep 0.05
  done
  wait "$run_pid" 2>/dev/null
  echo "SIGTERMs during the stop: $terms"
  qor_no_leftovers "$run_dir" || exit 1
  exit 0
)
check "scripts/run's own stop, SIGTERMs meanwhile, leaves nothing running" $?

# --- 2. Killed as ctest kills a test on its timeout ---------------------------
killed="$(mktemp -d /tmp/qor-run-killed.XXXXXX)"
# A test that starts scripts/run and waits: its folder on its first line
# once scripts/run is up.
bash -c 'source "$1/run_script_lib.sh" "$2" "$3" leftovers-killed
         echo "$run_dir" >"$4/dir"
         sleep 100000' _ "$here" "$root" "$build" "$killed" >"$killed/test.out" 2>&1 &
test_pid=$!
for _ in $(seq 1 "$(qor_scaled 1200)"); do
  [ -s "$killed/dir" ] && break
  kill -0 "$test_pid" 2>/dev/null || break
  sleep 0.1
done
child_dir="$(cat "$killed/dir" 2>/dev/null)"
if [ -z "$child_dir" ]; then
  cat "$killed/test.out" >&2
  check "the killed test's scripts/run came up" 1
else
  running="$(servers_in "$child_dir")"
  echo "running: $running"
  grep -qw postgres <<<"$running" && grep -qw redis-server <<<"$running"
  check "PostgreSQL and Redis run in the killed test's folder" $?
  # As ctest does: each process stopped, its children (found by their
  # parent) killed first, then itself, with SIGKILL.
  kill_tree() {
    local pid=$1 child
    kill -STOP "$pid" 2>/dev/null
    for child in $(ps -o pid= --ppid "$pid"); do kill_tree "$child"; done
    kill -KILL "$pid" 2>/dev/null
  }
  kill_tree "$test_pid"
  wait "$test_pid" 2>/dev/null
  qor_no_leftovers "$child_dir"
  check "a test killed with its process tree leaves nothing running" $?
  rm -rf "$child_dir"
fi
rm -rf "$killed"

[ "$failed" = 0 ] || exit 1
echo PASS
