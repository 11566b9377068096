#!/usr/bin/env bash
# Every runnable example of docs/api.md, docs/deploying.md and
# docs/configuration.md, run as written against scripts/run (readme_examples.py says
# how), after a user of the agent-session service signed in with the
# commands scripts/run prints.
#   run_readme_examples_test.sh <source root> <build folder>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
py="${QOR_PYTHON:-python3}"
source "$here/run_script_lib.sh" "$1" "$2" readme

mapfile -t signin < <(commands_after "Agent sessions")
[ "${#signin[@]}" = 3 ] || fail "expected 3 sign-in commands, found ${#signin[@]}"
eval "${signin[0]}"
[ -n "${code:-}" ] || fail "the identity provider gave no code"
login="$(eval "${signin[1]} -sS --max-time $(qor_scaled 60)")"
token="$("$py" -c 'import json,sys; print(json.load(sys.stdin)["token"])' <<<"$login")" ||
  fail "login answered: $login"

"$py" "$here/readme_examples.py" "$1" "$out" "$token" || fail "a documented example failed"

# scripts/session-ws over TLS: with the certificate file scripts/run prints;
# without it, and with ws:// on the TLS port, one line of error, no traceback.
tls_port="$(sed -n 's#^Ingress TLS: *https://127.0.0.1:\([0-9]*\).*#\1#p' "$out" | head -n 1)"
cert="$(sed -n 's#^Ingress TLS:.*self-signed certificate \([^:]*\):.*#\1#p' "$out" | head -n 1)"
[ -f "$cert" ] || fail "scripts/run printed no certificate file: $cert"
frame='{"type":"req","id":"t1","method":"chat.send","params":{"session_id":"s1","text":"over tls"}}'
frames="$("$1/scripts/session-ws" --cacert "$cert" "wss://127.0.0.1:$tls_port/ws" "$token" "$frame" 2>&1)" ||
  fail "session-ws with --cacert failed: $frames"
grep -q 'echo: over tls' <<<"$frames" || fail "session-ws over TLS saw no answer: $frames"
for url in "wss://127.0.0.1:$tls_port/ws" "ws://127.0.0.1:$tls_port/ws"; do
  errors="$("$1/scripts/session-ws" "$url" "$token" "$frame" 2>&1 >/dev/null)" &&
    fail "session-ws $url succeeded without a trusted certificate"
  [ "$(wc -l <<<"$errors")" = 1 ] && [[ "$errors" == session-ws:* ]] ||
    fail "session-ws $url did not fail in one line: $errors"
done
echo PASS
