#!/usr/bin/env bash
# Every runnable example of the README's "Using the API" and "Deploying"
# sections, run as written against scripts/run (readme_examples.py says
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
login="$(eval "${signin[1]} -sS --max-time 60")"
token="$("$py" -c 'import json,sys; print(json.load(sys.stdin)["token"])' <<<"$login")" ||
  fail "login answered: $login"

"$py" "$here/readme_examples.py" "$1" "$out" "$token" || fail "a README example failed"
echo PASS
