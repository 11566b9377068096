# The agent server's "make" through scripts/run, as a user drives it: a
# sign-in, then ten "make" chats over "/ws" in a row, each a file of another
# size (from one byte to 8 MiB); each made file downloaded through the
# ingress, its bytes' SHA-256 equal to the one the agent server gave and to
# the one of the pattern the plane generates; then Ctrl-C (SIGINT to
# scripts/run's process group, as a terminal sends it): scripts/run says it
# is stopping, names no process that ended by a signal or a non-zero status,
# exits 0, and leaves no process of the stack behind.
#   bash run_make_test.sh <source root> <build folder>
set -uo pipefail
py="${QOR_PYTHON:-python3}"
source "$1/tests/apiserver/process/run_script_lib.sh" "$1" "$2" make own-group
files="$(mktemp -d /tmp/qor-run-make.XXXXXX)"
trap 'rm -rf "$files"; cleanup' EXIT

# The processes of the stack that scripts/run started itself.
stack_pids() {
  ps -o pid=,comm= --ppid "$run_pid" | awk '$2 ~ /^(qor-devplane|qor-apiserver|qor-idp|sshd)$/ {print $1}'
}

grep -q '^Agent sessions' "$out" || fail "scripts/run printed no agent-session service"
code_line="$(grep -m1 '^  code=' "$out" | sed 's/^  //')"
[ -n "$code_line" ] || fail "scripts/run printed no sign-in command"
eval "$code_line"
[ -n "${code:-}" ] || fail "the identity provider gave no code"
login_cmd="$(grep -m1 -A1 '^  curl -H "content-type: application/json"' "$out" |
  sed 's/^ *//; s/ *#.*$//; s/ \\$//' | paste -sd ' ')"
login="$(eval "$login_cmd -sS --max-time $(qor_scaled 60)")"
token="$("$py" -c 'import json,sys; d=json.load(sys.stdin); assert d["tokenType"]=="Bearer"; print(d["token"])' <<<"$login")" ||
  fail "login: $login"
port="$(sed -n 's#^  WebSocket: ws://127.0.0.1:\([0-9]*\)/ws .*#\1#p' "$out" | head -n 1)"
[ -n "$port" ] || fail "scripts/run printed no WebSocket address"
pids_before="$(stack_pids | paste -sd ' ')"
[ "$(wc -w <<<"$pids_before")" -ge 3 ] || fail "scripts/run runs only these processes: $(ps -o pid=,comm= --ppid "$run_pid")"

# Sizes around the exec daemon's 8-byte blocks, its 256 KiB pieces and the
# 1 MiB blocks of the digest, up to a few MiB; every one differs.
sizes=(1000 1 4097 65536 262145 1048575 1048577 3000001 5242880 8388613)
for i in "${!sizes[@]}"; do
  size="${sizes[$i]}"
  chat='{"type":"req","id":"m'"$i"'","method":"chat.send","params":{"session_id":"s1","text":"make f'"$i"'.dat '"$size"'"}}'
  frames="$("$1/scripts/session-ws" --seconds $(qor_scaled 300) "ws://127.0.0.1:$port/ws" "$token" "$chat" 2>&1)" ||
    fail "make $i ($size bytes): $frames"
  made="$(grep '"chat.final"' <<<"$frames" | "$py" -c '
import json, sys
payload = json.loads(sys.stdin.readline())["payload"]
print(payload["download_url"], payload["sha256"], payload["size_bytes"])')" ||
    fail "make $i ($size bytes) answered: $frames"
  read -r url digest made_size <<<"$made"
  [ "$made_size" = "$size" ] || fail "make $i: the agent server made $made_size bytes, not $size"
  printf '%s %s %s\n' "$i" "$url" "$digest" >>"$files/made"
  kill -0 "$run_pid" 2>/dev/null || fail "scripts/run ended after make $i"
done

# The pattern of generated files: byte b of the 8-byte block k is byte b
# (little-endian) of a 64-bit mix of k.
expected_digest() {
  "$py" - "$1" <<'PY'
import hashlib, struct, sys
size = int(sys.argv[1])
M = (1 << 64) - 1
h = hashlib.sha256()
block = 0
while block * 8 < size:
    n = min(65536, (size + 7) // 8 - block)
    words = []
    for k in range(block, block + n):
        z = (k + 0x9E3779B97F4A7C15) & M
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
        words.append(z ^ (z >> 31))
    data = struct.pack("<%dQ" % n, *words)
    h.update(data[: size - block * 8])
    block += n
print(h.hexdigest())
PY
}

while read -r i url digest; do
  size="${sizes[$i]}"
  status="$(curl -sS --max-time $(qor_scaled 300) -H "Authorization: Bearer $token" -o "$files/f$i.dat" \
    -w '%{http_code}' "http://127.0.0.1:$port$url")" || fail "download $i failed: $status"
  [ "$status" = 200 ] || fail "download $i answered $status: $(head -c 300 "$files/f$i.dat")"
  got_size="$(stat -c %s "$files/f$i.dat")"
  [ "$got_size" = "$size" ] || fail "download $i holds $got_size bytes, not $size"
  got="$(sha256sum "$files/f$i.dat" | cut -d' ' -f1)"
  [ "$got" = "$digest" ] || fail "download $i ($size bytes): SHA-256 $got, the agent server said $digest"
  want="$(expected_digest "$size")"
  [ "$got" = "$want" ] || fail "download $i ($size bytes): SHA-256 $got, the generated pattern's is $want"
  echo "f$i.dat: $size bytes, sha256 $got"
  rm -f "$files/f$i.dat"
done <"$files/made"
[ "$(wc -l <"$files/made")" = "${#sizes[@]}" ] || fail "not every file was made"

# --- Ctrl-C ----------------------------------------------------------------------
kill -INT -- "-$run_pid"
for _ in $(seq 1 "$(qor_scaled 600)"); do
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$run_pid" 2>/dev/null && fail "scripts/run still runs a minute after Ctrl-C"
wait "$run_pid"
run_status=$?
echo "--- scripts/run's last lines:"
tail -n 5 "$out"
grep -q '^scripts/run: stopping$' "$out" || fail "scripts/run did not say it was stopping"
grep -q 'ended on its own' "$out" && fail "a Ctrl-C read as a process that ended on its own"
grep -q 'ended with exit status' "$out" && fail "a process of the stack did not exit 0"
[ "$run_status" = 0 ] || fail "scripts/run exited $run_status after Ctrl-C"
for p in $pids_before; do
  kill -0 "$p" 2>/dev/null && fail "process $p ($(cat /proc/$p/cmdline | tr '\0' ' ')) outlived scripts/run"
done
echo PASS
