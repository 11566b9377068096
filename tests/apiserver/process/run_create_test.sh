#!/usr/bin/env bash
# scripts/run as a developer uses it: creates with curl in the current form,
# the legacy form and as an event stream, each answered with the environment
# running in the development control plane.
#   run_create_test.sh <source root> <build folder>
set -euo pipefail
root="$1"
build="$2"
out="$(mktemp /tmp/qor-run-create.XXXXXX)"

QOR_RUN_NO_BUILD=1 QOR_RUN_BUILD_DIR="$build" QOR_RUN_START_DELAY_MS=300 \
  "$root/scripts/run" >"$out" 2>&1 &
run_pid=$!
cleanup() {
  kill -TERM "$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  rm -f "$out"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- scripts/run output:" >&2
  cat "$out" >&2
  exit 1
}

for _ in $(seq 1 600); do
  grep -q "^Ctrl-C stops" "$out" && break
  kill -0 "$run_pid" 2>/dev/null || fail "scripts/run ended during start-up"
  sleep 0.1
done
grep -q "^Ctrl-C stops" "$out" || fail "scripts/run did not come up"
key="$(sed -n 's/^API key: *\([0-9a-f]*\).*/\1/p' "$out")"
api="$(sed -n 's#^API: *\(http://[0-9.:]*\)$#\1#p' "$out")"
[ -n "$key" ] && [ -n "$api" ] || fail "no API address or key in the output"

# The Base64 data of an operation envelope, decoded.
data_of() { sed -n 's/.*"data":"\([A-Za-z0-9+\/=]*\)".*/\1/p' | base64 -d; }

post() {  # post PATH REQUEST-ID BODY [extra curl arguments]
  local path="$1" id="$2" body="$3"
  shift 3
  curl -sS --max-time 60 -H "Authorization: Bearer $key" -H "x-request-id: $id" \
    -H "content-type: application/json" -d "$body" "$@" "$api$path"
}

got="$(post /api/environment/v1/environments run-1 '{"name":"web","image":"registry.example/app:1"}' | data_of)"
want='{"environmentId":"default-web","requestId":"run-1","status":"running"}'
[ "$got" = "$want" ] || fail "current form: got $got, want $want"

got="$(post /api/environment/create run-2 '{"name":"old","image":"img","runtime":"rust"}' \
  -H "accept: text/event-stream" | data_of)"
want='{"instance_id":"default-old"}'
[ "$got" = "$want" ] || fail "legacy form: got $got, want $want"

got="$(post /api/environment/v1/environments run-3 '{"name":"live","image":"img"}' \
  -N -H "accept: text/event-stream")"
want="$(printf 'event: accepted\ndata: {"requestId":"run-3","status":"creating"}\n\nevent: final\ndata: {"environmentId":"default-live","requestId":"run-3","status":"running"}')"
[ "$got" = "$want" ] || fail "event stream: got $got, want $want"

echo "scripts/run creates: ok"
