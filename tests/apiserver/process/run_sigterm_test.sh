#!/usr/bin/env bash
# SIGTERM with connections open and closing on every listener, many times:
# scripts/run starts the stack; an environment, an agent-session sign-in and
# its agent come from the commands it prints. Then qor-apiserver is started
# again and again with the configuration and environment scripts/run gave its
# own (its embedded ingress, SSH listener and agent-session service; on ports
# of this test), and each time, with API keep-alive and mid-request
# connections, ingress keep-alive, TLS, CONNECT tunnel, WebSocket, /ws
# session, SSH terminal and mid-body download connections open and
# connections opening and closing on every listener, it gets SIGTERM and must
# exit with status 0 (sigterm_rounds.py).
#   run_sigterm_test.sh <source root> <build folder>
# QOR_SIGTERM_ROUNDS sets the number of rounds (default 200).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
py="${QOR_PYTHON:-python3}"
rounds="${QOR_SIGTERM_ROUNDS:-200}"
# The ingress's drain bound: a download that outlasts it is cut, so a round
# takes about this long once the signal is sent.
export QOR_DATA_PLANE_INGRESS_DRAIN_TIMEOUT_SEC=1
source "$here/run_script_lib.sh" "$1" "$2" sigterm
# Inside scripts/run's folder, which the cleanup looks through for processes
# left running and removes.
scratch="$(mktemp -d "$run_dir/sigterm.XXXXXX")"

# --- the environment, the sign-in and the agent, as scripts/run prints them ---
reach_example_environment

mapfile -t signin < <(commands_after "Agent sessions")
[ "${#signin[@]}" = 3 ] || fail "expected 3 sign-in commands, found ${#signin[@]}"
eval "${signin[0]}" 2>/dev/null
[ -n "${code:-}" ] || fail "the identity provider gave no code"
login="$(eval "${signin[1]} -sS --max-time $(qor_scaled 60)")"
token="$("$py" -c 'import json,sys; print(json.load(sys.stdin)["token"])' <<<"$login")" ||
  fail "login answered: $login"
mapfile -t chat < <(commands_after "A chat over /ws")
[ "${#chat[@]}" = 1 ] || fail "expected the chat command, found ${#chat[@]}"
frames="$(eval "${chat[0]//TOKEN/$token}" 2>&1)" || fail "the chat failed: $frames"
grep -q 'echo: hello' <<<"$frames" || fail "the agent server did not answer: $frames"

ssh_key="$(grep -m1 '^  ssh -i ' "$out" | sed 's/^  ssh -i \([^ ]*\) .*/\1/')"
[ -f "$ssh_key" ] || fail "scripts/run printed no SSH command"
api_key="$(sed -nE 's/^API key: *([0-9a-f]+).*/\1/p' "$out" | head -n 1)"

# --- scripts/run's API server: its binary, configuration and environment ----
apiserver_pid=""
for pid in $(pgrep -P "$run_pid"); do
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = qor-apiserver ] && apiserver_pid=$pid
done
[ -n "$apiserver_pid" ] || fail "no qor-apiserver under scripts/run"
binary="$(readlink "/proc/$apiserver_pid/exe")"
config="$(tr '\0' '\n' <"/proc/$apiserver_pid/cmdline" | sed -n '/^--config$/{n;p}')"
cp "$config" "$scratch/scripts-run.json"
environ="$("$py" -c '
import json, sys
pairs = open(sys.argv[1], "rb").read().split(b"\0")
print(json.dumps(dict(p.decode().split("=", 1) for p in pairs if b"=" in p)))' \
  "/proc/$apiserver_pid/environ")" || fail "could not read the API server's environment"

source "$1/scripts/lib/common.sh"
"$py" -c '
import json, sys
keys = ["apiserver", "config", "environ", "work", "rounds", "api_key", "token",
        "environment", "ssh_key"]
s = dict(zip(keys, sys.argv[1:10]))
s["environ"] = json.loads(s["environ"])
s["ports"] = dict(zip(["api", "plain", "tls", "health", "ssh"], map(int, sys.argv[10:])))
json.dump(s, open(sys.argv[4] + "/settings.json", "w"))' \
  "${QOR_SIGTERM_APISERVER:-$binary}" "$scratch/scripts-run.json" "$environ" "$scratch" \
  "$rounds" "$api_key" "$token" default-web "$ssh_key" \
  "$(qor_free_port)" "$(qor_free_port)" "$(qor_free_port)" "$(qor_free_port)" "$(qor_free_port)" ||
  fail "could not write the settings"

"$py" "$here/sigterm_rounds.py" "$scratch/settings.json" || fail "a SIGTERM round failed"
echo PASS
