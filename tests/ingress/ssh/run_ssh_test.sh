# The ssh command that scripts/run prints, as printed: a real ssh client
# through qor-apiserver's SSH listener, the development plane's relay and the
# loopback sshd that scripts/run starts, into the environment "web".
#   bash run_ssh_test.sh <source root> <build folder>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$1/tests/apiserver/process/run_script_lib.sh" "$1" "$2" ssh

api_port="$(sed -n 's#^API: *http://127.0.0.1:\([0-9]*\).*#\1#p' "$out" | head -n 1)"
api_key="$(sed -n 's/^API key: *\([0-9a-f]*\).*/\1/p' "$out" | head -n 1)"
ssh_line="$(grep -m1 '^  ssh -i ' "$out" | sed 's/^  //')"
[ -n "$ssh_line" ] || fail "scripts/run printed no ssh command"

created="$(curl -sS --max-time 60 -H "Authorization: Bearer $api_key" -H "content-type: application/json" \
  -d '{"name":"web","image":"registry.example/app:1"}' \
  "http://127.0.0.1:$api_port/api/environment/v1/environments")"
echo "$created" | grep -q '"code":200' || fail "create: $created"

# TERM and the size reach the shell, a resize reaches stty, and the shell's
# exit status is the client's.
read -r -a ssh_cmd <<<"$ssh_line"
result="$(python3 "$here/pty_ssh.py" 30 100 xterm-qor \
  'expect:$ |# ;;send:echo T=$TERM; stty size\n;;expect:30 100;;resize:40,120;;send:stty size; exit 3\n' \
  -- "${ssh_cmd[@]}" 2>&1)"
echo "$result"
echo "$result" | grep -q 'T=xterm-qor' || fail "TERM did not reach the shell"
echo "$result" | grep -q '^30 100' || fail "the size did not reach the shell"
echo "$result" | grep -q '^40 120' || fail "the resize did not reach the shell"
echo "$result" | grep -q '^EXIT=3$' || fail "the exit status is not 3"
echo "$result" | grep -q 'QOR:' && fail "an error line reached the user"
echo "PASS"
