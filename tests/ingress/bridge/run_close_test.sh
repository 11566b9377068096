# How "/ws" of the qor-apiserver that scripts/run starts ends its
# connections, seen from a client on plain sockets: a client's close 1000 is
# answered with exactly 1000 "connection closed", invalid UTF-8 and a binary
# frame get 1011 with the error reason, and the server ends the stream after
# its close frame without waiting for the client's reply; the log shows each
# close written and no close timing out or failing.
#   bash run_close_test.sh <source root> <build folder>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$1/tests/apiserver/process/run_script_lib.sh" "$1" "$2" ws-close
py="${QOR_PYTHON:-python3}"

grep -q '^Agent sessions' "$out" || fail "scripts/run printed no agent-session service"
code_line="$(grep -m1 '^  code=' "$out" | sed 's/^  //')"
[ -n "$code_line" ] || fail "scripts/run printed no sign-in command"
eval "$code_line"
[ -n "${code:-}" ] || fail "the identity provider gave no code"
login_cmd="$(grep -m1 -A1 '^  curl -H "content-type: application/json"' "$out" |
  sed 's/^ *//; s/ *#.*$//; s/ \\$//' | paste -sd ' ')"
login="$(eval "$login_cmd -sS --max-time $(qor_scaled 60)")"
token="$(printf '%s' "$login" | "$py" -c 'import json,sys; print(json.load(sys.stdin)["token"])')" ||
  fail "login: $login"
ws_port="$(sed -n 's#^  WebSocket: ws://127.0.0.1:\([0-9]*\)/ws .*#\1#p' "$out" | head -n 1)"
[ -n "$ws_port" ] || fail "scripts/run printed no WebSocket address"

result="$("$py" "$here/ws_close.py" "$ws_port" "$token" 2>&1)"
echo "$result"
for name in clean utf8 silent; do
  grep -qx "ok $name" <<<"$result" || fail "case $name: $(grep "$name" <<<"$result")"
done

# Each close is logged once it is written; none times out or fails.
for _ in $(seq 1 "$(qor_scaled 100)"); do
  [ "$(grep -c 'Vornix frontend close written' "$out")" -ge 3 ] && break
  sleep 0.1
done
[ "$(grep -c 'Vornix frontend close written' "$out")" -ge 3 ] || fail "fewer than three closes written"
grep -q 'Vornix frontend close timed out' "$out" && fail "a close timed out"
grep -q 'Vornix frontend close failed' "$out" && fail "a close failed"
grep 'Vornix WebSocket exited before cleanup' "$out" | grep -q 'INFO' ||
  fail "the client's close was not a clean end"
grep 'Vornix WebSocket exited before cleanup' "$out" | grep 'frontend_transport' |
  grep -q 'other_transport' || fail "invalid UTF-8 not logged as other_transport"
echo "PASS"
