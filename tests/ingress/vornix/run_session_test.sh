# The agent-session service that scripts/run starts, used the way it prints:
# a sign-in at the test identity provider, the login and the quota through
# qor-apiserver's embedded ingress, then a chat frame over "/ws" to the
# development plane's scripted agent server through the bridge, on two
# connections one after the other.
#   bash run_session_test.sh <source root> <build folder>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$1/tests/apiserver/process/run_script_lib.sh" "$1" "$2" session

grep -q '^Agent sessions' "$out" || fail "scripts/run printed no agent-session service"
code_line="$(grep -m1 '^  code=' "$out" | sed 's/^  //')"
[ -n "$code_line" ] || fail "scripts/run printed no sign-in command"
eval "$code_line"
[ -n "${code:-}" ] || fail "the identity provider gave no code"

login_cmd="$(grep -m1 -A1 '^  curl -H "content-type: application/json"' "$out" |
  sed 's/^ *//; s/ *#.*$//; s/ \\$//' | paste -sd ' ')"
login="$(eval "$login_cmd -sS --max-time $(qor_scaled 60)")"
token="$(printf '%s' "$login" | "${QOR_PYTHON:-python3}" -c 'import json,sys; d=json.load(sys.stdin); assert d["tokenType"]=="Bearer"; print(d["token"])')" ||
  fail "login: $login"

quota_cmd="$(grep -m1 '^  curl -H "Authorization: Bearer TOKEN"' "$out" | sed 's/^ *//; s/TOKEN/'"$token"'/')"
quota="$(eval "$quota_cmd -sS --max-time $(qor_scaled 60)")"
printf '%s' "$quota" | "${QOR_PYTHON:-python3}" -c 'import json,sys; assert json.load(sys.stdin)["ok"] is True' ||
  fail "quota: $quota"

ws_port="$(sed -n 's#^  WebSocket: ws://127.0.0.1:\([0-9]*\)/ws .*#\1#p' "$out" | head -n 1)"
[ -n "$ws_port" ] || fail "scripts/run printed no WebSocket address"
chat='{"type":"req","id":"c1","method":"chat.send","params":{"session_id":"s1","text":"hi"}}'
for attempt in first second; do
  result="$("${QOR_PYTHON:-python3}" "$here/ws_chat.py" "$ws_port" "$token" "$chat" 3 "$(qor_scaled 90)" 2>&1)"
  echo "--- $attempt connection:"
  echo "$result"
  # Not "echo | head | grep -q" under pipefail: echo writes line by line, and
  # once the reader has what it needs and exits, the next write fails and
  # with it the pipeline.
  first_line="$(sed -n 1p <<<"$result")"
  second_line="$(sed -n 2p <<<"$result")"
  frames="$(grep '^frame: ' <<<"$result" || true)"
  [[ "$first_line" == *" 101 "* ]] || fail "$attempt connection not upgraded"
  [[ "$second_line" == *'"connection.ack"'* ]] || fail "$attempt connection: no acknowledgement"
  [[ "$frames" == *'"id":"c1","ok":true'* ]] || fail "$attempt connection: chat not accepted"
  [[ "$frames" == *'echo: hi'* ]] || fail "$attempt connection: no answer from the agent server"
done
echo "PASS"
