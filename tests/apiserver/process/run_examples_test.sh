#!/usr/bin/env bash
# Every example scripts/run prints, run as printed, from a folder that only
# its owner may enter (as a user's home often is): the management API, an
# environment's port through the ingress, the agent binding, the sign-in,
# quota, chat, upload and download of the agent-session service (then a
# large file the agent server makes, downloaded whole with its SHA-256 as
# the agent server gave it), the SSH command; then the wake road (a paused
# environment woken by a request through the ingress, every time) and an
# orderly stop that logs no warning.
#   run_examples_test.sh <source root> <build folder>
# QOR_RUN_EXAMPLES_LARGE_BYTES sets the large file's size (default 1 GiB).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
large_bytes="${QOR_RUN_EXAMPLES_LARGE_BYTES:-1073741824}"
py="${QOR_PYTHON:-python3}"
home="$(mktemp -d /tmp/qor-run-home.XXXXXX)"
chmod 700 "$home"
cd "$home" || exit 1
source "$here/run_script_lib.sh" "$1" "$2" examples
trap 'rm -rf "$home"; cleanup' EXIT

# --- the management API and an environment's port ---------------------------
mapfile -t api < <(commands_after "Example:")
[ "${#api[@]}" = 1 ] || fail "expected the capabilities example, found ${#api[@]} lines"
answer="$(eval "${api[0]} -sS --max-time $(qor_scaled 60)")"
grep -q '"' <<<"$answer" || fail "capabilities answered: $answer"

reach_example_environment

# --- the agent binding --------------------------------------------------------
mapfile -t agent < <(commands_after "An agent binding")
[ "${#agent[@]}" = 3 ] || fail "expected 3 agent commands, found ${#agent[@]}"
published="$(eval "${agent[0]} -sS --max-time $(qor_scaled 60)")"
grep -q '"template":' <<<"$published" || fail "publishing answered: $published"
resolved="$(eval "${agent[1]} -sS --max-time $(qor_scaled 60)")"
environment="$(sed -n 's/.*"environment_id":"\(qor-[0-9a-f-]*\)".*/\1/p' <<<"$resolved")"
[ -n "$environment" ] || fail "resolving answered: $resolved"
for _ in $(seq 1 "$(qor_scaled 100)"); do
  reached="$(eval "${agent[2]} -sS --max-time $(qor_scaled 60)")"
  [ "$reached" = "environment $environment" ] && break
  sleep 0.2
done
[ "$reached" = "environment $environment" ] || fail "managed access answered: $reached"

# --- the agent-session service ------------------------------------------------
mapfile -t signin < <(commands_after "Agent sessions")
[ "${#signin[@]}" = 3 ] || fail "expected 3 sign-in commands, found ${#signin[@]}"
eval "${signin[0]}"
[ -n "${code:-}" ] || fail "the identity provider gave no code"
login="$(eval "${signin[1]} -sS --max-time $(qor_scaled 60)")"
token="$("$py" -c 'import json,sys; d=json.load(sys.stdin); assert d["tokenType"]=="Bearer"; print(d["token"])' <<<"$login")" ||
  fail "login answered: $login"
with_token() {
  local text="$1"
  printf '%s\n' "${text//TOKEN/$token}"
}
quota="$(eval "$(with_token "${signin[2]}") -sS --max-time $(qor_scaled 60)")"
"$py" -c 'import json,sys; assert json.load(sys.stdin)["ok"] is True' <<<"$quota" || fail "quota answered: $quota"

mapfile -t chat < <(commands_after "A chat over /ws")
[ "${#chat[@]}" = 1 ] || fail "expected the chat command, found ${#chat[@]}"
frames="$(eval "$(with_token "${chat[0]}")" 2>&1)" || fail "the chat failed: $frames"
grep -q '"connection.ack"' <<<"$frames" || fail "the chat saw no acknowledgement: $frames"
grep -q '"id":"c1","ok":true' <<<"$frames" || fail "the chat was not accepted: $frames"
grep -q 'echo: hello' <<<"$frames" || fail "the agent server did not answer: $frames"

mapfile -t files < <(commands_after "Files:")
[ "${#files[@]}" = 3 ] || fail "expected 3 file commands, found ${#files[@]}"
uploaded="$(eval "$(with_token "${files[0]}") -sS --max-time $(qor_scaled 120)")"
size="$(wc -c <"$1/README.md")"
"$py" -c '
import json, sys
d = json.loads(sys.argv[1])
assert d["ok"] is True and d["errors"] == [], d
f, = d["files"]
assert f["filename"] == "README.md" and f["path"] == "/workspace/README.md", f
assert f["size_bytes"] == int(sys.argv[2]), f
' "$uploaded" "$size" || fail "the upload answered: $uploaded"
eval "$(with_token "${files[1]}")" || fail "no download token for README.md"
[[ "$url" == /file-api/download\?token=* ]] || fail "the download URL reads: $url"
rm -f README.copy
eval "$(with_token "${files[2]}") -sS --max-time $(qor_scaled 120) -w '%{http_code}' >download.status" ||
  fail "the download failed: $(cat download.status)"
