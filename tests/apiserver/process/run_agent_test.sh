#!/usr/bin/env bash
# scripts/run as a new user meets the agent side: the agent example it prints
# (publish a template, resolve a binding, reach its service through managed
# access) works exactly as printed. Then one of its processes dies: scripts/run
# names it with its exit status, stops the others (each exits 0) and removes
# its temporary folders.
#   run_agent_test.sh <source root> <build folder>
set -euo pipefail
source "$(dirname "$0")/run_script_lib.sh" "$1" "$2" agent

# The printed agent example: its commands, continuation lines joined.
mapfile -t commands < <(commands_after "An agent binding")
[ "${#commands[@]}" = 3 ] || fail "expected 3 agent example commands, found ${#commands[@]}"

published="$(eval "${commands[0]} -sS --max-time $(qor_scaled 60)")"
grep -q '"template":' <<<"$published" || fail "publishing answered: $published"
resolved="$(eval "${commands[1]} -sS --max-time $(qor_scaled 60)")"
environment="$(sed -n 's/.*"environment_id":"\(qor-[0-9a-f-]*\)".*/\1/p' <<<"$resolved")"
[ -n "$environment" ] || fail "resolving answered: $resolved"
again="$(eval "${commands[1]} -sS --max-time $(qor_scaled 60)")"
[ "$again" = "$resolved" ] || fail "resolving again answered: $again (first: $resolved)"
reached=""
for _ in $(seq 1 "$(qor_scaled 100)"); do
  reached="$(eval "${commands[2]} -sS --max-time $(qor_scaled 60)")"
  [ "$reached" = "environment $environment" ] && break
  sleep 0.2
done
[ "$reached" = "environment $environment" ] || fail "managed access answered: $reached"

# A process of its own dies: qor-devplane, killed outright.
devplane="$(pgrep -P "$run_pid" -x qor-devplane || true)"
[ -n "$devplane" ] || fail "no qor-devplane under scripts/run"
work="$(tr '\0' '\n' <"/proc/$devplane/cmdline" | sed -n 's#/api-keys.json$##p')"
[ -d "$work" ] || fail "no work folder found ($work)"
redis_port="$(sed -n 's#.*"redis_url": "redis://127.0.0.1:\([0-9]*\)".*#\1#p' "$work/agent.json")"
services="$(redis-cli -p "$redis_port" config get dir | sed -n 2p)"
services="${services%/redis}"
[ -d "$services" ] || fail "no services folder found ($services)"
kill -KILL "$devplane"

rc=0
for _ in $(seq 1 "$(qor_scaled 600)"); do
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$run_pid" 2>/dev/null && fail "scripts/run still runs after qor-devplane died"
wait "$run_pid" || rc=$?
[ "$rc" = 1 ] || fail "scripts/run ended with $rc, not 1"
grep -q "^scripts/run: qor-devplane ended on its own with exit status 137 (killed by SIGKILL); stopping the others$" "$out" ||
  fail "scripts/run did not say which process ended and how"
grep -q "scripts/run: stopping" "$out" && fail "a crash read as a stop"
grep -q "ended with exit status" "$out" && fail "another process of the stack did not exit 0 at the stop"
grep -q "cannot remove" "$out" && fail "scripts/run could not remove a folder"
[ ! -e "$work" ] || fail "$work is left behind"
[ ! -e "$services" ] || fail "$services is left behind"
redis-cli -p "$redis_port" ping >/dev/null 2>&1 && fail "Redis still answers on $redis_port"

echo "scripts/run agent example and clean stop: ok"
