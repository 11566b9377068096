# The ssh command that scripts/run prints, as printed: a real ssh client
# through qor-apiserver's SSH listener, the development plane's relay and the
# loopback sshd that scripts/run starts, into the environment "web"; then,
# through the same process, a key without a grant, a local forwarding and the
# shutdown of qor-apiserver.
#   bash run_ssh_test.sh <source root> <build folder>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$1/scripts/lib/common.sh"
source "$1/tests/apiserver/process/run_script_lib.sh" "$1" "$2" ssh

api_port="$(sed -n 's#^API: *http://127.0.0.1:\([0-9]*\).*#\1#p' "$out" | head -n 1)"
api_key="$(sed -n 's/^API key: *\([0-9a-f]*\).*/\1/p' "$out" | head -n 1)"
ssh_line="$(grep -m1 '^  ssh -i ' "$out" | sed 's/^  //')"
[ -n "$ssh_line" ] || fail "scripts/run printed no ssh command"

created="$(curl -sS --max-time $(qor_scaled 60) -H "Authorization: Bearer $api_key" -H "content-type: application/json" \
  -d '{"name":"web","image":"registry.example/app:1"}' \
  "http://127.0.0.1:$api_port/api/environment/v1/environments")"
grep -q '"code":200' <<<"$created" || fail "create: $created"

# TERM and the size reach the shell, a resize reaches stty, and the shell's
# exit status is the client's. The ssh client sends its window change when
# its loop next looks at SIGWINCH, which may be after it has passed on the
# line typed just after the resize: the shell asks stty again for a while.
read -r -a ssh_cmd <<<"$ssh_line"
result="$("$QOR_PYTHON" "$here/pty_ssh.py" 30 100 xterm-qor \
  'expect:$ |# ;;send:echo T=$TERM; stty size\n;;expect:30 100;;resize:40,120;;send:for i in $(seq 50); do s=$(stty size); [ "$s" = "40 120" ] && break; sleep 0.1; done; echo "$s"; exit 3\n' \
  -- "${ssh_cmd[@]}" 2>&1)"
echo "$result"
grep -q 'T=xterm-qor' <<<"$result" || fail "TERM did not reach the shell"
grep -q '^30 100' <<<"$result" || fail "the size did not reach the shell"
grep -q '^40 120' <<<"$result" || fail "the resize did not reach the shell"
grep -q '^EXIT=3$' <<<"$result" || fail "the exit status is not 3"
grep -q 'QOR:' <<<"$result" && fail "an error line reached the user"

ssh_port=""
for i in "${!ssh_cmd[@]}"; do
  [ "${ssh_cmd[$i]}" = -p ] && ssh_port="${ssh_cmd[$((i + 1))]}"
done
[ -n "$ssh_port" ] || fail "no port in the ssh command"
keys="$(mktemp -d /tmp/qor-run-ssh-keys.XXXXXX)"
forward_pid=""
finish() {
  [ -n "$forward_pid" ] && kill -TERM "$forward_pid" 2>/dev/null
  rm -rf "$keys"
  cleanup
}
trap finish EXIT

# A key that no grant names: the public-key refusal, and nothing else.
ssh-keygen -q -t ed25519 -N '' -C stranger -f "$keys/stranger" </dev/null
denied="$(timeout "$(qor_scaled 90)" ssh -F /dev/null -i "$keys/stranger" -o IdentitiesOnly=yes -o IdentityAgent=none \
  -o BatchMode=yes -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -p "$ssh_port" \
  vq:instance:default-web@127.0.0.1 true 2>&1)"
denied_status=$?
echo "$denied"
grep -q 'Permission denied (publickey)' <<<"$denied" || fail "an ungranted key was not denied"
[ "$denied_status" = 255 ] || fail "ungranted key: exit status $denied_status"

# A local forwarding: the session is granted, every forwarded connection is
# refused.
local_port="$(qor_free_port)"
: >"$keys/forward.log"  # read below before the client may have made it
"${ssh_cmd[@]:0:${#ssh_cmd[@]}-1}" -F /dev/null -o BatchMode=yes -N \
  -L "127.0.0.1:$local_port:127.0.0.1:22" "${ssh_cmd[-1]}" >"$keys/forward.log" 2>&1 </dev/null &
forward_pid=$!
listening=""
for _ in $(seq 1 "$(qor_scaled 600)"); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$local_port") 2>/dev/null; then listening=1; break; fi
  kill -0 "$forward_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$listening" ] || fail "ssh -L did not listen: $(cat "$keys/forward.log")"
for _ in $(seq 1 "$(qor_scaled 300)"); do
  grep -q 'administratively prohibited' "$keys/forward.log" && break
  sleep 0.1
done
cat "$keys/forward.log"
grep -q 'administratively prohibited' "$keys/forward.log" || fail "a forwarded connection was not refused"
kill -TERM "$forward_pid" 2>/dev/null
wait "$forward_pid" 2>/dev/null
forward_pid=""

# qor-apiserver ends on SIGTERM while a shell runs: the client is told why.
apiserver_pid="$(ps -o pid=,comm= --ppid "$run_pid" | awk '$2 == "qor-apiserver" {print $1}')"
[ -n "$apiserver_pid" ] || fail "no qor-apiserver under scripts/run"
result="$("$QOR_PYTHON" "$here/pty_ssh.py" 24 80 xterm \
  "expect:\$ |# ;;send:echo up-\$((6*7))\\n;;expect:up-42;;run:kill -TERM $apiserver_pid" \
  -- "${ssh_cmd[@]}" 2>&1)"
echo "$result"
grep -q 'up-42' <<<"$result" || fail "no shell before the shutdown"
grep -q 'SSH connection closing' <<<"$result" || fail "the shutdown message did not reach the client"
grep -q '^EXIT=255$' <<<"$result" || fail "the client did not end with the connection"
echo "PASS"
