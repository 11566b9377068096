# Sourced by the scripts/run tests: starts scripts/run from a build folder
# without building, stops it on exit, and waits until it is up.
#   source run_script_lib.sh <source root> <build folder> <name> [own-group]
# With "own-group" scripts/run leads a process group of its own, as a
# terminal's foreground job does: a Ctrl-C is then `kill -INT -- -$run_pid`.
# Sets run_pid, run_dir (the folder scripts/run runs in and makes its
# folders in, its TMPDIR) and out (scripts/run's output); defines cleanup,
# fail, commands_after and apiserver_listeners. The cleanup fails the test
# when a process of scripts/run's outlives it (testing/command/leftovers.sh).
# Every wall-clock bound below is multiplied by the test timeout factor
# (qor_scaled, docs/development.md).
root="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
source "$root/scripts/lib/common.sh"
source "$root/testing/command/leftovers.sh"
run_dir="$(mktemp -d "/tmp/qor-run-$3.XXXXXX")"
# PostgreSQL's user passes through to the services' folder inside.
chmod 711 "$run_dir"
out="$run_dir/run.out"

# Job control (set -m) gives the job its own process group; without it a
# background job of a script starts with SIGINT ignored, which it then
# cannot trap.
[ "${4:-}" = own-group ] && set -m
(cd "$run_dir" && TMPDIR="$run_dir" QOR_RUN_NO_BUILD=1 QOR_RUN_BUILD_DIR="$build" \
  QOR_RUN_START_DELAY_MS=300 exec "$root/scripts/run" >"$out" 2>&1) &
run_pid=$!
set +m
# Stops scripts/run and waits for it; fails (exit 1) when a process it
# started is still running after that.
cleanup() {
  local left=0
  kill -TERM "$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  qor_no_leftovers "$run_dir" || left=1
  rm -rf "$run_dir"
  [ "$left" = 0 ] || exit 1
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- scripts/run output:" >&2
  cat "$out" >&2
  # Once more after the output, where the end of a long log still shows it.
  echo "FAIL: $*" >&2
  exit 1
}

for _ in $(seq 1 "$(qor_scaled 600)"); do
  grep -q "^Ctrl-C stops" "$out" && break
  kill -0 "$run_pid" 2>/dev/null || fail "scripts/run ended during start-up"
  sleep 0.1
done
grep -q "^Ctrl-C stops" "$out" || fail "scripts/run did not come up"

# The command lines of the block that begins with a line starting with
# $1: continuation lines joined, notes left out.
commands_after() {
  awk -v marker="$1" '
    index($0, marker) == 1 && marker == "Example:" { sub(/^Example: +/, ""); print; next }
    index($0, marker) == 1 { on = 1; next }
    on && started && /^[^ ]/ { on = 0 }
    on && /^  / {
      started = 1
      line = $0
      sub(/^ +/, "", line)
      if (sub(/\\$/, "", line)) { acc = acc line; next }
      print acc line
      acc = ""
    }' "$out" | grep -E '^(curl |code=|url=|/|ssh )'
}

# Creates the environment of scripts/run's example as printed and waits until
# its port answers through the ingress; `web` keeps the two commands.
reach_example_environment() {
  local created reached=""
  mapfile -t web < <(commands_after "An environment's port through the ingress")
  [ "${#web[@]}" = 2 ] || fail "expected 2 environment commands, found ${#web[@]}"
  created="$(eval "${web[0]} -sS --max-time $(qor_scaled 60)")"
  grep -q '"code":200' <<<"$created" || fail "create answered: $created"
  for _ in $(seq 1 "$(qor_scaled 100)"); do
    reached="$(eval "${web[1]} -sS --max-time $(qor_scaled 60)")"
    [ "$reached" = "environment default-web" ] && break
    sleep 0.2
  done
  [ "$reached" = "environment default-web" ] || fail "the environment's port answered: $reached"
}

# The qor-apiserver that scripts/run started and its HTTP listeners' ports,
# from scripts/run's output: sets apiserver_pid, api, plain, tls and health,
# and fails when any is missing.
apiserver_listeners() {
  local pid p
  apiserver_pid=""
  for pid in $(pgrep -P "$run_pid"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = qor-apiserver ] && apiserver_pid=$pid
  done
  [ -n "$apiserver_pid" ] || fail "no qor-apiserver under scripts/run"
  api="$(listener_port API)"
  plain="$(listener_port Ingress)"
  tls="$(listener_port "Ingress TLS")"
  health="$(listener_port Health)"
  for p in "$api" "$plain" "$tls" "$health"; do
    [[ "$p" =~ ^[0-9]+$ ]] || fail "a listener's port is missing: api=$api plain=$plain tls=$tls health=$health"
  done
}
listener_port() { sed -nE "s|^$1: +https?://127\.0\.0\.1:([0-9]+).*|\1|p" "$out" | head -n 1; }