[ "$(cat download.status)" = 200 ] || fail "the download answered $(cat download.status): $(head -c 300 README.copy)"
cmp -s README.copy "$1/README.md" || fail "the downloaded README.md differs from the uploaded one"

# A large file the agent server makes on request, downloaded whole.
grep -q '"make big.dat 1073741824"' "$out" || fail "scripts/run no longer names the make request"
make_chat="$(with_token "${chat[0]}" | sed "s/\"id\":\"c1\"/\"id\":\"m1\"/; s/\"text\":\"hello\"/\"text\":\"make big.dat $large_bytes\"/")"
frames="$(eval "${make_chat/session-ws /session-ws --seconds $(qor_scaled 300) }" 2>&1)" || fail "the make request failed: $frames"
made="$(grep '"chat.final"' <<<"$frames" | "$py" -c '
import json, sys
payload = json.loads(sys.stdin.readline())["payload"]
print(payload["download_url"], payload["sha256"], payload["size_bytes"])')" || fail "the make request answered: $frames"
read -r url digest made_size <<<"$made"
[ "$made_size" = "$large_bytes" ] || fail "the agent server made $made_size bytes, not $large_bytes"
download="$(with_token "${files[2]}" | sed 's/ -o README.copy / -o big.dat /')"
eval "$download -sS --max-time $(qor_scaled 900) -w '%{http_code}' >download.status" ||
  fail "the large download failed: $(cat download.status)"
[ "$(cat download.status)" = 200 ] || fail "the large download answered $(cat download.status)"
[ "$(stat -c %s big.dat)" = "$large_bytes" ] || fail "the large download holds $(stat -c %s big.dat) bytes"
[ "$(sha256sum big.dat | cut -d' ' -f1)" = "$digest" ] || fail "the large download's SHA-256 differs"
rm -f big.dat

# --- the SSH command ------------------------------------------------------------
mapfile -t ssh_cmd < <(commands_after "A shell in the environment")
[ "${#ssh_cmd[@]}" = 1 ] || fail "expected the ssh command, found ${#ssh_cmd[@]}"
# The login can take longer than any fixed pause on a busy machine, and what
# is typed before the shell reads its terminal may be dropped: type the
# command again each second until its answer comes back.
shell=""
coproc ssh_session { timeout "$(qor_scaled 60)" ${ssh_cmd[0]} -o BatchMode=yes -tt 2>&1; }
ssh_in="${ssh_session[1]}" ssh_out="${ssh_session[0]}" ssh_pid="$ssh_session_PID"
for _ in $(seq 1 "$(qor_scaled 45)"); do
  echo 'echo qor-$((6*7))-ssh' >&"$ssh_in" 2>/dev/null || break
  while IFS= read -r -t 1 line <&"$ssh_out"; do shell+="$line"$'\n'; done
  shell+="$line"
  grep -q 'qor-42-ssh' <<<"$shell" && break
done
echo exit >&"$ssh_in" 2>/dev/null || true
wait "$ssh_pid" 2>/dev/null || true
grep -q 'qor-42-ssh' <<<"$shell" || fail "the SSH command gave: $shell"

# --- the wake road: a paused environment is woken by the next request -----------
api_url="$(sed -nE 's/^API: *(http[^ ]*).*/\1/p' "$out" | head -n 1)"
key="$(sed -nE 's/^API key: *([0-9a-f]+).*/\1/p' "$out" | head -n 1)"
for round in $(seq 1 10); do
  paused="$(curl -sS --max-time $(qor_scaled 60) -X POST -H "Authorization: Bearer $key" -H "x-qor-request-id: pause-r$round" \
    "$api_url/api/environment/v1/environments/default-web/pause")"
  grep -q '"code":200' <<<"$paused" || fail "round $round: pause answered: $paused"
  reached="$(eval "${web[1]} -sS --max-time $(qor_scaled 60)")"
  [ "$reached" = "environment default-web" ] || fail "round $round: the paused environment's port answered: $reached"
  snapshot="$(curl -sS --max-time $(qor_scaled 60) -X POST -H "Authorization: Bearer $key" -H "x-qor-request-id: snapshot-r$round" \
    "$api_url/api/environment/v1/environments/default-web/snapshots")"
  grep -q '"code":200' <<<"$snapshot" ||
    fail "round $round: an answer came through the ingress but the environment was not woken: $snapshot"
done

# --- an orderly stop ----------------------------------------------------------------
kill -TERM "$run_pid"
for _ in $(seq 1 "$(qor_scaled 600)"); do
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$run_pid" 2>/dev/null && fail "scripts/run still runs after SIGTERM"
grep -q 'could not change directory' "$out" && fail "PostgreSQL complained about its folder"
grep -q 'Coordinator route subscription interrupted' "$out" && fail "an orderly stop logged a lost coordinator"
echo PASS
