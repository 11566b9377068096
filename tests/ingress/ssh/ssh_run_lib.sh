# What the SSH tests that drive scripts/run share: a scratch folder, a real
# sshd behind every environment's port 22, scripts/run started with this
# test's SSH listener configuration, failure reports and the clean-up.
# Sourced by a test that has set `root` (source root), `build` (build folder)
# and `dir` (its scratch folder).
#   keygen TYPE NAME [ssh-keygen options]   a key pair $dir/NAME, $dir/NAME.pub
#   start_backend_sshd [config line...]     sshd on $sshd_port, logins with
#                                           $dir/backend_key, log $dir/sshd.log
#   start_run PIN TIMEOUT DELAY_MS          scripts/run (see below) and an
#                                           environment "web"
#   stop_run                                scripts/run stopped
# The clean-up fails the test (exit 1) when a process that scripts/run or
# the test started in `dir` outlives it (testing/command/leftovers.sh).
root="$(cd "$root" && pwd)"
build="$(cd "$build" && pwd)"
source "$root/scripts/lib/common.sh"
source "$root/testing/command/leftovers.sh"
# scripts/run runs in `dir` and makes its folders there (its TMPDIR), where
# the clean-up looks for what is left running.
chmod 711 "$dir"
run_pid=""
sshd_pid=""
out=""

stop_run() {
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
    run_pid=""
  fi
}
cleanup() {
  local left=0
  stop_run
  [ -n "$sshd_pid" ] && kill -TERM "$sshd_pid" 2>/dev/null
  [ -n "$sshd_pid" ] && wait "$sshd_pid" 2>/dev/null
  qor_no_leftovers "$dir" || left=1
  rm -rf "$dir"
  [ "$left" = 0 ] || exit 1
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

# The shells start without the login user's start-up files: sshd runs the
# user's shell as the top-level one, and bash then reads ~/.bashrc, which on
# some machines runs tools that take seconds and contend for a lock when
# twenty sessions start at once. SHLVL=1 makes the `bash -c` of the forced
# command a nested shell, which skips that file.
start_backend_sshd() {
  cp "$dir/backend_key.pub" "$dir/authorized_keys"
  mkdir -p /run/sshd
  sshd_port="$(qor_free_port)"
  {
    cat <<CONFIG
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
LogLevel DEBUG1
ForceCommand /bin/sh
SetEnv SHLVL=1
CONFIG
    local line
    for line in "$@"; do echo "$line"; done
  } >"$dir/sshd_config"
  /usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/sshd.log" </dev/null >/dev/null 2>&1 &
  sshd_pid=$!
}

# Starts scripts/run with the SSH listener pinning the public key file $1,
# connect timeout $2, the default authentication timeout scaled by the test
# timeout factor and environment start delay $3 (ms); user_a's key is
# granted for dev-tenant (also as an agent key), user_b's for another
# tenant. Then creates the environment "web". Sets api_port, api_key,
# tls_port, ssh_port and run_pid.
start_run() {
  local attempt
  for attempt in 1 2 3; do
    launch_run "$@" && break
    # A test running beside this one may bind the free port picked here
    # before scripts/run does: another port, at most twice.
    grep -q "Address already in use" "$out" && [ "$attempt" -lt 3 ] ||
      fail "scripts/run ended during start-up"
  done
  grep -q "^Ctrl-C stops" "$out" || fail "scripts/run did not come up"
  api_port="$(sed -n 's#^API: *http://127.0.0.1:\([0-9]*\).*#\1#p' "$out" | head -n 1)"
  api_key="$(sed -n 's/^API key: *\([0-9a-f]*\).*/\1/p' "$out" | head -n 1)"
  tls_port="$(sed -n 's#^Ingress TLS: *https://127.0.0.1:\([0-9]*\).*#\1#p' "$out" | head -n 1)"
  local created
  created="$(curl -sS --max-time $(qor_scaled 90) -H "Authorization: Bearer $api_key" \
    -H "content-type: application/json" -d '{"name":"web","image":"registry.example/app:1"}' \
    "http://127.0.0.1:$api_port/api/environment/v1/environments")"
  grep -q '"code":200' <<<"$created" || fail "create: $created"
}

# Starts scripts/run as start_run says and waits for it; false when it ended
# during start-up.
launch_run() {
  ssh_port="$(qor_free_port)"
  cat >"$dir/ssh.json" <<JSON
{
  "bind": "127.0.0.1:$ssh_port",
  "host_key": "$dir/listener_host",
  "backend_key": "$dir/backend_key",
  "backend_user": "$(id -un)",
  "backend_host_keys": ["$(cat "$1")"],
  "inline_authorized_keys": [{"public_key": "$(cat "$dir/user_a.pub")", "tenant_id": "dev-tenant"},
                             {"public_key": "$(cat "$dir/user_b.pub")", "tenant_id": "other-tenant"}],
  "agent_authorized_keys": [{"public_key": "$(cat "$dir/user_a.pub")", "tenant_id": "dev-tenant"}],
  "connect_timeout_seconds": $2,
  "auth_timeout_seconds": $(qor_scaled 15)
}
JSON
  out="$dir/run.out"
  : >"$out"  # read below before scripts/run may have made it
  # Without the agent-session service (its PostgreSQL and identity
  # provider): nothing here uses it.
  (cd "$dir" && TMPDIR="$dir" QOR_RUN_SESSION=0 QOR_RUN_NO_BUILD=1 QOR_RUN_BUILD_DIR="$build" \
    QOR_RUN_START_DELAY_MS="$3" QOR_RUN_SSH_CONFIG="$dir/ssh.json" \
    QOR_RUN_SSH_UPSTREAM="127.0.0.1:$sshd_port" exec "$root/scripts/run" >"$out" 2>&1) &
  run_pid=$!
  for _ in $(seq 1 "$(qor_scaled 600)"); do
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
