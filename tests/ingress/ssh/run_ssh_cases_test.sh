# The SSH terminal's failure lines and its ends, through qor-apiserver as
# scripts/run starts it, with the SSH listener configured by this test and a
# real sshd of this test behind every environment's port 22 (an RSA host key
# negotiated as rsa-sha2-256, an RSA backend login key, DEBUG log):
#   - a key granted for another tenant: "QOR: SSH access denied", exit 1;
#   - a binding target: both notice lines, then, when the activation outlasts
#     connect_timeout_seconds, the time-out line (or the activation's own
#     deadline error, when it stops first) and exit 1;
#   - the environment is paused while the shell runs: the channel closes
#     without any "QOR:" line;
#   - a run whose pin is another key: "QOR: SSH protocol failed: Unknown
#     server key", exit 1, and no authentication request reaches sshd.
#   bash run_ssh_cases_test.sh <source root> <build folder>
set -uo pipefail
root="$1"
build="$2"
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d /tmp/qor-ssh-cases.XXXXXX)"
source "$here/ssh_run_lib.sh"

# The environments' SSH server.
keygen rsa host_key "-b 2048"
keygen rsa backend_key "-b 2048"
keygen ed25519 user_a
keygen ed25519 user_b
keygen ed25519 stranger_host
keygen ed25519 listener_host
start_backend_sshd "HostKeyAlgorithms rsa-sha2-256"

ssh_as() {  # key, user name, then the pty script
  "$QOR_PYTHON" "$here/pty_ssh.py" 24 80 xterm "$3" -- ssh -i "$dir/$1" -o UserKnownHostsFile=/dev/null \
    -o StrictHostKeyChecking=no -o LogLevel=ERROR -p "$ssh_port" "$2@127.0.0.1" 2>&1
}

# ---- Run 1: pinned RSA host key; activation slower than the connect timeout.
# Both scale with the test timeout factor: on a busy machine the RSA key
# exchange alone can take seconds, and the activation still outlasts the
# timeout by as much.
start_run "$dir/host_key.pub" "$(qor_scaled 3)" "$(qor_scaled 5000)"

# An RSA backend whose host key is negotiated as rsa-sha2-256.
r="$(ssh_as user_a vq:instance:default-web 'expect:$ |# ;;send:echo ok-$((40+2)); exit 5\n')"
echo "$r"
grep -q 'ok-42' <<<"$r" || fail "no shell on the RSA backend"
grep -q '^EXIT=5$' <<<"$r" || fail "exit status 5 expected"
grep -q 'Accepted publickey' "$dir/sshd.log" || fail "the backend login was not accepted"

# A key of another tenant.
r="$(ssh_as user_b vq:instance:default-web '')"
echo "$r"
grep -q '^QOR: SSH access denied' <<<"$r" || fail "tenant mismatch line"
grep -q '^EXIT=1$' <<<"$r" || fail "tenant mismatch exit status"

# A binding target: the notice, then the activation outlasts the connect timeout.
curl -sS -k --max-time $(qor_scaled 30) -H "Authorization: Bearer $api_key" -H "content-type: application/json" \
  -d '{"name":"sshagent","version":"1","image":"registry.example/agent:1","isolation_runtime":"runc","resources":{"cpu_millis":500,"memory_mib":256},"service":[{"protocol":"ssh","port":22}]}' \
  "https://127.0.0.1:$tls_port/api/agent/v2/templates" >/dev/null || fail "publish"
r="$(ssh_as user_a 'qor:target:urn%3Aqor%3Abinding%3Asshagent%3A1%3Ab1' '')"
echo "$r"
grep -q '^AgentBinding ID: b1' <<<"$r" || fail "binding id line"
grep -q '^AgentBinding URN: urn:qor:binding:sshagent:1:b1' <<<"$r" || fail "binding URN line"
# The terminal deadline also bounds the activation, which may stop first with
# its own deadline error, reported as an unavailable target with that text:
# either line says the time ran out.
grep -q -e '^QOR: SSH activation or connection timed out; retry using the same AgentBinding' \
  -e '^QOR: SSH target unavailable: .*timed out' <<<"$r" || fail "time-out line"
grep -q '^EXIT=1$' <<<"$r" || fail "time-out exit status"

# A route change while the shell runs: the channel closes, no QOR line.
# A pause is an operation: it names itself in x-qor-request-id. Its answer
# is kept, so a refused pause shows as such rather than as an open channel.
pause="curl -sS --max-time $(qor_scaled 60) -o '$dir/pause.out' -w '%{http_code}' -X POST \
-H 'Authorization: Bearer $api_key' -H 'x-qor-request-id: pause-ssh-route-change' \
http://127.0.0.1:$api_port/api/environment/v1/environments/default-web/pause >'$dir/pause.code'"
r="$(ssh_as user_a vq:instance:default-web "expect:\$ |# ;;send:echo before-\$((6*7))\\n;;expect:before-42;;run:$pause")"
echo "$r"
[ "$(cat "$dir/pause.code" 2>/dev/null)" = 200 ] ||
  fail "pause answered $(cat "$dir/pause.code" 2>/dev/null): $(cat "$dir/pause.out" 2>/dev/null)"
grep -q 'QOR:' <<<"$r" && fail "a route change must close the channel without a QOR line"
grep -q 'before-42' <<<"$r" || fail "no shell before the pause"
grep -q '^EXIT=timeout$' <<<"$r" && fail "the channel stayed open after the route change"
stop_run

# ---- Run 2: the pin is another key.
: >"$dir/sshd.log"
start_run "$dir/stranger_host.pub" "$(qor_scaled 30)" 300
r="$(ssh_as user_a vq:instance:default-web '')"
echo "$r"
grep -q '^QOR: SSH protocol failed: Unknown server key' <<<"$r" || fail "unknown key line"
grep -q '^EXIT=1$' <<<"$r" || fail "unknown key exit status"
sleep 1
grep -q 'userauth' "$dir/sshd.log" && fail "an authentication request reached sshd"
grep -q 'Accepted' "$dir/sshd.log" && fail "a login reached sshd"
echo "PASS"
